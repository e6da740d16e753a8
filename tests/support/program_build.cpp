/*
 * Writes a patched copy of the test binary. It rebuilds the configuration the program embeds,
 * finds its version and updater key as quoted text in the executable's bytes, and swaps each for a
 * value of the same length.
 */
#include "support/program_build.hpp"

#include <stdexcept>
#include <string>

#include "pages.hpp"
#include "shell_config.hpp"
#include "support/session.hpp"

namespace support {

namespace {

void replace_once(std::string& bytes, const std::string& from, const std::string& to) {
    // Equal lengths keep every byte offset in the executable unchanged: "0.1.0" may become
    // "9.9.9", but not "10.0.0".
    if (from.size() != to.size())
        throw std::invalid_argument("a program build's " + to + " must have the length of " + from);
    const auto at = bytes.find(from);
    // The second search starts one byte past the first hit, so any other occurrence, even an
    // overlapping one, throws.
    if (at == std::string::npos || bytes.find(from, at + 1) != std::string::npos)
        throw std::runtime_error("the built program does not hold " + from + " exactly once");
    bytes.replace(at, from.size(), to);
}

}  // namespace

void write_program_build(const std::filesystem::path& file, std::string_view version, std::string_view pubkey) {
    const shell::Context built = shell_config::build_shell_config(pages::embedded_pages());
    std::string bytes = read_file(MURMORA_BINARY);
    replace_once(bytes, "\"version\": \"" + built.version + "\"", "\"version\": \"" + std::string(version) + "\"");
    replace_once(bytes, "\"" + built.updater.pubkey + "\"", "\"" + std::string(pubkey) + "\"");
    write_file(file, bytes);
    // Owner rwx, group and others r-x (0755), so the copy can run.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
}

}  // namespace support
