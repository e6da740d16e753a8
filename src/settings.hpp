// The user's settings: one record, kept in settings.json under the configuration folder and
// read afresh at every use; there is no copy in memory. The record's JSON form is shared by
// the file, the IPC commands and the "settings-changed" event.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace settings {

enum class OutputMode { Transcribe, Translate };

// "transcribe" or "translate".
std::string_view mode_name(OutputMode mode);

// Fields in record order: the order of the written members and of the array form.
struct Settings {
    std::string shortcut = "Ctrl+Alt+Space";
    OutputMode mode = OutputMode::Transcribe;
    std::string language = "fr";
    std::optional<std::string> mic_device_id;
    bool autostart = true;

    bool operator==(const Settings&) const = default;
};

// `$XDG_CONFIG_HOME/murmora/settings.json` (when absolute), else under `~/.config`; none
// without a home folder.
std::optional<std::filesystem::path> config_path();

// The stored record, or the defaults when there is none or it cannot be read. Never fails.
// Only a regular file of reasonable size is read; anything else counts as unreadable.
Settings load();

// Writes the whole record in the file form, creating the folder when missing. The record
// goes to a temporary file beside settings.json (beside the file its link leads to, when it
// is a symbolic link) that then replaces it whole; only in a folder that is not writable is
// the file rewritten in place. Only a regular file is replaced. The error is "no config dir",
// "not a settings file" or the system's text.
std::expected<void, std::string> save(const Settings& record);

// Removes the temporary files that saves cut short left beside settings.json (a kill
// between their creation and the rename). Called once at start, before any save.
void remove_leftovers();

// The body of the IPC command `set_settings`.
std::expected<void, std::string> set_settings(const Settings& record);

// Reads the record from JSON text, strictly: standard JSON only, each known key at most
// once, unknown keys skipped, the object form or the array of the five values.
std::expected<Settings, std::string> parse(std::string_view text);

// Reads the record from an already parsed value (the IPC argument), by the same rules.
std::expected<Settings, std::string> from_json(const nlohmann::ordered_json& value);

// The record as a JSON object: five members in record order, the mode as its name.
nlohmann::ordered_json to_json(const Settings& record);

// The file's text: two-space indentation, one member per line, no final line break.
std::string file_form(const Settings& record);

// The same object without any whitespace.
std::string compact_form(const Settings& record);

}  // namespace settings
