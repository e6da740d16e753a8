/*
 * Keeps two one-line files in the records directory: the release last installed and the release
 * refused for good. read_outcome consumes the installed note by deleting it, then either clears
 * the refusal when the running version matches or records the noted version as refused. With no
 * note, it only reports the refusal already on disk.
 */
#include "shell/update_outcome.hpp"

#include <fmt/format.h>

#include <fstream>

namespace shell::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* INSTALLED = "update-installed";
constexpr const char* REFUSED = "update-refused";

std::optional<std::string> read_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // A missing or unreadable file and an empty first line all read as no record.
    if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
    return line;
}

std::expected<void, std::string> write_line(const fs::path& dir, const char* name, std::string_view line) {
    std::error_code error;
    // Its error is ignored: a directory that cannot be made shows up as the write failing below.
    fs::create_directories(dir, error);
    std::ofstream out(dir / name, std::ios::trunc);
    out << line << '\n';
    out.close();
    if (!out) return std::unexpected(fmt::format("cannot write {}", (dir / name).string()));
    return {};
}

}  // namespace

std::expected<void, std::string> note_installed(const fs::path& dir, std::string_view version) {
    return write_line(dir, INSTALLED, version);
}

Outcome read_outcome(const fs::path& dir, std::string_view running_version) {
    const auto installed = read_line(dir / INSTALLED);
    std::error_code error;
    if (!installed) return {.refused = read_line(dir / REFUSED)};
    fs::remove(dir / INSTALLED, error);
    if (*installed == running_version) {
        fs::remove(dir / REFUSED, error);
        return {};
    }
    std::string notice = fmt::format(
        "the update to {} was installed, but the program that started after it is {}: {} is not installed again",
        *installed, running_version, *installed);
    if (auto kept = write_line(dir, REFUSED, *installed); !kept)
        notice += fmt::format(" in this run ({})", kept.error());
    return {.refused = *installed, .notice = notice};
}

}  // namespace shell::updater
