// The global shortcut of the real program, pressed with xdotool in a desktop of the test's
// own. The desktop has no microphone, so every dictation that a press starts ends at once
// with one "[overlay] recorder failed" line: the lines count the toggles from idle.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/desktop_program.hpp"
#include "support/x11.hpp"

// Last: Xlib's macros clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using support::DesktopProgram;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

constexpr const char* STARTED = "[overlay] recorder failed";

std::size_t dictations(const DesktopProgram& program) { return count(program.stderr_text(), STARTED); }

bool overlay_visible(const std::string& display) {
    const auto found = support::run_capture(
        {"xdotool", "search", "--onlyvisible", "--name", "^Murmora Dictation$"}, {{"DISPLAY", display}});
    return found.exit_code == 0 && !found.out.empty();
}

// Waits for the n-th dictation to have started and ended, so the program is idle again.
bool dictation_ended(const DesktopProgram& program, std::size_t n) {
    return support::wait_until([&] { return dictations(program) >= n && !overlay_visible(program.display()); },
                               15s);
}

std::string settings_json(const std::string& shortcut) {
    return nlohmann::ordered_json{{"shortcut", shortcut}, {"mode", "transcribe"}, {"language", "fr"},
                                  {"mic_device_id", nullptr}, {"autostart", false}}
        .dump();
}


// The program's web processes, one per page, stopped as soon as they appear and until
// `resume`: its pages cannot load or subscribe meanwhile, as on a desktop busy at login.
class StoppedPages {
public:
    explicit StoppedPages(int program) {
        const bool both = support::wait_until(
            [&] {
                for (const int pid : web_processes(program))
                    if (stopped_.insert(pid).second) kill(pid, SIGSTOP);
                return stopped_.size() == 2;
            },
            30s);
        if (!both) throw std::runtime_error("the program's two web processes did not appear");
    }
    ~StoppedPages() { resume(); }
    StoppedPages(const StoppedPages&) = delete;
    StoppedPages& operator=(const StoppedPages&) = delete;

    void resume() {
        for (const int pid : stopped_) kill(pid, SIGCONT);
        stopped_.clear();
    }

private:
    static std::vector<int> web_processes(int parent) {
        std::vector<int> found;
        for (const auto& process : support::processes())
            if (process.parent == parent && process.name.starts_with("WebKitWebProces")) found.push_back(process.pid);
        return found;
    }

    std::set<int> stopped_;
};

bool grab_is_free(const std::string& display, KeySym sym, unsigned modifiers) {
    return support::OtherXClient(display).grab(sym, modifiers);
}

TEST(ShortcutProgram, TheDefaultShortcutTogglesOncePerPress) {
    DesktopProgram program;
    program.start();
    program.tray();
    EXPECT_FALSE(grab_is_free(program.display(), XK_space, ControlMask | Mod1Mask));

    support::xdotool(program.display(), {"key", "ctrl+alt+space"});
    ASSERT_TRUE(dictation_ended(program, 1)) << program.stderr_text();
    support::xdotool(program.display(), {"key", "ctrl+alt+space"});
    ASSERT_TRUE(dictation_ended(program, 2)) << program.stderr_text();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(dictations(program), 2u) << program.stderr_text();
}

TEST(ShortcutProgram, HoldingTheShortcutTogglesOnce) {
    DesktopProgram program;
    program.start();
    program.tray();
    // Held well past the key-repeat delay and past the end of the dictation it started.
    support::xdotool(program.display(), {"keydown", "ctrl+alt+space", "sleep", "2.5", "keyup", "ctrl+alt+space"});
    ASSERT_TRUE(dictation_ended(program, 1)) << program.stderr_text();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(dictations(program), 1u) << program.stderr_text();
}

// A press that comes while the pages are still loading (the program autostarted at login)
// starts its dictation once the overlay's page has subscribed, even though the start signal
// went out before that.
TEST(ShortcutProgram, APressWhileThePagesLoadStartsItsDictationOnceTheyHave) {
    DesktopProgram program;
    program.start({}, {{"MURMORA_TIMING", "1"}});
    StoppedPages pages(program.pid());
    program.tray();
    support::xdotool(program.display(), {"key", "ctrl+alt+space"});
    ASSERT_TRUE(program.wait_for_stderr("[timing] start-recording", 15s)) << program.stderr_text();
    // The page could not report ready: the start signal waited out its whole limit.
    auto at = support::timings_in(program.stderr_text());
    EXPECT_GT(static_cast<long long>(at["start-recording"]) - static_cast<long long>(at["overlay-shown"]), 2'000'000)
        << program.stderr_text();
    pages.resume();
    ASSERT_TRUE(dictation_ended(program, 1)) << program.stderr_text();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(dictations(program), 1u) << program.stderr_text();
}

TEST(ShortcutProgram, AChangedShortcutTakesEffect) {
    DesktopProgram program;
    program.start();
    const auto item = program.tray();
    program.write_settings(settings_json("Ctrl+Shift+F7"));
    // Any mode choice announces "settings-changed", after which the stored shortcut holds.
    program.watcher().click(item, program.watcher().entry(item, "Transcrire").id);
    ASSERT_TRUE(support::wait_until([&] { return grab_is_free(program.display(), XK_space, ControlMask | Mod1Mask); },
                                    10s));

    support::xdotool(program.display(), {"key", "ctrl+alt+space"});
    std::this_thread::sleep_for(2500ms);  // longer than the overlay's wait for its page
    EXPECT_EQ(dictations(program), 0u);
    support::xdotool(program.display(), {"key", "ctrl+shift+F7"});
    EXPECT_TRUE(dictation_ended(program, 1)) << program.stderr_text();
}

TEST(ShortcutProgram, ARejectedShortcutLeavesNoneAndSaysNothing) {
    DesktopProgram program;
    program.start();
    const auto item = program.tray();
    ASSERT_FALSE(grab_is_free(program.display(), XK_space, ControlMask | Mod1Mask));
    program.write_settings(settings_json("Ctrl+Foo"));
    program.watcher().click(item, program.watcher().entry(item, "Transcrire").id);
    // The old combination is released even though the new one cannot be had.
    ASSERT_TRUE(support::wait_until([&] { return grab_is_free(program.display(), XK_space, ControlMask | Mod1Mask); },
                                    10s));
    support::xdotool(program.display(), {"key", "ctrl+alt+space"});
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(dictations(program), 0u);
    // After start-up, a failed registration is not reported.
    EXPECT_EQ(count(program.stderr_text(), "shortcut register failed"), 0u) << program.stderr_text();
    EXPECT_TRUE(program.running());
}

TEST(ShortcutProgram, AStoredShortcutThatCannotBeRegisteredIsReportedOnce) {
    const struct {
        const char* name;
        std::string shortcut;
        std::string line;
    } cases[] = {
        {"held by another client", "Ctrl+Alt+Space",
         "shortcut register failed: Le raccourci « Ctrl+Alt+Space » est déjà pris par une autre application.\n"},
        {"unknown key", "Ctrl+Foo",
         "shortcut register failed: Touche inconnue « Foo » dans le raccourci « Ctrl+Foo ».\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopProgram program;
        program.write_settings(settings_json(c.shortcut));
        support::OtherXClient other(program.display());
        ASSERT_TRUE(other.grab(XK_space, ControlMask | Mod1Mask));
        program.start();
        const auto item = program.tray();  // the program runs on, with its tray
        EXPECT_EQ(program.watcher().menu(item).size(), 5u);
        EXPECT_TRUE(program.running());
        const std::string said = program.stderr_text();
        EXPECT_EQ(count(said, "shortcut register failed"), 1u) << said;
        EXPECT_EQ(count(said, c.line), 1u) << said;
    }
}

}  // namespace
