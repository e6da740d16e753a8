/*
 * Writes each diagnostic line to standard error as a single buffer and flushes it. timing reads
 * MURMORA_TIMING only once, at its first call, and stamps steady-clock microseconds.
 */
#include "diagnostics.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace diagnostics {

void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void timing(std::string_view step) {
    static const bool enabled = std::getenv("MURMORA_TIMING") != nullptr;
    if (!enabled) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    print_line(fmt::format("[timing] {} {}", step, std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
}

}  // namespace diagnostics
