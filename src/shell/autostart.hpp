// Start at login: an XDG autostart desktop entry that launches the program without
// arguments, in the user's configuration folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "shell/service.hpp"

namespace shell::autostart {

Service service();

// "$XDG_CONFIG_HOME/autostart/<name>.desktop", or under "~/.config".
std::expected<std::filesystem::path, std::string> entry_path(const App& app);
std::expected<void, std::string> enable(const App& app);
std::expected<void, std::string> disable(const App& app);
std::expected<bool, std::string> is_enabled(const App& app);

// The entry's text for a program at `executable`.
std::string desktop_entry(const std::string& name, const std::string& executable);

}  // namespace shell::autostart
