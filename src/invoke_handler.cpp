// The program's IPC commands: each name with its arguments and the operation it runs.
#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "credentials.hpp"
#include "diagnostics.hpp"
#include "gnome_shortcut.hpp"
#include "lib.hpp"
#include "recording.hpp"
#include "settings.hpp"
#include "shell/run.hpp"

namespace lib {

namespace {

using shell::Call;

// Far beyond what the recorder can make: 120 s of Opus at its highest bitrate (510 kbit/s)
// is under 8 MB, about 11 MB of base64.
constexpr std::size_t MAX_AUDIO_BASE64 = 32 * 1024 * 1024;
// Far beyond any real shortcut, language code or microphone id.
constexpr std::size_t MAX_SETTINGS_TEXT = 1024;

std::optional<std::string> oversized_field(const settings::Settings& record) {
    const std::pair<const char*, std::size_t> fields[] = {
        {"shortcut", record.shortcut.size()},
        {"language", record.language.size()},
        {"mic_device_id", record.mic_device_id ? record.mic_device_id->size() : 0},
    };
    for (const auto& [name, size] : fields)
        if (size > MAX_SETTINGS_TEXT)
            return fmt::format("field `{}` holds {} bytes, at most {} are accepted", name, size, MAX_SETTINGS_TEXT);
    return std::nullopt;
}

void settle(const Call& call, const std::expected<void, std::string>& result) {
    if (result) call.respond.resolve(nullptr);
    else call.respond.reject(result.error());
}

void overlay_log(const Call& call) {
    auto msg = shell::arg_string(call, "msg");
    if (!msg) return call.respond.reject(msg.error());
    diagnostics::print_line("[overlay] " + *msg);
    call.respond.resolve(nullptr);
}

void set_settings(const Call& call) {
    auto record = shell::arg_with(call, "settings", settings::from_json);
    if (!record) return call.respond.reject(record.error());
    if (auto oversized = oversized_field(*record))
        return call.respond.reject(shell::invalid_argument(call.name, "settings", *oversized));
    settle(call, settings::set_settings(*record));
}

void set_groq_key(const Call& call) {
    auto key = shell::arg_string(call, "key");
    if (!key) return call.respond.reject(key.error());
    settle(call, credentials::set_groq_key(*key));
}

void has_groq_key(const Call& call) {
    // Only whether a key exists goes to the page, never the key.
    call.respond.resolve(credentials::get_groq_key().has_value());
}

void clear_groq_key(const Call& call) { settle(call, credentials::clear_groq_key()); }

void gnome_shortcut_status(const Call& call) {
    auto binding = gnome_shortcut::gnome_shortcut_status();
    call.respond.resolve(binding ? shell::Json(*binding) : shell::Json(nullptr));
}

void install_gnome_shortcut(const Call& call) {
    auto accelerator = shell::arg_string(call, "accelerator");
    if (!accelerator) return call.respond.reject(accelerator.error());
    settle(call, gnome_shortcut::install_gnome_shortcut(*accelerator));
}

void remove_gnome_shortcut(const Call& call) { settle(call, gnome_shortcut::remove_gnome_shortcut()); }

void open_keyboard_settings(const Call& call) { settle(call, gnome_shortcut::open_keyboard_settings()); }

// Commands that wait for another process (the secret store, gsettings, a program being
// started) run on a worker of their own, so that the event loop never waits for them; each
// of those waits is bounded and answers from the worker.
void in_background(const Call& call, void (*command)(const Call&)) {
    shell::spawn_task([call, command] { command(call); });
}

// The exchange with the speech-to-text service lasts seconds.
void submit_audio(const Call& call) {
    shell::spawn_task([call] {
        auto audio = shell::arg_string(call, "audioBase64");
        if (!audio) return call.respond.reject(audio.error());
        // A recording refused ends its dictation, as any failed submission does.
        if (audio->size() > MAX_AUDIO_BASE64) {
            const std::string why = fmt::format("a recording of {} base64 characters, at most {} are accepted",
                                                audio->size(), MAX_AUDIO_BASE64);
            return settle(call, recording::fail(call.app, shell::invalid_argument(call.name, "audioBase64", why)));
        }
        settle(call, recording::submit_audio(call.app, *audio));
    });
}

}  // namespace

bool invoke_handler(const Call& call) {
    const std::string_view name = call.name;
    if (name == "overlay_log") overlay_log(call);
    else if (name == "get_settings") call.respond.resolve(settings::to_json(settings::load()));
    else if (name == "set_settings") set_settings(call);
    else if (name == "overlay_ready") {
        recording::OVERLAY_READY.store(true);
        call.respond.resolve(nullptr);
    } else if (name == "toggle_dictation") {
        recording::toggle_dictation(call.app);
        call.respond.resolve(nullptr);
    } else if (name == "cancel_dictation") {
        recording::cancel_dictation(call.app);
        call.respond.resolve(nullptr);
    } else if (name == "set_groq_key") in_background(call, set_groq_key);
    else if (name == "has_groq_key") in_background(call, has_groq_key);
    else if (name == "clear_groq_key") in_background(call, clear_groq_key);
    else if (name == "submit_audio") submit_audio(call);
    else if (name == "gnome_shortcut_status") in_background(call, gnome_shortcut_status);
    else if (name == "install_gnome_shortcut") in_background(call, install_gnome_shortcut);
    else if (name == "remove_gnome_shortcut") in_background(call, remove_gnome_shortcut);
    else if (name == "open_keyboard_settings") in_background(call, open_keyboard_settings);
    else return false;
    return true;
}

}  // namespace lib
