#include "base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace base64 {
namespace {

constexpr unsigned char PAD = '=';
constexpr std::uint8_t INVALID = 0xff;
// Set in a combined quad value when any of its four symbols is outside the alphabet.
constexpr std::uint32_t BAD_QUAD = 0x80000000u;

constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(INVALID);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return values;
}
constexpr auto VALUES = make_values();

// One table per position in a quad, each holding the symbol's six bits already shifted into
// place, so that a quad decodes with four look-ups and three ORs.
constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
    std::array<std::uint32_t, 256> table{};
    for (std::size_t c = 0; c < 256; ++c)
        table[c] = VALUES[c] == INVALID ? BAD_QUAD : std::uint32_t{VALUES[c]} << shift;
    return table;
}
constexpr auto AT0 = make_shifted(18);
constexpr auto AT1 = make_shifted(12);
constexpr auto AT2 = make_shifted(6);
constexpr auto AT3 = make_shifted(0);

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::expected<std::vector<unsigned char>, std::string> decode(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const std::size_t rem = size % 4;

    // A stray trailing character (a line feed, say) is named as such rather than reported
    // as a bad length.
    if (rem == 1 && in[size - 1] != PAD && VALUES[in[size - 1]] == INVALID)
        return std::unexpected(invalid_symbol(size - 1, in[size - 1]));

    // Every quad but the last has no padding and decodes on the fast path; the last one, which
    // may be padded or incomplete, is checked symbol by symbol below.
    std::size_t body = size - rem;
    body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;

    std::vector<unsigned char> out(body / 4 * 3 + 3);
    unsigned char* o = out.data();
    for (std::size_t i = 0; i < body; i += 4, o += 3) {
        const std::uint32_t quad = AT0[in[i]] | AT1[in[i + 1]] | AT2[in[i + 2]] | AT3[in[i + 3]];
        if (quad & BAD_QUAD) {
            for (std::size_t j = i;; ++j)
                if (VALUES[in[j]] == INVALID) return std::unexpected(invalid_symbol(j, in[j]));
        }
        o[0] = static_cast<unsigned char>(quad >> 16);
        o[1] = static_cast<unsigned char>(quad >> 8);
        o[2] = static_cast<unsigned char>(quad);
    }

    std::uint32_t morsels[4] = {0, 0, 0, 0};
    std::size_t symbols = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t i = body; i < size; ++i) {
        const unsigned char c = in[i];
        if (c == PAD) {
            // Padding may only follow the second or third symbol of the quad.
            if (i - body < 2) return std::unexpected(invalid_symbol(i, c));
            if (pads++ == 0) first_pad = i;
            continue;
        }
        // A symbol after padding: the padding is what is out of place.
        if (pads > 0) return std::unexpected(invalid_symbol(first_pad, PAD));
        if (VALUES[c] == INVALID) return std::unexpected(invalid_symbol(i, c));
        last_symbol = c;
        morsels[symbols++] = VALUES[c];
    }

    if (size > 0 && symbols < 2)
        return std::unexpected(fmt::format("Invalid input length: {}", body + symbols));
    if ((pads + symbols) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

    const std::size_t tail_bytes = symbols * 6 / 8;
    const std::uint32_t bits =
        morsels[0] << 26 | morsels[1] << 20 | morsels[2] << 14 | morsels[3] << 8;
    // Bits of the last symbol that no output byte takes must be zero in canonical text.
    if (bits & (~std::uint32_t{0} >> (tail_bytes * 8)))
        return std::unexpected(
            fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
    for (std::size_t k = 0; k < tail_bytes; ++k)
        o[k] = static_cast<unsigned char>(bits >> (24 - 8 * k));

    out.resize(body / 4 * 3 + tail_bytes);
    return out;
}

}  // namespace base64
