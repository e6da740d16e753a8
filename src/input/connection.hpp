// The emulated-input connection: a RemoteDesktop portal session with the keyboard, and the
// EI sender on the socket that the portal hands out. Keys are named by what they mean
// (Control, or the character they type) and found in the desktop's keymap.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <variant>

#include "input/ei_client.hpp"
#include "input/portal.hpp"

namespace input {

struct Settings {
    // Display names for direct X11 and Wayland routes. This client reaches the desktop only
    // through the portal, so they are carried for the caller but never used to connect.
    std::string x11_display;
    std::string wayland_display;
    portal::Timeouts portal;
    // Bounds each wait for the EIS server during set-up and close.
    std::chrono::milliseconds server_wait{std::chrono::seconds(10)};
};

struct Control {};
using Key = std::variant<Control, char32_t>;
enum class Direction { press, release, click };

struct Connection {
    portal::Session session;
    EiKeyboard keyboard;

    Connection(portal::Session session_, EiKeyboard keyboard_);
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    // Closes as `close` does, when still open.
    ~Connection();
};

// Uses the session bus of the environment; may wait as long as the desktop's consent dialog
// (bounded by `settings.portal.consent`).
std::expected<Connection, std::string> open(const Settings& settings);

// A character is typed with the key that gives it without modifiers in the current layout
// (or, failing that, in another layout of the keymap).
std::expected<void, std::string> send_key(Connection& connection, Key key, Direction direction);

// Releases every key still held, then ends the EI connection and the portal session.
void close(Connection& connection);

}  // namespace input
