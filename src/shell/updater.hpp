// The updater: looks for a newer release in a JSON manifest on the update server, downloads
// its package, checks the package's minisign signature against the key in the program's
// configuration, and only then installs it, in the format the program itself was shipped
// in (a Debian package).
//
// The manifest:
//   {"version": "0.1.6", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64-deb": {"url": "https://...", "signature": "..."}}}
// "version" is a semantic version; an update exists only when it is greater than the
// running one. The platform entry is "linux-<arch>-deb", or else "linux-<arch>"; its
// "signature" is the base64 of the package's ".minisig" file. "notes" and "pub_date" may
// be left out.
//
// The signature's trusted comment names what was signed, so that a package signed for one
// release cannot be offered as another (an older one, say): it is tab-separated
// "name:value" fields, among them "file:" with the last segment of the "url" path and
// "version:" with the manifest's "version", both exactly; other fields are not read.
// For example, as given to `minisign -S -t`:
//   timestamp:1740818400<TAB>file:murmora_0.2.0_amd64.deb<TAB>version:0.2.0
// The global signature makes that comment as trustworthy as the package itself.
//
// Two environment variables point the updater elsewhere, for tests:
//   MURMORA_UPDATE_ENDPOINT   the manifest's address instead of the configured ones; plain
//                             HTTP is then allowed to loopback addresses (and only there)
//   MURMORA_UPDATE_INSTALLER  a program run as dpkg would be: the package on its standard
//                             input and PACKAGE_ON_STDIN as its one argument
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/unique_fd.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/service.hpp"

namespace shell::updater {

inline constexpr std::string_view PACKAGE_TYPE = "deb";

// The manifest's platform keys for this build, in the order they are looked for.
std::vector<std::string> platform_keys();

struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;  // "pub_date", as written
    std::optional<std::string> body;  // "notes"
    std::string url;
    std::string signature;
    bool loopback_http = false;  // found through MURMORA_UPDATE_ENDPOINT
};

// A downloaded package whose signature has been checked. Only `download` makes one, so
// nothing unchecked can reach `install`. Its bytes live in a sealed memory file: sealed
// before they are checked, so that neither this program nor any other process of the
// user can change them between the check and the installation.
class Package {
public:
    // A descriptor of its own for the installer's standard input, the one descriptor
    // beyond the output that pkexec hands on. Its bytes stay the installer's whatever
    // becomes of this process: no name another process could take over leads to them.
    std::expected<input::UniqueFd, std::string> reader() const;

private:
    explicit Package(input::UniqueFd file) : file_(std::move(file)) {}
    input::UniqueFd file_;
    friend std::expected<Package, std::string> download(const Update&, std::string_view);
};

// Reads a manifest against the running version: nothing when it offers no newer version.
std::expected<std::optional<Update>, std::string> read_manifest(std::string_view text,
                                                                std::string_view current_version);

// Fetches the manifest from each endpoint in turn until one answers with a readable one.
std::expected<std::optional<Update>, std::string> check(const UpdaterConfig& config,
                                                        std::string_view current_version);

// `pubkey` is the configuration's form: the base64 of the public key file. The package
// goes straight from the network into its memory file, up to MAX_PACKAGE_BYTES.
std::expected<Package, std::string> download(const Update& update, std::string_view pubkey);

// The name the installer opens the package by: its own standard input. dpkg and the
// programs it starts for the package each inherit that descriptor.
inline constexpr const char* PACKAGE_ON_STDIN = "/proc/self/fd/0";

// What installing `file` runs: the override, dpkg as root, or dpkg through pkexec.
std::vector<std::string> installer_command(const std::string& file, bool as_root,
                                           const std::optional<std::string>& installer);

// The most a package may have; the download stops there.
inline constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t(128) << 20;

// Runs the installer with the package on its standard input and waits for it.
std::expected<void, std::string> install(const Package& package);

// {"version", "currentVersion", "date", "body"}, as the pages get it.
Json to_json(const Update& update);

// Keeps the last update found and the last package downloaded for the page commands. A
// release installed that left the program at another version is never offered again
// (see update_outcome.hpp); its start says so on standard error.
Service service();

// The page commands ("updater.check" and the rest). They use the update the last check
// found; each blocks for its network and installer work.
std::expected<Json, std::string> command_check(const App& app);
std::expected<Json, std::string> command_download(const App& app);
std::expected<Json, std::string> command_install(const App& app);
std::expected<Json, std::string> command_download_and_install(const App& app);

}  // namespace shell::updater
