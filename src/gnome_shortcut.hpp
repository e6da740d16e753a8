// The GNOME custom keybinding that runs the program with --toggle: where a Wayland session
// lets no program grab a shortcut, GNOME's settings daemon runs the command instead. GNOME's
// settings are read and written only through the gsettings tool, afresh at every call.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gnome_shortcut {

inline constexpr std::string_view LIST_SCHEMA = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr std::string_view LIST_KEY = "custom-keybindings";
inline constexpr std::string_view ENTRY_SCHEMA =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr std::string_view ENTRY_PATH =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/murmora/";
inline constexpr std::string_view ENTRY_NAME = "Murmora — Toggle dictation";

// Runs `gsettings get <schema[:path]> <key>`: its output, trimmed, or its trimmed error
// output (possibly empty); "gsettings introuvable: …" when it cannot be started.
std::expected<std::string, std::string> gsettings_get(std::string_view schema,
                                                      std::string_view path, std::string_view key);

// Runs `gsettings set <schema[:path]> <key> <value>`, the value passed as given.
std::expected<void, std::string> gsettings_set(std::string_view schema, std::string_view path,
                                               std::string_view key, std::string_view value);

// The entry paths of a list as gsettings prints it ("@as []", "['/a/', '/b/']").
std::vector<std::string> parse_keybinding_list(std::string_view printed);

// The list of custom keybindings, read from GNOME's settings.
std::expected<std::vector<std::string>, std::string> read_keybinding_list();

// The list text written back: "@as []" when empty, else "['/a/', '/b/']".
std::string serialize_keybinding_list(const std::vector<std::string>& paths);

// The accelerator ("Ctrl+Alt+Space") as GNOME binding text ("<Control><Alt>space").
std::expected<std::string, std::string> to_gnome_binding(std::string_view accelerator);

// The command GNOME runs: the executable, quoted for a command line only where it needs
// it, then --toggle.
std::string launch_command(std::string_view executable);

// The installed binding text while the program's entry is listed; none otherwise and on
// any failure.
std::optional<std::string> gnome_shortcut_status();

// Lists the program's entry and writes its name, command and binding.
std::expected<void, std::string> install_gnome_shortcut(std::string_view accelerator);

// The same with the executable given rather than found.
std::expected<void, std::string> install_gnome_shortcut(std::string_view accelerator,
                                                        std::string_view executable);

// Takes the program's entry out of the list; its keys stay.
std::expected<void, std::string> remove_gnome_shortcut();

// Starts `gnome-control-center keyboard` and does not wait for it.
std::expected<void, std::string> open_keyboard_settings();

}  // namespace gnome_shortcut
