// The user's key combination, grabbed desktop-wide: each press toggles dictation.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/global_shortcuts.hpp"

namespace shortcut {

// Replaces whatever the program held by `accelerator`; after a failure it holds nothing.
// The error is the service's text, unchanged.
std::expected<void, std::string> register_shortcut(const shell::App& app, std::string_view accelerator);

// The handler given to the service with each registration: its own application handle and
// nothing else. Runs on the service's thread, inside the service's table lock; of what the
// service passes it only looks at the key state.
struct shortcut_handler {
    shell::App app;
    void operator()(const shell::App&, const std::string& accelerator,
                    shell::global_shortcuts::KeyState state) const;
};

}  // namespace shortcut
