/*
 * Builds a private dpkg root in a temporary folder and runs dpkg, dpkg-query and dpkg-deb against
 * it through run_capture. The constructor lays out var/lib/dpkg with a copy of this machine's
 * status file and empty .list files. dpkg() gives the command-line prefix that install extends,
 * and installed_version reads the same database through --admindir.
 */
#include "support/debian_root.hpp"

#include <stdexcept>

namespace support {

namespace fs = std::filesystem;

namespace {

// dpkg looks for the programs it may run (ldconfig, start-stop-daemon) on PATH.
const EnvChanges DPKG_ENV = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

}  // namespace

DebianRoot::DebianRoot() {
    const fs::path admin = dir_ / "var/lib/dpkg";
    // create_directories also makes var/lib/dpkg itself, so the admin folder exists before status
    // is copied into it.
    for (const char* sub : {"info", "updates", "triggers"}) fs::create_directories(admin / sub);
    fs::create_directories(dir_ / "var/log");
    fs::copy_file("/var/lib/dpkg/status", admin / "status");
    write_file(admin / "available", "");
    // Empty file lists for the machine's packages: installed as far as dependencies go,
    // owning no file of this root.
    for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info"))
        if (entry.path().extension() == ".list") write_file(admin / "info" / entry.path().filename(), "");
}

std::vector<std::string> DebianRoot::dpkg() const {
    return {"dpkg", "--root=" + path().string(), "--log=" + (dir_ / "var/log/dpkg.log").string()};
}

void DebianRoot::install(const fs::path& package) const {
    std::vector<std::string> argv = dpkg();
    argv.insert(argv.end(), {"-i", package.string()});
    const auto result = run_capture(argv, DPKG_ENV);
    // The error carries both stdout and stderr, so dpkg's reason shows whichever stream it used.
    if (result.exit_code != 0)
        throw std::runtime_error("dpkg -i " + package.string() + " failed: " + result.out + result.err);
}

std::string DebianRoot::installed_version(const std::string& package) const {
    const auto result = run_capture({"dpkg-query", "--admindir=" + (dir_ / "var/lib/dpkg").string(), "-W",
                                     "-f=${db:Status-Abbrev}${Version}", package});
    // The format prints a three-character status such as "ii " before the version, so "ii 1.2-1"
    // gives "1.2-1"; any other status, or a failed query for an unknown package, gives empty.
    if (result.exit_code != 0 || !result.out.starts_with("ii ")) return {};
    return result.out.substr(3);
}

void unpack(const fs::path& package, const fs::path& into) {
    // dpkg-deb -x only extracts the package's files, without using any dpkg database.
    const auto result = run_capture({"dpkg-deb", "-x", package.string(), into.string()});
    if (result.exit_code != 0) throw std::runtime_error("dpkg-deb -x " + package.string() + ": " + result.err);
}

}  // namespace support
