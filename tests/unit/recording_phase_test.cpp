// The dictation's phases and the events they send to the overlay, with no window at all:
// the phase still moves and the events still go out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "recording.hpp"
#include "shell/core.hpp"
#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using recording::Phase;

// Records the events sent to the overlay, with the time each arrived.
struct Recorder {
    // Listeners can fire on threads other than the test's, so every read and write of events takes
    // this mutex.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> events;

    // Adds one listener for each of the three overlay events, and each listener records the
    // event's name with the time it arrived.
    explicit Recorder(const shell::App& app) {
        for (const char* name : {"start-recording", "stop-recording", "cancel-recording"})
            app.listen_any(name, [this](const shell::Event& e) {
                std::lock_guard lock(mutex);
                events.emplace_back(e.name, std::chrono::steady_clock::now());
            });
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [name, at] : events) out.push_back(name);
        return out;
    }
    // Gives the arrival of the first event with that name, or a default time point when no such
    // event came.
    std::chrono::steady_clock::time_point arrival(const std::string& name) {
        std::lock_guard lock(mutex);
        for (const auto& [sent, at] : events)
            if (sent == name) return at;
        return {};
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }
    // Copies the names under the lock through names(), then counts the copy, so the lock is not
    // held while counting.
    size_t count(const std::string& name) {
        auto all = names();
        return std::count(all.begin(), all.end(), name);
    }
};

// Each test gets a fresh core with its own RecordingState. OVERLAY_READY is a global flag, so
// SetUp sets it back to true after a test that cleared it.
class Phases : public ::testing::Test {
protected:
    shell::App app{std::make_shared<shell::AppCore>()};
    // Members are built in declaration order, so app already exists when the recorder starts
    // listening on it.
    Recorder recorder{app};
    void SetUp() override {
        app.manage(std::make_shared<recording::RecordingState>());
        recording::OVERLAY_READY.store(true);
    }
};

// A toggle moves the phase from Idle to Recording and then to Transcribing. Cancel brings any
// phase back to Idle and sends one event each time. reset_to_idle changes the phase and sends
// nothing.
TEST_F(Phases, TogglesMoveIdleRecordingTranscribingAndCancelEndsAnyPhase) {
    EXPECT_EQ(recording::phase(app), Phase::Idle);
    recording::toggle_dictation(app);
    EXPECT_EQ(recording::phase(app), Phase::Recording);
    // The start event may arrive after toggle_dictation returns, so the test polls for it for up
    // to a second before the second toggle.
    ASSERT_TRUE(support::wait_until([&] { return recorder.count("start-recording") == 1; }, 1s));
    recording::toggle_dictation(app);
    EXPECT_EQ(recording::phase(app), Phase::Transcribing);
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"start-recording", "stop-recording"}));

    // A press while transcribing is lost: no event, no change.
    recording::toggle_dictation(app);
    // Gives an event that would go out asynchronously time to arrive before the test checks that
    // none did.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recording::phase(app), Phase::Transcribing);
    EXPECT_EQ(recorder.names().size(), 2u);

    for (Phase from : {Phase::Transcribing, Phase::Recording, Phase::Idle}) {
        recording::set_phase(app, from);
        recording::cancel_dictation(app);
        EXPECT_EQ(recording::phase(app), Phase::Idle);
    }
    // Three cancels, one from each starting phase, Idle included.
    EXPECT_EQ(recorder.count("cancel-recording"), 3u);

    recording::set_phase(app, Phase::Transcribing);
    recording::reset_to_idle(app);
    EXPECT_EQ(recording::phase(app), Phase::Idle);
    // Two events from the toggles plus three cancels make 5, so any event from reset_to_idle would
    // show up here.
    EXPECT_EQ(recorder.names().size(), 5u);  // reset_to_idle emits nothing
}

// Two threads toggle at once from Idle, for 20 rounds. Each round must give exactly one start and
// one stop, with the stop last, and end in Transcribing.
TEST_F(Phases, SimultaneousTogglesFromIdleStartOnceAndStopOnce) {
    for (int round = 0; round < 20; ++round) {
        recording::set_phase(app, Phase::Idle);
        const size_t starts = recorder.count("start-recording"), stops = recorder.count("stop-recording");
        std::atomic<bool> go = false;
        // Both threads spin on go, so that their toggles are released at nearly the same moment
        // and really race.
        std::thread a([&] { while (!go) {} recording::toggle_dictation(app); });
        std::thread b([&] { while (!go) {} recording::toggle_dictation(app); });
        go = true;
        a.join();
        b.join();
        EXPECT_EQ(recording::phase(app), Phase::Transcribing);
        // The stop is sent after the start, so it may come a moment later.
        ASSERT_TRUE(support::wait_until([&] { return recorder.count("stop-recording") == stops + 1; }, 1s));
        EXPECT_EQ(recorder.count("start-recording"), starts + 1);
        EXPECT_EQ(recorder.names().back(), "stop-recording");
    }
}

// While the page is not ready, the start waits. The test expects it to go out between 2000 and
// 2500 ms after the press, with a later cancel following it.
TEST_F(Phases, StartSignalWaitsForThePageAtMostJustOverTwoSeconds) {
    recording::OVERLAY_READY.store(false);
    const auto pressed = std::chrono::steady_clock::now();
    recording::toggle_dictation(app);
    // At 300 ms the start must still be held back.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.count("start-recording"), 0u);
    // A cancel meanwhile does not stop the start signal; it follows it.
    recording::cancel_dictation(app);
    // Polls for up to 4 s, because the start alone is held for more than 2 s.
    ASSERT_TRUE(support::wait_until([&] { return recorder.count("cancel-recording") == 1; }, 4s));
    const auto waited = recorder.arrival("start-recording") - pressed;
    EXPECT_GT(waited, 2000ms);
    EXPECT_LT(waited, 2500ms);
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"start-recording", "cancel-recording"}));
    EXPECT_EQ(recording::phase(app), Phase::Idle);
}

// Once the flag turns true, the held start must go out within 200 ms, and the stop queued behind
// it must follow.
TEST_F(Phases, StartSignalFollowsThePageReadyWithinAPoll) {
    recording::OVERLAY_READY.store(false);
    recording::toggle_dictation(app);
    std::this_thread::sleep_for(200ms);
    // The second press comes before the page was ready: the stop waits for the start.
    recording::toggle_dictation(app);
    const auto ready = std::chrono::steady_clock::now();
    recording::OVERLAY_READY.store(true);
    ASSERT_TRUE(support::wait_until([&] { return recorder.names().size() == 2; }, 1s));
    EXPECT_LT(recorder.arrival("start-recording") - ready, 200ms);
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"start-recording", "stop-recording"}));
}

// Whatever comes while a start waits for the page goes out after that start, in the order
// it came, even with several starts waiting at once.
TEST_F(Phases, WhatFollowsAWaitingStartIsSentAfterIt) {
    using Step = void (*)(shell::App);
    // Function pointers, so that each case can list its steps. Step takes the App by value.
    const Step toggle = recording::toggle_dictation, cancel = recording::cancel_dictation;
    const struct {
        std::vector<Step> steps;
        std::vector<std::string> sent;
    } cases[] = {
        {{toggle, toggle}, {"start-recording", "stop-recording"}},
        {{toggle, cancel, toggle}, {"start-recording", "cancel-recording", "start-recording"}},
        {{toggle, cancel, toggle, toggle},
         {"start-recording", "cancel-recording", "start-recording", "stop-recording"}},
        {{toggle, toggle, cancel, toggle, cancel},
         {"start-recording", "stop-recording", "cancel-recording", "start-recording", "cancel-recording"}},
    };
    // Each case sets the phase to Idle, clears the recorder and holds the page back, then runs its
    // steps. Nothing may go out during the first 50 ms. Once the page is ready, exactly the listed
    // events must arrive, in order.
    for (const auto& c : cases) {
        recording::set_phase(app, Phase::Idle);
        recorder.clear();
        recording::OVERLAY_READY.store(false);
        for (Step step : c.steps) step(app);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recorder.names(), std::vector<std::string>());
        recording::OVERLAY_READY.store(true);
        ASSERT_TRUE(support::wait_until([&] { return recorder.names().size() == c.sent.size(); }, 1s));
        // The extra 50 ms lets any surplus event arrive, so that the equality below would catch
        // it.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recorder.names(), c.sent);
    }
}

TEST(LogicalSize, PhysicalSizeDividedByTheScaleUnrounded) {
    const struct {
        shell::Monitor monitor;
        double width, height;
    } cases[] = {
        {{3840, 2160, 2.0}, 1920, 1080},
        {{1920, 1080, 1.25}, 1536, 864},
        {{1920, 1080, 1.0}, 1920, 1080},
        {{1366, 768, 1.5}, 1366 / 1.5, 512},
    };
    for (const auto& c : cases) {
        const auto size = recording::logical_size(c.monitor);
        EXPECT_DOUBLE_EQ(size.width, c.width);
        EXPECT_DOUBLE_EQ(size.height, c.height);
    }
}

}  // namespace
