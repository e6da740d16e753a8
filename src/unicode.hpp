// Text helpers shared by the modules that take text from outside: the settings file, the
// secret store and the environment, and the output of child processes.
#pragma once

#include <string_view>

namespace unicode {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// `text` without White_Space characters at either end. Expects valid UTF-8; trimming
// stops at the first byte that does not start a valid sequence.
std::string_view trim(std::string_view text);

}  // namespace unicode
