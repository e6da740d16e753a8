// The global-shortcut service against a real X server of the test's own, driven by xdotool
// (XTest), as a user's key presses would be.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/core.hpp"
#include "shell/global_shortcuts.hpp"
#include "support/session.hpp"
#include "support/x11.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (None, Bool...) clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

namespace gs = shell::global_shortcuts;
using namespace std::chrono_literals;

// One handler call as recorded. operator== ignores the thread, so the expected constants, whose
// thread id is left default, compare equal to real deliveries.
struct Delivery {
    std::string accelerator;
    gs::KeyState state;
    std::thread::id thread;
    bool operator==(const Delivery& other) const {
        return accelerator == other.accelerator && state == other.state;
    }
    // gtest uses PrintTo to show Delivery values in failure messages.
    friend void PrintTo(const Delivery& d, std::ostream* os) {
        *os << d.accelerator << (d.state == gs::KeyState::Pressed ? " pressed" : " released");
    }
};

// What the handlers were called with, in order.
class Recorder {
public:
    gs::Handler handler() {
        // The handler captures this Recorder by pointer. Each call appends under the mutex and
        // wakes any wait_for.
        return [this](const shell::App&, const std::string& accelerator, gs::KeyState state) {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({accelerator, state, std::this_thread::get_id()});
            changed_.notify_all();
        };
    }
    // Waits until `count` calls came, then a little longer so that extra calls show too.
    std::vector<Delivery> wait_for(std::size_t count, std::chrono::milliseconds settle = 300ms) {
        std::unique_lock lock(mutex_);
        // The wait gives up after 5 s even if fewer calls came. The caller then gets the short
        // list, and its comparison fails with what arrived.
        changed_.wait_for(lock, 5s, [&] { return deliveries_.size() >= count; });
        // The lock is released during the settle sleep so that late handler calls can still append
        // and be seen.
        lock.unlock();
        std::this_thread::sleep_for(settle);
        lock.lock();
        return deliveries_;
    }
    // What came within `span`, for the cases where nothing should.
    std::vector<Delivery> after(std::chrono::milliseconds span = 500ms) {
        // The sleep runs without the lock, so deliveries can be recorded meanwhile.
        std::this_thread::sleep_for(span);
        std::lock_guard lock(mutex_);
        return deliveries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The arguments follow "xdotool" as one argv. A non-zero exit records a failure that includes
    // xdotool's stderr.
    const auto result = support::run_capture(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;
}


// Expected deliveries for the main shortcut; their thread field stays default and == never
// compares it.
const Delivery PRESSED{"Ctrl+Alt+Space", gs::KeyState::Pressed, {}};
const Delivery RELEASED{"Ctrl+Alt+Space", gs::KeyState::Released, {}};

// Members are destroyed in reverse order: app and core first, then recorder, then the Xvfb server
// last.
class GlobalShortcuts : public testing::Test {
protected:
    void SetUp() override {
        // Every test starts the shortcut service with this fixture's app before registering
        // anything.
        ASSERT_TRUE(gs::service().start(app));
    }
    support::Xvfb x;
    Recorder recorder;  // outlives the service, which may be delivering to it
    std::shared_ptr<shell::AppCore> core = std::make_shared<shell::AppCore>();
    shell::App app{core};
};

TEST_F(GlobalShortcuts, APressGivesOnePressedThenOneReleasedOnTheServiceThread) {
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+Alt+Space", recorder.handler()));
    xdotool({"key", "ctrl+alt+space"});
    const auto got = recorder.wait_for(2);
    ASSERT_EQ(got, (std::vector<Delivery>{PRESSED, RELEASED}));
    // Both calls come on one thread, and it is not the test's own thread.
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
    EXPECT_EQ(got[0].thread, got[1].thread);
}

TEST_F(GlobalShortcuts, HoldingTheKeysGivesOnePress) {
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+Alt+Space", recorder.handler()));
    // Longer than the server's repeat delay: the key repeats meanwhile.
    xdotool({"keydown", "ctrl+alt+space", "sleep", "1.2", "keyup", "ctrl+alt+space"});
    EXPECT_EQ(recorder.wait_for(2), (std::vector<Delivery>{PRESSED, RELEASED}));
}

TEST_F(GlobalShortcuts, ModifiersLetGoFirstStillEndThePress) {
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+Alt+Space", recorder.handler()));
    // Ctrl and Alt are released before Space, yet the released delivery still comes.
    xdotool({"keydown", "ctrl+alt+space", "keyup", "ctrl", "keyup", "alt", "keyup", "space"});
    EXPECT_EQ(recorder.wait_for(2), (std::vector<Delivery>{PRESSED, RELEASED}));
}

TEST_F(GlobalShortcuts, OtherModifiersDoNotTrigger) {
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+Alt+Space", recorder.handler()));
    // Each combination differs from Ctrl+Alt by a missing or extra modifier, or is Space alone,
    // and none may trigger.
    xdotool({"key", "ctrl+space", "alt+space", "ctrl+alt+shift+space", "space"});
    EXPECT_TRUE(recorder.after().empty());
}

TEST_F(GlobalShortcuts, CapsLockAndNumLockDoNotStopTheShortcut) {
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+Alt+Space", recorder.handler()));
    // The three presses happen with Caps Lock on, then Caps Lock and Num Lock on, then Num Lock
    // alone, because the second Caps_Lock turns it off. Each must give one pair.
    xdotool({"key", "Caps_Lock", "ctrl+alt+space", "Num_Lock", "ctrl+alt+space", "Caps_Lock", "ctrl+alt+space"});
    EXPECT_EQ(recorder.wait_for(6), (std::vector<Delivery>{PRESSED, RELEASED, PRESSED, RELEASED, PRESSED, RELEASED}));
}

TEST_F(GlobalShortcuts, AGrabHeldByAnotherClientIsAClearError) {
    support::OtherXClient other;
    // Mod1Mask is Alt here, so the other client holds exactly Ctrl+Alt+Space before this app
    // tries.
    ASSERT_TRUE(other.grab(XK_space, ControlMask | Mod1Mask));
    auto registered = gs::register_shortcut(app, "Ctrl+Alt+Space", recorder.handler());
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "Le raccourci « Ctrl+Alt+Space » est déjà pris par une autre application.");
    // Nothing of it is left half-grabbed, and the service goes on working.
    xdotool({"key", "ctrl+alt+space"});
    EXPECT_TRUE(recorder.after().empty());
    // A different shortcut still registers and fires after the refused one.
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+Shift+F5", recorder.handler()));
    xdotool({"key", "ctrl+shift+F5"});
    EXPECT_EQ(recorder.wait_for(2), (std::vector<Delivery>{{"Ctrl+Shift+F5", gs::KeyState::Pressed, {}},
                                                          {"Ctrl+Shift+F5", gs::KeyState::Released, {}}}));
}

TEST_F(GlobalShortcuts, UnregisterAllStopsDeliveryAndReleasesTheKeys) {
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+Alt+Space", recorder.handler()));
    ASSERT_TRUE(gs::register_shortcut(app, "Super+F9", recorder.handler()));
    // Both shortcuts are removed in one call.
    ASSERT_TRUE(gs::unregister_all(app));
    xdotool({"key", "ctrl+alt+space", "super+F9"});
    EXPECT_TRUE(recorder.after().empty());
    support::OtherXClient other;
    // Another client can now grab Ctrl+Alt+Space, which shows the grab was really released on the
    // server.
    EXPECT_TRUE(other.grab(XK_space, ControlMask | Mod1Mask));
}

TEST_F(GlobalShortcuts, ReRegisteringTheSameTextWorks) {
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+Alt+Space", recorder.handler()));
    // Registering the identical text a second time is refused rather than replacing the first
    // registration.
    auto twice = gs::register_shortcut(app, "Ctrl+Alt+Space", recorder.handler());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "Le raccourci « Ctrl+Alt+Space » est déjà enregistré.");
    ASSERT_TRUE(gs::unregister_all(app));
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+Alt+Space", recorder.handler()));
    xdotool({"key", "ctrl+alt+space"});
    EXPECT_EQ(recorder.wait_for(2), (std::vector<Delivery>{PRESSED, RELEASED}));
}

TEST_F(GlobalShortcuts, TheTextIsPassedBackAsRegistered) {
    // Lowercase names with spaces are accepted, and the handler receives exactly this text, not a
    // normalized form.
    ASSERT_TRUE(gs::register_shortcut(app, "ctrl + alt + space", recorder.handler()));
    xdotool({"key", "ctrl+alt+space"});
    EXPECT_EQ(recorder.wait_for(2), (std::vector<Delivery>{{"ctrl + alt + space", gs::KeyState::Pressed, {}},
                                                          {"ctrl + alt + space", gs::KeyState::Released, {}}}));
}

TEST_F(GlobalShortcuts, KeysAreTakenByTheirPlaceOnTheKeyboard) {
    // On a French layout the key in the place of Q types "a": the settings page records it
    // as "Q", so that is the key that must answer.
    ASSERT_EQ(support::run_capture({"setxkbmap", "fr"}).exit_code, 0);
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+Q", recorder.handler()));
    xdotool({"key", "ctrl+q"});  // the key in the place of A
    EXPECT_TRUE(recorder.after().empty());
    xdotool({"key", "ctrl+a"});
    EXPECT_EQ(recorder.wait_for(2), (std::vector<Delivery>{{"Ctrl+Q", gs::KeyState::Pressed, {}},
                                                          {"Ctrl+Q", gs::KeyState::Released, {}}}));
}

TEST_F(GlobalShortcuts, NumpadAndExtendedFunctionKeys) {
    ASSERT_TRUE(gs::register_shortcut(app, "Ctrl+NumpadAdd", recorder.handler()));
    // F13's place is there, though this keymap gives it another symbol; xdotool presses it
    // by its key code (the kernel's code 183, plus 8 on X).
    ASSERT_TRUE(gs::register_shortcut(app, "F13", recorder.handler()));
    // "191" is passed as a raw key code rather than a key name.
    xdotool({"key", "ctrl+KP_Add", "191"});
    EXPECT_EQ(recorder.wait_for(4), (std::vector<Delivery>{{"Ctrl+NumpadAdd", gs::KeyState::Pressed, {}},
                                                          {"Ctrl+NumpadAdd", gs::KeyState::Released, {}},
                                                          {"F13", gs::KeyState::Pressed, {}},
                                                          {"F13", gs::KeyState::Released, {}}}));
}

TEST_F(GlobalShortcuts, AnUnknownKeyNameIsRefusedWithTheParserText) {
    auto registered = gs::register_shortcut(app, "Ctrl+Foo", recorder.handler());
    ASSERT_FALSE(registered);
    // The error names both the unknown key and the whole shortcut text.
    EXPECT_EQ(registered.error(), "Touche inconnue « Foo » dans le raccourci « Ctrl+Foo ».");
}

TEST(GlobalShortcutsWithoutDisplay, StartsAndRefusesRegistrations) {
    // With DISPLAY unset, start still succeeds; only the calls that need X are refused.
    support::ScopedEnv no_display("DISPLAY", std::nullopt);
    shell::App app(std::make_shared<shell::AppCore>());
    ASSERT_TRUE(gs::service().start(app));
    const std::string reason = "Raccourcis globaux indisponibles : pas d'affichage X11 (DISPLAY n'est pas défini).";
    // A generic lambda that ignores its arguments is enough, since no delivery is expected.
    auto registered = gs::register_shortcut(app, "Ctrl+Alt+Space", [](auto&&...) {});
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), reason);
    auto removed = gs::unregister_all(app);
    // unregister_all is refused with the same reason as registration.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), reason);
}

TEST(GlobalShortcutsNotStarted, SaysSo) {
    shell::App app(std::make_shared<shell::AppCore>());
    // No start call precedes this registration, and the refusal says the service is not started.
    auto registered = gs::register_shortcut(app, "Ctrl+Alt+Space", [](auto&&...) {});
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "Raccourcis globaux indisponibles : le service n'est pas démarré.");
}

}  // namespace
