#include "recording.hpp"

#include <chrono>
#include <thread>

#include "diagnostics.hpp"

namespace recording {

namespace {

constexpr const char* OVERLAY = "overlay";

std::shared_ptr<RecordingState> state_of(const shell::App& app) { return app.state<RecordingState>(); }

// Places the overlay for a recording. On a composited desktop it covers the monitor from
// the desktop origin and takes pointer input only on the panel. Without compositing a
// transparent window is painted black, so there it shrinks to the panel alone.
void place_overlay(const shell::Window& overlay) {
    auto monitor = overlay.current_monitor();
    if (!monitor || !*monitor) return;
    const LogicalSize size = logical_size(**monitor);
    if (overlay.is_composited()) {
        overlay.set_size(size.width, size.height);
        overlay.set_position(0, 0);
        overlay.set_visible_region(std::nullopt);
        overlay.set_input_region(shell::Window::Rect{(size.width - PANEL_WIDTH) / 2, PANEL_TOP, PANEL_WIDTH, PANEL_HEIGHT});
        return;
    }
    const shell::Window::Rect panel{0, PANEL_TOP, PANEL_WIDTH, PANEL_HEIGHT};
    overlay.set_size(PANEL_WIDTH, PANEL_TOP + PANEL_HEIGHT);
    overlay.set_position((*monitor)->x + (size.width - PANEL_WIDTH) / 2, (*monitor)->y);
    overlay.set_visible_region(panel);
    overlay.set_input_region(panel);
}

}  // namespace

LogicalSize logical_size(const shell::Monitor& monitor) {
    return {monitor.width / monitor.scale, monitor.height / monitor.scale};
}

Phase phase(const shell::App& app) {
    auto state = state_of(app);
    std::lock_guard lock(state->mutex);
    return state->phase;
}

void set_phase(const shell::App& app, Phase phase) {
    auto state = state_of(app);
    std::lock_guard lock(state->mutex);
    state->phase = phase;
}

void toggle_dictation(shell::App app) {
    auto state = state_of(app);
    Phase before;
    {
        std::lock_guard lock(state->mutex);
        before = state->phase;
        if (before == Phase::Idle) state->phase = Phase::Recording;
        else if (before == Phase::Recording) state->phase = Phase::Transcribing;
    }
    if (before == Phase::Idle) {
        if (auto overlay = app.window(OVERLAY)) {
            place_overlay(*overlay);
            overlay->show();
        }
        diagnostics::timing("overlay-shown");
        std::thread(emit_start_when_ready, app).detach();
    } else if (before == Phase::Recording) {
        diagnostics::timing("stop-recording");
        app.emit_to(OVERLAY, "stop-recording", nullptr);
    }
}

void emit_start_when_ready(shell::App app) {
    const auto begin = std::chrono::steady_clock::now();
    while (!OVERLAY_READY.load()) {
        if (std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(READY_WAIT_LIMIT_MS)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(READY_POLL_INTERVAL_MS));
    }
    diagnostics::timing("start-recording");
    app.emit_to(OVERLAY, "start-recording", nullptr);
}

void cancel_dictation(shell::App app) {
    set_phase(app, Phase::Idle);
    app.emit_to(OVERLAY, "cancel-recording", nullptr);
    hide_overlay(app);
}

void reset_to_idle(const shell::App& app) {
    set_phase(app, Phase::Idle);
    hide_overlay(app);
}

void hide_overlay(const shell::App& app) {
    if (auto overlay = app.window(OVERLAY)) overlay->hide();
}

}  // namespace recording
