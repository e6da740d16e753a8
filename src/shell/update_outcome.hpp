// What became of the last update installed. The release is noted before the restart; the
// program that starts next compares it with its own version. A release that installs yet
// leaves the program at another version (its package holds another build than it was
// signed for) would otherwise be found, installed and restarted into at every start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell::updater {

// Notes in `dir` that `version` has just been installed.
std::expected<void, std::string> note_installed(const std::filesystem::path& dir, std::string_view version);

struct Outcome {
    std::optional<std::string> refused;  // the release never to install again
    std::optional<std::string> notice;   // why, when it was found out at this start
};

// At start: when the release noted as installed is not `running_version`, it is refused
// from now on; otherwise whatever an earlier start refused stays refused.
Outcome read_outcome(const std::filesystem::path& dir, std::string_view running_version);

}  // namespace shell::updater
