// The overlay and the settings window on a desktop with a real window manager (mutter on
// the test's X display, as on a GNOME desktop on X11): where the overlay goes, that it stays
// above, that the application being typed into keeps the keyboard while the user dictates,
// that a click on the panel lets Escape cancel, and that "Réglages" gives the settings
// window the keyboard; and that the desktop ties both windows to the program's desktop entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// The window manager's state of a window (_NET_WM_STATE), as xprop prints it.
std::string wm_state(const std::string& window) {
    return support::run_capture({"xprop", "-id", window, "_NET_WM_STATE"}).out;
}

// Whether `upper` is stacked above `lower` in the window manager's stacking list.
bool stacked_above(const std::string& upper, const std::string& lower) {
    const std::string list = support::run_capture({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).out;
    std::vector<unsigned long> ids;
    for (auto at = list.find("0x"); at != std::string::npos; at = list.find("0x", at + 2))
        ids.push_back(std::stoul(list.substr(at), nullptr, 16));
    const auto position = [&](const std::string& id) {
        return std::ranges::find(ids, std::stoul(id, nullptr, 16)) - ids.begin();
    };
    return position(upper) < static_cast<long>(ids.size()) && position(lower) < position(upper);
}

// WM_CLASS as xprop reads it: the instance and the class.
std::pair<std::string, std::string> wm_class(const std::string& window) {
    const std::string text = support::run_capture({"xprop", "-id", window, "WM_CLASS"}).out;
    std::vector<std::string> quoted;
    for (auto at = text.find('"'); at != std::string::npos; at = text.find('"', text.find('"', at + 1) + 1))
        quoted.push_back(text.substr(at + 1, text.find('"', at + 1) - at - 1));
    if (quoted.size() != 2) return {};
    return {quoted[0], quoted[1]};
}

// The entry of `applications` a desktop ties a window to, as GNOME Shell and KDE Plasma do:
// the entry whose StartupWMClass is the window's instance or class, else the entry named after
// one of them. Empty when none.
std::string tied_entry(const std::filesystem::path& applications, const std::pair<std::string, std::string>& id) {
    const auto& [instance, window_class] = id;
    for (const auto& file : std::filesystem::directory_iterator(applications)) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);)
            if (line == "StartupWMClass=" + instance || line == "StartupWMClass=" + window_class)
                return file.path().filename().string();
    }
    for (const auto& name : {instance, window_class})
        if (!name.empty() && std::filesystem::exists(applications / (name + ".desktop"))) return name + ".desktop";
    return {};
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

// Else the dock and Alt+Tab show a generic icon and name.
TEST_F(OnMutter, BothWindowsAreTiedToTheProgramsDesktopEntry) {
    const auto applications = std::filesystem::path(MURMORA_SOURCE_DIR) / "packaging";
    const auto settings = support::x_window("Murmora");
    const auto overlay = support::x_window(OVERLAY);
    ASSERT_TRUE(settings && overlay);
    for (const auto& window : {*settings, *overlay}) {
        const auto id = wm_class(window.id);
        EXPECT_EQ(tied_entry(applications, id), "app.murmora.Murmora.desktop")
            << window.name << ": WM_CLASS \"" << id.first << "\", \"" << id.second << "\"";
    }
}

// GNOME Shell turns the mark into a "… is ready" notice at every dictation.
TEST_F(OnMutter, NoDictationMarksTheOverlayAsWantingAttention) {
    support::Typist typist(program.display());
    for (int dictation = 1; dictation <= 2; ++dictation) {
        start_dictation();
        const auto overlay = support::x_window(OVERLAY);
        ASSERT_TRUE(overlay);
        EXPECT_EQ(wm_state(overlay->id).find("_NET_WM_STATE_DEMANDS_ATTENTION"), std::string::npos)
            << "dictation " << dictation << ": " << wm_state(overlay->id);
        EXPECT_TRUE(typist.has_focus()) << "dictation " << dictation << ": focus on " << support::focused_x_window();
        program.toggle();
        ASSERT_TRUE(support::wait_until([] { return !overlay_mapped(); }, 10s)) << program.stderr_text();
    }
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

// Open behind the application the user went on with, the settings window comes up again:
// also once the program has a user time of its own, older than the user's last action.
TEST_F(OnMutter, SettingsFromTheTrayComeUpWhenOpenBehindAnotherWindow) {
    const auto item = program.tray();
    const auto open_settings = [&] { program.watcher().click(item, program.watcher().entry(item, "Réglages").id); };
    open_settings();
    std::optional<support::XWindow> settings;
    ASSERT_TRUE(support::wait_until(
        [&] {
            for (const auto& w : support::x_windows("Murmora"))
                if (w.mapped && support::focus_within(w.id)) settings = w;
            return settings.has_value();
        },
        5s))
        << "focus on " << support::focused_x_window();
    // The user clicks in it (the program then knows a user time of its own), then goes on in
    // another application, which covers it.
    support::xdotool(program.display(), {"mousemove", std::to_string(settings->x + settings->width / 2),
                                         std::to_string(settings->y + settings->height / 2), "click", "1"});
    std::this_thread::sleep_for(300ms);
    support::Typist typist(program.display());
    support::xdotool(program.display(), {"windowmove", "--sync", std::to_string(std::stoul(typist.window(), nullptr, 16)),
                                         std::to_string(settings->x + 40), std::to_string(settings->y + 40)});
    const auto typist_window = support::x_window_with_id(typist.window());
    support::xdotool(program.display(), {"mousemove", std::to_string(typist_window.x + 10),
                                         std::to_string(typist_window.y + 10), "click", "1"});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(typist.has_focus()) << "focus on " << support::focused_x_window();
    ASSERT_TRUE(stacked_above(typist.window(), settings->id));

    open_settings();
    EXPECT_TRUE(support::wait_until([&] { return support::focus_within(settings->id); }, 3s))
        << "focus on " << support::focused_x_window();
    EXPECT_TRUE(stacked_above(settings->id, typist.window()));
    EXPECT_EQ(wm_state(settings->id).find("_NET_WM_STATE_DEMANDS_ATTENTION"), std::string::npos)
        << wm_state(settings->id);
}

}  // namespace
