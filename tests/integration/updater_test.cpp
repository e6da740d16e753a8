// The updater against a loopback update server: looking for a release, downloading and
// checking its package, installing it through a stand-in installer, and every refusal on
// the way. Nothing is installed on this machine: MURMORA_UPDATE_INSTALLER points at a
// script that copies the file it is given.
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "shell/https.hpp"
#include "support/minisign_signer.hpp"
#include "support/session.hpp"
#include "support/stt_server.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using support::HttpReply;

// Bytes the test's signing key is made from. The key ids in the refusal messages below belong to
// keys made this way.
constexpr std::array<std::uint8_t, 8> KEY_ID = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

std::string random_package(std::size_t size) {
    // A fixed seed, so the package's bytes are the same in every run.
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// A signature as the release 0.1.6 of murmora_0.1.6_amd64.deb is signed.
std::string release_signature(const support::SigningKey& key, std::string_view data, bool prehashed = true) {
    // The trusted comment names murmora_0.1.6_amd64.deb and version 0.1.6, which the updater
    // compares with the release it downloads. prehashed chooses between the two signature forms.
    return support::signature_file(key, data, prehashed, support::release_comment("murmora_0.1.6_amd64.deb", "0.1.6"));
}

// The most memory this process has held since the peak was last reset.
std::size_t memory_peak_kib() {
    // VmHWM is given in kB after its label. The six characters of "VmHWM:" are skipped, and stoul
    // parses past the leading spaces.
    std::istringstream status(support::read_file("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

// The update server's files by path; anything else is answered 404.
class Site {
public:
    // Called from the test thread while the server's thread may be serving, so the map is locked.
    void put(const std::string& path, HttpReply reply) {
        const std::lock_guard lock(mutex_);
        files_[path] = std::move(reply);
    }
    HttpReply serve(const support::HttpRequest& request) {
        const std::lock_guard lock(mutex_);
        const auto file = files_.find(request.target);
        // Returns a copy of the reply, so a put during a request does not change what that request
        // gets.
        return file == files_.end() ? HttpReply::answer(404, "no such file", "text/plain") : file->second;
    }

private:
    std::mutex mutex_;
    std::map<std::string, HttpReply> files_;
};

class Updater : public testing::Test {
protected:
    // The default installer writes the argument it receives to the file named path and copies that
    // argument to installed_, so a test can check both what it was handed and what it read.
    void SetUp() override {
        support::write_script(installer_, "#!/bin/sh\necho \"$1\" > \"" + (dir_ / "path").string() + "\"\ncp \"$1\" \"" +
                                              installed_.string() + "\"\n");
        // Each test starts with release 0.1.6 offered, signed with key_, and its package served,
        // against a running version of 0.1.5 by default.
        serve_release("0.1.6", server_.url("/murmora_0.1.6_amd64.deb"), release_signature(key_, package_));
        site_.put("/murmora_0.1.6_amd64.deb",
                  HttpReply::answer(200, package_, "application/vnd.debian.binary-package"));
    }

    void serve_release(const std::string& version, const std::string& url, const std::string& signature_file,
                       const std::string& platform = "linux-x86_64-deb") {
        // The signature file travels base64-encoded in the manifest entry.
        const Json entry = {{"url", url}, {"signature", support::base64(signature_file)}};
        const Json manifest = {{"version", version},
                               {"notes", "Faster pastes"},
                               {"pub_date", "2025-02-01T10:00:00Z"},
                               {"platforms", {{platform, entry}}}};
        site_.put("/murmora-updates/latest.json", HttpReply::answer(200, manifest.dump()));
    }

    // The configured endpoint is an address that cannot resolve. Requests still reach the loopback
    // server because MURMORA_UPDATE_ENDPOINT, set below, takes its place, as the plain-HTTP test
    // shows by unsetting it.
    shell::UpdaterConfig config() const {
        return {.endpoints = {"https://updates.invalid/murmora-updates/latest.json"},
                .pubkey = support::encoded_public_key(key_)};
    }

    // Checks and, for an update found, downloads and installs it.
    std::expected<void, std::string> update(std::string_view running = "0.1.5") {
        // check returns an error, no update (an empty optional) or the update found. Both failing
        // cases come back as errors, so a test needs to assert only one expected value.
        auto found = shell::updater::check(config(), running);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(std::string("no update found"));
        // The public key passed here is the one the package's signature must match.
        auto package = shell::updater::download(**found, config().pubkey);
        if (!package) return std::unexpected(package.error());
        return shell::updater::install(*package);
    }

    std::size_t requests_for(std::string_view target) const {
        std::size_t count = 0;
        // Counts requests for one path over the whole test, including the manifest fetches of
        // every check.
        for (const auto& request : server_.requests()) count += request.target == target;
        return count;
    }

    // Members are initialised in this order: the folder before the paths under it, the site before
    // the server whose handler uses it, and the server before the variable that needs its address.
    // Destruction runs the other way, restoring the environment before the server stops.
    support::TempDir dir_{"murmora-updater"};
    fs::path installer_ = dir_ / "fake-installer";
    fs::path installed_ = dir_ / "installed.deb";
    support::SigningKey key_ = support::make_signing_key(KEY_ID);
    // 3 << 20 = 3145728 bytes, the size the cut-short refusal counts from.
    std::string package_ = random_package(3 << 20);
    Site site_;
    support::SttServer server_{[this](const support::HttpRequest& request) { return site_.serve(request); }};
    support::ScopedEnv endpoint_{"MURMORA_UPDATE_ENDPOINT", server_.url("/murmora-updates/latest.json")};
    support::ScopedEnv installer_env_{"MURMORA_UPDATE_INSTALLER", installer_.string()};
};

TEST_F(Updater, SameOrOlderVersionIsNoUpdate) {
    // Equal, older and pre-release versions of the running 0.1.5 all count as no update, so
    // 0.1.5-beta.2 ranks below 0.1.5.
    for (const char* version : {"0.1.5", "0.1.4", "0.1.5-beta.2", "0.0.1"}) {
        serve_release(version, server_.url("/murmora_0.1.6_amd64.deb"), release_signature(key_, package_));
        const auto found = shell::updater::check(config(), "0.1.5");
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(*found) << version;
    }
    // A check on its own never fetches the package.
    EXPECT_EQ(requests_for("/murmora_0.1.6_amd64.deb"), 0u);
}

TEST_F(Updater, NewerVersionIsFoundWithItsDetails) {
    const auto found = shell::updater::check(config(), "0.1.5");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    // to_json maps the manifest's pub_date to date and notes to body, and adds the running version
    // as currentVersion.
    EXPECT_EQ(shell::updater::to_json(**found), Json::parse(R"({"version": "0.1.6", "currentVersion": "0.1.5",
        "date": "2025-02-01T10:00:00Z", "body": "Faster pastes"})"));
    EXPECT_EQ((*found)->url, server_.url("/murmora_0.1.6_amd64.deb"));
    const auto requests = server_.requests();
    // Only one request is made: the check reads the manifest and nothing else.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/murmora-updates/latest.json");
}

// The descriptors of this process that hold a downloaded package.
std::vector<std::string> package_files_open() {
    std::vector<std::string> open;
    // Each open descriptor is a symlink whose target names the file, and a memfd's target reads as
    // /memfd: followed by its name. A failed read gives an empty path, which matches nothing.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.starts_with("/memfd:murmora-update")) open.push_back(target);
    }
    return open;
}

TEST_F(Updater, VerifiedPackageReachesTheInstallerByteForByteAndIsClosedAfter) {
    // The prehashed and the plain signature form must both verify the same package.
    for (const bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        fs::remove(installed_);
        serve_release("0.1.6", server_.url("/murmora_0.1.6_amd64.deb"),
                      release_signature(key_, package_, prehashed));
        const auto done = update();
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(support::read_file(installed_), package_);
        // The installer is handed the name in PACKAGE_ON_STDIN as its argument rather than a path
        // to a file on disk.
        EXPECT_EQ(support::read_file(dir_ / "path"), std::string(shell::updater::PACKAGE_ON_STDIN) + "\n");
        // No descriptor named murmora-update stays open once install returns.
        EXPECT_EQ(package_files_open(), std::vector<std::string>{});
    }
}

// Another process of the user, between the check and the installation (during the
// password prompt, say), tries every way to change the file the installer is handed.
TEST_F(Updater, AProcessOfTheUserCannotChangeThePackageBetweenCheckAndInstallation) {
    support::write_file(dir_ / "other", "other package");
    // Each line tries one way to change $1: overwrite, write in place, append, truncate, make
    // writable then overwrite, and replace by rename. The copy at the end is what the test
    // compares with the package.
    support::write_script(installer_, "#!/bin/sh\n"
                                      "printf rewritten > \"$1\"\n"
                                      "printf rewritten 1<> \"$1\"\n"
                                      "printf more >> \"$1\"\n"
                                      "truncate -s 10 \"$1\"\n"
                                      "chmod 777 \"$1\" && printf rewritten > \"$1\"\n"
                                      "mv -f '" + (dir_ / "other").string() + "' \"$1\"\n"
                                      "cp \"$1\" '" + installed_.string() + "'\n");
    const auto done = update();
    ASSERT_TRUE(done) << done.error();
    const std::string installed = support::read_file(installed_);
    // On a failure only the size and the first 16 bytes are printed, not megabytes of binary.
    EXPECT_TRUE(installed == package_) << "installed " << installed.size() << " bytes starting " << installed.substr(0, 16);
}

// A server that sends more than any package has: the download stops at the limit, and
// what came is never held in the program's memory.
TEST_F(Updater, APackageBeyondTheLimitIsRefusedWithoutBeingHeldInMemory) {
    // The flood is 64 MiB beyond the limit, so a download that stored everything it received would
    // raise the peak far beyond the growth allowed below.
    site_.put("/murmora_0.1.6_amd64.deb", HttpReply::flood(shell::updater::MAX_PACKAGE_BYTES + (64 << 20)));
    const auto found = shell::updater::check(config(), "0.1.5");
    ASSERT_TRUE(found && *found);
    // Writing 5 to clear_refs resets the VmHWM peak to the current resident size, so the peak
    // measured covers only the download.
    support::write_file("/proc/self/clear_refs", "5");  // the peak below starts from here
    const std::size_t before = memory_peak_kib();
    const auto package = shell::updater::download(**found, config().pubkey);
    const std::size_t after = memory_peak_kib();
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(), server_.url("/murmora_0.1.6_amd64.deb") + " sent more than " +
                                   std::to_string(shell::updater::MAX_PACKAGE_BYTES) + " bytes");
    // 32u << 10 KiB is 32 MiB of growth at most, half of the 64 MiB sent beyond the limit alone.
    EXPECT_LT(after, before + (32u << 10)) << "KiB at the peak, from " << before;
}

TEST_F(Updater, PlainPlatformEntryIsUsedWhenThePackageOneIsMissing) {
    // The manifest offers only the plain linux-x86_64 entry. The updater falls back to it when
    // linux-x86_64-deb is absent, in the order the manifest fault message names.
    serve_release("0.1.6", server_.url("/murmora_0.1.6_amd64.deb"), release_signature(key_, package_),
                  "linux-x86_64");
    const auto done = update();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(support::read_file(installed_), package_);
}

TEST_F(Updater, ManifestFaultsAreClearErrors) {
    const std::string manifest_url = server_.url("/murmora-updates/latest.json");
    struct Fault {
        HttpReply reply;
        std::string error;
    };
    // The faults are HTML instead of JSON, a manifest with only a non-Linux platform, and two
    // error statuses. The 503 carries a JSON body, yet only its status is reported.
    const std::vector<Fault> faults = {
        {HttpReply::answer(200, "<html>Bad gateway</html>", "text/html"),
         "the update manifest is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - "
         "invalid literal; last read: '<' (from " + manifest_url + ")"},
        {HttpReply::answer(200, R"({"version": "0.1.6", "platforms": {"darwin-aarch64": {"url": "https://e.test/a",
             "signature": "c2ln"}}})"),
         "the update manifest has no download for linux-x86_64-deb or linux-x86_64 (from " + manifest_url + ")"},
        {HttpReply::answer(404, "not here", "text/plain"), "the update server answered HTTP 404 for " + manifest_url},
        {HttpReply::answer(503, R"({"version": "0.1.6"})"), "the update server answered HTTP 503 for " + manifest_url},
    };
    for (const Fault& fault : faults) {
        site_.put("/murmora-updates/latest.json", fault.reply);
        const auto found = shell::updater::check(config(), "0.1.5");
        ASSERT_FALSE(found) << fault.error;
        EXPECT_EQ(found.error(), fault.error);
    }
    // A refused manifest never leads to a package request or an install.
    EXPECT_EQ(requests_for("/murmora_0.1.6_amd64.deb"), 0u);
    EXPECT_FALSE(fs::exists(installed_));
}

TEST_F(Updater, PlainHttpOnlyToThisMachineAndOnlyForATestEndpoint) {
    {
        // Without the override, even the loopback server is refused for plain HTTP.
        support::ScopedEnv no_override("MURMORA_UPDATE_ENDPOINT", std::nullopt);
        // With the override unset, a loopback address given as a configured endpoint is refused
        // for plain HTTP.
        shell::UpdaterConfig plain = config();
        plain.endpoints = {server_.url("/murmora-updates/latest.json")};
        const auto found = shell::updater::check(plain, "0.1.5");
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), server_.url("/murmora-updates/latest.json") + " does not use HTTPS");
    }
    {
        // The override itself is refused for plain HTTP when its host is not this machine.
        support::ScopedEnv remote("MURMORA_UPDATE_ENDPOINT", "http://updates.invalid/latest.json");
        const auto found = shell::updater::check(config(), "0.1.5");
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), "http://updates.invalid/latest.json does not use HTTPS");
    }
    // Neither refusal reached the loopback server.
    EXPECT_TRUE(server_.requests().empty());

    // A package somewhere else over plain HTTP is refused before any connection.
    serve_release("0.1.6", "http://updates.invalid/murmora_0.1.6_amd64.deb", release_signature(key_, package_));
    // The manifest is read over the test endpoint, but the package address is plain HTTP to
    // another host, so it is refused.
    const auto done = update();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "http://updates.invalid/murmora_0.1.6_amd64.deb does not use HTTPS");
    EXPECT_FALSE(fs::exists(installed_));
}

TEST_F(Updater, RedirectsAreFollowedTenTimesAtMost) {
    // The reply redirects to the same address every time. That gives eleven requests, the first
    // plus ten redirects, before the error.
    site_.put("/murmora-updates/latest.json", HttpReply::redirect_to_self(302));
    const auto found = shell::updater::check(config(), "0.1.5");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), server_.url("/murmora-updates/latest.json") + " redirects more than 10 times");
    EXPECT_EQ(requests_for("/murmora-updates/latest.json"), 11u);
}

TEST_F(Updater, UnreachableServerIsAClearError) {
    std::string closed;
    {
        // The server stops at the end of this block, so its address is known but nothing listens
        // there any more.
        support::SttServer gone([](const support::HttpRequest&) { return HttpReply::answer(200, "{}"); });
        closed = gone.url("/latest.json");
    }
    support::ScopedEnv endpoint("MURMORA_UPDATE_ENDPOINT", closed);
    const auto found = shell::updater::check(config(), "0.1.5");
    ASSERT_FALSE(found);
    // Only the start of the message is checked, because the text after the address may vary.
    EXPECT_TRUE(found.error().starts_with("cannot fetch " + closed + ": Failed to connect to 127.0.0.1"))
        << found.error();
}

TEST_F(Updater, SilentServerTimesOut) {
    site_.put("/murmora-updates/latest.json", HttpReply::silence());
    const std::string url = server_.url("/murmora-updates/latest.json");
    // Calls the HTTPS client directly with a 300 ms total limit, so the silent reply is cut off
    // quickly. loopback_http allows the plain-HTTP loopback address.
    const auto response = shell::https::get(url, {.loopback_http = true}, {.total = std::chrono::milliseconds(300)});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().starts_with("cannot fetch " + url + ": Operation timed out after"))
        << response.error();
}

TEST_F(Updater, InstallerFailureGivesItsErrorOutputAndLeavesNoFile) {
    // This installer records its argument, writes two lines with surrounding spaces to standard
    // error and fails. The error message keeps that output with its line break and trims the whole
    // output at both ends.
    support::write_script(installer_, "#!/bin/sh\necho \"$1\" > \"" + (dir_ / "path").string() +
                                          "\"\necho '  dpkg: error processing archive (--install):' >&2\n"
                                          "echo ' package architecture (arm64) does not match system (amd64)  ' >&2\n"
                                          "exit 1\n");
    const auto done = update();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "the update could not be installed: dpkg: error processing archive (--install):\n package "
              "architecture (arm64) does not match system (amd64)");
    // The installer did run, and no package descriptor remains open after its failure.
    EXPECT_TRUE(fs::exists(dir_ / "path"));
    EXPECT_EQ(package_files_open(), std::vector<std::string>{});

    support::write_script(installer_, "#!/bin/sh\nexit 7\n");
    // A failing installer that writes nothing is reported by its exit code.
    EXPECT_EQ(update().error(), "the update could not be installed: Child process exited with code 7");

    // A path with no program behind it fails when the installer is started, and the message goes
    // on with the cause.
    support::ScopedEnv missing("MURMORA_UPDATE_INSTALLER", (dir_ / "no-such-installer").string());
    const auto absent = update();
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().starts_with("cannot run the installer " + (dir_ / "no-such-installer").string() + ": "))
        << absent.error();
}

TEST_F(Updater, TheProgramsOwnKeyRefusesPackagesSignedWithAnyOther) {
    const auto found = shell::updater::check(config(), "0.1.5");
    ASSERT_TRUE(found && *found);
    const std::string program_key =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUZGRjhBRDBDN0ZEMjRERgpSV1RmSlAzSDBJci9YMTJSMkRVL0di"
        "Z0ZHNnQwaWxWWTRtNGFURHZJRG5WZFloZkZPanN2V0RhWgo=";
    // A key other than the one that signed the package is refused by comparing key ids.
    const auto package = shell::updater::download(**found, program_key);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(),
              "the update was signed with key 8877665544332211, not with the trusted key 5FFF8AD0C7FD24DF");
    // A string that is not a public key file is refused as unusable.
    EXPECT_EQ(shell::updater::download(**found, "bm90IGEga2V5").error(),
              "the updater's public key is unusable: the public key is not a minisign public key file");
}

// A manifest on loopback over plain HTTP is fetched directly, never through the user's
// proxy; an HTTPS address keeps the proxy, which is asked for the tunnel.
TEST(UpdaterHttps, PlainHttpGoesToLoopbackDirectlyAndHttpsThroughTheProxy) {
    // The proxy refuses every tunnel, so any request sent through it fails, while the direct
    // server answers.
    support::SttServer proxy([](const support::HttpRequest&) { return HttpReply::answer(403, "no tunnel", "text/plain"); });
    support::SttServer server([](const support::HttpRequest&) { return HttpReply::answer(200, "direct", "text/plain"); });
    support::ScopedEnv http_proxy("http_proxy", proxy.url());
    support::ScopedEnv https_proxy("https_proxy", proxy.url());
    // Both spellings of the no-proxy variable are unset, so no host is exempt from the proxy.
    support::ScopedEnv no_proxy("no_proxy", std::nullopt);
    support::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    const auto direct = shell::https::get(server.url("/latest.json"), {.loopback_http = true}, {});
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(direct->body, "direct");
    // Nothing reached the proxy for the plain-HTTP loopback request.
    EXPECT_TRUE(proxy.take_requests().empty());

    // The HTTPS request goes to the proxy as a CONNECT to the host on port 443, and fails on the
    // 403.
    EXPECT_FALSE(shell::https::get("https://updates.example/latest.json", {}, {}));
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(requests[0].target, "updates.example:443");
}

// A TLS server on this machine with a certificate of its own, which no root vouches for.
TEST(UpdaterHttps, ServerWithoutATrustedCertificateIsRefused) {
    support::TempDir dir("murmora-tls");
    const auto made = support::run_capture(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-days", "2", "-keyout",
         (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Port 0 lets the system choose a free port. The server prints that address on standard
    // output, which is piped so the test can read it.
    support::Daemon server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", (dir / "cert.pem").string(),
                            "-key", (dir / "key.pem").string(), "-www"},
                           {.pipe_stdout = true, .silence_stderr = true});
    std::string line;
    // Skips lines until one starts with ACCEPT. After the seven characters of "ACCEPT " comes the
    // address to connect to.
    while (!(line = server.read_line()).starts_with("ACCEPT ")) {
    }
    const std::string url = "https://" + line.substr(7) + "/";

    const auto refused = shell::https::get(url, {}, {});
    ASSERT_FALSE(refused);
    // No trust is configured for the request, so the certificate is checked against the system's
    // roots and refused.
    EXPECT_EQ(refused.error(), "cannot fetch " + url + ": SSL certificate problem: self-signed certificate");
}

// One way a release can be wrong, made from a good one.
struct Release {
    // Holds the signature file and the package reply, which a spoil function may replace before
    // they are served.
    std::string signature_file;
    HttpReply package;
};
struct Refusal {
    std::string name;
    // spoil changes one part of a good release. It receives the test key and package so it can
    // re-sign or alter them.
    std::function<void(Release&, const support::SigningKey&, const std::string& package)> spoil;
    std::string error;  // "{url}" stands for the package's address
    bool fetched;       // whether the package was downloaded before the refusal
};
// Names the parameter in failure messages.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

// Runs each refusal with the Updater fixture's server, key and installer.
class Refuses : public Updater, public testing::WithParamInterface<Refusal> {};

TEST_P(Refuses, AndTheInstallerNeverRuns) {
    const Refusal& r = GetParam();
    // A good release is built first and then spoiled.
    Release release{release_signature(key_, package_), HttpReply::answer(200, package_)};
    r.spoil(release, key_, package_);
    const std::string url = server_.url("/murmora_0.1.6_amd64.deb");
    serve_release("0.1.6", url, release.signature_file);
    site_.put("/murmora_0.1.6_amd64.deb", release.package);

    const auto done = update();
    ASSERT_FALSE(done) << "installed";
    std::string expected = r.error;
    // The first "{url}", five characters long, is replaced by the package's address.
    if (const auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    EXPECT_EQ(done.error(), expected);
    EXPECT_FALSE(fs::exists(installed_));
    // Only a running installer writes the path file, so its absence shows that the installer never
    // ran.
    EXPECT_FALSE(fs::exists(dir_ / "path"));
    // Refusals that rest on the signature and its comment come before the download. The others
    // need the package's bytes.
    EXPECT_EQ(requests_for("/murmora_0.1.6_amd64.deb") > 0, r.fetched);
}

// Each refusal's name becomes the name of its test.
INSTANTIATE_TEST_SUITE_P(
    Updater, Refuses,
    testing::Values(
        Refusal{"SignatureOfOtherData",
                [](Release& r, const support::SigningKey& key, const std::string& package) {
                    r.signature_file = release_signature(key, package + "x");
                },
                "the update from {url} is refused: the signature does not match the file", true},
        Refusal{"TamperedPackage",
                [](Release& r, const support::SigningKey&, const std::string& package) {
                    std::string tampered = package;
                    // Flips one bit of the middle byte, keeping the size.
                    tampered[tampered.size() / 2] ^= 0x40;
                    r.package = HttpReply::answer(200, tampered);
                },
                "the update from {url} is refused: the signature does not match the file", true},
        Refusal{"OtherKey",
                [](Release& r, const support::SigningKey&, const std::string& package) {
                    // A second key, whose id differs from the trusted one.
                    const auto other = support::make_signing_key({9, 9, 9, 9, 9, 9, 9, 0xa});
                    r.signature_file = release_signature(other, package);
                },
                "the update was signed with key 0A09090909090909, not with the trusted key 8877665544332211", false},
        Refusal{"TamperedTrustedComment",
                [](Release& r, const support::SigningKey& key, const std::string& package) {
                    r.signature_file = release_signature(key, package);
                    // Changes the comment's timestamp after signing, replacing the 11 characters
                    // of "timestamp:1", so the comment no longer matches its signature.
                    r.signature_file.replace(r.signature_file.find("timestamp:1"), 11, "timestamp:2");
                },
                "the update from {url} is refused: the trusted comment does not match its signature", true},
        // A package signed for another release, the older one above all, is refused unseen.
        Refusal{"SignedAsAnOlderVersion",
                [](Release& r, const support::SigningKey& key, const std::string& package) {
                    // Signed for version 0.1.4 while the manifest offers 0.1.6.
                    r.signature_file = support::signature_file(
                        key, package, true, support::release_comment("murmora_0.1.6_amd64.deb", "0.1.4"));
                },
                "the update's signature is for the version \"0.1.4\", not for \"0.1.6\"", false},
        Refusal{"SignedAsAnotherFile",
                [](Release& r, const support::SigningKey& key, const std::string& package) {
                    r.signature_file = support::signature_file(
                        key, package, true, support::release_comment("murmora_0.1.4_amd64.deb", "0.1.6"));
                },
                "the update's signature is for the file \"murmora_0.1.4_amd64.deb\", not for "
                "\"murmora_0.1.6_amd64.deb\"",
                false},
        Refusal{"SignedWithoutNamingTheVersion",
                [](Release& r, const support::SigningKey& key, const std::string& package) {
                    // A comment with a timestamp and a file but no version field.
                    r.signature_file =
                        support::signature_file(key, package, true, "timestamp:1700000000\tfile:murmora_0.1.6_amd64.deb");
                },
                "the update's signature names no version in its trusted comment", false},
        Refusal{"SignatureNotAMinisigFile",
                [](Release& r, const support::SigningKey&, const std::string&) { r.signature_file = "just text\n"; },
                "the update's signature is unusable: the signature file has 1 lines instead of 4", false},
        Refusal{"PackageMissing",
                [](Release& r, const support::SigningKey&, const std::string&) {
                    r.package = HttpReply::answer(404, "gone", "text/plain");
                },
                "the update server answered HTTP 404 for {url}", true},
        Refusal{"PackageAnnouncedBeyondTheLimit",
                [](Release& r, const support::SigningKey&, const std::string&) {
                    // Announces a length of 1 GiB but sends no body. It is refused for the size
                    // announced, after the request was made.
                    r.package = HttpReply::cut_short(200, "", std::size_t(1) << 30);
                },
                "{url} sent more than 134217728 bytes", true},
        Refusal{"PackageCutShort",
                [](Release& r, const support::SigningKey&, const std::string& package) {
                    // Sends the first 1000 bytes of the 3145728-byte package and closes, leaving
                    // 3145728 - 1000 = 3144728 bytes unread, as the message says.
                    r.package = HttpReply::cut_short(200, package.substr(0, 1000), package.size());
                },
                "cannot fetch {url}: transfer closed with 3144728 bytes remaining to read", true}),
    [](const testing::TestParamInfo<Refusal>& p) { return p.param.name; });

}  // namespace
