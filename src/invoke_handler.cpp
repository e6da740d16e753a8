// The program's IPC commands: each name with its arguments and the operation it runs.
#include <fmt/format.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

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

constexpr const char* SETTINGS_TEXT_FIELDS[] = {"shortcut", "language", "mic_device_id"};

// "{}" stands for the recording's size.
const std::string RECORDING_TOO_BIG =
    fmt::format("a recording of {{}} base64 characters, at most {} are accepted", MAX_AUDIO_BASE64);

std::string field_too_big(std::string_view field) {
    return fmt::format("field `{}` holds more than {} bytes", field, MAX_SETTINGS_TEXT);
}

std::optional<std::string> oversized_field(const settings::Settings& record) {
    const std::size_t sizes[] = {record.shortcut.size(), record.language.size(),
                                 record.mic_device_id ? record.mic_device_id->size() : 0};
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        if (sizes[i] > MAX_SETTINGS_TEXT) return field_too_big(SETTINGS_TEXT_FIELDS[i]);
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
    auto key = credentials::get_groq_key();
    if (!key) return call.respond.reject(key.error());
    call.respond.resolve(key->has_value());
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
// started) run off the main thread, so that the event loop never waits for them; each of
// those waits is bounded and answers from the worker. Those of one store run one at a
// time, in the order called, as they would on the main thread: each reads the store, then
// changes it, so two at once could leave what contradicts the last call.
class InOrder {
public:
    void run(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (running_) return;
        running_ = true;
        shell::spawn_task([this] { drain(); });
    }

private:
    void drain() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) {
                    running_ = false;
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
};

// One queue for the keyring's commands, one for the desktop's keybindings; they share no
// data, so one waiting for its store never holds up the other. Never destroyed: a worker
// may still drain one while the process exits.
InOrder& keyring_commands() {
    static auto* queue = new InOrder;
    return *queue;
}
InOrder& keybinding_commands() {
    static auto* queue = new InOrder;
    return *queue;
}

void in_order(InOrder& queue, const Call& call, void (*command)(const Call&)) {
    queue.run([call, command] { command(call); });
}

// A recording refused, unread or too big, ends its dictation as any failed submission does.
void refuse_recording(const Call& call, const std::string& error) {
    settle(call, recording::fail(call.app, error));
}

// The exchange with the speech-to-text service lasts seconds.
void submit_audio(const Call& call) {
    shell::spawn_task([call] {
        auto audio = shell::arg_string(call, "audioBase64");
        if (!audio) return refuse_recording(call, audio.error());
        if (audio->size() > MAX_AUDIO_BASE64)
            return refuse_recording(call, shell::invalid_argument(call.name, "audioBase64",
                                                                  fmt::format(fmt::runtime(RECORDING_TOO_BIG), audio->size())));
        settle(call, recording::submit_audio(call.app, *audio));
    });
}

}  // namespace

std::vector<shell::ArgumentCap> argument_caps() {
    std::vector<shell::ArgumentCap> caps{
        {"submit_audio", {"audioBase64"}, MAX_AUDIO_BASE64, RECORDING_TOO_BIG,
         [](const Call& call, const std::string& error) {
             shell::spawn_task([call, error] { refuse_recording(call, error); });
         }}};
    // A text of more UTF-16 units than the bound has at least as many UTF-8 bytes.
    for (const char* field : SETTINGS_TEXT_FIELDS)
        caps.push_back({"set_settings", {"settings", field}, MAX_SETTINGS_TEXT, field_too_big(field), nullptr});
    return caps;
}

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
    } else if (name == "set_groq_key") in_order(keyring_commands(), call, set_groq_key);
    else if (name == "has_groq_key") in_order(keyring_commands(), call, has_groq_key);
    else if (name == "clear_groq_key") in_order(keyring_commands(), call, clear_groq_key);
    else if (name == "submit_audio") submit_audio(call);
    else if (name == "gnome_shortcut_status") in_order(keybinding_commands(), call, gnome_shortcut_status);
    else if (name == "install_gnome_shortcut") in_order(keybinding_commands(), call, install_gnome_shortcut);
    else if (name == "remove_gnome_shortcut") in_order(keybinding_commands(), call, remove_gnome_shortcut);
    else if (name == "open_keyboard_settings") in_order(keybinding_commands(), call, open_keyboard_settings);
    else return false;
    return true;
}

}  // namespace lib
