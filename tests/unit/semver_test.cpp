// Semantic versions as the updater reads and orders them.
#include "shell/semver.hpp"

#include <gtest/gtest.h>

namespace {

using shell::semver::compare;
using shell::semver::parse;

// The input text and the parts it must split into. The pre-release is split at its dots, and the
// build data stays one string.
struct Parsed {
    std::string text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre_release;
    std::string build;
};
// Lets gtest name a failing parameter by its text instead of dumping the struct's bytes.
void PrintTo(const Parsed& p, std::ostream* out) { *out << p.text; }

class ParsesValid : public testing::TestWithParam<Parsed> {};

TEST_P(ParsesValid, IntoItsParts) {
    const Parsed& p = GetParam();
    const auto version = parse(p.text);
    // parse gives either a version or a reason, and the reason is printed when it fails here.
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->major, p.major);
    EXPECT_EQ(version->minor, p.minor);
    EXPECT_EQ(version->patch, p.patch);
    EXPECT_EQ(version->pre_release, p.pre_release);
    EXPECT_EQ(version->build, p.build);
}

// Hyphens may appear inside identifiers, and an identifier that starts with a digit but also holds
// letters is not a number, so its leading zero is allowed. The largest 64-bit unsigned value is
// still accepted as the major version.
INSTANTIATE_TEST_SUITE_P(
    Semver, ParsesValid,
    testing::Values(Parsed{"0.1.5", 0, 1, 5, {}, ""}, Parsed{"10.20.30", 10, 20, 30, {}, ""},
                    Parsed{"1.0.0-alpha", 1, 0, 0, {"alpha"}, ""},
                    Parsed{"1.0.0-rc.1", 1, 0, 0, {"rc", "1"}, ""},
                    Parsed{"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, ""},
                    Parsed{"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, ""},
                    Parsed{"1.0.0+20130313144700", 1, 0, 0, {}, "20130313144700"},
                    Parsed{"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, "exp.sha.5114f85"},
                    Parsed{"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, "21AF26D3----117B344092BD"},
                    Parsed{"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, ""}));

struct Invalid {
    std::string text;
    std::string error;
};
void PrintTo(const Invalid& i, std::ostream* out) { *out << '"' << i.text << '"'; }

class RejectsInvalid : public testing::TestWithParam<Invalid> {};

TEST_P(RejectsInvalid, WithTheReason) {
    const auto version = parse(GetParam().text);
    ASSERT_FALSE(version) << "parsed " << GetParam().text;
    EXPECT_EQ(version.error(), GetParam().error);
}

// The reason given when the text does not split into exactly three dot-separated parts.
const std::string FORM = "it is not of the form major.minor.patch";

// Whitespace is not trimmed, so it makes the part it touches "not a number", and an empty part
// such as the minor in "1..3" does the same. A leading zero is rejected in each number, and one
// past the 64-bit maximum is too large. An empty identifier, a character outside the allowed set
// or a second '+' makes the suffixes malformed.
INSTANTIATE_TEST_SUITE_P(
    Semver, RejectsInvalid,
    testing::Values(Invalid{"", FORM}, Invalid{"1", FORM}, Invalid{"1.2", FORM}, Invalid{"1.2.3.4", FORM},
                    Invalid{"v1.2.3", "the major version is not a number"},
                    Invalid{" 1.2.3", "the major version is not a number"},
                    Invalid{"1.2.3 ", "the patch version is not a number"},
                    Invalid{"1..3", "the minor version is not a number"},
                    Invalid{"01.2.3", "the major version has a leading zero"},
                    Invalid{"1.02.3", "the minor version has a leading zero"},
                    Invalid{"1.2.03", "the patch version has a leading zero"},
                    Invalid{"18446744073709551616.0.0", "the major version is too large"},
                    Invalid{"1.2.3-", "the pre-release is malformed"},
                    Invalid{"1.2.3-alpha..1", "the pre-release is malformed"},
                    Invalid{"1.2.3-alpha_1", "the pre-release is malformed"},
                    Invalid{"1.2.3-01", "a pre-release number has a leading zero"},
                    Invalid{"1.2.3+", "the build data is malformed"},
                    Invalid{"1.2.3+a..b", "the build data is malformed"},
                    Invalid{"1.2.3+a+b", "the build data is malformed"}));

struct Ordered {
    std::string lower, higher;
};
void PrintTo(const Ordered& o, std::ostream* out) { *out << o.lower << " < " << o.higher; }

class Orders : public testing::TestWithParam<Ordered> {};

// Checks both directions, so each pair also proves that compare is antisymmetric.
TEST_P(Orders, LowerBeforeHigherBothWays) {
    const auto lower = parse(GetParam().lower), higher = parse(GetParam().higher);
    ASSERT_TRUE(lower && higher);
    EXPECT_EQ(compare(*lower, *higher), std::strong_ordering::less);
    EXPECT_EQ(compare(*higher, *lower), std::strong_ordering::greater);
}

// Components compare as numbers, not as text (9 < 10), and a pre-release sorts below its release.
// Within a pre-release, numeric identifiers sort below alphanumeric ones, alphanumeric ones
// compare by byte (so "A" < "a"), and a shorter list that is a prefix of a longer one sorts lower.
INSTANTIATE_TEST_SUITE_P(
    Semver, Orders,
    testing::Values(Ordered{"0.1.5", "0.1.6"}, Ordered{"0.1.9", "0.1.10"}, Ordered{"0.1.99", "0.2.0"},
                    Ordered{"0.9.9", "1.0.0"}, Ordered{"1.9.0", "1.10.0"}, Ordered{"9.0.0", "10.0.0"},
                    Ordered{"0.1.6-rc.1", "0.1.6"}, Ordered{"0.1.5", "0.1.6-rc.1"},
                    // The chain of the semantic versioning rules, step by step.
                    Ordered{"1.0.0-alpha", "1.0.0-alpha.1"}, Ordered{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                    Ordered{"1.0.0-alpha.beta", "1.0.0-beta"}, Ordered{"1.0.0-beta", "1.0.0-beta.2"},
                    Ordered{"1.0.0-beta.2", "1.0.0-beta.11"}, Ordered{"1.0.0-beta.11", "1.0.0-rc.1"},
                    Ordered{"1.0.0-rc.1", "1.0.0"}, Ordered{"1.0.0-9", "1.0.0-10"},
                    Ordered{"1.0.0-999", "1.0.0-a"}, Ordered{"1.0.0-A", "1.0.0-a"},
                    Ordered{"18446744073709551614.0.0", "18446744073709551615.0.0"}));

// Build data is ignored when ordering, so versions that differ only in it compare equal in either
// order.
TEST(Semver, BuildDataDoesNotCount) {
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"1.0.0", "1.0.0+build.1"}, {"1.0.0+a", "1.0.0+b"}, {"1.0.0-rc.1+x", "1.0.0-rc.1"}, {"0.1.5", "0.1.5"}}) {
        const auto left = parse(a), right = parse(b);
        ASSERT_TRUE(left && right);
        EXPECT_EQ(compare(*left, *right), std::strong_ordering::equal) << a << " vs " << b;
    }
}

}  // namespace
