// A Debian system of the test's own for the real dpkg: a folder that receives the files of
// the packages installed into it, with dpkg's database inside. The database starts with
// this machine's list of installed packages, so dependencies are checked as they would be
// here, while this machine's own files and database stay untouched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/session.hpp"

namespace support {

class DebianRoot {
public:
    DebianRoot();

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

    // dpkg working on this root, as the start of a command line.
    std::vector<std::string> dpkg() const;
    // Installs a package file; throws with dpkg's output when dpkg refuses it.
    void install(const std::filesystem::path& package) const;
    // The version of `package` installed here, or empty.
    std::string installed_version(const std::string& package) const;

private:
    TempDir dir_{"murmora-debian-root"};
};

// The files of a package file, unpacked by dpkg-deb into `into`.
void unpack(const std::filesystem::path& package, const std::filesystem::path& into);

}  // namespace support
