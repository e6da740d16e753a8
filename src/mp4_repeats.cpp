/*
 * Walks the top-level boxes of an MP4 byte buffer by their 32-bit size headers and rebuilds the
 * buffer without any ftyp or moof box that repeats the box kept just before it. The first box that
 * cannot be read ends the walk, and every byte from that box on is kept unchanged.
 */
#include "mp4_repeats.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace mp4 {

namespace {

std::uint64_t size_at(const std::vector<unsigned char>& bytes, std::size_t at) {
    std::uint64_t size = 0;
    // The size is big-endian, so bytes 00 00 00 18 give 24. The loop's at + 8 check guarantees
    // four readable bytes here.
    for (std::size_t i = 0; i < 4; ++i) size = size << 8 | bytes[at + i];
    return size;
}

bool type_is(const std::vector<unsigned char>& bytes, std::size_t at, const char* type) {
    return std::memcmp(bytes.data() + at + 4, type, 4) == 0;
}

}  // namespace

void drop_repeated_boxes(std::vector<unsigned char>& bytes) {
    // A buffer that does not open with an ftyp box is returned untouched.
    if (bytes.size() < 8 || !type_is(bytes, 0, "ftyp")) return;
    std::vector<unsigned char> kept;
    kept.reserve(bytes.size());
    std::size_t previous = 0, previous_size = 0;  // in `kept`
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        // Sizes 0 (to the end) and 1 (64-bit size) are never written by that recorder.
        const std::uint64_t size = size_at(bytes, at);
        // This also stops at sizes 0 and 1, and at any box that would run past the buffer's end.
        if (size < 8 || size > bytes.size() - at) break;
        // A dropped copy leaves previous on the kept box, so a third identical copy is dropped
        // too. Example: ftyp(24), ftyp(24), moov keeps one ftyp and then moov.
        const bool repeat = (type_is(bytes, at, "ftyp") || type_is(bytes, at, "moof")) && size == previous_size &&
                            std::equal(bytes.begin() + at, bytes.begin() + at + size, kept.begin() + previous);
        if (!repeat) {
            previous = kept.size();
            previous_size = size;
            kept.insert(kept.end(), bytes.begin() + at, bytes.begin() + at + size);
        }
        at += size;
    }
    // Appends the tail left after the walk, which is either fewer than 8 bytes or everything from
    // an unreadable box on.
    kept.insert(kept.end(), bytes.begin() + at, bytes.end());
    bytes = std::move(kept);
}

}  // namespace mp4
