// The program's own executable file, for the restart and the autostart entry.
//
// The kernel's link to the running executable follows the image in memory, not the path:
// once a package upgrade renames a new file over the program, the link reads
// ".../murmora (deleted)" and executing it runs the old image again. So the path is read
// once, first thing in the windowed library's entry, while it still names the file, and kept.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace shell::program_file {

// Reads the running executable's path; called first in the library's entry, `murmora_run`.
void remember();
// Keeps `file` as the program's file instead (tests that stand in for the program).
void remember(std::filesystem::path file);

// The file kept at start-up; an error when it was never looked up or no longer exists,
// so that a stale path is never started or written anywhere.
std::expected<std::filesystem::path, std::string> path();

}  // namespace shell::program_file
