// Semantic versions (major.minor.patch, an optional pre-release after "-" and build data
// after "+"), as the updater compares the running version with a release manifest's.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
    std::string build;                     // kept, but never compared
};

// The strict form: no leading zeros in numbers, no "v" prefix, no white space.
std::expected<Version, std::string> parse(std::string_view text);

// Precedence: the three numbers in turn, then a pre-release below its release; two
// pre-releases compare identifier by identifier (numbers numerically and below words,
// words in ASCII order), and a shorter list that is a prefix of a longer one is lower.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace shell::semver
