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

constexpr const char* KEY = "gsk_restart_key";
constexpr const char* CHOSEN = "second";

class Restart : public ::testing::Test {
protected:
    support::DesktopProgram program{{.window_manager = support::WindowManager::MutterX11,
                                     .microphone = true,
                                     .more_microphones = {CHOSEN},
                                     .stt_server = std::vector<std::string>{"--text", "Bonjour", "--expect-key", KEY}}};

    void start() {
        program.start({}, {{"GROQ_API_KEY", KEY}});
        ASSERT_TRUE(program.wait_for_instance()) << program.stderr_text();
        ASSERT_TRUE(support::wait_until([] { return support::x_window("Murmora Dictation").has_value(); }, 20s));
        // The overlay page reports ready right after it loads.
        std::this_thread::sleep_for(2s);
    }

    // One dictation with noise played into the chosen microphone only; the request the
    // speech-to-text server received for it.
    json dictate_into_chosen() {
        const auto noise = program.home() / "noise.wav";
        support::noise_to_file(8, noise);
        const std::size_t before = program.stt_requests().size();
        program.toggle();
        if (!program.microphone().wait_until_recorded(10s)) return {{"error", program.stderr_text()}};
        program.microphone().play(noise, CHOSEN);
        program.toggle();
        if (!support::wait_until([&] { return program.stt_requests().size() > before; }, 20s))
            return {{"error", program.stderr_text()}};
        return json::parse(program.stt_requests().back());
    }
};

TEST_F(Restart, TheChosenMicrophoneStillRecordsAfterARestart) {
    start();
    const auto item = program.tray();
    program.watcher().click(item, program.watcher().entry(item, "Réglages").id);
    std::string settings;
    ASSERT_TRUE(support::wait_until(
        [&] {
            for (const auto& w : support::x_windows("Murmora"))
                if (w.mapped && support::focus_within(w.id)) settings = std::to_string(std::stoul(w.id, nullptr, 16));
            return !settings.empty();
        },
        10s));
    // From the page's end: the microphone list is the last control but one. Opening it
    // leaves the focus on it; the options follow: the system default, then the microphones
    // in the sound server's order.
    std::this_thread::sleep_for(2s);
    // Each step waits for the page, as a user's eyes would.
    for (const auto& keys : {"shift+Tab shift+Tab", "Return", "Tab Tab Tab", "Return"}) {
        std::vector<std::string> args{"key", "--delay", "150"};
        for (std::string rest = keys; !rest.empty();) {
            const auto space = rest.find(' ');
            args.push_back(rest.substr(0, space));
            rest = space == std::string::npos ? "" : rest.substr(space + 1);
        }
        support::xdotool(program.display(), args);
        std::this_thread::sleep_for(1500ms);
    }
    ASSERT_TRUE(support::wait_until(
        [&] {
            if (!std::filesystem::exists(program.settings_path())) return false;
            const auto stored = json::parse(support::read_file(program.settings_path()), nullptr, false);
            return stored.is_object() && stored["mic_device_id"].is_string();
        },
        10s))
        << program.stderr_text();
    const json first = dictate_into_chosen();
    ASSERT_TRUE(first.contains("rms")) << first;
    EXPECT_GT(first["rms"].get<double>(), 0.01) << first;

    program.stop();
    // WebKit took the salt it found for the pages' ids, and made none of its own.
    const auto salts = program.home() / "data" / "app.murmora.Murmora" / "deviceidhashsalts" / "1";
    ASSERT_TRUE(std::filesystem::is_directory(salts));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(salts), std::filesystem::directory_iterator()), 1);
    start();
    const json second = dictate_into_chosen();
    ASSERT_TRUE(second.contains("rms")) << second.dump() << program.stderr_text();
    EXPECT_GT(second["rms"].get<double>(), 0.01) << second;
    EXPECT_EQ(program.stderr_text().find("Micro inaccessible"), std::string::npos);
    EXPECT_EQ(program.stderr_text().find("recorder failed"), std::string::npos) << program.stderr_text();
}

}  // namespace
