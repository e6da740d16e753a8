/*
 * Parses strict semantic version strings into a Version and orders two versions by precedence.
 * parse cuts the build data after the first "+", then the pre-release after the first "-", and
 * splits what remains into exactly three numbers. compare walks the three numbers, then the
 * pre-release identifiers through compare_identifiers. For "1.2.3-rc.1+build.5" the build is
 * "build.5", the pre-release is ["rc", "1"] and the numbers are 1, 2 and 3.
 */
#include "shell/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace shell::semver {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view what) {
    if (!is_digits(part)) return std::unexpected(fmt::format("the {} version is not a number", what));
    // A lone "0" is allowed; "01" is refused.
    if (part.size() > 1 && part.front() == '0')
        return std::unexpected(fmt::format("the {} version has a leading zero", what));
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars reports result_out_of_range beyond the 64-bit range, so "18446744073709551616" is
    // too large.
    if (error != std::errc() || end != part.data() + part.size())
        return std::unexpected(fmt::format("the {} version is too large", what));
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find(separator, start);
        // Empty parts are kept: "1..2" gives "1", "", "2", and "" gives one empty part, which the
        // callers then refuse.
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_number = is_digits(a), b_number = is_digits(b);
    if (a_number && b_number) {
        // No leading zeros, so the longer number is the larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier sorts below a word whatever their lengths, so "1" < "alpha".
    if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::expected<Version, std::string> parse(std::string_view text) {
    Version version;
    // The build data is cut first, so a "-" inside it, as in "1.0.0+x-y", is not taken for a
    // pre-release.
    if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        for (std::string_view part : split(build, '.'))
            if (!is_identifier(part)) return std::unexpected(std::string("the build data is malformed"));
        version.build = build;
        text = text.substr(0, plus);
    }
    // Identifiers may contain "-", so in "1.0.0-alpha-1" the pre-release is the single identifier
    // "alpha-1".
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (std::string_view part : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(part)) return std::unexpected(std::string("the pre-release is malformed"));
            if (is_digits(part) && part.size() > 1 && part.front() == '0')
                return std::unexpected(std::string("a pre-release number has a leading zero"));
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto numbers = split(text, '.');
    if (numbers.size() != 3) return std::unexpected(std::string("it is not of the form major.minor.patch"));
    auto major = number(numbers[0], "major");
    if (!major) return std::unexpected(major.error());
    auto minor = number(numbers[1], "minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = number(numbers[2], "patch");
    if (!patch) return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto order = a.major <=> b.major; order != 0) return order;
    if (auto order = a.minor <=> b.minor; order != 0) return order;
    if (auto order = a.patch <=> b.patch; order != 0) return order;
    // At least one side is a release. Two releases are equal; otherwise the release is greater, so
    // 1.0.0-alpha < 1.0.0.
    if (a.pre_release.empty() || b.pre_release.empty())
        return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
               : a.pre_release.empty()                      ? std::strong_ordering::greater
                                                            : std::strong_ordering::less;
    const size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (size_t i = 0; i < common; ++i)
        if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    // When all shared identifiers are equal, the shorter list is lower, so 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace shell::semver
