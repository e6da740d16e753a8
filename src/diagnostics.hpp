// Diagnostic lines on standard error. Each line goes out in one write, so lines printed
// by different threads at the same moment never mix.
#pragma once

#include <string_view>

namespace diagnostics {

void print_line(std::string_view text);

// With MURMORA_TIMING set in the environment, prints "[timing] {step} {µs}" with the
// monotonic clock's time, for the benchmarks that take a dictation apart; otherwise nothing.
void timing(std::string_view step);

}  // namespace diagnostics
