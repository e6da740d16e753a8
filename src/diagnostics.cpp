#include "diagnostics.hpp"

#include <cstdio>
#include <string>

namespace diagnostics {

void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace diagnostics
