#include "recording.hpp"

#include <chrono>
#include <optional>
#include <system_error>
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

namespace {

// Under the state's lock.
std::uint64_t take_place(RecordingState& state) { return state.places_taken++; }

// Whoever finds the next place filled sends it and every filled one after, one at a time,
// without the lock; the others only leave their event.
void send_in_place(const shell::App& app, RecordingState& state, std::uint64_t place, OverlayEvent event) {
    std::unique_lock lock(state.mutex);
    state.waiting.emplace(place, std::move(event));
    if (state.sending) return;
    state.sending = true;
    for (auto next = state.waiting.find(state.places_sent); next != state.waiting.end();
         next = state.waiting.find(state.places_sent)) {
        OverlayEvent sent = std::move(next->second);
        state.waiting.erase(next);
        ++state.places_sent;
        lock.unlock();
        app.emit_to(OVERLAY, sent.name, sent.payload);
        lock.lock();
    }
    state.sending = false;
}

// The event's place is taken together with the phase change it tells, if any.
void send_next(const shell::App& app, std::optional<Phase> phase, OverlayEvent event) {
    auto state = state_of(app);
    std::uint64_t place;
    {
        std::lock_guard lock(state->mutex);
        if (phase) state->phase = *phase;
        place = take_place(*state);
    }
    send_in_place(app, *state, place, std::move(event));
}

}  // namespace

void tell_overlay(const shell::App& app, std::string event, shell::Json payload) {
    send_next(app, std::nullopt, {std::move(event), std::move(payload)});
}

void end_dictation(const shell::App& app, std::string event, shell::Json payload) {
    send_next(app, Phase::Idle, {std::move(event), std::move(payload)});
}

void toggle_dictation(shell::App app) {
    auto state = state_of(app);
    Phase before;
    std::uint64_t place = 0;
    {
        std::lock_guard lock(state->mutex);
        before = state->phase;
        if (before == Phase::Idle) state->phase = Phase::Recording;
        else if (before == Phase::Recording) state->phase = Phase::Transcribing;
        if (before != Phase::Transcribing) place = take_place(*state);
    }
    if (before == Phase::Idle) {
        if (auto overlay = app.window(OVERLAY)) {
            place_overlay(*overlay);
            overlay->show();
        }
        diagnostics::timing("overlay-shown");
        try {
            std::thread(emit_start_when_ready, app, place).detach();
        } catch (const std::system_error& error) {
            // Its place must be filled, or nothing after it would ever reach the page.
            diagnostics::print_line(std::string("[recording] start wait thread: ") + error.what());
            send_in_place(app, *state, place, {"start-recording", nullptr});
        }
    } else if (before == Phase::Recording) {
        diagnostics::timing("stop-recording");
        send_in_place(app, *state, place, {"stop-recording", nullptr});
    }
}

void emit_start_when_ready(shell::App app, std::uint64_t place) {
    const auto begin = std::chrono::steady_clock::now();
    while (!OVERLAY_READY.load()) {
        if (std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(READY_WAIT_LIMIT_MS)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(READY_POLL_INTERVAL_MS));
    }
    diagnostics::timing("start-recording");
    send_in_place(app, *state_of(app), place, {"start-recording", nullptr});
}

// Hidden first: a toggle that comes meanwhile then finds the old dictation still on, not a
// new one that the hide would then cover.
void cancel_dictation(shell::App app) {
    hide_overlay(app);
    end_dictation(app, "cancel-recording", nullptr);
}

void reset_to_idle(const shell::App& app) {
    set_phase(app, Phase::Idle);
    hide_overlay(app);
}

void hide_overlay(const shell::App& app) {
    if (auto overlay = app.window(OVERLAY)) overlay->hide();
}

}  // namespace recording
