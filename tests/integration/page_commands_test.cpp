// The API-key and GNOME keybinding commands as the settings page calls them, against a real
// gnome-keyring and real gsettings with dconf on a private session bus.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "credentials.hpp"
#include "gnome_shortcut.hpp"

#include "support/app_fixture.hpp"
#include "support/session.hpp"

namespace {

using nlohmann::json;

// The fixture shares one set of services across the suite: a private bus, with the keyring and
// dconf running on it, and the shell harness with the settings page. These are static, so state
// carries from one test to the next. Each test therefore expects to start with no key and no
// shortcut, and the ordering test clears both before it ends.
class PageCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // GROQ_API_KEY stays unset for the whole suite, because the last check of the key test
        // shows that the variable alone makes has_groq_key answer true.
        no_key_ = new support::ScopedEnv("GROQ_API_KEY", std::nullopt);
        bus_ = new support::PrivateBus();
        keyring_ = new support::Keyring(*bus_);
        dconf_ = new support::Dconf(*bus_);
        harness_ = new support::ShellHarness();
        // If the settings page never loads, every test would only time out in eval, so the suite
        // stops here instead.
        ASSERT_TRUE(harness_->wait_loaded("settings"));
    }
    // Teardown runs in the reverse order of creation, so the harness goes before the dconf,
    // keyring and bus it runs against.
    static void TearDownTestSuite() {
        delete harness_;
        delete dconf_;
        delete keyring_;
        delete bus_;
        delete no_key_;
    }

    // The command is wrapped in a JavaScript try/catch so that a rejected invoke comes back as
    // {error: e} rather than failing the eval. The name goes through json::dump, so it arrives as
    // a quoted JavaScript string, and the arguments arrive as an object literal. If the eval
    // itself fails, a non-fatal failure is recorded and a null json is returned, so the caller's
    // comparison fails too.
    static json invoke(const std::string& cmd, const json& args = json::object()) {
        auto result = harness_->eval("settings", "try { return {ok: await window.__MURMORA__.invoke(" +
                                                     json(cmd).dump() + ", " + args.dump() +
                                                     ")}; } catch (e) { return {error: e}; }");
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : json();
    }
    // Builds the {ok: ...} shape that invoke returns. ok(nullptr) is what the tests expect from
    // commands that return nothing.
    static json ok(const json& value) { return {{"ok", value}}; }
    static json error(const std::string& text) { return {{"error", text}}; }

    static inline support::ScopedEnv* no_key_ = nullptr;
    static inline support::PrivateBus* bus_ = nullptr;
    static inline support::Keyring* keyring_ = nullptr;
    static inline support::Dconf* dconf_ = nullptr;
    static inline support::ShellHarness* harness_ = nullptr;
};

// The key is stored trimmed, and a key that is blank once trimmed is refused while the stored key
// stays. A number is rejected while the arguments are decoded, before the command runs. Clearing
// twice succeeds both times.
TEST_F(PageCommands, KeyCommandsStoreTrimRefuseBlanksAndClear) {
    EXPECT_EQ(invoke("has_groq_key"), ok(false));
    EXPECT_EQ(invoke("set_groq_key", {{"key", "  gsk_test  "}}), ok(nullptr));
    EXPECT_EQ(invoke("has_groq_key"), ok(true));
    EXPECT_EQ(invoke("set_groq_key", {{"key", " \t\n"}}), error("La clé est vide."));
    EXPECT_EQ(invoke("has_groq_key"), ok(true));
    EXPECT_EQ(invoke("set_groq_key", {{"key", 7}}),
              error("invalid args `key` for command `set_groq_key`: invalid type: number, expected a string"));
    EXPECT_EQ(invoke("clear_groq_key"), ok(nullptr));
    EXPECT_EQ(invoke("clear_groq_key"), ok(nullptr));
    EXPECT_EQ(invoke("has_groq_key"), ok(false));
    // The variable is set only until the end of this scope, so later tests see it unset again.
    support::ScopedEnv env("GROQ_API_KEY", "gsk_from_env");
    EXPECT_EQ(invoke("has_groq_key"), ok(true));
}

// "Ctrl+Alt" holds only modifiers, so it is refused and nothing is installed. "Ctrl+Shift+A" is
// reported back in the form "<Control><Shift>a". An empty argument object fails while the
// arguments are decoded.
TEST_F(PageCommands, GnomeKeybindingCommandsInstallReportAndRemove) {
    EXPECT_EQ(invoke("gnome_shortcut_status"), ok(nullptr));
    EXPECT_EQ(invoke("install_gnome_shortcut", {{"accelerator", "Ctrl+Alt"}}),
              error("Combinaison invalide (touche principale manquante)."));
    EXPECT_EQ(invoke("gnome_shortcut_status"), ok(nullptr));
    EXPECT_EQ(invoke("install_gnome_shortcut", {{"accelerator", "Ctrl+Shift+A"}}), ok(nullptr));
    EXPECT_EQ(invoke("gnome_shortcut_status"), ok("<Control><Shift>a"));
    EXPECT_EQ(invoke("install_gnome_shortcut", json::object()),
              error("invalid args `accelerator` for command `install_gnome_shortcut`: command "
                    "install_gnome_shortcut missing required key accelerator"));
    EXPECT_EQ(invoke("remove_gnome_shortcut"), ok(nullptr));
    EXPECT_EQ(invoke("gnome_shortcut_status"), ok(nullptr));
}

TEST_F(PageCommands, KeyboardSettingsThatCannotStartGiveTheirText) {
    // PATH points at an empty directory, so neither the settings tool nor gsettings can be found.
    // path is declared after empty, so PATH is restored before the directory goes.
    support::TempDir empty("murmora-no-tools");
    support::ScopedEnv path("PATH", empty.path().string());
    const json answer = invoke("open_keyboard_settings");
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Impossible d'ouvrir les paramètres clavier: "))
        << answer;
    const json install = invoke("install_gnome_shortcut", {{"accelerator", "Super+F5"}});
    EXPECT_TRUE(install.value("error", "").starts_with("gsettings introuvable: ")) << install;
    // The failed install leaves no shortcut behind.
    EXPECT_EQ(invoke("gnome_shortcut_status"), ok(nullptr));
}

// Calls made at once, while their store is stopped so that all of them wait for it: once it
// answers, they run one at a time in the order called, and the store ends as the last call
// left it (one item with the last key; the keybinding of the last install, listed once).
TEST_F(PageCommands, CommandsOfOneStoreRunOneAtATimeInTheOrderCalled) {
    // Each case has a store name for failure messages, the pid of that store's service, and a list
    // of [command, args] pairs.
    const struct {
        const char* store;
        int pid;
        json calls;
    } cases[] = {
        {"keyring", keyring_->pid(),
         json::array({json::array({"set_groq_key", {{"key", "gsk_1"}}}), json::array({"clear_groq_key", json::object()}),
                      json::array({"set_groq_key", {{"key", "gsk_2"}}}), json::array({"set_groq_key", {{"key", "gsk_3"}}}),
                      json::array({"clear_groq_key", json::object()}), json::array({"set_groq_key", {{"key", "gsk_4"}}}),
                      json::array({"clear_groq_key", json::object()}),
                      json::array({"set_groq_key", {{"key", "gsk_last"}}})})},
        {"keybindings", dconf_->pid(),
         json::array({json::array({"install_gnome_shortcut", {{"accelerator", "Super+F1"}}}),
                      json::array({"remove_gnome_shortcut", json::object()}),
                      json::array({"install_gnome_shortcut", {{"accelerator", "Super+F2"}}}),
                      json::array({"remove_gnome_shortcut", json::object()}),
                      json::array({"install_gnome_shortcut", {{"accelerator", "Super+F3"}}}),
                      json::array({"install_gnome_shortcut", {{"accelerator", "Super+F4"}}}),
                      json::array({"remove_gnome_shortcut", json::object()}),
                      json::array({"install_gnome_shortcut", {{"accelerator", "Super+F5"}}})})},
    };
    // SIGSTOP freezes the service, so every call is issued and left waiting before any of them can
    // finish. Inside Promise.all, each rejection is mapped to {error}, so one failure cannot
    // reject the whole batch, and the answers stay in call order. The 500 ms sleep lets the page
    // send every call. SIGCONT comes before the ASSERT on sent, so a failed send never leaves the
    // service stopped for the tests that follow.
    for (const auto& c : cases) {
        kill(c.pid, SIGSTOP);
        const bool sent = harness_->eval("settings", "window.answers = Promise.all(" + c.calls.dump() +
                                                         ".map(([cmd, args]) => window.__MURMORA__.invoke(cmd, args)"
                                                         ".then(ok => ({ok}), error => ({error})))); return true;")
                              .has_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kill(c.pid, SIGCONT);
        ASSERT_TRUE(sent) << c.store;
        auto answers = harness_->eval("settings", "return await window.answers", std::chrono::seconds(60));
        ASSERT_TRUE(answers) << c.store << ": " << answers.error();
        // All eight calls must resolve with nothing, for example eight copies of {"ok": null} for
        // the keyring case.
        EXPECT_EQ(*answers, json(std::vector<json>(c.calls.size(), ok(nullptr)))) << c.store;
    }
    // The keyring is read directly rather than through the page. An error from get_groq_key turns
    // into nullopt, which does not equal "gsk_last".
    EXPECT_EQ(credentials::get_groq_key().value_or(std::nullopt), "gsk_last");
    EXPECT_EQ(invoke("gnome_shortcut_status"), ok("<Super>F5"));
    // Two installs in a row must not list the entry twice, so exactly one path is expected.
    EXPECT_EQ(gnome_shortcut::read_keybinding_list(),
              std::vector<std::string>{std::string(gnome_shortcut::ENTRY_PATH)});
    // Both stores are left empty, since the other tests expect to start that way.
    EXPECT_EQ(invoke("remove_gnome_shortcut"), ok(nullptr));
    EXPECT_EQ(invoke("clear_groq_key"), ok(nullptr));
}

}  // namespace
