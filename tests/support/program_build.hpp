// Copies of the built program that differ from it as another release would: another
// version and another updater key in its built-in configuration. The copy is the same
// executable with those two texts replaced by ones of the same length, so that a test can
// offer it as the newer build an update installs, signed with a key of the test's own.
#pragma once

#include <filesystem>
#include <string_view>

namespace support {

// Writes the program to `file` (mode 0755) reporting `version` and trusting `pubkey` (the
// configuration's form: base64 of a minisign public key file). Throws when either text is
// not found exactly once or does not have the length of the built-in one.
void write_program_build(const std::filesystem::path& file, std::string_view version, std::string_view pubkey);

}  // namespace support
