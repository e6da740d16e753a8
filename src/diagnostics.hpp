// Diagnostic lines on standard error. Each line goes out in one write, so lines printed
// by different threads at the same moment never mix.
#pragma once

#include <string_view>

namespace diagnostics {

void print_line(std::string_view text);

}  // namespace diagnostics
