// An update from one installed package to the next, as a user's program makes it by
// itself: the package of one release installed by the real dpkg into a root of the test's
// own and started from there; its settings page finds the next release on a loopback
// update server, has it downloaded and verified, installed by that root's dpkg, and
// restarts the program. Both packages come from this build and trust the tests' update
// key instead of the release key (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/debian_root.hpp"
#include "support/desktop_program.hpp"
#include "support/minisign_signer.hpp"
#include "support/session.hpp"
#include "support/stt_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::HttpReply;

const fs::path PACKAGES = MURMORA_TEST_PACKAGES_DIR;
const std::string FROM = MURMORA_UPDATE_FROM_VERSION, TO = MURMORA_UPDATE_TO_VERSION;
const std::string TO_FILE = "murmora_" + TO + "_amd64.deb";
const std::string MANIFEST = "/murmora-updates/latest.json";
const std::string DOWNLOAD = "/" + TO_FILE;

// The key whose public half the two builds hold (tests/fixtures/minisign/update-packages-key.b64).
support::SigningKey update_key() {
    return support::seeded_signing_key({0x4b, 0x45, 0x59, 0x2d, 0x55, 0x50, 0x44, 0x54},
                                       "murmora update packages test key");
}

class InstalledUpdate : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(support::encoded_public_key(update_key()),
                  support::read_file(MURMORA_SOURCE_DIR "/tests/fixtures/minisign/update-packages-key.b64"));
        root_.install(PACKAGES / "from" / ("murmora_" + FROM + "_amd64.deb"));
        ASSERT_EQ(root_.installed_version("murmora"), FROM);
        std::string dpkg;
        for (const auto& word : root_.dpkg()) dpkg += "'" + word + "' ";
        support::write_script(installer_, "#!/bin/sh\necho \"$1\" >> '" + installs_.string() +
                                              "'\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec " + dpkg + "-i \"$1\"\n");
    }

    // The manifest offers the next release, its package signed over `signed_bytes`.
    void offer(const std::string& signed_bytes) {
        const nlohmann::json manifest = {
            {"version", TO},
            {"platforms",
             {{"linux-x86_64-deb",
               {{"url", server_.url(DOWNLOAD)},
                {"signature", support::base64(support::signature_file(update_key(), signed_bytes, true,
                                                                      support::release_comment(TO_FILE, TO)))}}}}}};
        manifest_ = manifest.dump();
    }

    void start() {
        program_.start({}, {{"MURMORA_UPDATE_ENDPOINT", server_.url(MANIFEST)},
                            {"MURMORA_UPDATE_INSTALLER", installer_.string()}});
    }

    std::size_t requests_for(const std::string& target) const {
        std::size_t count = 0;
        for (const auto& request : server_.requests()) count += request.target == target;
        return count;
    }
    std::string installs() const { return fs::exists(installs_) ? support::read_file(installs_) : ""; }
    fs::path running_image() const {
        return fs::read_symlink(fs::path("/proc") / std::to_string(program_.pid()) / "exe");
    }

    support::DebianRoot root_;
    const fs::path program_file_ = root_ / "usr/bin/murmora";
    const std::string package_ = support::read_file(PACKAGES / "to" / TO_FILE);
    support::TempDir dir_{"murmora-installed-update"};
    const fs::path installer_ = dir_ / "installer";
    const fs::path installs_ = dir_ / "installs";
    std::string manifest_;
    support::SttServer server_{[this](const support::HttpRequest& request) {
        if (request.target == MANIFEST) return HttpReply::answer(200, manifest_);
        if (request.target == DOWNLOAD)
            return HttpReply::answer(200, package_, "application/vnd.debian.binary-package");
        return HttpReply::answer(404, "no such file", "text/plain");
    }};
    support::DesktopProgram program_{{.program = program_file_}};
};

TEST_F(InstalledUpdate, TheNextReleaseIsInstalledByDpkgAndRunsInPlaceOfTheFirst) {
    offer(package_);
    program_.write_settings(R"({"shortcut": "Ctrl+Alt+Space", "mode": "transcribe", "language": "fr",
        "mic_device_id": null, "autostart": false})");
    start();
    const int pid = program_.pid();
    // The restarted program checks again at its start; being the next release itself, it
    // finds nothing newer.
    ASSERT_TRUE(support::wait_until([&] { return requests_for(MANIFEST) >= 2 || !program_.running(); }, 90s))
        << "no restart after the update; the program said: " << program_.stderr_text();
    ASSERT_TRUE(program_.running()) << program_.stderr_text();
    EXPECT_EQ(root_.installed_version("murmora"), TO);
    const std::string installed = installs();
    EXPECT_EQ(std::count(installed.begin(), installed.end(), '\n'), 1) << installed;
    EXPECT_EQ(program_.pid(), pid);
    EXPECT_EQ(running_image(), program_file_);
    // A program still running the first release would fetch the package again after its check.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(requests_for(DOWNLOAD), 1u);
    EXPECT_EQ(requests_for(MANIFEST), 2u);
    EXPECT_TRUE(program_.running()) << program_.stderr_text();

    // Start at login, switched on in the settings window of the restarted program: its
    // entry names the program's file in the root, not the image of the first release.
    const fs::path entry = program_.settings_path().parent_path().parent_path() / "autostart/murmora.desktop";
    const auto item = program_.watcher().wait_for_item(30s, 1);
    ASSERT_TRUE(item) << "the restarted program has no tray item";
    program_.watcher().click(*item, program_.watcher().entry(*item, "Réglages").id);
    // The start-up card is the page's last: scrolled to, its box clicked (a click that
    // comes before the page is ready is lost, so it is repeated until the entry appears).
    for (int attempt = 0; attempt < 4 && !fs::exists(entry); ++attempt) {
        support::xdotool(program_.display(),
                         {"mousemove", "260", "400", "click", "--repeat", "30", "--delay", "20", "5"});
        support::xdotool(program_.display(), {"mousemove", "45", "533", "click", "1"});
        support::wait_until([&] { return fs::exists(entry); }, 8s);
    }
    ASSERT_TRUE(fs::exists(entry)) << program_.stderr_text();
    EXPECT_NE(support::read_file(entry).find("\nExec=" + program_file_.string() + "\n"), std::string::npos)
        << support::read_file(entry);
}

TEST_F(InstalledUpdate, APackageWhoseSignatureDoesNotVerifyNeverReachesDpkg) {
    offer(package_ + "tampered");
    start();
    ASSERT_TRUE(support::wait_until([&] { return requests_for(DOWNLOAD) == 1; }, 60s)) << program_.stderr_text();
    // A verified package reaches the installer at once: give it the time to.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(installs(), "");
    EXPECT_EQ(root_.installed_version("murmora"), FROM);
    EXPECT_EQ(requests_for(MANIFEST), 1u);
    EXPECT_TRUE(program_.running()) << program_.stderr_text();
}

}  // namespace
