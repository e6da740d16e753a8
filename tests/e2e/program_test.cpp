// The real program, as a user starts it: one instance per session, hidden windows, second
// launches handed over.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/session.hpp"
#include "support/x11.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;

// Each test gets its own virtual display, private bus and temporary home; members are built in
// declaration order, so env can already read home's path.
class Program : public ::testing::Test {
protected:
    support::Xvfb display{"1920x1080x24"};
    support::PrivateBus bus;
    support::TempDir home{"murmora-program"};
    // Built once by an immediately invoked lambda; every launch in a test, first or second, uses
    // this same environment, so all of them share one home and one bus and a second launch can
    // find the first.
    support::EnvChanges env = [&] {
        support::EnvChanges changes = support::home_in(home.path());
        changes.insert(changes.end(), {{"MURMORA_UPDATE_ENDPOINT", support::NO_UPDATE_SERVER}, {"NO_AT_BRIDGE", "1"}});
        return changes;
    }();

    // Returns only after the bus name is taken and exactly one overlay window exists, or after
    // those waits fail as non-fatal expectations; the 20 s wait leaves room for the web engine's
    // start.
    std::unique_ptr<support::Daemon> start() {
        auto program = std::make_unique<support::Daemon>(std::vector<std::string>{MURMORA_BINARY},
                                                         support::Daemon::Options{.env = env});
        EXPECT_TRUE(bus.wait_for_name("app.murmora.Murmora")) << "the first instance never took its name";
        EXPECT_TRUE(support::wait_until([] { return support::x_windows("Murmora Dictation").size() == 1; }, 20s));
        return program;
    }
};

TEST_F(Program, FirstLaunchStaysUpWithBothWindowsHidden) {
    auto program = start();
    // The half-second pause gives a program that would exit, or show a window, right after its
    // start the time to do so before the checks.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program->running());
    auto overlay = support::x_window("Murmora Dictation");
    ASSERT_TRUE(overlay);
    EXPECT_FALSE(overlay->mapped);
    for (const auto& w : support::x_windows("Murmora")) EXPECT_FALSE(w.mapped) << w.id;
}

TEST_F(Program, SecondLaunchExitsAtOnceAndShowsNothing) {
    auto program = start();
    const auto begin = std::chrono::steady_clock::now();
    const auto second = support::run_capture({MURMORA_BINARY}, env);
    // Under one second: the second launch must hand over and exit instead of bringing up windows
    // of its own.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    std::this_thread::sleep_for(300ms);
    // Still exactly one overlay window after the pause: the second launch created none.
    EXPECT_EQ(support::x_windows("Murmora Dictation").size(), 1u);
    for (const auto& w : support::x_windows("Murmora Dictation")) EXPECT_FALSE(w.mapped);
    for (const auto& w : support::x_windows("Murmora")) EXPECT_FALSE(w.mapped);
    EXPECT_TRUE(program->running());
}

// A toggle places the overlay for a recording before it shows it: its geometry stays as
// the trace of the hand-over even after the page has ended the dictation.
TEST_F(Program, SecondLaunchWithToggleReachesTheRunningInstance) {
    auto program = start();
    const auto before = support::x_window("Murmora Dictation");
    ASSERT_TRUE(before);
    // Only the exact "--toggle" counts, so "--toggle=1", "-toggle" and "--TOGGLE" must each leave
    // the overlay at its size, as checked below.
    EXPECT_EQ(support::run_capture({MURMORA_BINARY, "--toggle=1"}, env).exit_code, 0);
    EXPECT_EQ(support::run_capture({MURMORA_BINARY, "-toggle", "--TOGGLE"}, env).exit_code, 0);
    std::this_thread::sleep_for(500ms);
    const auto untouched = support::x_window("Murmora Dictation");
    EXPECT_EQ(untouched->width, before->width);
    EXPECT_EQ(untouched->height, before->height);

    // The exact flag makes the running instance resize the overlay; the wait succeeds once width
    // or height differs from the size recorded before.
    EXPECT_EQ(support::run_capture({MURMORA_BINARY, "--toggle"}, env).exit_code, 0);
    EXPECT_TRUE(support::wait_until(
        [&] {
            auto now = support::x_window("Murmora Dictation");
            return now && (now->width != before->width || now->height != before->height);
        },
        5s));
}

// A second launch only talks to the bus: the loader's trace of it names GIO but never the
// toolkit or the web engine, and its toggle still reaches the running instance.
TEST_F(Program, SecondLaunchHandsOverWithoutLoadingTheWebEngine) {
    auto program = start();
    const auto before = support::x_window("Murmora Dictation");
    ASSERT_TRUE(before);
    support::EnvChanges traced = env;
    // LD_DEBUG=files makes the dynamic loader print each library it loads to stderr, which
    // run_capture collects in err.
    traced.emplace_back("LD_DEBUG", "files");
    const auto second = support::run_capture({MURMORA_BINARY, "--toggle"}, traced);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    // Finding libgio shows the trace was written, so the absence checks below for the other
    // libraries mean something.
    EXPECT_NE(second.err.find("libgio-2.0.so"), std::string::npos) << "no loader trace:\n" << second.err;
    for (const char* library : {"libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libgtk-3.so"})
        EXPECT_EQ(second.err.find(library), std::string::npos) << library << " loaded by the second launch";
    EXPECT_TRUE(support::wait_until(
        [&] {
            auto now = support::x_window("Murmora Dictation");
            return now && (now->width != before->width || now->height != before->height);
        },
        5s));
}

TEST_F(Program, FirstLaunchIgnoresToggle) {
    auto program = std::make_unique<support::Daemon>(std::vector<std::string>{MURMORA_BINARY, "--toggle"},
                                                     support::Daemon::Options{.env = env});
    ASSERT_TRUE(bus.wait_for_name("app.murmora.Murmora"));
    ASSERT_TRUE(support::wait_until([] { return support::x_windows("Murmora Dictation").size() == 1; }, 20s));
    // 2.5 s gives a toggle wrongly acted on by the first launch time to resize the overlay; 260 by
    // 80 is the size it must still have.
    std::this_thread::sleep_for(2500ms);
    auto overlay = support::x_window("Murmora Dictation");
    EXPECT_FALSE(overlay->mapped);
    EXPECT_EQ(overlay->width, 260);
    EXPECT_EQ(overlay->height, 80);
}

TEST_F(Program, WithoutASessionBusTheStartFailsWithTheBusError) {
    support::EnvChanges no_bus = env;
    // A socket path inside the empty temporary home, where no bus listens, so connecting to the
    // session bus fails.
    no_bus.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
    const auto launch = support::run_capture({MURMORA_BINARY}, no_bus);
    // Exit code 101 with this message prefix marks a failure in the single-instance step, and no
    // overlay window may have been created.
    EXPECT_EQ(launch.exit_code, 101);
    EXPECT_TRUE(launch.err.starts_with("error while running murmora: single instance: ")) << launch.err;
    EXPECT_TRUE(support::x_windows("Murmora Dictation").empty());
}

}  // namespace
