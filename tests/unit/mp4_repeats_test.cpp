/*
 * Checks mp4::drop_repeated_boxes, which rewrites a byte vector in place. In the cases an ftyp or
 * moof box identical to the one just before it is dropped. A repeated mdat box or a repeat that is
 * not adjacent is kept, and so is a truncated last box. A box claiming more bytes than remain
 * stops the work there, and input that does not start like MP4 boxes is left as it is.
 */
#include "mp4_repeats.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A box: 32-bit big-endian size, type, payload.
std::string box(const std::string& type, const std::string& payload) {
    // The size counts the 8-byte header. For example, payload "seq1" gives 12, written as 00 00 00
    // 0C.
    const std::size_t size = 8 + payload.size();
    std::string out{char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    return out + type + payload;
}

const std::string FTYP = box("ftyp", "iso6....");
const std::string MOOV = box("moov", "tracks");
const std::string MOOF1 = box("moof", "seq1"), MOOF2 = box("moof", "seq2");
const std::string MDAT1 = box("mdat", "audio one"), MDAT2 = box("mdat", "audio two");
// Starts with bytes that are not an MP4 box header.
const std::string WEBM = "\x1a\x45\xdf\xa3" + std::string("webm header and clusters");

struct Case {
    const char* what;
    std::string in;
    std::string out;
};

class DropRepeatedBoxes : public testing::TestWithParam<Case> {};

TEST_P(DropRepeatedBoxes, KeepsOneOfEach) {
    std::vector<unsigned char> bytes(GetParam().in.begin(), GetParam().in.end());
    mp4::drop_repeated_boxes(bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), GetParam().out) << GetParam().what;
}

// The expected result of the repaired recording: one of each box, in order.
const std::string WHOLE = FTYP + MOOV + MOOF1 + MDAT1 + MOOF2 + MDAT2;

INSTANTIATE_TEST_SUITE_P(
    Mp4, DropRepeatedBoxes,
    testing::Values(
        Case{"as the recorder delivers it", FTYP + FTYP + MOOV + MOOF1 + MDAT1 + MOOF2 + MOOF2 + MDAT2, WHOLE},
        Case{"nothing repeated", WHOLE, WHOLE},
        Case{"the same fragment header apart is not a repeat", FTYP + MOOV + MOOF1 + MDAT1 + MOOF1 + MDAT2,
             FTYP + MOOV + MOOF1 + MDAT1 + MOOF1 + MDAT2},
        Case{"a repeated data box is the recorder's own", FTYP + MOOV + MOOF1 + MDAT1 + MDAT1,
             FTYP + MOOV + MOOF1 + MDAT1 + MDAT1},
        Case{"a truncated last box is kept as it is", FTYP + FTYP + MOOV + MOOF1 + MDAT1.substr(0, 10),
             FTYP + MOOV + MOOF1 + MDAT1.substr(0, 10)},
        Case{"a box larger than the file ends the repair", FTYP + FTYP + std::string("\xff\xff\xff\xffmoof") + MOOF1 + MOOF1,
             FTYP + std::string("\xff\xff\xff\xffmoof") + MOOF1 + MOOF1},
        Case{"not MP4", WEBM + WEBM, WEBM + WEBM}, Case{"empty", "", ""}));

}  // namespace
