// The settings page's commands that wait for other processes, while those processes are
// stopped: they keep their bus names and sockets but answer nothing. The window stays
// responsive and each command ends with its text in bounded time.
#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "support/session.hpp"

namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A process stopped for the object's life.
class Stopped {
public:
    explicit Stopped(int pid) : pid_(pid) { kill(pid_, SIGSTOP); }
    ~Stopped() { kill(pid_, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    int pid_;
};

TEST(HungServices, StoppedKeyringAndDconfLeaveTheWindowResponsiveAndEndInTheirTexts) {
    support::ScopedEnv no_key("GROQ_API_KEY", std::nullopt);
    support::PrivateBus bus;
    support::Keyring keyring(bus);
    support::Dconf dconf(bus);
    support::ShellHarness harness;
    ASSERT_TRUE(harness.wait_loaded("settings"));
    const json calls = json::array({json::array({"set_groq_key", {{"key", "gsk_test"}}}),
                                    json::array({"has_groq_key", json::object()}),
                                    json::array({"submit_audio", {{"audioBase64", "AAAA"}}}),
                                    json::array({"clear_groq_key", json::object()}),
                                    json::array({"install_gnome_shortcut", {{"accelerator", "Super+F5"}}}),
                                    json::array({"remove_gnome_shortcut", json::object()})});
    {
        Stopped keyring_stopped(keyring.pid());
        Stopped dconf_stopped(dconf.pid());
        const auto start = steady_clock::now();
        ASSERT_TRUE(harness.eval("settings", "window.answers = Promise.all(" + calls.dump() +
                                                 ".map(([cmd, args]) => window.__MURMORA__.invoke(cmd, args)"
                                                 ".then(ok => ({ok}), error => ({error})))); return true;"));
        // While they wait, the page's other calls are answered: in milliseconds, where a held
        // event loop would take the 20 s of the store's limit.
        for (int i = 0; i < 4; ++i) {
            auto settings = harness.eval("settings", "return await window.__MURMORA__.invoke('get_settings', {})",
                                         seconds(5));
            ASSERT_TRUE(settings) << "the event loop was held up: " << settings.error();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        auto answers = harness.eval("settings", "return await window.answers", seconds(90));
        const auto elapsed = steady_clock::now() - start;
        ASSERT_TRUE(answers) << answers.error();
        const json no_store = {{"error", "le trousseau du système ne répond pas (délai de 20 s dépassé)"}};
        const json no_gsettings = {{"error", "gsettings ne répond pas (délai de 10 s dépassé)"}};
        // A store that does not answer is not one without a key, for the page as for a dictation.
        EXPECT_EQ(*answers, json::array({no_store, no_store, no_store, no_store, no_gsettings, no_gsettings}));
        // The keyring's three commands wait one after the other, each ending in the store's
        // 20 s; the keybindings' two wait meanwhile, in gsettings' 10 s each.
        EXPECT_LT(elapsed, seconds(75));
    }
    // Once they answer again, so do the commands.
    auto stored = harness.eval("settings", "return await window.__MURMORA__.invoke('set_groq_key', {key: 'gsk_test'})",
                               seconds(30));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, nullptr);
}

}  // namespace
