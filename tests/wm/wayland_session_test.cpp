// The program in a GNOME session on Wayland (headless mutter in Wayland mode, with
// Xwayland), dictating into an X application the user was typing in: the application keeps
// the keyboard while the user speaks, and the paste reaches it once the overlay is hidden.
// Also the program on GDK's Wayland backend, as a user may choose, on a desktop whose panel
// hosts no notification-area items (GNOME's own, without an extension).
#include <gtest/gtest.h>

#include <thread>

#include "support/app_fixture.hpp"
#include "support/desktop_program.hpp"
#include "support/window_manager.hpp"

namespace {

using namespace std::chrono_literals;

TEST(WaylandSession, TheApplicationKeepsTheKeyboardWhileRecordingAndGetsThePaste) {
    support::DesktopProgram program({.window_manager = support::WindowManager::MutterWayland,
                                     .microphone = true,
                                     .stt_server = std::vector<std::string>{"--text", "Bonjour"},
                                     .portal = true});
    program.start({}, {{"GROQ_API_KEY", "gsk_wayland"}});
    ASSERT_TRUE(program.wait_for_stderr("[paste] libei ready, cached")) << program.stderr_text();
    support::Typist typist(program.display(), program.env());
    // The overlay page reports ready right after it loads.
    std::this_thread::sleep_for(1500ms);
    const auto noise = program.home() / "noise.wav";
    support::noise_to_file(8, noise);

    program.toggle();
    ASSERT_TRUE(program.microphone().wait_until_recorded(10s)) << program.stderr_text();
    // Long enough that the recorder, which starts late on a busy machine, hears a dictation.
    std::thread speaker([&] { program.microphone().play(noise); });
    int kept = 0;
    for (int i = 0; i < 10; ++i, std::this_thread::sleep_for(150ms)) kept += typist.has_focus();
    speaker.join();
    EXPECT_EQ(kept, 10) << "focus on " << support::focused_x_window(program.env());

    program.toggle();
    ASSERT_TRUE(support::wait_until([&] { return typist.keys().size() >= 2; }, 20s))
        << program.stderr_text();
    EXPECT_EQ(typist.keys(), (std::vector<std::string>{"Control_L", "v"}));
    EXPECT_EQ(program.stderr_text().find("-CRITICAL"), std::string::npos) << program.stderr_text();
}

// No tray host: the indicator has nowhere to show, and the library's stand-in, an X11 tray
// icon, cannot work on a Wayland display. The program says nothing of it, a dictation still
// starts from a second launch, and the icon with its menu comes once a host appears.
TEST(WaylandSession, OnGdksWaylandBackendWithoutATrayHostTheProgramRunsQuietlyAndTheIconComesWithAHost) {
    support::DesktopProgram program({.window_manager = support::WindowManager::MutterWayland, .tray_host = false});
    program.start({}, {{"GDK_BACKEND", "wayland"}});
    ASSERT_TRUE(program.wait_for_instance()) << program.stderr_text();
    // Well past the indicator's own wait before it falls back (a tenth of a second once it
    // has asked the bus), and past the overlay page's load.
    std::this_thread::sleep_for(3s);
    program.toggle();
    ASSERT_TRUE(program.wait_for_stderr("[overlay] recorder failed")) << program.stderr_text();
    EXPECT_EQ(program.toolkit_complaints(), std::vector<std::string>{}) << program.stderr_text();

    program.start_tray_host();
    const auto item = program.tray();
    const auto menu = program.watcher().menu(item);
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[3].label, "Réglages");
    EXPECT_EQ(program.watcher().item_property(item, "Status"), "Active");

    // The panel quits and comes back: quiet meanwhile, and the icon is back with it.
    program.stop_tray_host();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(program.toolkit_complaints(), std::vector<std::string>{}) << program.stderr_text();
    program.start_tray_host();
    EXPECT_EQ(program.watcher().menu(program.tray()).size(), 5u);
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.toolkit_complaints(), std::vector<std::string>{}) << program.stderr_text();
}

}  // namespace
