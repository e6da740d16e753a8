// The package as a user installs it: unpacked by the real dpkg into a root of the test's
// own, and that root's /usr/bin/murmora started on a desktop of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/debian_root.hpp"
#include "support/desktop.hpp"
#include "support/desktop_program.hpp"
#include "support/dictation_rig.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path PACKAGE =
    fs::path(MURMORA_TEST_PACKAGES_DIR) / "release" / ("murmora_" MURMORA_RELEASE_VERSION "_amd64.deb");
constexpr int KEY_CTRL = 29, KEY_V = 47;

class InstalledProgram : public testing::Test {
protected:
    InstalledProgram() { root.install(PACKAGE); }

    support::DebianRoot root;
    fs::path program = root / "usr/bin/murmora";
};

TEST_F(InstalledProgram, StartsWithBothWindowsAndItsTray) {
    ASSERT_EQ(root.installed_version("murmora"), MURMORA_RELEASE_VERSION);
    support::DesktopProgram desktop({.program = program});
    desktop.start();
    const auto item = desktop.tray();
    EXPECT_EQ(desktop.watcher().entry(item, "Réglages").label, "Réglages");
    EXPECT_TRUE(support::wait_until([] { return support::x_windows("Murmora Dictation").size() == 1; }, 20s));
    const auto settings = support::x_windows("Murmora");
    EXPECT_TRUE(std::any_of(settings.begin(), settings.end(), [](const auto& w) {
        return w.width == 520 && w.height == 640;
    })) << settings.size() << " windows named Murmora, none of 520x640";
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(desktop.pid()) / "exe"), program);
    EXPECT_TRUE(desktop.running()) << desktop.stderr_text();
}

TEST_F(InstalledProgram, DictatesThroughTheWholeChain) {
    support::DictationRig rig({"--text", "Bonjour tout le monde", "--expect-key", support::DictationRig::KEY},
                              support::Consent::given, program);
    const auto speech = rig.dir() / "speech.wav";
    support::speak_to_file("Bonjour tout le monde, ceci est une dictée du programme tel que le paquet l'installe.",
                           speech);
    rig.toggle();
    ASSERT_TRUE(support::wait_until([&] { return rig.overlay_mapped(); }, 5s));
    ASSERT_TRUE(rig.microphone().wait_until_recorded(10s));
    // The recorder may start seconds after the microphone is opened on a loaded machine, and
    // what it hears reaches the recording late on this platform's media stack: speak twice.
    std::this_thread::sleep_for(300ms);
    rig.microphone().play(speech);
    rig.microphone().play(speech);
    std::this_thread::sleep_for(2000ms);
    rig.toggle();
    ASSERT_TRUE(support::wait_until([&] { return rig.keys().size() >= 4; }, 20s)) << rig.stderr_text();

    ASSERT_TRUE(support::wait_until([&] { return !rig.stt_requests().empty(); }, 5s));
    const auto requests = rig.stt_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GT(nlohmann::json::parse(requests[0])["rms"].get<double>(), 0.005) << requests[0];
    const auto keys = rig.keys();
    EXPECT_EQ((std::vector<int>{keys[0].code, keys[1].code, keys[2].code, keys[3].code}),
              (std::vector<int>{KEY_CTRL, KEY_V, KEY_V, KEY_CTRL}));
}

}  // namespace
