// Real window managers for the tests that depend on one: mutter, Debian 12's GNOME window
// manager, either as the X11 window and compositing manager of the test's X display, or
// headless in Wayland mode with Xwayland beside it. Each talks to the session bus of the
// environment (the test's private bus) and is stopped on destruction.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/session.hpp"

namespace support {

// `mutter --x11 --replace` on `display`; returns once it manages the screen.
class MutterX11 {
public:
    explicit MutterX11(const std::string& display);
    ~MutterX11();

private:
    TempDir dir_{"murmora-mutter"};
    std::unique_ptr<Daemon> mutter_;
};

// `mutter --headless --wayland` with one 1920x1080 virtual monitor, in a runtime folder of
// its own. For the object's life this process's DISPLAY and XAUTHORITY point at its
// Xwayland, so the X helpers of the tests look at that server.
class MutterWayland {
public:
    MutterWayland();
    ~MutterWayland();

    // What a client of this session has: WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DISPLAY and
    // XAUTHORITY.
    const EnvChanges& env() const { return env_; }
    const std::string& x_display() const { return x_display_; }

private:
    TempDir dir_{"murmora-wayland"};
    std::unique_ptr<Daemon> mutter_;
    std::string x_display_;
    EnvChanges env_;
    std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

// An application the user types into (tests/tools/typist): a plain X window, given the
// keyboard focus the way a user's click would give it.
class Typist {
public:
    explicit Typist(const std::string& display, const EnvChanges& env = {});
    ~Typist();

    // The X window that should hold the keyboard focus.
    const std::string& window() const { return window_; }
    // Whether the X server gives it the keyboard focus now.
    bool has_focus() const;
    // The keys it has received, by keysym name, in order.
    std::vector<std::string> keys() const;

private:
    TempDir dir_{"murmora-typist"};
    std::string display_;
    EnvChanges env_;
    std::unique_ptr<Daemon> typist_;
    std::string window_;
};

// The X window that has the keyboard focus on the display of the environment, as
// "0x<id>" (xdotool's decimal id turned to hex); empty when none.
std::string focused_x_window(const EnvChanges& env = {});
// Whether that focus is on `window` or on a window inside it (GTK focuses a child of its
// top-level).
bool focus_within(const std::string& window, const EnvChanges& env = {});

}  // namespace support
