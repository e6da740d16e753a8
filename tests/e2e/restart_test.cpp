// The real program restarted with the same home folder, as a user's next login: what was
// chosen in one run still holds in the next. A sound server with two microphones; the one
// that is not the system's default is chosen on the settings page, with the keyboard, on a
// desktop with a window manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/desktop_program.hpp"
#include "support/window_manager.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::DesktopProgram;

constexpr const char* KEY = "gsk_restart_key";
constexpr const char* CHOSEN = "second";

void start(DesktopProgram& program, const support::EnvChanges& env) {
    program.start({}, env);
    ASSERT_TRUE(program.wait_for_instance()) << program.stderr_text();
    ASSERT_TRUE(support::wait_until([] { return support::x_window("Murmora Dictation").has_value(); }, 20s));
    // The overlay page reports ready right after it loads.
    std::this_thread::sleep_for(2s);
}

// One dictation with noise played into `source` only; the request the speech-to-text
// server received for it.
json dictate_into(DesktopProgram& program, const std::string& source) {
    const auto noise = program.home() / "noise.wav";
    support::noise_to_file(8, noise);
    const std::size_t before = program.stt_requests().size();
    program.toggle();
    if (!program.microphone().wait_until_recorded(10s)) return {{"error", program.stderr_text()}};
    program.microphone().play(noise, source);
    program.toggle();
    if (!support::wait_until([&] { return program.stt_requests().size() > before; }, 20s))
        return {{"error", program.stderr_text()}};
    return json::parse(program.stt_requests().back());
}

// Opens the settings window from the tray and waits until it has the keyboard focus.
void open_settings(DesktopProgram& program) {
    const auto item = program.tray();
    program.watcher().click(item, program.watcher().entry(item, "Réglages").id);
    ASSERT_TRUE(support::wait_until(
        [&] {
            for (const auto& w : support::x_windows("Murmora"))
                if (w.mapped && support::focus_within(w.id)) return true;
            return false;
        },
        10s));
    std::this_thread::sleep_for(2s);
}

// Presses each group of keys (names separated by spaces), waiting for the page after each,
// as a user's eyes would.
void press(const DesktopProgram& program, std::initializer_list<const char*> groups) {
    for (const std::string keys : groups) {
        std::vector<std::string> args{"key", "--delay", "150"};
        for (std::string rest = keys; !rest.empty();) {
            const auto space = rest.find(' ');
            args.push_back(rest.substr(0, space));
            rest = space == std::string::npos ? "" : rest.substr(space + 1);
        }
        support::xdotool(program.display(), args);
        std::this_thread::sleep_for(1500ms);
    }
}

json stored_settings(const DesktopProgram& program) {
    if (!std::filesystem::exists(program.settings_path())) return nullptr;
    return json::parse(support::read_file(program.settings_path()), nullptr, false);
}

TEST(Restart, TheChosenMicrophoneStillRecordsAfterARestart) {
    DesktopProgram program{{.window_manager = support::WindowManager::MutterX11,
                            .microphone = true,
                            .more_microphones = {CHOSEN},
                            .stt_server = std::vector<std::string>{"--text", "Bonjour", "--expect-key", KEY}}};
    const support::EnvChanges env{{"GROQ_API_KEY", KEY}};
    start(program, env);
    open_settings(program);
    // From the page's end: the microphone list is the last control but one. Opening it
    // leaves the focus on it; the options follow: the system default, then the microphones
    // in the sound server's order.
    press(program, {"shift+Tab shift+Tab", "Return", "Tab Tab Tab", "Return"});
    ASSERT_TRUE(support::wait_until(
        [&] {
            const json stored = stored_settings(program);
            return stored.is_object() && stored["mic_device_id"].is_string();
        },
        10s))
        << program.stderr_text();
    const json first = dictate_into(program, CHOSEN);
    ASSERT_TRUE(first.contains("rms")) << first;
    EXPECT_GT(first["rms"].get<double>(), 0.01) << first;

    program.stop();
    // WebKit took the salt it found for the pages' ids, and made none of its own.
    const auto salts = program.home() / "data" / "app.murmora.Murmora" / "deviceidhashsalts" / "1";
    ASSERT_TRUE(std::filesystem::is_directory(salts));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(salts), std::filesystem::directory_iterator()), 1);
    start(program, env);
    const json second = dictate_into(program, CHOSEN);
    ASSERT_TRUE(second.contains("rms")) << second.dump() << program.stderr_text();
    EXPECT_GT(second["rms"].get<double>(), 0.01) << second;
    EXPECT_EQ(program.stderr_text().find("Micro inaccessible"), std::string::npos);
    EXPECT_EQ(program.stderr_text().find("recorder failed"), std::string::npos) << program.stderr_text();
}

// The key typed on the settings page and the mode chosen in the tray, after the program and
// the keyring both started again (the user's next login).
TEST(Restart, TheKeyAndTheModeHoldAfterTheProgramAndTheKeyringStartAgain) {
    DesktopProgram program{{.window_manager = support::WindowManager::MutterX11,
                            .microphone = true,
                            .stt_server = std::vector<std::string>{"--text", "Hello", "--expect-key", KEY},
                            .keyring = true}};
    const support::EnvChanges no_key{{"GROQ_API_KEY", std::nullopt}};
    start(program, no_key);
    open_settings(program);
    // From the page's start: the title bar's two buttons, the link to get a key, the key.
    press(program, {"Tab Tab Tab Tab"});
    support::xdotool(program.display(), {"type", "--delay", "50", KEY});
    press(program, {"Tab Return"});
    const auto item = program.tray();
    program.watcher().click(item, program.watcher().entry(item, "Traduire (EN)").id);
    ASSERT_TRUE(support::wait_until(
        [&] {
            const json stored = stored_settings(program);
            return stored.is_object() && stored["mode"] == "translate";
        },
        10s))
        << stored_settings(program).dump();

    program.stop();
    program.keyring().restart();
    start(program, no_key);
    const json request = dictate_into(program, "virtmic");
    ASSERT_TRUE(request.contains("authorized")) << request.dump();
    EXPECT_TRUE(request["authorized"].get<bool>()) << request.dump() << program.stderr_text();
    EXPECT_TRUE(request["path"].get<std::string>().ends_with("/audio/translations")) << request.dump();
}

}  // namespace
