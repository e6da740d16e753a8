// An update as the program installs it by itself: the settings page checks at start, finds
// a newer release on a loopback update server, has it downloaded, verified and installed,
// and restarts the program. The installer renames a newer build over the program's file,
// as dpkg does (new file beside the old, then a rename over it), so the restart must start
// the file and not the image still in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/minisign_signer.hpp"
#include "support/program_build.hpp"
#include "support/session.hpp"
#include "support/stt_server.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::HttpReply;

const std::string MANIFEST = "/murmora-updates/latest.json";
const std::string PACKAGE = "/murmora_0.2.0_amd64.deb";

class UpdateRestart : public testing::Test {
protected:
    UpdateRestart() {
        fs::create_directories(program_.parent_path());
        support::write_program_build(program_, "0.1.5", support::encoded_public_key(key_));
        fs::create_directories(newer_);
        support::write_program_build(newer_ / "murmora", "0.2.0", support::encoded_public_key(key_));
        const nlohmann::json manifest = {
            {"version", "0.2.0"},
            {"platforms",
             {{"linux-x86_64-deb",
               {{"url", server_.url(PACKAGE)},
                {"signature", support::base64(support::signature_file(
                                  key_, package_, true, support::release_comment("murmora_0.2.0_amd64.deb", "0.2.0")))}}}}}};
        manifest_ = manifest.dump();
        // Each file of the newer build is written beside the installed one, then renamed over it.
        std::string script = "#!/bin/sh\necho \"$1\" >> '" + installs().string() + "'\n";
        for (const fs::path name : {fs::path(support::LIBRARY), fs::path("murmora")}) {
            const std::string target = (program_.parent_path() / name).string();
            script += "cp '" + (newer_ / name).string() + "' '" + target + ".new'\nmv '" + target + ".new' '" + target + "'\n";
        }
        support::write_script(dir_ / "installer", script);
    }

    fs::path installs() const { return dir_ / "installs"; }
    std::size_t requests_for(const std::string& target) const {
        std::size_t count = 0;
        for (const auto& request : server_.requests()) count += request.target == target;
        return count;
    }
    std::size_t install_count() const {
        if (!fs::exists(installs())) return 0;
        const std::string lines = support::read_file(installs());
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    }

    support::Xvfb display_{"1280x800x24"};
    support::PrivateBus bus_;
    support::TempDir dir_{"murmora-update-restart"};
    fs::path program_ = dir_ / "installed" / "murmora";
    fs::path newer_ = dir_ / "newer";
    support::SigningKey key_ = support::make_signing_key({3, 1, 4, 1, 5, 9, 2, 6});
    std::string package_ = std::string(4096, 'p');
    std::string manifest_;
    support::SttServer server_{[this](const support::HttpRequest& request) {
        if (request.target == MANIFEST) return HttpReply::answer(200, manifest_);
        if (request.target == PACKAGE) return HttpReply::answer(200, package_, "application/vnd.debian.binary-package");
        return HttpReply::answer(404, "no such file", "text/plain");
    }};
};

TEST_F(UpdateRestart, TheRestartRunsTheNewVersionWhichInstallsNothingMore) {
    support::EnvChanges env = support::home_in(dir_.path());
    env.insert(env.end(), {{"MURMORA_UPDATE_ENDPOINT", server_.url(MANIFEST)},
                           {"MURMORA_UPDATE_INSTALLER", (dir_ / "installer").string()},
                           {"NO_AT_BRIDGE", "1"}});
    support::Daemon running({program_.string()}, {.env = env});
    // The restarted program checks again at its start; being 0.2.0 itself, it finds no update.
    ASSERT_TRUE(support::wait_until([&] { return requests_for(MANIFEST) >= 2 || !running.running(); }, 60s))
        << "the program did not restart after the update";
    ASSERT_TRUE(running.running());
    // An old image would fetch the package right after its check: give it the time to.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(requests_for(MANIFEST), 2u);
    EXPECT_EQ(requests_for(PACKAGE), 1u);
    EXPECT_EQ(install_count(), 1u);
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(running.pid()) / "exe"), program_);
    EXPECT_TRUE(running.running());
}

}  // namespace
