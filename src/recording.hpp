// The dictation's phase, and the overlay window driven around it: sized to its monitor,
// shown, told to start, stop or drop a recording, and hidden.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "shell/app.hpp"

namespace recording {

enum class Phase : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

// Managed state; the mutex guards the phase byte only and is never held across a window
// request, an emit or a thread start.
struct RecordingState {
    std::mutex mutex;
    Phase phase = Phase::Idle;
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
void emit_start_when_ready(shell::App app);

Phase phase(const shell::App& app);
void set_phase(const shell::App& app, Phase phase);

// Every failure of a submission ends the dictation, tells the page, and fails the command
// with one text.
std::unexpected<std::string> fail(const shell::App& app, std::string message);
// The transcription of one recording, handed over as base64 text by the overlay page.
std::expected<void, std::string> submit_audio(const shell::App& app, const std::string& audio_base64);

}  // namespace recording
