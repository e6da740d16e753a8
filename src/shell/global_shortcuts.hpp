// The global-shortcut service: key combinations grabbed on the X11 display, whatever window
// has the focus. It owns its own X connection and a thread that watches it; handlers run on
// that thread, inside the service's table lock, so a handler must hand slow work elsewhere
// and must not call the service itself.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/service.hpp"

namespace shell::global_shortcuts {

struct Modifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    bool operator==(const Modifiers&) const = default;
};

// An accelerator text taken apart: modifiers and the one key. The key is a position on the
// keyboard (as the settings page records it), so it is grabbed by its XKB key name; the
// symbol is the fallback for a keymap that does not name that key.
struct Accelerator {
    Modifiers modifiers;
    std::string key;           // canonical name: "A", "5", "Space", "NumpadAdd", "F13", "Up"
    std::string xkb_name;      // physical key: "AC01", "AE05", "SPCE", "KPAD", "FK13", "UP"
    std::uint32_t keysym = 0;  // unshifted X key symbol of that key on a US layout
    bool operator==(const Accelerator&) const = default;
};

// Modifiers "Ctrl"/"Control", "Alt"/"Option", "Shift", "Super"/"Meta"/"Cmd"/"Command", then
// one key name as the settings page writes them, joined by "+". Names match without regard
// to case and blanks around the parts are ignored.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

enum class KeyState { Pressed, Released };

// Called once per press (key repeat gives no further press) and once per release.
using Handler = std::function<void(const App&, const std::string& accelerator, KeyState)>;

// Opens the X connection and starts the watching thread. Without a usable display it still
// succeeds; registrations then fail with the reason.
Service service();

// Grabs the combination of `accelerator` for the rest of the run or until unregister_all.
std::expected<void, std::string> register_shortcut(const App& app, std::string accelerator, Handler handler);

// Releases every combination this program holds, with its handler.
std::expected<void, std::string> unregister_all(const App& app);

}  // namespace shell::global_shortcuts
