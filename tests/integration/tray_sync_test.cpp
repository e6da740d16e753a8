// The tray's marks against "settings-changed" from a page, and what the start does in the
// settings folder: the real shell in this process, started as the program starts (setup
// hook included), in a desktop of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/once_for_all.hpp"
#include "support/session.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One desktop and one shell for the whole process: the toolkit is initialised once, on the
// display and bus made here, before anything else touches them.
struct Desktop {
    support::Xvfb x;
    support::PrivateBus bus;
    support::StatusNotifierWatcher watcher{bus.address()};
    support::TempDir home{"murmora-tray-sync"};
    support::ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
    support::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home / "runtime").string()};
    std::unique_ptr<support::ShellHarness> shell;
    support::TrayItem item;

    std::mutex mutex;
    std::vector<nlohmann::ordered_json> announced;  // payloads of "settings-changed"

    Desktop() {
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all);
        // What a save cut short leaves, and a file beside it that no save made.
        fs::create_directories(settings_path().parent_path());
        support::write_file(leftover(), "{\n  \"shortcut\"");
        support::write_file(not_a_leftover(), "kept");
        shell = std::make_unique<support::ShellHarness>(support::ShellHarnessOptions{.run_setup_hook = true});
        auto registered = watcher.wait_for_item();
        if (!registered) throw std::runtime_error("the tray did not register");
        item = *registered;
        shell->app().listen_any("settings-changed", [this](const shell::Event& event) {
            std::lock_guard lock(mutex);
            announced.push_back(event.payload);
        });
        if (!shell->wait_loaded("settings")) throw std::runtime_error("the settings page did not load");
    }

    fs::path settings_path() const { return home / "config" / "murmora" / "settings.json"; }
    fs::path leftover() const { return home / "config" / "murmora" / ".settings.json.0c0ffee0"; }
    fs::path not_a_leftover() const { return home / "config" / "murmora" / ".settings.json.notes"; }
    void store_mode(const std::string& mode) {
        fs::create_directories(settings_path().parent_path());
        support::write_file(settings_path(), nlohmann::ordered_json{{"shortcut", "Ctrl+Alt+Space"},
                                                                    {"mode", mode},
                                                                    {"language", "fr"},
                                                                    {"mic_device_id", nullptr},
                                                                    {"autostart", false}}
                                                 .dump());
    }
    std::pair<int, int> marks() {
        return {watcher.entry(item, "Transcrire").toggle_state, watcher.entry(item, "Traduire (EN)").toggle_state};
    }
    bool marks_become(std::pair<int, int> want) {
        return support::wait_until([&] { return marks() == want; }, 10s);
    }
    // Emits "settings-changed" from the settings page, as the page does after a change.
    void page_emits(const std::string& payload) {
        auto done = shell->eval("settings", "await window.__MURMORA__.emit('settings-changed', " + payload +
                                                "); return true;");
        if (!done) throw std::runtime_error("the page could not emit: " + done.error());
    }
};

Desktop* desktop = nullptr;
const auto* const environment = testing::AddGlobalTestEnvironment(new support::OnceForAll<Desktop>(desktop));

const std::pair<int, int> TRANSCRIBE{1, 0};
const std::pair<int, int> TRANSLATE{0, 1};

TEST(TraySync, StartRemovesTheTemporaryFilesOfSavesCutShort) {
    EXPECT_FALSE(fs::exists(desktop->leftover()));
    EXPECT_EQ(support::read_file(desktop->not_a_leftover()), "kept");
}

TEST(TraySync, APageChangeOfTheStoredModeRechecksTheMarks) {
    desktop->store_mode("transcribe");
    desktop->page_emits("null");
    ASSERT_TRUE(desktop->marks_become(TRANSCRIBE));

    desktop->store_mode("translate");
    desktop->page_emits(R"({"mode":"translate"})");
    EXPECT_TRUE(desktop->marks_become(TRANSLATE));

    // The file is the source, not the payload, whatever the payload holds.
    desktop->store_mode("transcribe");
    desktop->page_emits(R"({"mode":"translate"})");
    EXPECT_TRUE(desktop->marks_become(TRANSCRIBE));
    desktop->store_mode("translate");
    desktop->page_emits(R"("not a record")");
    EXPECT_TRUE(desktop->marks_become(TRANSLATE));
}

TEST(TraySync, AFailedSaveAnnouncesTheChosenModeAndTheMarksReturnToTheStoredOne) {
    desktop->store_mode("transcribe");
    desktop->page_emits("null");
    ASSERT_TRUE(desktop->marks_become(TRANSCRIBE));
    // The file cannot be replaced: a folder stands in its place.
    fs::remove(desktop->settings_path());
    fs::create_directory(desktop->settings_path());
    {
        std::lock_guard lock(desktop->mutex);
        desktop->announced.clear();
    }

    desktop->watcher.click(desktop->item, desktop->watcher.entry(desktop->item, "Traduire (EN)").id);
    // The event carries the chosen mode, though the file could not take it. (The page may
    // announce changes of its own meanwhile; the mode switch's is the one with translate.)
    EXPECT_TRUE(support::wait_until(
        [&] {
            std::lock_guard lock(desktop->mutex);
            return std::ranges::any_of(desktop->announced, [](const auto& payload) {
                return payload.is_object() && payload.value("mode", "") == "translate";
            });
        },
        10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(desktop->marks(), TRANSCRIBE);
    fs::remove(desktop->settings_path());
}

}  // namespace
