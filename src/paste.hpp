// Text injection: the transcript goes on the desktop clipboard, Ctrl+V is simulated over
// the process-wide emulated-input connection, and the clipboard text that was there
// before is put back.
#pragma once

#include <atomic>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "input/connection.hpp"
#include "shell/app.hpp"

namespace paste {

using Result = std::expected<void, std::string>;

// The cached emulated-input connection. Opening one may wait for the desktop's consent
// dialog, so it is opened once (pre-warm or first paste) and reused.
struct CachedInput {
    std::mutex mutex;
    std::optional<input::Connection> connection;
    // Set when a holder of the lock left through an exception; never cleared.
    bool poisoned = false;
};
extern CachedInput CACHED_INPUT;

inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";
inline constexpr std::string_view timeout_text = "délai d'injection dépassé (collez avec Ctrl+V)";

// Holds the CACHED_INPUT lock for one whole attempt. std::mutex knows nothing of
// poisoning, so a holder that leaves by an exception marks the cache here.
class CacheLock {
public:
    CacheLock();
    ~CacheLock();
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

// Default client settings with both direct display routes pointed at names that no
// display server answers to.
input::Settings input_settings();

// Opens and caches the connection in advance; only prints. Run it on a detached thread.
void prewarm();

// One key sequence over the cached connection, with one retry on a fresh connection.
Result simulate_paste();

// Control down, 20 ms, "v" click, 20 ms, Control up.
Result send_paste_shortcut(input::Connection& connection);

// Puts `text` on the clipboard, simulates the paste shortcut (at most 5 s), then restores
// the previous clipboard text once the shortcut went through. When it failed or timed out,
// the transcript stays on the clipboard for the user's own Ctrl+V. An empty text does nothing.
Result paste_text(const shell::App& app, std::string_view text);

// Body of the per-paste thread: runs the key sequence and sends its result. Once the paste
// has given up waiting (`abandoned`), it sends no keys: the user was told to paste by hand,
// and a late Ctrl+V would land in whatever window has the focus by then.
void paste_worker(std::promise<Result> sender, std::shared_ptr<const std::atomic<bool>> abandoned);

}  // namespace paste
