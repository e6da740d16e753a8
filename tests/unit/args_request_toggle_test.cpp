/*
 * Checks, row by row, that lib::args_request_toggle is true only when some argument after the
 * first is exactly "--toggle". A different case, an attached value, a single dash, a missing or
 * extra character, or the same text standing as the program path itself does not count.
 */
#include <gtest/gtest.h>

#include "lib.hpp"

namespace {

struct Case {
    const char* name;
    std::vector<std::string> args;
    bool toggles;
};

TEST(ArgsRequestToggle, OnlyAnExactArgumentAfterTheProgramPathCounts) {
    const Case cases[] = {
        {"exact", {"/usr/bin/murmora", "--toggle"}, true},
        {"among others", {"murmora", "-v", "--toggle", "x"}, true},
        {"twice", {"murmora", "--toggle", "--toggle"}, true},
        {"other case", {"murmora", "--Toggle"}, false},
        {"upper case", {"murmora", "--TOGGLE"}, false},
        {"with a value", {"murmora", "--toggle=1"}, false},
        {"single dash", {"murmora", "-toggle"}, false},
        {"prefix only", {"murmora", "--toggl"}, false},
        {"trailing blank", {"murmora", "--toggle "}, false},
        {"as the program path", {"--toggle"}, false},
        {"program path only", {"murmora"}, false},
        {"empty list", {}, false},
    };
    // The row name is streamed into each failure so the broken case can be found directly.
    for (const auto& c : cases) EXPECT_EQ(lib::args_request_toggle(c.args), c.toggles) << c.name;
}

}  // namespace
