/*
 * Keeps the program's executable path in a process-wide slot: remember() reads it once from
 * /proc/self/exe, and path() checks it against the file system on each call.
 */
#include "shell/program_file.hpp"

#include <fmt/format.h>

namespace shell::program_file {

namespace fs = std::filesystem;

namespace {

// Written before any other thread starts, read afterwards.
std::expected<fs::path, std::string>& kept() {
    // Until remember() runs, the slot holds this error, so path() fails instead of giving an empty
    // path.
    static std::expected<fs::path, std::string> file =
        std::unexpected(std::string("the program's own file was not looked up at start-up"));
    return file;
}

}  // namespace

void remember() {
    std::error_code error;
    fs::path file = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        kept() = std::unexpected(fmt::format("cannot find the program's own file: {}", error.message()));
        return;
    }
    remember(std::move(file));
}

void remember(fs::path file) { kept() = std::move(file); }

std::expected<fs::path, std::string> path() {
    const auto& file = kept();
    if (!file) return file;
    std::error_code error;
    // Any error while checking, such as a denied permission, counts as not a regular file and
    // gives the same message.
    if (!fs::is_regular_file(*file, error))
        return std::unexpected(fmt::format("the program's file {} no longer exists", file->string()));
    return file;
}

}  // namespace shell::program_file
