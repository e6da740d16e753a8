/*
 * Checks and trims UTF-8 by hand. decode reads one sequence from the front of a view and rejects
 * bad leads, short input, bad continuation bytes, overlong forms, surrogates and values above
 * U+10FFFF. is_valid_utf8 walks sequence by sequence to the end. trim drops White_Space code
 * points from the front by decoding forwards, and from the back by finding where the last sequence
 * starts.
 */
#include "unicode.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace unicode {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes the sequence that starts at `text[0]`, or nothing when it is not valid UTF-8.
std::optional<Decoded> decode(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length;
    char32_t code_point;
    char32_t minimum;
    // 0xC0 and 0xC1 can only start overlong two-byte forms, and leads from 0xF5 up would pass
    // U+10FFFF, so both ranges are refused here.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        // For C3 A9, the lead gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    // E0 80 80 decodes to 0, below the 0x800 minimum, so it is refused as overlong.
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF))
        return std::nullopt;
    return Decoded{code_point, length};
}

// Every code point with the White_Space property (Unicode 15, PropList.txt).
constexpr std::array<char32_t, 25> WHITE_SPACE = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

}  // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto decoded = decode(text);
        if (!decoded) return false;
        text.remove_prefix(decoded->length);
    }
    return true;
}

bool is_white_space(char32_t code_point) {
    // binary_search needs WHITE_SPACE in ascending order; keep it sorted when editing.
    return std::binary_search(WHITE_SPACE.begin(), WHITE_SPACE.end(), code_point);
}

std::string_view trim(std::string_view text) {
    while (auto decoded = decode(text)) {
        if (!is_white_space(decoded->code_point)) break;
        text.remove_prefix(decoded->length);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = text.size() - 1;
        // At most three steps back, the continuation bytes of a four-byte sequence.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto decoded = decode(text.substr(start));
        // Stops when the last sequence is invalid, or when its lead declares more or fewer bytes
        // than remain after it.
        if (!decoded || decoded->length != text.size() - start ||
            !is_white_space(decoded->code_point))
            break;
        text.remove_suffix(decoded->length);
    }
    return text;
}

}  // namespace unicode
