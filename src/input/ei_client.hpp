// An EI sender with one keyboard, over a connected unix socket to an EIS server: the
// handshake, the seat and device set-up, key events, and an orderly close. Every wait for
// the server is bounded, and so is what the server can make it keep; a dead, refusing or
// flooding server gives an error text, never a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "input/ei_wire.hpp"
#include "input/keymap.hpp"
#include "input/unique_fd.hpp"

namespace input {

enum class EiObject { handshake, connection, callback, seat, device, keyboard, other };

struct EiDevice {
    std::uint32_t version = 1;
    std::uint64_t keyboard = 0;
    Keymap keymap;
};

// The state of one sender connection. Fields are the client's own bookkeeping.
struct EiKeyboard {
    UniqueFd socket;
    wire::Inbox inbox;
    std::chrono::milliseconds wait{};
    // Set once the connection is unusable; every later call fails with it.
    std::optional<std::string> failure;

    std::optional<std::uint32_t> server_handshake_version;
    std::map<std::string, std::uint32_t, std::less<>> server_versions;
    std::uint64_t connection = 0;
    std::uint64_t next_id = 1;
    std::unordered_map<std::uint64_t, EiObject> objects;
    // Per seat: the mask the server gave "ei_keyboard", if any; bound once its burst is done.
    std::map<std::uint64_t, std::optional<std::uint64_t>> seat_keyboard_masks;
    bool seat_bound = false;
    std::map<std::uint64_t, EiDevice> devices;
    std::uint64_t device = 0;  // the keyboard device in use, 0 until one is set up

    std::uint32_t last_serial = 0;
    std::uint32_t sequence = 0;
    bool resumed = false;
    bool emulating = false;
    std::uint32_t group = 0;  // current layout, from the modifiers event
    std::vector<std::uint32_t> keys_down;
    std::uint64_t awaited_callback = 0;
    bool callback_done = false;
};

// Runs the handshake and waits until a keyboard device is resumed. `wait` bounds each wait
// for the server, however much it sends meanwhile.
std::expected<EiKeyboard, std::string> ei_connect(UniqueFd socket, std::chrono::milliseconds wait);

// One key change as its own frame, emulation started before it when needed and stopped
// once no key is held any more. A key already in the asked state sends nothing.
std::expected<void, std::string> ei_key(EiKeyboard& keyboard, std::uint32_t evdev, bool pressed);

// Handles what the server has sent so far (pings, layout changes, pauses), without waiting
// for more, for one wait at most.
std::expected<void, std::string> ei_dispatch(EiKeyboard& keyboard);

// The keymap of the device in use (a default one when the server sent none).
xkb_keymap* ei_keymap(const EiKeyboard& keyboard);

// Releases held keys, stops emulating, waits for the server to have handled it all, and
// closes the socket. Does nothing on a closed connection.
void ei_close(EiKeyboard& keyboard);

}  // namespace input
