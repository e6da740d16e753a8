// Toggles that come close together, with the real overlay page recording from a sound
// server of the test's own: each dictation ends, and the next toggle starts a new one.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "recording.hpp"
#include "support/recording_shell.hpp"

namespace {

using namespace std::chrono_literals;
using recording::Phase;

constexpr const char* TRANSCRIPT = "Bonjour";

TEST(CloseToggles, TwoInOneLoopTurnEndTheirDictationAndTheNextIsTranscribed) {
    support::RecordingShell rig(TRANSCRIPT);
    support::ShellHarness& harness = rig.harness();
    const shell::App& app = rig.app();
    const support::VirtualMicrophone& microphone = rig.microphone();
    std::mutex mutex;
    std::vector<std::string> done;
    app.listen_any("transcription-done", [&](const shell::Event& e) {
        std::lock_guard lock(mutex);
        done.push_back(e.payload.get<std::string>());
    });

    // What the page hears, beside its own handlers.
    auto heard = [&] {
        auto names = harness.eval("overlay", "return window.__heard;");
        return names ? *names : nlohmann::json();
    };
    ASSERT_TRUE(harness.eval("overlay", "window.__heard = []; "
                                        "for (const name of ['start-recording', 'stop-recording', 'cancel-recording']) "
                                        "  await window.__MURMORA__.listen(name, () => window.__heard.push(name)); "
                                        "return true;"));
    auto in_one_turn = [&](const std::vector<void (*)(shell::App)>& steps) {
        app.invoke([&] {
            for (auto step : steps) step(app);
        });
    };
    const auto toggle = recording::toggle_dictation, cancel = recording::cancel_dictation;

    // Too short to send: the page says so, and ends the dictation.
    in_one_turn({toggle, toggle});
    ASSERT_TRUE(support::wait_until([&] { return recording::phase(app) == Phase::Idle; }, 10s));
    ASSERT_TRUE(support::wait_until([&] { return heard().size() == 3; }, 5s)) << heard();
    EXPECT_EQ(heard(), nlohmann::json({"start-recording", "stop-recording", "cancel-recording"}));
    // The page holds no recording that nothing would ever stop.
    EXPECT_TRUE(support::wait_until([&] { return !microphone.recorded_now(); }, 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(microphone.recorded_now());

    // A dictation stopped, cancelled and started again at once records the last start alone,
    // which is then transcribed.
    in_one_turn({toggle, toggle, cancel, toggle});
    EXPECT_EQ(recording::phase(app), Phase::Recording);
    const auto speech = rig.dir() / "speech.wav";
    support::speak_to_file("Bonjour, ceci est une dictée de test.", speech);
    ASSERT_TRUE(microphone.wait_until_recorded(10s));
    std::this_thread::sleep_for(300ms);
    microphone.play(speech);
    recording::toggle_dictation(app);
    ASSERT_TRUE(support::wait_until(
        [&] {
            std::lock_guard lock(mutex);
            return !done.empty();
        },
        20s));
    EXPECT_EQ(done, std::vector<std::string>{TRANSCRIPT});
    EXPECT_EQ(rig.server().requests().size(), 1u);
    EXPECT_EQ(heard(), nlohmann::json({"start-recording", "stop-recording", "cancel-recording", "start-recording",
                                       "stop-recording", "cancel-recording", "start-recording", "stop-recording"}));
    EXPECT_TRUE(support::wait_until([&] { return !microphone.recorded_now(); }, 5s));
}

}  // namespace
