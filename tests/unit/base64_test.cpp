/*
 * Tests base64::decode, which returns either the decoded bytes or an error text. Parameterized
 * tables fix the bytes for valid texts and the exact message for each kind of invalid text: bad
 * padding, white space, symbols outside the standard alphabet, impossible lengths, leftover bits
 * and misplaced padding. Round trips through GLib's encoder then cover every tail length, every
 * byte value and a large input.
 */
#include "base64.hpp"

#include <random>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace {

// Builds the expected bytes from the row's string; the string_view keeps its full size, so the
// "AAAA" row compares three zero bytes, not an empty vector.
std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// GLib's encoder is the independent reference for what valid text looks like.
std::string glib_encode(const std::vector<unsigned char>& data) {
    // g_autofree releases GLib's buffer at scope exit, after the return statement has already
    // built the std::string from it.
    g_autofree gchar* text = g_base64_encode(data.data(), data.size());
    return text;
}

struct Valid {
    std::string text;
    std::string decoded;
};

class DecodesValid : public testing::TestWithParam<Valid> {};

TEST_P(DecodesValid, GivesTheBytes) {
    const auto result = base64::decode(GetParam().text);
    // The decoder's error text is printed on failure, so a wrong rejection explains itself.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, bytes(GetParam().decoded));
}

INSTANTIATE_TEST_SUITE_P(Base64, DecodesValid,
                         testing::Values(Valid{"", ""}, Valid{"Zg==", "f"}, Valid{"Zm8=", "fo"},
                                         Valid{"Zm9v", "foo"}, Valid{"Zm9vYg==", "foob"},
                                         Valid{"Zm9vYmE=", "fooba"}, Valid{"Zm9vYmFy", "foobar"},
                                         Valid{"+/+/", "\xfb\xff\xbf"},
                                         Valid{"AAAA", std::string(3, '\0')}));

struct Invalid {
    std::string text;
    std::string error;
};

class RejectsInvalid : public testing::TestWithParam<Invalid> {};

TEST_P(RejectsInvalid, WithTheDecodersText) {
    const auto result = base64::decode(GetParam().text);
    // The streamed message runs only when the assertion fails, that is when a value exists, so
    // dereferencing result there is valid.
    ASSERT_FALSE(result.has_value()) << "decoded " << result->size() << " bytes";
    EXPECT_EQ(result.error(), GetParam().error);
}

// Offsets are zero-based positions in the text and symbols are printed as unsigned byte values, so
// the first byte of a two-byte UTF-8 letter reports as 195. For "Zh==", Z gives 011001 and h gives
// 100001; one byte takes 01100110, and the four bits 0001 left over are not zero, so h is
// rejected.
INSTANTIATE_TEST_SUITE_P(
    Base64, RejectsInvalid,
    testing::Values(
        // Padding missing or short.
        Invalid{"Zm9vYmE", "Invalid padding"}, Invalid{"Zm9vYg", "Invalid padding"},
        Invalid{"Zm9vYg=", "Invalid padding"}, Invalid{"Zm9", "Invalid padding"},
        Invalid{"Zg", "Invalid padding"},
        // White space, wherever it stands.
        Invalid{"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        Invalid{"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
        Invalid{"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
        Invalid{"Zm9 v", "Invalid symbol 32, offset 3."},
        Invalid{"Zm9vYg==\n", "Invalid symbol 10, offset 8."},
        // A stray last character is named even when an earlier one is wrong too.
        Invalid{"Z\nAA\n", "Invalid symbol 10, offset 4."},
        // Symbols of other alphabets and bytes beyond ASCII.
        Invalid{"Zm9vYm-y", "Invalid symbol 45, offset 6."},
        Invalid{"Zm9vYm_y", "Invalid symbol 95, offset 6."},
        Invalid{"Zm9v\xc3\xa9==", "Invalid symbol 195, offset 4."},
        // One symbol too many or too few for a whole number of bytes.
        Invalid{"Z", "Invalid input length: 1"}, Invalid{"Zm9vY", "Invalid input length: 5"},
        // Bits left over in the last symbol.
        Invalid{"Zh==", "Invalid last symbol 104, offset 1."},
        Invalid{"Zm9=", "Invalid last symbol 57, offset 2."},
        Invalid{"Zm9vYmF=", "Invalid last symbol 70, offset 6."},
        // Padding out of place.
        Invalid{"Zg==Zg==", "Invalid symbol 61, offset 2."},
        Invalid{"Zg=a", "Invalid symbol 61, offset 2."},
        Invalid{"Zg=\n", "Invalid symbol 61, offset 2."},
        Invalid{"Z===", "Invalid symbol 61, offset 1."},
        Invalid{"====", "Invalid symbol 61, offset 0."}, Invalid{"=", "Invalid symbol 61, offset 0."},
        Invalid{"Zm9vYmFy=", "Invalid symbol 61, offset 8."},
        Invalid{"Zm9vYmFy====", "Invalid symbol 61, offset 8."}));

// Lengths 0 to 199 cover every remainder modulo 3, so every padding form ("==", "=", none) is
// decoded many times; the fixed seed keeps the data identical across runs.
TEST(Base64, RoundTripsEveryTailLengthAndEveryByteValue) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 200; ++length) {
        std::vector<unsigned char> data(length);
        for (auto& b : data) b = static_cast<unsigned char>(random());
        const auto result = base64::decode(glib_encode(data));
        ASSERT_TRUE(result.has_value()) << "length " << length << ": " << result.error();
        EXPECT_EQ(*result, data) << "length " << length;
    }
    // A second input holds each byte value 0 to 255 exactly once.
    std::vector<unsigned char> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(base64::decode(glib_encode(all)), all);
}

TEST(Base64, RoundTripsARecordingSizedText) {
    std::mt19937 random(11);
    // 1,900,001 bytes has digit sum 11, remainder 2 modulo 3, so the long text ends in two data
    // bytes and a single '='.
    std::vector<unsigned char> data(1'900'001);
    for (auto& b : data) b = static_cast<unsigned char>(random());
    EXPECT_EQ(base64::decode(glib_encode(data)), data);
}

// Two bad characters are planted; the error must name the earlier '*' (42) at 2777, not the tab at
// 3001. 4000 symbols is a whole number of groups of four, so length cannot be the failure.
TEST(Base64, NamesTheFirstBadSymbolDeepInALongText) {
    std::string text(4000, 'A');
    text[2777] = '*';
    text[3001] = '\t';
    EXPECT_EQ(base64::decode(text).error(), "Invalid symbol 42, offset 2777.");
}

}  // namespace
