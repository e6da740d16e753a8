// Whole dictations with the real program, as a user makes them: `murmora --toggle`, speak
// into the microphone, `murmora --toggle`; a speech-to-text server and a desktop portal of
// the test's own answer on loopback and on a private bus.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/dictation_rig.hpp"
#include "support/overlay_panel.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using support::DictationRig;
using support::PanelInk;

constexpr const char* TRANSCRIPT = "Bonjour tout le monde";
constexpr const char* PREVIOUS = "texte copié avant la dictée";
constexpr int KEY_CTRL = 29, KEY_V = 47;

struct ClipboardSample {
    std::uint64_t at_us;
    std::string text;
};

class Dictation : public ::testing::Test {
protected:
    std::unique_ptr<DictationRig> rig;
    std::filesystem::path output = std::filesystem::path(MURMORA_SOURCE_DIR) / "test-output";

    // A screenshot once the panel shows the state `ink` stands for; the test fails when it
    // never does.
    void screenshot_of(PanelInk ink, const std::string& name) {
        const auto shown = support::screenshot_when_panel_shows(ink, (output / name).string());
        EXPECT_TRUE(shown.shows(ink)) << name << ": " << shown.describe();
    }

    void start(std::vector<std::string> stt_args, support::Consent consent = support::Consent::given) {
        std::filesystem::create_directories(output);
        rig = std::make_unique<DictationRig>(std::move(stt_args), consent);
    }

    std::uint64_t mapped_at_us = 0;

    // Starts a dictation and speaks into it; returns the length of the speech in seconds.
    double record_speech(const std::string& screenshot) {
        const auto speech = rig->dir() / "speech.wav";
        support::speak_to_file("Bonjour tout le monde, ceci est une dictée de test, assez longue pour que "
                               "la mesure de sa durée ait un sens, même sur une machine chargée.",
                               speech);
        rig->toggle();
        EXPECT_TRUE(support::wait_until([&] { return rig->overlay_mapped(); }, 5s));
        mapped_at_us = support::monotonic_us();
        EXPECT_TRUE(rig->microphone().wait_until_recorded(10s));
        std::this_thread::sleep_for(300ms);
        rig->microphone().play(speech);
        if (!screenshot.empty()) screenshot_of(PanelInk::recording, screenshot);
        // What the microphone hears reaches the recording late on this platform's media stack.
        std::this_thread::sleep_for(2000ms);
        return std::stod(support::run_capture({"soxi", "-D", speech.string()}).out);
    }
};

TEST_F(Dictation, SpeechIsTranscribedPastedWithControlVAndTheClipboardComesBack) {
    // A service slow enough to see "Transcription…" on the panel.
    start({"--text", std::string("  ") + TRANSCRIPT + "  ", "--expect-key", DictationRig::KEY, "--delay-ms", "2500"});
    auto owner = support::offer_clipboard(PREVIOUS);
    ASSERT_EQ(support::read_clipboard(), PREVIOUS);
    const double spoken = record_speech("overlay-recording.png");
    const auto overlay = support::x_window("Murmora Dictation");

    std::atomic<bool> sampling = true;
    std::vector<ClipboardSample> samples;
    std::thread sampler([&] {
        while (sampling) {
            const std::uint64_t before = support::monotonic_us();
            std::string text = support::read_clipboard();
            samples.push_back({(before + support::monotonic_us()) / 2, std::move(text)});
            std::this_thread::sleep_for(10ms);
        }
    });
    const double dictated = (support::monotonic_us() - mapped_at_us) / 1e6;
    rig->toggle();
    screenshot_of(PanelInk::transcribing, "overlay-transcribing.png");
    const bool pasted = support::wait_until([&] { return rig->keys().size() >= 4; }, 20s);
    std::this_thread::sleep_for(700ms);
    sampling = false;
    sampler.join();
    ASSERT_TRUE(pasted) << rig->stderr_text();

    // While recording the overlay covered the screen from the desktop origin, or, on this
    // desktop without compositing, the panel at the top centre.
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->y, 0);
    EXPECT_TRUE((overlay->x == 0 && overlay->width == 1920 && overlay->height == 1080) ||
                (overlay->x == 845 && overlay->width == 230))
        << overlay->x << " " << overlay->width << "x" << overlay->height;

    ASSERT_TRUE(support::wait_until([&] { return !rig->stt_requests().empty(); }, 5s));
    const auto requests = rig->stt_requests();
    ASSERT_EQ(requests.size(), 1u);
    const json request = json::parse(requests[0]);
    EXPECT_EQ(request["path"], "/audio/transcriptions");
    EXPECT_EQ(request["model"], "whisper-large-v3-turbo");
    EXPECT_EQ(request["language"], "fr");
    // The recording may lose up to two seconds at its start on this platform's media stack.
    // It runs from about the overlay's mapping to the second press, and, in MP4, on to the
    // end of the one-second fragment in progress then, past the second launch's hand-over.
    EXPECT_GT(request["duration_s"].get<double>(), spoken - 2) << request;
    EXPECT_LT(request["duration_s"].get<double>(), dictated + 1.5) << request;
    EXPECT_GT(request["rms"].get<double>(), 0.005) << request;

    const auto events = rig->keys();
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

    EXPECT_TRUE(support::wait_until([&] { return !rig->overlay_mapped(); }, 3s));
    // Idle again: the next toggle starts a new recording.
    rig->toggle();
    EXPECT_TRUE(support::wait_until([&] { return rig->overlay_mapped(); }, 5s));
}

// A tone just after the overlay appears, speech, a tone just before the stop: both tones
// reach the service whole, in a file whose fragments each come once. The microphone is kept
// busy, as a user's is, so that what is measured is the program's own loss.
TEST_F(Dictation, TheUploadHoldsTheSpeechFromTheOverlayShownToTheStop) {
    constexpr double MARKER_HZ = 1200, TONE_S = 0.3, CUT_S = 0.05;
    start({"--text", TRANSCRIPT, "--marker-hz", std::to_string(MARKER_HZ)});
    const auto busy = rig->microphone().keep_busy();
    const auto tone = rig->dir() / "tone.wav", speech = rig->dir() / "speech.wav";
    support::tone_to_file(MARKER_HZ, TONE_S, tone);
    support::speak_to_file("Bonjour, ceci est une dictée de test.", speech);
    for (int dictation = 0; dictation < 3; ++dictation) {
        SCOPED_TRACE(dictation);
        rig->toggle();
        ASSERT_TRUE(support::wait_until([&] { return rig->overlay_mapped(); }, 5s));
        std::this_thread::sleep_for(150ms);
        rig->microphone().play(tone);
        rig->microphone().play(speech);
        rig->microphone().play(tone);
        rig->toggle();
        ASSERT_TRUE(support::wait_until([&] { return rig->stt_requests().size() == dictation + 1u; }, 20s))
            << rig->stderr_text();
        ASSERT_TRUE(support::wait_until([&] { return rig->keys().size() == 4 * (dictation + 1u); }, 10s));
        std::this_thread::sleep_for(800ms);  // the clipboard is restored after the paste
        const json request = json::parse(rig->stt_requests().back());
        ASSERT_TRUE(request.contains("markers")) << request;
        const auto markers = request["markers"].get<std::vector<std::pair<double, double>>>();
        ASSERT_FALSE(markers.empty()) << request;
        EXPECT_GT(markers.back().first, 1.0) << "no tone after the speech: " << request;
        EXPECT_GT(markers.back().second, TONE_S - CUT_S) << "cut at the end: " << request;
        ASSERT_TRUE(request.contains("moof_sequence")) << request;
        auto fragments = request["moof_sequence"].get<std::vector<std::uint32_t>>();
        EXPECT_EQ(std::ranges::unique(fragments).begin(), fragments.end()) << "a fragment repeated: " << request;
        // The first dictation after start-up draws the overlay and builds the recorder's
        // pipeline for the first time, and loses more at its start (see the README). Later
        // ones record from about 0.2 s after the overlay is mapped: most of the tone is there.
        if (dictation == 0) continue;
        EXPECT_EQ(markers.size(), 2u) << "no tone at the start: " << request;
    }
}

// Presses that come all at once, as from a key that bounces or repeats: each dictation
// they start ends, and a dictation after them is pasted.
TEST_F(Dictation, TogglesAtOnceNeverLeaveADictationOn) {
    start({"--text", TRANSCRIPT});
    auto toggles_at_once = [&](int count) {
        std::vector<std::thread> launches;
        for (int i = 0; i < count; ++i) launches.emplace_back([&] { rig->toggle(); });
        for (auto& launch : launches) launch.join();
    };
    // Once every delayed end is past, a dictation still shown is one that records: the
    // next toggle ends it.
    auto settle = [&] {
        std::this_thread::sleep_for(4s);
        if (rig->overlay_mapped()) rig->toggle();
        return support::wait_until([&] { return !rig->overlay_mapped(); }, 20s);
    };
    toggles_at_once(50);
    ASSERT_TRUE(settle()) << rig->stderr_text();
    for (int pair = 0; pair < 5; ++pair) {
        SCOPED_TRACE(pair);
        toggles_at_once(2);
        ASSERT_TRUE(settle()) << rig->stderr_text();
    }

    const auto keys = rig->keys().size(), requests = rig->stt_requests().size();
    record_speech("");
    rig->toggle();
    ASSERT_TRUE(support::wait_until([&] { return rig->keys().size() == keys + 4; }, 20s)) << rig->stderr_text();
    EXPECT_EQ(rig->stt_requests().size(), requests + 1);
}

// The first dictations after start-up, the first about 2 s after the pages are ready, as a
// user who dictates at once and speaks up to the second press: bursts of tone go on from
// before the first press to after the second, and the upload holds them up to the second
// press. Up to 0.3 s may be lost before the press, and the bursts come every 0.5 s; the
// recording itself starts up to 0.2 s after the overlay is mapped.
TEST_F(Dictation, TheFirstDictationsAfterStartUpHoldTheirEnd) {
    constexpr double MARKER_HZ = 1200, ON_S = 0.2, PERIOD_S = 0.5, LOST_S = 0.3, LATE_START_S = 0.2;
    start({"--text", TRANSCRIPT, "--marker-hz", std::to_string(MARKER_HZ)});
    const auto busy = rig->microphone().keep_busy();
    const auto bursts = rig->dir() / "bursts.wav";
    support::tone_bursts_to_file(MARKER_HZ, 80, ON_S, PERIOD_S, bursts);
    const auto playing = rig->microphone().play_in_background(bursts);
    for (int dictation = 0; dictation < 2; ++dictation) {
        SCOPED_TRACE(dictation);
        rig->toggle();
        ASSERT_TRUE(support::wait_until([&] { return rig->overlay_mapped(); }, 5s));
        const std::uint64_t mapped = support::monotonic_us();
        std::this_thread::sleep_for(3s);
        const double dictated = (support::monotonic_us() - mapped) / 1e6;
        rig->toggle();
        ASSERT_TRUE(support::wait_until([&] { return rig->stt_requests().size() == dictation + 1u; }, 20s))
            << rig->stderr_text();
        ASSERT_TRUE(support::wait_until([&] { return rig->keys().size() == 4 * (dictation + 1u); }, 10s));
        const json request = json::parse(rig->stt_requests().back());
        ASSERT_TRUE(request.contains("markers")) << request;
        const auto markers = request["markers"].get<std::vector<std::pair<double, double>>>();
        ASSERT_FALSE(markers.empty()) << request;
        // No burst missing in between, and one that ends at most this long before the press. A
        // burst that the recording's start cuts is placed by its end.
        const auto& [first_start, first_length] = markers.front();
        const double first_onset = first_start < 0.05 ? first_start + first_length - ON_S : first_start;
        EXPECT_NEAR((markers.back().first - first_onset) / PERIOD_S, markers.size() - 1.0, 0.2) << request;
        EXPECT_GT(markers.back().first + markers.back().second, dictated - LATE_START_S - LOST_S - (PERIOD_S - ON_S))
            << "dictated " << dictated << " s: " << request;
        std::this_thread::sleep_for(800ms);  // the clipboard is restored after the paste
    }
}

TEST_F(Dictation, ATooShortPressIsDroppedWithItsMessage) {
    start({"--text", TRANSCRIPT});
    rig->toggle();
    ASSERT_TRUE(support::wait_until([&] { return rig->overlay_mapped(); }, 5s));
    ASSERT_TRUE(rig->microphone().wait_until_recorded(10s));
    rig->toggle();
    ASSERT_TRUE(support::wait_until([&] { return rig->stderr_has("[overlay] recording too short ("); }, 5s))
        << rig->stderr_text();
    EXPECT_TRUE(rig->overlay_mapped());
    screenshot_of(PanelInk::error, "overlay-too-short.png");
    EXPECT_TRUE(support::wait_until([&] { return !rig->overlay_mapped(); }, 4s));
    EXPECT_TRUE(rig->stt_requests().empty());
    EXPECT_TRUE(rig->keys().empty());
}

TEST_F(Dictation, AnUnauthorizedKeyShowsTheServiceMessageThenHides) {
    start({"--text", TRANSCRIPT, "--expect-key", "gsk_another_key"});
    record_speech("");
    rig->toggle();
    ASSERT_TRUE(support::wait_until([&] { return rig->stderr_has("[overlay] submit_audio threw: Groq 401 Unauthorized: "); }, 10s))
        << rig->stderr_text();
    EXPECT_FALSE(rig->stderr_has(DictationRig::KEY));
    EXPECT_TRUE(rig->overlay_mapped());
    screenshot_of(PanelInk::error, "overlay-error.png");
    EXPECT_TRUE(support::wait_until([&] { return !rig->overlay_mapped(); }, 5s));
    EXPECT_TRUE(support::wait_until([&] { return rig->stt_requests().size() == 1; }, 5s));
    EXPECT_TRUE(rig->keys().empty());
}

// A consent dialog nobody answers: the paste of the first dictation times out while the
// user already dictates again. The transcript waits on the clipboard, and the failure,
// which belongs to the first dictation, neither shows on the second nor ends it.
TEST_F(Dictation, ALatePasteFailureKeepsTheTranscriptAndSparesTheNextDictation) {
    start({"--text", TRANSCRIPT}, support::Consent::never);
    auto owner = support::offer_clipboard(PREVIOUS);
    record_speech("");
    // Long enough by size even when a loaded machine opened the microphone after the speech.
    std::this_thread::sleep_for(4s);
    rig->toggle();
    // Transcribed and hidden: the paste has begun, and will time out.
    ASSERT_TRUE(support::wait_until([&] { return rig->stt_requests().size() == 1 && !rig->overlay_mapped(); }, 40s))
        << rig->stderr_text();
    rig->toggle();
    ASSERT_TRUE(support::wait_until([&] { return rig->overlay_mapped(); }, 5s));

    const std::string timed_out = "délai d'injection dépassé (collez avec Ctrl+V)";
    ASSERT_TRUE(support::wait_until([&] { return rig->stderr_has("[submit] paste failed: " + timed_out); }, 10s))
        << rig->stderr_text();
    EXPECT_EQ(support::read_clipboard(), TRANSCRIPT);
    EXPECT_TRUE(support::wait_until(
        [&] { return rig->stderr_has("[overlay] error of an earlier dictation, not shown: " + timed_out); }, 2s))
        << rig->stderr_text();
    std::this_thread::sleep_for(3500ms);  // past the delay after which a shown error cancels
    EXPECT_TRUE(rig->overlay_mapped());

    // The second dictation goes on to its own transcription.
    rig->toggle();
    EXPECT_TRUE(support::wait_until([&] { return rig->stt_requests().size() == 2; }, 10s)) << rig->stderr_text();
    EXPECT_TRUE(rig->keys().empty());
}

}  // namespace
