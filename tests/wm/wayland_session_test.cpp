// The program in a GNOME session on Wayland (headless mutter in Wayland mode, with
// Xwayland), dictating into an X application the user was typing in: the application keeps
// the keyboard while the user speaks, and the paste reaches it once the overlay is hidden.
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

}  // namespace
