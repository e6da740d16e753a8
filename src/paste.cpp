/*
 * Pastes text by writing it to the clipboard, pausing, and sending Ctrl+V from a detached worker
 * thread that paste_text waits on for up to 5 s. Every key attempt and the pre-warm share
 * CACHED_INPUT under CacheLock, which holds the mutex for the whole attempt. A lock holder that
 * leaves by an exception marks the cache poisoned, and later attempts then refuse to run. On a
 * time-out the shared abandoned flag stops a late worker from sending keys. The old clipboard text
 * is written back only after a paste that went through.
 */
#include "paste.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "diagnostics.hpp"
#include "shell/clipboard.hpp"

namespace paste {

// This is the one process-wide connection cache, and it is read and changed only while a CacheLock
// is held.
CachedInput CACHED_INPUT;

namespace {

using namespace std::chrono_literals;

// This pause between writing the clipboard and the first key event lets the clipboard settle.
constexpr auto clipboard_settle = 180ms;
constexpr auto key_gap = 20ms;
constexpr auto result_wait = 5s;
// The pasted text stays on the clipboard this long after the attempt ends, before the old text
// replaces it.
constexpr auto restore_delay = 400ms;

constexpr std::string_view open_prefix = "connexion libei impossible";
constexpr std::string_view reopen_prefix = "reconnexion libei impossible";
// Never shown: the paste that would show it has already returned.
constexpr std::string_view abandoned_text = "collage abandonné après le délai";


// A null flag, as simulate_paste passes, means nobody can give up on the attempt.
bool gave_up(const std::atomic<bool>* abandoned) { return abandoned && abandoned->load(); }

// The lock is held for the whole attempt, including any open that waits for consent. A running
// pre-warm therefore delays the paste, possibly past paste_text's 5 s wait.
Result run_attempts(const std::atomic<bool>* abandoned) {
    CacheLock lock;
    if (CACHED_INPUT.poisoned) return std::unexpected(fmt::format("cache mutex: {}", poisoned_lock_text));
    auto& cached = CACHED_INPUT.connection;
    if (!cached) {
        auto opened = input::open(input_settings());
        if (!opened) return std::unexpected(fmt::format("{}: {}", open_prefix, opened.error()));
        cached.emplace(std::move(*opened));
    }
    // This is checked after a possibly long open, so keys are never sent once the caller has
    // stopped waiting.
    if (gave_up(abandoned)) return std::unexpected(std::string(abandoned_text));
    auto first = send_paste_shortcut(*cached);
    if (first) return {};

    diagnostics::print_line(fmt::format("[paste] first attempt failed ({}), rebuilding libei", first.error()));
    // The broken connection is closed and dropped before reopening, so a failed reopen leaves the
    // cache empty and the next paste opens a new one.
    input::close(*cached);
    cached.reset();
    auto fresh = input::open(input_settings());
    if (!fresh) return std::unexpected(fmt::format("{}: {}", reopen_prefix, fresh.error()));
    // The fresh connection is still cached for the next paste, but no keys are sent.
    if (gave_up(abandoned)) {
        cached.emplace(std::move(*fresh));
        return std::unexpected(std::string(abandoned_text));
    }
    auto second = send_paste_shortcut(*fresh);
    // On a second failure the fresh connection is closed, the cache stays empty, and the error
    // returned is the second attempt's.
    if (!second) {
        input::close(*fresh);
        return second;
    }
    cached.emplace(std::move(*fresh));
    return {};
}

}  // namespace

// Records how many exceptions are in flight when the lock is taken. With 0 at entry and 1 in the
// destructor, the holder is leaving by an exception.
CacheLock::CacheLock() : lock_(CACHED_INPUT.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}

CacheLock::~CacheLock() {
    // Still holding the lock here: the mark is set under it.
    if (std::uncaught_exceptions() > exceptions_at_entry_) CACHED_INPUT.poisoned = true;
}

input::Settings input_settings() {
    input::Settings settings;
    settings.x11_display = "__murmora_disable_x11__";
    settings.wayland_display = "__murmora_disable_wl__";
    return settings;
}

// Its failures are only printed and the cache stays empty, so the first paste opens the connection
// itself.
void prewarm() {
    try {
        CacheLock lock;
        if (CACHED_INPUT.poisoned) {
            diagnostics::print_line(fmt::format("[paste] prewarm: cache mutex poisoned: {}", poisoned_lock_text));
            return;
        }
        // There is nothing to do if a paste has already opened the connection.
        if (CACHED_INPUT.connection) return;
        diagnostics::print_line("[paste] pre-warming libei (consent dialog may appear)");
        auto opened = input::open(input_settings());
        if (!opened) {
            diagnostics::print_line(fmt::format("[paste] prewarm failed: {}", opened.error()));
            return;
        }
        CACHED_INPUT.connection.emplace(std::move(*opened));
        diagnostics::print_line("[paste] libei ready, cached");
    } catch (...) {
        // The lock is marked poisoned by now; the thread ends quietly.
    }
}

// This runs on the calling thread with no time limit.
Result simulate_paste() { return run_attempts(nullptr); }

// Each error names the step that failed. The 20 ms gaps separate the three key events.
Result send_paste_shortcut(input::Connection& connection) {
    if (auto pressed = input::send_key(connection, input::Control{}, input::Direction::press); !pressed)
        return std::unexpected(fmt::format("press modifier: {}", pressed.error()));
    std::this_thread::sleep_for(key_gap);
    if (auto clicked = input::send_key(connection, U'v', input::Direction::click); !clicked)
        return std::unexpected(fmt::format("click V: {}", clicked.error()));
    std::this_thread::sleep_for(key_gap);
    if (auto released = input::send_key(connection, input::Control{}, input::Direction::release); !released)
        return std::unexpected(fmt::format("release modifier: {}", released.error()));
    return {};
}

// The shared_ptr keeps the flag alive after paste_text has returned. If run_attempts throws, the
// promise is destroyed without a value.
void paste_worker(std::promise<Result> sender, std::shared_ptr<const std::atomic<bool>> abandoned) {
    try {
        sender.set_value(run_attempts(abandoned.get()));
    } catch (...) {
        // An unexpected fault: the cache is marked poisoned, and the paste, finding no
        // result, reports the time-out.
    }
}

Result paste_text(const shell::App& app, std::string_view text) {
    // An empty text returns before the clipboard is read or written.
    if (text.empty()) return {};
    std::optional<std::string> saved;
    // If the clipboard cannot be read, there is nothing to restore later.
    if (auto previous = shell::clipboard::read_text(app)) saved = std::move(*previous);
    // A failed write returns at once, before any waiting or thread start.
    if (auto written = shell::clipboard::write_text(app, text); !written) return std::unexpected(written.error());
    std::this_thread::sleep_for(clipboard_settle);

    std::promise<Result> sender;
    auto receiver = sender.get_future();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    Result result;
    try {
        // Thread creation can throw std::system_error, which is caught below and becomes the
        // result.
        std::thread(paste_worker, std::move(sender), abandoned).detach();
        if (receiver.wait_for(result_wait) == std::future_status::ready) {
            try {
                result = receiver.get();
            } catch (const std::future_error&) {
                result = std::unexpected(std::string(timeout_text));  // the thread ended without a result
            }
        } else {
            // The worker checks this flag only before sending keys; a sequence that has already
            // started is not stopped.
            abandoned->store(true);
            result = std::unexpected(std::string(timeout_text));
        }
    } catch (const std::system_error& e) {
        result = std::unexpected(fmt::format("impossible de lancer l'injection: {}", e.what()));
    }

    // The delay runs on every path, including failures, so paste_text always takes at least 580 ms
    // for a non-empty text.
    std::this_thread::sleep_for(restore_delay);
    // Only a paste that went through gives the old text back. After a failure the user is
    // told to paste by hand, so the clipboard keeps the transcript.
    if (result && saved) (void)shell::clipboard::write_text(app, *saved);
    return result;
}

}  // namespace paste
