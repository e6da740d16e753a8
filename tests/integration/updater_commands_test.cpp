// The updater's page commands as the settings page's quiet update calls them: a check,
// then download and install of the update that check found, through the bridge of a
// running shell. The loopback update server and a stand-in installer take the place of the
// real ones; the settings page's own check at start-up is answered with no update.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "shell/core.hpp"
#include "shell/updater.hpp"
#include "support/app_fixture.hpp"
#include "support/minisign_signer.hpp"
#include "support/session.hpp"
#include "support/stt_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::HttpReply;

// Paths on the loopback server. The shell learns the manifest's address through
// MURMORA_UPDATE_ENDPOINT, and PACKAGE without its leading slash is the file name that the
// signature's trusted comment must carry.
const std::string MANIFEST = "/murmora-updates/latest.json";
const std::string PACKAGE = "/murmora_0.2.0_amd64.deb";

// The update server's files by path, and how many manifests it has answered. The next
// manifest asked for can be held back: answered as it was when asked, once let go (or after
// 10 s, so that a client that waits for it to be answered is not stuck).
class Site {
public:
    // Replaces any reply already stored under that path.
    void put(const std::string& path, HttpReply reply) {
        const std::lock_guard lock(mutex_);
        files_[path] = std::move(reply);
    }
    // The reply is copied before any hold, so a manifest put while this request waits does not
    // change what this request gets.
    HttpReply serve(const support::HttpRequest& request) {
        std::unique_lock lock(mutex_);
        // Every manifest request is counted, held or not. That is how the settings page's check at
        // start shows as a count above zero.
        if (request.target == MANIFEST) ++manifests_served_;
        const auto file = files_.find(request.target);
        const HttpReply reply = file == files_.end() ? HttpReply::answer(404, "no such file", "text/plain") : file->second;
        // Only the first manifest request after hold_next_manifest is held. Moving to Holding
        // wakes wait_holding, and wait_for releases the lock so that put and let_go can run
        // meanwhile.
        if (request.target == MANIFEST && hold_ == Hold::Next) {
            hold_ = Hold::Holding;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return hold_ == Hold::None; });
            // Also reset after the 10 s timeout, so the next manifest is answered at once.
            hold_ = Hold::None;
        }
        return reply;
    }
    int manifests_served() {
        const std::lock_guard lock(mutex_);
        return manifests_served_;
    }
    void hold_next_manifest() {
        const std::lock_guard lock(mutex_);
        hold_ = Hold::Next;
    }
    // Returns true once a manifest request is being held, or false after 30 s without one.
    bool wait_holding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return hold_ == Hold::Holding; });
    }
    void let_go() {
        const std::lock_guard lock(mutex_);
        hold_ = Hold::None;
        changed_.notify_all();
    }

private:
    // None answers at once, Next holds the next manifest request, and Holding means a request is
    // waiting for let_go.
    enum class Hold { None, Next, Holding };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, HttpReply> files_;
    int manifests_served_ = 0;
    Hold hold_ = Hold::None;
};

class UpdaterCommands : public testing::Test {
protected:
    // Runs once for the whole suite. Every test shares the shell, server and environment, so
    // per-test state is reset in SetUp instead.
    static void SetUpTestSuite() {
        dir_ = new support::TempDir("murmora-updater-commands");
        support::write_script(installer(), "#!/bin/sh\ncp \"$1\" \"" + installed().string() + "\"\n");
        site_ = new Site();
        // The handler reaches the site through the static pointer, which is set on the line above,
        // before the server can take a request.
        server_ = new support::SttServer([](const support::HttpRequest& request) { return site_->serve(request); });
        // Version 0.1.5 is served first, so the settings page's own check at start finds no
        // update.
        serve_version("0.1.5", release_signature(package()));
        endpoint_ = new support::ScopedEnv("MURMORA_UPDATE_ENDPOINT", server_->url(MANIFEST));
        installer_env_ = new support::ScopedEnv("MURMORA_UPDATE_INSTALLER", installer().string());

        harness_ = new support::ShellHarness();
        // Started as the program starts it, before the pages can call it.
        ASSERT_TRUE(shell::updater::service().start(harness_->app()));
        // Keeps the key the program is configured with, so a test can trust it again in place of
        // the test key.
        program_key_ = harness_->app().core()->context.updater.pubkey;
        ASSERT_TRUE(harness_->wait_loaded("settings"));
        ASSERT_TRUE(harness_->wait_loaded("overlay"));
        // The settings page looks for an update once at start and is told there is none;
        // only after that answer may the site offer one, or the page would install it and
        // restart this process.
        ASSERT_TRUE(support::wait_until([] { return site_->manifests_served() > 0; }, std::chrono::seconds(30)))
            << "the settings page did not check for an update at start";
    }
    // Deletes in the reverse order of creation. The shell goes first, while the server and
    // variables it uses still exist, and the folder goes last.
    static void TearDownTestSuite() {
        delete harness_;
        delete installer_env_;
        delete endpoint_;
        delete server_;
        delete site_;
        delete dir_;
    }

    // Before each test there is no installed file, the test key is trusted, release 0.2.0 is
    // offered and its package is served, whatever the previous test changed.
    void SetUp() override {
        fs::remove(installed());
        set_trusted_key(support::encoded_public_key(key()));
        serve_version("0.2.0", release_signature(package()));
        site_->put(PACKAGE, HttpReply::answer(200, package(), "application/vnd.debian.binary-package"));
    }

    static fs::path installer() { return dir_->path() / "fake-installer"; }
    static fs::path installed() { return dir_->path() / "installed.deb"; }
    // A fixed key made once from fixed bytes, so every signature in the suite comes from the same
    // key that SetUp trusts.
    static const support::SigningKey& key() {
        static const support::SigningKey signing = support::make_signing_key({1, 2, 3, 4, 5, 6, 7, 8});
        return signing;
    }
    static const std::string& package() {
        // One MiB of bytes computed once from their positions, so the package is the same in every
        // test and every run.
        static const std::string bytes = [] {
            std::string data(1 << 20, '\0');
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
            return data;
        }();
        return bytes;
    }
    // Signed as the release 0.2.0 of that package is.
    static std::string release_signature(const std::string& data) {
        // The trusted comment names the package's file name and version 0.2.0, whatever version
        // the manifest offers.
        return support::signature_file(key(), data, true, support::release_comment(PACKAGE.substr(1), "0.2.0"));
    }
    // The manifest offers the package for the linux-x86_64-deb platform, with the signature file
    // base64-encoded. The version served decides whether a check finds an update.
    static void serve_version(const std::string& version, const std::string& signature_file) {
        const json manifest = {
            {"version", version},
            {"notes", "Quieter start"},
            {"pub_date", "2025-03-01T08:30:00Z"},
            {"platforms",
             {{"linux-x86_64-deb", {{"url", server_->url(PACKAGE)}, {"signature", support::base64(signature_file)}}}}}};
        site_->put(MANIFEST, HttpReply::answer(200, manifest.dump()));
    }
    // The shell reads its configuration only while a command runs, and none runs here.
    static void set_trusted_key(const std::string& encoded) {
        harness_->app().core()->context.updater.pubkey = encoded;
    }

    // The command name is dumped as JSON so that it enters the script as a quoted string literal.
    // A resolved call comes back as {ok: value} and a rejection as {error: reason}, so tests
    // compare the whole object.
    static json invoke(const std::string& cmd) {
        const std::string body = "try { return {ok: await window.__MURMORA__.invoke(" + json(cmd).dump() +
                                 ", {})}; } catch (e) { return {error: e}; }";
        auto result = harness_->eval("overlay", body, std::chrono::seconds(30));
        EXPECT_TRUE(result) << (result ? "" : result.error());
        // If the script itself could not run, the failure is recorded and null is returned, which
        // matches neither form.
        return result ? *result : json();
    }
    static json ok(const json& value) { return {{"ok", value}}; }
    static json error(const std::string& text) { return {{"error", text}}; }

    static inline support::TempDir* dir_ = nullptr;
    static inline Site* site_ = nullptr;
    static inline support::SttServer* server_ = nullptr;
    static inline support::ScopedEnv* endpoint_ = nullptr;
    static inline support::ScopedEnv* installer_env_ = nullptr;
    static inline support::ShellHarness* harness_ = nullptr;
    static inline std::string program_key_;
};

// What a check reports for release 0.2.0: the version, the running version as currentVersion,
// pub_date as date and notes as body.
const json FOUND = {{"version", "0.2.0"},
                    {"currentVersion", "0.1.5"},
                    {"date", "2025-03-01T08:30:00Z"},
                    {"body", "Quieter start"}};

TEST_F(UpdaterCommands, CheckThenDownloadAndInstallInstallsTheUpdateFound) {
    EXPECT_EQ(invoke("updater.check"), ok(FOUND));
    // download_and_install uses the update that the preceding check found, and resolves to null
    // once the installer has run.
    EXPECT_EQ(invoke("updater.download_and_install"), ok(nullptr));
    EXPECT_EQ(support::read_file(installed()), package());
}

TEST_F(UpdaterCommands, DownloadThenInstallAsTwoSteps) {
    EXPECT_EQ(invoke("updater.check"), ok(FOUND));
    EXPECT_EQ(invoke("updater.download"), ok(nullptr));
    // A download on its own does not run the installer.
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_EQ(invoke("updater.install"), ok(nullptr));
    EXPECT_EQ(support::read_file(installed()), package());
}

TEST_F(UpdaterCommands, NoUpdateLeavesNothingToInstall) {
    serve_version("0.1.5", release_signature(package()));
    // When no update was found, both download commands are refused with the same message.
    EXPECT_EQ(invoke("updater.check"), ok(nullptr));
    EXPECT_EQ(invoke("updater.download_and_install"), error("no update to download: check for one first"));
    EXPECT_EQ(invoke("updater.download"), error("no update to download: check for one first"));
    EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(UpdaterCommands, InstallNeedsADownloadAfterTheLastCheck) {
    EXPECT_EQ(invoke("updater.check"), ok(FOUND));
    EXPECT_EQ(invoke("updater.install"), error("no downloaded update to install: download one first"));
    EXPECT_EQ(invoke("updater.download"), ok(nullptr));
    // A new check forgets the earlier download, even of the same release, so install is refused
    // again.
    EXPECT_EQ(invoke("updater.check"), ok(FOUND));
    EXPECT_EQ(invoke("updater.install"), error("no downloaded update to install: download one first"));
    EXPECT_FALSE(fs::exists(installed()));
}

// Checks from two windows overlap: the one called first answers last, with no update.
TEST_F(UpdaterCommands, TheLatestCheckCalledIsTheOneKept) {
    serve_version("0.1.5", release_signature(package()));
    // The first check, made from the settings page, is held at the server with the no-update
    // manifest. Its promise is kept in the page so it can be awaited later.
    site_->hold_next_manifest();
    ASSERT_TRUE(harness_->eval("settings",
                               "window.__firstCheck = window.__MURMORA__.invoke('updater.check', {}); return null;"));
    // Release 0.2.0 is offered only once that request is held, so the second check, from the
    // overlay page, finds the update while the first is still waiting.
    ASSERT_TRUE(site_->wait_holding());
    serve_version("0.2.0", release_signature(package()));
    EXPECT_EQ(invoke("updater.check"), ok(FOUND));
    site_->let_go();
    // The first check then answers null, yet the download that follows uses the update from the
    // second check. The result kept is the one from the later call, not the later answer.
    EXPECT_EQ(harness_->eval("settings", "return await window.__firstCheck;", std::chrono::seconds(30)), json());
    EXPECT_EQ(invoke("updater.download"), ok(nullptr));
    EXPECT_EQ(invoke("updater.install"), ok(nullptr));
    EXPECT_EQ(support::read_file(installed()), package());
}

TEST_F(UpdaterCommands, BadSignatureIsRejectedAndNothingRuns) {
    // The signature covers bytes other than the package served, so the package is fetched, then
    // refused, and the installer never runs.
    serve_version("0.2.0", release_signature(package() + "more"));
    EXPECT_EQ(invoke("updater.check"), ok(FOUND));
    EXPECT_EQ(invoke("updater.download_and_install"),
              error("the update from " + server_->url(PACKAGE) + " is refused: the signature does not match the file"));
    EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(UpdaterCommands, TheConfiguredKeyIsTheOneTrusted) {
    // The program's configured key replaces the test key that signed the package, so the key check
    // refuses the update.
    set_trusted_key(program_key_);
    EXPECT_EQ(invoke("updater.check"), ok(FOUND));
    EXPECT_EQ(invoke("updater.download_and_install"),
              error("the update was signed with key 0807060504030201, not with the trusted key 5FFF8AD0C7FD24DF"));
    EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(UpdaterCommands, CheckFailuresReachThePage) {
    site_->put(MANIFEST, HttpReply::answer(404, "missing", "text/plain"));
    EXPECT_EQ(invoke("updater.check"), error("the update server answered HTTP 404 for " + server_->url(MANIFEST)));
    // A manifest that is valid JSON but has no platforms object is reported as such, together with
    // its address.
    site_->put(MANIFEST, HttpReply::answer(200, "{\"version\": \"0.2.0\"}"));
    EXPECT_EQ(invoke("updater.check"), error("the update manifest has no \"platforms\" object (from " +
                                             server_->url(MANIFEST) + ")"));
}

}  // namespace
