// Strict decoder for standard base64, the form in which the overlay page hands over its
// recording. Only the canonical form is accepted: the "+" and "/" alphabet, "=" padding up to a
// length that is a multiple of 4, no white space, and zero bits left over in the last symbol.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace base64 {

// The bytes, or one of the texts "Invalid symbol {byte}, offset {offset}.",
// "Invalid input length: {length}", "Invalid last symbol {byte}, offset {offset}." and
// "Invalid padding" (byte values in decimal).
std::expected<std::vector<unsigned char>, std::string> decode(std::string_view text);

}  // namespace base64
