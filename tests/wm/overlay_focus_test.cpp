// The overlay and the settings window on a desktop with a real window manager (mutter on
// the test's X display, as on a GNOME desktop on X11): where the overlay goes, that it stays
// above, that the application being typed into keeps the keyboard while the user dictates,
// that a click on the panel lets Escape cancel, and that "Réglages" gives the settings
// window the keyboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/desktop_program.hpp"
#include "support/overlay_panel.hpp"
#include "support/window_manager.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
using support::DesktopProgram;

constexpr const char* OVERLAY = "Murmora Dictation";

bool overlay_mapped() {
    const auto overlay = support::x_window(OVERLAY);
    return overlay && overlay->mapped;
}

class OnMutter : public ::testing::Test {
protected:
    DesktopProgram program{{.window_manager = support::WindowManager::MutterX11, .microphone = true}};
    std::filesystem::path output = std::filesystem::path(MURMORA_SOURCE_DIR) / "test-output";

    void SetUp() override {
        std::filesystem::create_directories(output);
        program.start();
        program.tray();
        // The overlay page reports ready right after it loads.
        ASSERT_TRUE(support::wait_until([] { return support::x_window(OVERLAY).has_value(); }, 20s));
        std::this_thread::sleep_for(1500ms);
    }

    // Starts a dictation and waits until the page records.
    void start_dictation() {
        program.toggle();
        ASSERT_TRUE(support::wait_until(overlay_mapped, 5s));
        ASSERT_TRUE(program.microphone().wait_until_recorded(10s)) << program.stderr_text();
    }
};

TEST_F(OnMutter, TheOverlayCoversTheMonitorAboveTheAppWhichKeepsTheKeyboard) {
    support::Typist typist(program.display());
    start_dictation();
    // Some time for a focus change to show.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(typist.has_focus()) << "focus on " << support::focused_x_window();
    const auto shown = support::screenshot_when_panel_shows(support::PanelInk::recording,
                                                            (output / "overlay-mutter.png").string());
    EXPECT_TRUE(shown.shows(support::PanelInk::recording)) << shown.describe();

    const auto overlay = support::x_window(OVERLAY);
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->x, 0);
    EXPECT_EQ(overlay->y, 0);
    EXPECT_EQ(overlay->width, 1920);
    EXPECT_EQ(overlay->height, 1080);
    EXPECT_EQ(support::shape_extents(overlay->id, true), "230x74+845+24");
    const auto state = support::run_capture({"xprop", "-id", overlay->id, "_NET_WM_STATE"}).out;
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;

    // Stopped with no key, the dictation ends with its error, and the overlay hides.
    program.toggle();
    ASSERT_TRUE(support::wait_until([] { return !overlay_mapped(); }, 10s)) << program.stderr_text();
    EXPECT_TRUE(support::wait_until([&] { return typist.has_focus(); }, 3s)) << support::focused_x_window();
}

TEST_F(OnMutter, AClickOnThePanelLetsEscapeCancelAndTheKeyboardGoesBack) {
    support::Typist typist(program.display());
    start_dictation();
    const auto overlay = support::x_window(OVERLAY);
    ASSERT_TRUE(overlay);
    // The user clicks the panel they see: once the window has taken its monitor-sized form
    // with the panel as its input region.
    ASSERT_TRUE(support::wait_until(
        [&] { return support::shape_extents(overlay->id, true) == "230x74+845+24"; }, 5s));
    std::this_thread::sleep_for(500ms);
    support::xdotool(program.display(), {"mousemove", "960", "60", "click", "1"});
    EXPECT_TRUE(support::wait_until([&] { return support::focus_within(overlay->id); }, 3s))
        << "focus on " << support::focused_x_window();
    // A user's key comes a moment after the click, once the page has the focus too.
    std::this_thread::sleep_for(500ms);
    support::xdotool(program.display(), {"key", "Escape"});
    EXPECT_TRUE(support::wait_until([] { return !overlay_mapped(); }, 3s)) << program.stderr_text();
    EXPECT_TRUE(support::wait_until([&] { return typist.has_focus(); }, 3s)) << support::focused_x_window();
    EXPECT_TRUE(typist.keys().empty());
}

TEST_F(OnMutter, SettingsFromTheTrayTakeTheKeyboard) {
    support::Typist typist(program.display());
    const auto item = program.tray();
    program.watcher().click(item, program.watcher().entry(item, "Réglages").id);
    std::optional<support::XWindow> settings;
    ASSERT_TRUE(support::wait_until(
        [&] {
            for (const auto& w : support::x_windows("Murmora"))
                if (w.mapped) settings = w;
            return settings.has_value();
        },
        5s));
    EXPECT_TRUE(support::wait_until([&] { return support::focus_within(settings->id); }, 3s))
        << "focus on " << support::focused_x_window();
    EXPECT_FALSE(typist.has_focus());
}

}  // namespace
