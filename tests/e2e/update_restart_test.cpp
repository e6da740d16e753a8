// An update as the program installs it by itself: the settings page checks at start, finds
// a newer release on a loopback update server, has it downloaded, verified and installed,
// and restarts the program. The installer renames a newer build over the program's file,
// as dpkg does (new file beside the old, then a rename over it), so the restart must start
// the file and not the image still in memory.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <memory>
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

    support::EnvChanges environment() const {
        support::EnvChanges env = support::home_in(dir_.path());
        env.insert(env.end(), {{"MURMORA_UPDATE_ENDPOINT", server_.url(MANIFEST)},
                               {"MURMORA_UPDATE_INSTALLER", (dir_ / "installer").string()},
                               {"NO_AT_BRIDGE", "1"}});
        return env;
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
    support::Daemon running({program_.string()}, {.env = environment()});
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

// A release whose package holds the running build, signed for a higher version: installed
// once, then the restarted program says so and neither it nor the next start installs it.
TEST_F(UpdateRestart, AReleaseThatLeavesTheVersionAsItWasIsInstalledOnce) {
    support::write_script(dir_ / "installer", "#!/bin/sh\necho \"$1\" >> '" + installs().string() + "'\n");
    const fs::path log = dir_ / "stderr";
    const auto start = [&] {
        return std::make_unique<support::Daemon>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", program_.string(), log.string()},
            support::Daemon::Options{.env = environment()});
    };
    auto running = start();
    ASSERT_TRUE(support::wait_until([&] { return requests_for(MANIFEST) >= 2 || !running->running(); }, 60s))
        << "the program did not restart after the update";
    // A program that installed it again would have fetched the package right after its check.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(install_count(), 1u);
    EXPECT_EQ(requests_for(PACKAGE), 1u);
    EXPECT_NE(support::read_file(log).find("the update to 0.2.0 was installed, but the program that started after "
                                           "it is 0.1.5: 0.2.0 is not installed again"),
              std::string::npos)
        << support::read_file(log);
    ASSERT_TRUE(running->running());

    running.reset();
    running = start();
    ASSERT_TRUE(support::wait_until([&] { return requests_for(MANIFEST) >= 3 || !running->running(); }, 60s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(install_count(), 1u);
    EXPECT_EQ(requests_for(PACKAGE), 1u);
    EXPECT_TRUE(running->running());
}

// The program dies while the installer waits (for the administrator's password, say), and
// another process may take its id meanwhile: the installer still reads the verified bytes,
// and its messages after that death do not stop it.
TEST_F(UpdateRestart, TheInstallerKeepsTheVerifiedPackageWhenTheProgramDies) {
    const fs::path started = dir_ / "started", go_on = dir_ / "go-on", installed = dir_ / "installed.deb",
                   finished = dir_ / "finished";
    support::write_script(dir_ / "installer",
                          "#!/bin/sh\n: > '" + started.string() + "'\n"
                          "while [ ! -e '" + go_on.string() + "' ]; do sleep 0.05; done\n"
                          "echo 'dpkg: warning: a message once the program is gone' >&2\n"
                          "cat \"$1\" > '" + installed.string() + "'\n"
                          "echo $? > '" + finished.string() + "'\n");
    support::Daemon running({program_.string()}, {.env = environment()});
    ASSERT_TRUE(support::wait_until([&] { return fs::exists(started) || !running.running(); }, 60s))
        << "the installer did not start";
    ASSERT_EQ(kill(running.pid(), SIGKILL), 0);
    ASSERT_TRUE(support::wait_until([&] { return !running.running(); }, 10s));
    support::write_file(go_on, "");
    ASSERT_TRUE(support::wait_until(
        [&] { return fs::exists(finished) && support::read_file(finished).ends_with("\n"); }, 20s));
    EXPECT_EQ(support::read_file(finished), "0\n");
    EXPECT_TRUE(support::read_file(installed) == package_) << support::read_file(installed).size() << " bytes installed";
}

}  // namespace
