// The program's icon in the notification area, with its menu: the output mode (two check
// items kept in line with the stored settings), the settings window and quit.
#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"
#include "shell/tray_icon.hpp"

namespace tray {

// Managed state from build_tray on: the way back to the two mode items.
struct TrayMode {
    shell::tray_icon::CheckItem transcribe_item;
    shell::tray_icon::CheckItem translate_item;
};

// Builds the icon and its menu once, at start-up; the error is the shell's text unchanged.
std::expected<void, std::string> build_tray(const shell::App& app);

// Stores the mode, sets the marks to it and announces "settings-changed", whether or not the
// store succeeded.
void set_mode(const shell::App& app, bool translate);

// Sets the marks from the stored settings; nothing before build_tray.
void sync_mode(const shell::App& app);

void on_tray_menu_event(const shell::App& app, const std::string& item_id);

}  // namespace tray
