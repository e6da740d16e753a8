// Whole dictations with the real program, as a user makes them: `murmora --toggle`, speak
// into the microphone, `murmora --toggle`; a speech-to-text server and a desktop portal of
// the test's own answer on loopback and on a private bus.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/desktop.hpp"
#include "support/session.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* KEY = "gsk_e2e_key";
constexpr const char* TRANSCRIPT = "Bonjour tout le monde";
constexpr const char* PREVIOUS = "texte copié avant la dictée";
constexpr int KEY_CTRL = 29, KEY_V = 47;

std::uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct KeyEvent {
    int code, state;
    std::uint64_t at_us;
};

struct ClipboardSample {
    std::uint64_t at_us;
    std::string text;
};

class Dictation : public ::testing::Test {
protected:
    support::VirtualDisplay display;
    support::PrivateBus bus;
    support::TempDir dir{"murmora-dictation"};
    support::VirtualMicrophone microphone;
    std::unique_ptr<support::Daemon> portal, stt, program;
    std::filesystem::path output = std::filesystem::path(MURMORA_SOURCE_DIR) / "test-output";

    void start(std::vector<std::string> stt_args) {
        std::filesystem::create_directories(output);
        portal = std::make_unique<support::Daemon>(
            std::vector<std::string>{MURMORA_TEST_TOOLS_DIR "/fake_portal", "--log", (dir / "keys.log").string()},
            support::Daemon::Options{.pipe_stdout = true});
        ASSERT_EQ(portal->read_line(), "ready");
        stt_args.insert(stt_args.begin(), {MURMORA_TEST_TOOLS_DIR "/fake_stt_server", "--log", (dir / "stt.log").string()});
        stt = std::make_unique<support::Daemon>(stt_args, support::Daemon::Options{.pipe_stdout = true});
        const std::string port = stt->read_line();
        ASSERT_TRUE(port.starts_with("port ")) << port;

        support::EnvChanges env = microphone.env();
        env.insert(env.end(), {{"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"GROQ_API_KEY", KEY},
                               {"MURMORA_STT_BASE_URL", "http://127.0.0.1:" + port.substr(5)},
                               {"NO_AT_BRIDGE", "1"}});
        program_env = env;
        program = std::make_unique<support::Daemon>(
            std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>\"$1\"", MURMORA_BINARY, (dir / "stderr.log").string()},
            support::Daemon::Options{.env = env});
        ASSERT_TRUE(bus.wait_for_name("app.murmora.Murmora"));
        // The pre-warm has connected once the seat is bound; the overlay page is ready soon after.
        ASSERT_TRUE(support::wait_until([&] { return stderr_has("[paste] libei ready, cached"); }, 20s))
            << support::read_file(dir / "stderr.log");
        std::this_thread::sleep_for(1500ms);
    }

    support::EnvChanges program_env;

    void toggle() { ASSERT_EQ(support::run_capture({MURMORA_BINARY, "--toggle"}, program_env).exit_code, 0); }
    bool stderr_has(const std::string& text) { return support::read_file(dir / "stderr.log").find(text) != std::string::npos; }
    bool overlay_mapped() {
        auto overlay = support::x_window("Murmora Dictation");
        return overlay && overlay->mapped;
    }
    std::vector<KeyEvent> keys() {
        std::vector<KeyEvent> events;
        for (const auto& line : lines_of(dir / "keys.log")) {
            std::istringstream in(line);
            std::string word;
            KeyEvent e{};
            in >> word >> e.code >> e.state >> e.at_us;
            events.push_back(e);
        }
        return events;
    }
};

TEST_F(Dictation, SpeechIsTranscribedPastedWithControlVAndTheClipboardComesBack) {
    start({"--text", std::string("  ") + TRANSCRIPT + "  ", "--expect-key", KEY});
    auto owner = support::offer_clipboard(PREVIOUS);
    ASSERT_EQ(support::read_clipboard(), PREVIOUS);
    const auto speech = dir / "speech.wav";
    support::speak_to_file("Bonjour tout le monde, ceci est une dictée de test.", speech);

    toggle();
    ASSERT_TRUE(support::wait_until([&] { return overlay_mapped(); }, 5s));
    const auto overlay = support::x_window("Murmora Dictation");
    std::this_thread::sleep_for(800ms);
    microphone.play(speech);
    support::screenshot((output / "overlay-recording.png").string());
    std::this_thread::sleep_for(300ms);

    std::atomic<bool> sampling = true;
    std::vector<ClipboardSample> samples;
    std::thread sampler([&] {
        while (sampling) {
            const std::uint64_t before = monotonic_us();
            std::string text = support::read_clipboard();
            samples.push_back({(before + monotonic_us()) / 2, std::move(text)});
            std::this_thread::sleep_for(10ms);
        }
    });
    toggle();
    support::screenshot((output / "overlay-transcribing.png").string());
    const bool pasted = support::wait_until([&] { return keys().size() >= 4; }, 20s);
    std::this_thread::sleep_for(700ms);
    sampling = false;
    sampler.join();
    ASSERT_TRUE(pasted) << support::read_file(dir / "stderr.log");

    // While recording the overlay covered the screen from the desktop origin, or, on this
    // desktop without compositing, the panel at the top centre.
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->y, 0);
    EXPECT_TRUE((overlay->x == 0 && overlay->width == 1920 && overlay->height == 1080) ||
                (overlay->x == 845 && overlay->width == 230))
        << overlay->x << " " << overlay->width << "x" << overlay->height;

    const auto requests = lines_of(dir / "stt.log");
    ASSERT_EQ(requests.size(), 1u);
    const json request = json::parse(requests[0]);
    EXPECT_EQ(request["path"], "/audio/transcriptions");
    EXPECT_EQ(request["model"], "whisper-large-v3-turbo");
    EXPECT_EQ(request["language"], "fr");
    const double spoken = std::stod(support::run_capture({"soxi", "-D", speech.string()}).out);
    EXPECT_GT(request["duration_s"].get<double>(), spoken * 0.9) << request;
    EXPECT_LT(request["duration_s"].get<double>(), spoken + 4) << request;
    EXPECT_GT(request["rms"].get<double>(), 0.005) << request;

    const auto events = keys();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ((std::vector<int>{events[0].code, events[1].code, events[2].code, events[3].code}),
              (std::vector<int>{KEY_CTRL, KEY_V, KEY_V, KEY_CTRL}));
    EXPECT_EQ((std::vector<int>{events[0].state, events[1].state, events[2].state, events[3].state}),
              (std::vector<int>{1, 1, 0, 0}));
    // The transcript is on the clipboard around the paste, and the old text after it.
    const std::uint64_t v_down = events[1].at_us;
    std::optional<std::string> before_paste, after_paste;
    for (const auto& s : samples) {
        if (s.at_us < v_down && s.at_us + 150000 > v_down) before_paste = s.text;
        if (s.at_us > events[3].at_us && s.at_us < events[3].at_us + 200000 && !after_paste) after_paste = s.text;
    }
    EXPECT_EQ(before_paste, std::optional<std::string>(TRANSCRIPT));
    EXPECT_EQ(after_paste, std::optional<std::string>(TRANSCRIPT));
    EXPECT_EQ(samples.back().text, PREVIOUS);
    EXPECT_EQ(support::read_clipboard(), PREVIOUS);

    EXPECT_TRUE(support::wait_until([&] { return !overlay_mapped(); }, 3s));
    // Idle again: the next toggle starts a new recording.
    toggle();
    EXPECT_TRUE(support::wait_until([&] { return overlay_mapped(); }, 5s));
}

TEST_F(Dictation, ATooShortPressIsDroppedWithItsMessage) {
    start({"--text", TRANSCRIPT});
    toggle();
    ASSERT_TRUE(support::wait_until([&] { return overlay_mapped(); }, 5s));
    toggle();
    ASSERT_TRUE(support::wait_until([&] { return stderr_has("[overlay] recording too short ("); }, 5s))
        << support::read_file(dir / "stderr.log");
    std::this_thread::sleep_for(300ms);
    support::screenshot((output / "overlay-too-short.png").string());
    EXPECT_TRUE(overlay_mapped());
    EXPECT_TRUE(support::wait_until([&] { return !overlay_mapped(); }, 4s));
    EXPECT_TRUE(lines_of(dir / "stt.log").empty());
    EXPECT_TRUE(keys().empty());
}

TEST_F(Dictation, AnUnauthorizedKeyShowsTheServiceMessageThenHides) {
    start({"--text", TRANSCRIPT, "--expect-key", "gsk_another_key"});
    const auto speech = dir / "speech.wav";
    support::speak_to_file("Ceci ne sera pas transcrit.", speech);
    toggle();
    ASSERT_TRUE(support::wait_until([&] { return overlay_mapped(); }, 5s));
    std::this_thread::sleep_for(800ms);
    microphone.play(speech);
    toggle();
    ASSERT_TRUE(support::wait_until([&] { return stderr_has("[overlay] submit_audio threw: Groq 401 Unauthorized: "); }, 10s))
        << support::read_file(dir / "stderr.log");
    EXPECT_FALSE(stderr_has(KEY));
    support::screenshot((output / "overlay-error.png").string());
    EXPECT_TRUE(overlay_mapped());
    EXPECT_TRUE(support::wait_until([&] { return !overlay_mapped(); }, 5s));
    EXPECT_EQ(lines_of(dir / "stt.log").size(), 1u);
    EXPECT_TRUE(keys().empty());
}

}  // namespace
