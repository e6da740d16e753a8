#include "support/overlay_placement.hpp"

#include <thread>

#include "recording.hpp"
#include "shell/webview_media.hpp"
#include "support/app_fixture.hpp"
#include "support/desktop.hpp"
#include "support/session.hpp"
#include "support/xvfb.hpp"

namespace support {

using namespace std::chrono_literals;

OverlayPlacement place_overlay_once(bool composited, const std::string& screenshot_path) {
    Xvfb display{"1920x1080x24"};
    std::unique_ptr<Daemon> compositor;
    if (composited) {
        compositor = std::make_unique<Daemon>(std::vector<std::string>{"xcompmgr"}, Daemon::Options{.silence_stderr = true});
        std::this_thread::sleep_for(300ms);
    }
    // A microphone, so that the page records and the overlay stays up for the screenshot.
    VirtualMicrophone microphone;
    std::vector<std::unique_ptr<ScopedEnv>> sound;
    for (const auto& [name, value] : microphone.env()) sound.push_back(std::make_unique<ScopedEnv>(name, value));
    ShellHarness harness;
    for (const char* label : {"settings", "overlay"}) shell::with_webview(harness.app(), label, shell::enable_webview_media);
    if (!harness.wait_loaded("overlay")) throw std::runtime_error("overlay page never loaded");
    OverlayPlacement placement;
    const shell::App& app = harness.app();
    // On the main thread the window requests run at once, so the state right after the
    // toggle is the toggle's own, before the page reacts.
    app.invoke([&] {
        recording::toggle_dictation(app);
        placement.shown_at_toggle = app.window("overlay")->is_visible().value_or(false);
    });
    microphone.wait_until_recorded(10s);
    placement.picture = screenshot_when_panel_shows(PanelInk::recording, screenshot_path);
    placement.window = *x_window("Murmora Dictation");
    placement.drawn = shape_extents(placement.window.id, false);
    placement.input = shape_extents(placement.window.id, true);
    return placement;
}

}  // namespace support
