// The dictation's phase, and the overlay window driven around it: sized to its monitor,
// shown, told to start, stop or drop a recording, and hidden.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>

#include "shell/app.hpp"

namespace recording {

enum class Phase : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

struct OverlayEvent {
    std::string name;
    shell::Json payload;
};

// Managed state; the mutex guards the phase and the overlay's events in order, and is never
// held across a window request, an emit or a thread start.
struct RecordingState {
    std::mutex mutex;
    Phase phase = Phase::Idle;
    // The overlay's events go out in the order of their places, each taken together with the
    // phase change it tells: a start that still waits for the page holds back what follows.
    std::uint64_t places_taken = 0;
    std::uint64_t places_sent = 0;
    std::map<std::uint64_t, OverlayEvent> waiting;
    bool sending = false;  // some thread is sending the waiting events in order
};

// Set once by the overlay page when it has subscribed to its events; never reset.
inline std::atomic<bool> OVERLAY_READY{false};

inline constexpr int READY_POLL_INTERVAL_MS = 10;
inline constexpr int READY_WAIT_LIMIT_MS = 2000;

// The overlay's status panel, as the page lays it out at the top centre of the window.
inline constexpr double PANEL_WIDTH = 230;
inline constexpr double PANEL_HEIGHT = 74;
inline constexpr double PANEL_TOP = 24;

struct LogicalSize {
    double width;
    double height;
};
// Physical size divided by the scale factor, not rounded.
LogicalSize logical_size(const shell::Monitor& monitor);

void toggle_dictation(shell::App app);
void cancel_dictation(shell::App app);
void reset_to_idle(const shell::App& app);
void hide_overlay(const shell::App& app);
// Sends "start-recording" in its place once the page is ready, or when waiting is over.
void emit_start_when_ready(shell::App app, std::uint64_t place);

// Sends an event to the overlay after every one sent before.
void tell_overlay(const shell::App& app, std::string event, shell::Json payload);
// Ends the dictation (phase `Idle`) and tells the overlay with `event`, in that order
// against every other change.
void end_dictation(const shell::App& app, std::string event, shell::Json payload);

Phase phase(const shell::App& app);
void set_phase(const shell::App& app, Phase phase);

// Every failure of a submission ends the dictation, tells the page, and fails the command
// with one text.
std::unexpected<std::string> fail(const shell::App& app, std::string message);
// The transcription of one recording, handed over as base64 text by the overlay page.
std::expected<void, std::string> submit_audio(const shell::App& app, const std::string& audio_base64);

}  // namespace recording
