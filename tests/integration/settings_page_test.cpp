// The settings page in the real shell, started as the program starts (setup hook included),
// in a desktop of the test's own: its own X server, session bus, keyring, dconf, PulseAudio
// microphone and configuration folder. The page reads the stored settings through the real
// bridge and writes every change back to settings.json; screenshots go to test-output/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "shell/global_shortcuts.hpp"
#include "support/app_fixture.hpp"
#include "support/desktop.hpp"
#include "support/once_for_all.hpp"
#include "support/session.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/x11.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Small readers of the page, put before every script run in it.
const std::string PAGE_HELPERS = R"JS(
const $ = (s, root = document) => root.querySelector(s);
const card = (title) => [...document.querySelectorAll('.settings__card')]
  .find((c) => $('.settings__card-title', c).textContent === title);
const tick = () => new Promise((r) => setTimeout(r, 30));
const listOf = async (title) => {
  const trigger = $('.zelk-select__trigger', card(title));
  trigger.click();
  await tick();
  const options = [...card(title).querySelectorAll('[role=option]')].map((o) => o.textContent);
  trigger.click();
  return options;
};
)JS";

// What the page shows, read from its elements.
const std::string PAGE_STATE = R"JS(
const radios = document.querySelectorAll('.settings__choice input[type=radio]');
return {
  shortcut: $('.settings__kpi--shortcut .settings__kpi-value').textContent,
  output: $('.settings__kpi--mode .settings__kpi-value').textContent,
  key: $('.settings__kpi--key .settings__kpi-value').textContent,
  mode: radios[0].checked ? 'transcribe' : radios[1].checked ? 'translate' : null,
  language: $('.zelk-select__value', card('Mode de sortie')).textContent,
  language_disabled: $('.zelk-select__trigger', card('Mode de sortie')).disabled,
  microphone: $('.zelk-select__value', card('Microphone')).textContent,
  autostart: $('.settings__choice input[type=checkbox]').checked,
  gnome: $('.settings__wayland .settings__hint').textContent,
  saved: $('.settings__saved').textContent,
};
)JS";

struct Desktop {
    support::ScopedEnv no_key{"GROQ_API_KEY", std::nullopt};
    support::Xvfb x{"1280x800x24"};
    support::Screen screen;
    support::PrivateBus bus;
    support::Keyring keyring{bus};
    // Also the configuration folder of the test (XDG_CONFIG_HOME): settings.json and the
    // autostart entry land in a folder of its own.
    support::Dconf dconf{bus};
    support::StatusNotifierWatcher watcher{bus.address()};
    support::VirtualMicrophone microphone;
    std::vector<std::unique_ptr<support::ScopedEnv>> sound;
    std::unique_ptr<support::ShellHarness> shell;

    Desktop() {
        // The web process records through the test's own sound server.
        for (const auto& [name, value] : microphone.env())
            sound.push_back(std::make_unique<support::ScopedEnv>(name, value));
        shell = std::make_unique<support::ShellHarness>(support::ShellHarnessOptions{.run_setup_hook = true});
        if (!shell->wait_loaded("settings")) throw std::runtime_error("the settings page did not load");
        // The program's key grabs, so that a captured shortcut is registered as at a run.
        if (auto started = shell::global_shortcuts::service().start(shell->app()); !started)
            throw std::runtime_error(started.error());
        if (auto shown = shell->app().window("settings")->show(); !shown) throw std::runtime_error(shown.error());
    }

    // The service's X connection must close before the X server stops, or Xlib ends the
    // process. Starting the service again, with no display, replaces its state and so
    // closes that connection.
    ~Desktop() {
        const support::ScopedEnv no_display("DISPLAY", std::nullopt);
        (void)shell::global_shortcuts::service().start(shell->app());
    }

    static fs::path config_home() { return std::getenv("XDG_CONFIG_HOME"); }
    fs::path settings_path() const { return config_home() / "murmora" / "settings.json"; }
    fs::path autostart_entry() const { return config_home() / "autostart" / "murmora.desktop"; }

    json stored() const {
        if (!fs::exists(settings_path())) return nullptr;
        return json::parse(support::read_file(settings_path()), nullptr, false);
    }

    json page(const std::string& body) {
        auto result = shell->eval("settings", PAGE_HELPERS + body);
        if (!result) throw std::runtime_error("page script failed: " + result.error());
        return *result;
    }

    json state() { return page(PAGE_STATE); }

    // Waits until `check` holds for what the page shows; the last state read otherwise.
    json state_when(const std::function<bool(const json&)>& check) {
        json last;
        support::wait_until([&] { return check(last = state()); }, 10s);
        return last;
    }

    // A fresh page load over a stored record, as at a program start, with no key and no
    // system shortcut; waits until the page shows that record and has listed the microphones.
    void load_page_with(const json& record) {
        page("await window.__MURMORA__.invoke('clear_groq_key', {});"
             "await window.__MURMORA__.invoke('remove_gnome_shortcut', {}); return true;");
        fs::create_directories(settings_path().parent_path());
        support::write_file(settings_path(), record.dump());
        page("window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;");
        json seen;
        const bool loaded = support::wait_until(
            [&] {
                auto fresh = shell->eval("settings", PAGE_HELPERS + R"JS(
if (window.__beforeReload || !card('Microphone')) return null;
return {
  shortcut: $('.settings__kpi--shortcut .settings__kpi-value').textContent,
  microphones: await listOf('Microphone'),
};)JS");
                if (!fresh) return false;
                seen = *fresh;
                return seen.is_object() && seen["shortcut"] == record["shortcut"] && seen["microphones"].size() > 1;
            },
            20s);
        if (!loaded) throw std::runtime_error("the page never showed the stored settings: " + seen.dump());
    }

    // What the settings window shows now.
    std::vector<unsigned long> window_pixels() const {
        const auto window = support::x_window("Murmora");
        if (!window) throw std::runtime_error("no settings window");
        return screen.pixels(window->x, window->y, window->width, window->height);
    }

    // Saves a screenshot once the window shows the state the test brought about: the area
    // of `shown` (a page expression for the element that shows it) differs from what the
    // window showed `before`, and has stopped changing. Software rendering under Xvfb
    // paints late, and sometimes much later than usual.
    void screenshot_once_shown(const std::vector<unsigned long>& before, const std::string& shown,
                               const std::string& name) {
        const json rect = page("const r = (" + shown + ").getBoundingClientRect();"
                               "return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)];");
        const auto window = support::x_window("Murmora");
        ASSERT_TRUE(window);
        ASSERT_EQ(before.size(), std::size_t(window->width) * window->height);
        const int left = std::max(0, rect[0].get<int>()), top = std::max(0, rect[1].get<int>());
        const int right = std::min(window->width, rect[2].get<int>());
        const int bottom = std::min(window->height, rect[3].get<int>());
        ASSERT_TRUE(left < right && top < bottom) << name << ": " << shown << " is outside the window: " << rect;
        const auto area = [&](const std::vector<unsigned long>& pixels) {
            std::vector<unsigned long> out;
            for (int y = top; y < bottom; ++y)
                out.insert(out.end(), pixels.begin() + y * window->width + left, pixels.begin() + y * window->width + right);
            return out;
        };
        const auto old = area(before);
        const bool painted = support::wait_until(
            [&] {
                const auto now = area(window_pixels());
                if (now == old) return false;
                std::this_thread::sleep_for(300ms);
                return area(window_pixels()) == now;
            },
            20s);
        EXPECT_TRUE(painted) << name << ": the window never showed " << shown;
        fs::create_directories(MURMORA_SOURCE_DIR "/test-output");
        support::screenshot(MURMORA_SOURCE_DIR "/test-output/" + name);
    }
};

Desktop* desktop = nullptr;
const auto* const environment = testing::AddGlobalTestEnvironment(new support::OnceForAll<Desktop>(desktop));

json record(const std::string& shortcut, const std::string& mode, const std::string& language, bool autostart) {
    return {{"shortcut", shortcut}, {"mode", mode}, {"language", language}, {"mic_device_id", nullptr},
            {"autostart", autostart}};
}

TEST(SettingsPage, ShowsTheStoredSettingsTheKeyringAndTheMicrophones) {
    const auto before = desktop->window_pixels();
    desktop->load_page_with(record("Ctrl+Shift+K", "translate", "de", false));
    const json shown = desktop->state();
    EXPECT_EQ(shown["shortcut"], "Ctrl+Shift+K");
    EXPECT_EQ(shown["output"], "Anglais");
    EXPECT_EQ(shown["key"], "Absente");
    EXPECT_EQ(shown["mode"], "translate");
    EXPECT_EQ(shown["language"], "Deutsch");
    EXPECT_EQ(shown["language_disabled"], true);
    EXPECT_EQ(shown["microphone"], "Défaut système");
    EXPECT_EQ(shown["autostart"], false);
    EXPECT_EQ(shown["gnome"], "Sous Wayland, le raccourci doit être enregistré au niveau du système. "
                              "Aucun raccourci système actif.");
    EXPECT_EQ(shown["saved"], "");

    // The web view lists the virtual microphone by its label once a stream was opened.
    const json microphones = desktop->page("return listOf('Microphone');");
    ASSERT_GE(microphones.size(), 2u) << microphones;
    EXPECT_EQ(microphones[0], "Défaut système");
    for (const auto& label : microphones) EXPECT_FALSE(label.get<std::string>().empty());
    desktop->screenshot_once_shown(before, "$('.settings__kpi--shortcut')", "settings-page.png");
    // Behind the page, between the title bar and the first card: the window's own colour.
    const auto pixel = support::run_capture({"convert", MURMORA_SOURCE_DIR "/test-output/settings-page.png", "-crop",
                                             "1x1+4+64", "-format", "%[hex:p{0,0}]", "info:"});
    EXPECT_EQ(pixel.out.substr(0, 6), "0A0D16");
}

TEST(SettingsPage, EveryChangeIsWrittenToTheSettingsFile) {
    desktop->load_page_with(record("Ctrl+Alt+F7", "translate", "de", false));

    desktop->page("document.querySelectorAll('.settings__choice input[type=radio]')[0].click(); return true;");
    EXPECT_TRUE(support::wait_until([] { return desktop->stored()["mode"] == "transcribe"; }, 10s));
    EXPECT_EQ(desktop->stored(), record("Ctrl+Alt+F7", "transcribe", "de", false));
    EXPECT_EQ(desktop->state_when([](const json& s) { return s["saved"] == "Enregistré."; })["saved"], "Enregistré.");
    EXPECT_FALSE(fs::exists(desktop->autostart_entry()));

    auto before = desktop->window_pixels();
    desktop->page("$('.zelk-select__trigger', card('Mode de sortie')).click(); return true;");
    desktop->page("$('.settings').scrollTop = card('Mode de sortie').offsetTop - 60; return true;");
    desktop->screenshot_once_shown(before, "$('[role=listbox]', card('Mode de sortie'))", "settings-language-list.png");
    desktop->page("[...card('Mode de sortie').querySelectorAll('[role=option]')]"
                  ".find((o) => o.textContent === 'Italiano').click(); return true;");
    EXPECT_TRUE(support::wait_until([] { return desktop->stored()["language"] == "it"; }, 10s));
    EXPECT_EQ(desktop->state()["output"], "Italiano");

    // Start-up on: the file and the desktop's autostart entry follow.
    desktop->page("$('.settings__choice input[type=checkbox]').click(); return true;");
    EXPECT_TRUE(support::wait_until([] { return fs::exists(desktop->autostart_entry()); }, 10s));
    EXPECT_EQ(desktop->stored(), record("Ctrl+Alt+F7", "transcribe", "it", true));
    desktop->page("$('.settings__choice input[type=checkbox]').click(); return true;");
    EXPECT_TRUE(support::wait_until([] { return !fs::exists(desktop->autostart_entry()); }, 10s));
    EXPECT_EQ(desktop->stored()["autostart"], false);

    // The microphone chosen is stored by its device id.
    before = desktop->window_pixels();
    desktop->page("$('.zelk-select__trigger', card('Microphone')).click(); return true;");
    desktop->page("$('.settings').scrollTop = 1e6; return true;");
    desktop->screenshot_once_shown(before, "$('[role=listbox]', card('Microphone'))", "settings-microphone-list.png");
    const json chosen = desktop->page("const option = card('Microphone').querySelectorAll('[role=option]')[1];"
                                      "option.click(); return option.textContent;");
    EXPECT_TRUE(support::wait_until([] { return desktop->stored()["mic_device_id"].is_string(); }, 10s));
    EXPECT_FALSE(desktop->stored()["mic_device_id"].get<std::string>().empty());
    EXPECT_EQ(desktop->state()["microphone"], chosen);
}

TEST(SettingsPage, KeyAndSystemShortcutCardsUseTheRealServices) {
    desktop->load_page_with(record("Ctrl+Shift+J", "transcribe", "fr", false));
    const std::string key_status = "$('.settings__status', card('Clé API Groq'))?.textContent";
    desktop->page(R"JS(
const input = $('input[type=password]');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '  gsk_from_the_page  ');
input.dispatchEvent(new Event('input', { bubbles: true }));
await tick();
[...card('Clé API Groq').querySelectorAll('button')].find((b) => b.textContent === 'Enregistrer').click();
return true;
)JS");
    EXPECT_EQ(desktop->state_when([](const json& s) { return s["key"] == "Active"; })["key"], "Active");
    EXPECT_EQ(desktop->page("return " + key_status + ";"), "Clé enregistrée.");
    EXPECT_EQ(desktop->page("return window.__MURMORA__.invoke('has_groq_key', {});"), true);

    const auto before = desktop->window_pixels();
    desktop->page("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Activer le raccourci "
                  "système').click(); return true;");
    const json gnome =
        desktop->state_when([](const json& s) { return s["gnome"].get<std::string>().contains("actif :"); });
    EXPECT_EQ(gnome["gnome"], "Sous Wayland, le raccourci doit être enregistré au niveau du système. "
                              "Raccourci système actif : <Control><Shift>j");
    desktop->page("$('.settings').scrollTop = card('Raccourci').offsetTop - 60; return true;");
    desktop->screenshot_once_shown(before, "$('.settings__wayland')", "settings-key-and-gnome.png");

    desktop->page("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Désactiver').click();"
                  "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Supprimer').click();"
                  "return true;");
    EXPECT_EQ(desktop->state_when([](const json& s) { return s["key"] == "Absente"; })["key"], "Absente");
    const json removed = desktop->state_when(
        [](const json& s) { return s["gnome"].get<std::string>().ends_with("Aucun raccourci système actif."); });
    EXPECT_EQ(removed["gnome"], "Sous Wayland, le raccourci doit être enregistré au niveau du système. "
                                "Aucun raccourci système actif.");
    EXPECT_EQ(desktop->page("return window.__MURMORA__.invoke('has_groq_key', {});"), false);
}

// Keys pressed on the X server, as a keyboard presses them, into the focused settings window.
void keyboard(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = support::run_capture(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

void focus_settings_window() {
    keyboard({"search", "--name", "^Murmora$", "windowfocus", "--sync"});
    ASSERT_TRUE(support::wait_until([] { return desktop->page("return document.hasFocus();") == true; }, 5s));
}

// The stored shortcut; empty while the file is being written.
std::string stored_shortcut() {
    const json stored = desktop->stored();
    return stored.is_object() ? stored.value("shortcut", "") : "";
}

// Starts a capture on the shortcut card; answers the prompt shown.
std::string capture() {
    return desktop->page("const b = $('.shortcut-capture'); b.focus(); b.click(); await tick(); return b.textContent;");
}

// Whether the keys are grabbed by another client: tried once the program has had the time
// to register what the page stored, since a grab tried meanwhile would take the keys from it.
bool grabbed(unsigned long keysym, unsigned modifiers) {
    // The program grabs a moment after it stores; asking sooner would take the key first.
    // A loaded machine (a keymap change re-grabs too) needs the longer wait.
    std::this_thread::sleep_for(3s);
    return !support::OtherXClient().grab(keysym, modifiers);
}

TEST(SettingsPage, CapturedShortcutsKeepEveryModifierAndAreGrabbed) {
    desktop->load_page_with(record("Ctrl+Alt+F7", "transcribe", "fr", false));
    focus_settings_window();
    const struct {
        const char* keys;
        const char* stored;
        unsigned long keysym;
        unsigned modifiers;
    } cases[] = {
        {"super+Up", "Super+Up", XK_Up, Mod4Mask},
        {"ctrl+alt+shift+super+a", "Ctrl+Alt+Shift+Super+A", XK_a, ControlMask | Mod1Mask | ShiftMask | Mod4Mask},
        {"ctrl+KP_Add", "Ctrl+NumpadAdd", XK_KP_Add, ControlMask},
        {"shift+KP_Enter", "Shift+NumpadEnter", XK_KP_Enter, ShiftMask},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture(), "Appuyez sur la combinaison…");
        keyboard({"key", c.keys});
        EXPECT_TRUE(support::wait_until([&] { return stored_shortcut() == c.stored; }, 10s))
            << c.keys << " gave " << desktop->stored();
        EXPECT_TRUE(grabbed(c.keysym, c.modifiers)) << c.stored;
        EXPECT_EQ(desktop->state()["shortcut"], c.stored);
    }
    // The key without its modifiers stays free for the other applications.
    EXPECT_FALSE(grabbed(XK_Up, 0));
    EXPECT_FALSE(grabbed(XK_KP_Enter, 0));

    // The logo key alone asks for a further key, like the other modifiers.
    EXPECT_EQ(capture(), "Appuyez sur la combinaison…");
    keyboard({"keydown", "super"});
    EXPECT_EQ(desktop->page("await tick(); return $('.shortcut-capture').textContent;"), "Ajoutez une touche…");
    keyboard({"keyup", "super", "key", "Escape"});
    EXPECT_EQ(desktop->page("await tick(); return $('.shortcut-capture').className;"), "shortcut-capture");
    EXPECT_EQ(stored_shortcut(), "Shift+NumpadEnter");
}

// The X server binds Ctrl+Alt+KP_Add to a video mode switch and keeps its press for
// itself: the capture says so and stores nothing, and takes the next combination.
TEST(SettingsPage, SaysWhichCombinationTheDisplayServerKeeps) {
    desktop->load_page_with(record("Ctrl+Alt+F7", "transcribe", "fr", false));
    focus_settings_window();
    const auto prompt = [] { return desktop->page("await tick(); return $('.shortcut-capture').textContent;"); };
    EXPECT_EQ(capture(), "Appuyez sur la combinaison…");
    keyboard({"key", "ctrl+alt+KP_Add"});
    EXPECT_TRUE(support::wait_until([&] { return prompt() == "Combinaison réservée par le serveur d’affichage."; }, 5s))
        << prompt();
    EXPECT_EQ(stored_shortcut(), "Ctrl+Alt+F7");
    keyboard({"key", "ctrl+alt+KP_Enter"});
    EXPECT_TRUE(support::wait_until([&] { return stored_shortcut() == "Ctrl+Alt+NumpadEnter"; }, 10s))
        << desktop->stored();
}

// The X server's keymap, French while it lives.
struct FrenchLayout {
    FrenchLayout() { EXPECT_EQ(support::run_capture({"setxkbmap", "fr"}).exit_code, 0); }
    ~FrenchLayout() { support::run_capture({"setxkbmap", "us"}); }
};

// On a French layout: AltGr (the right Alt key there) gives no modifier a shortcut can name,
// so a key pressed with it is refused rather than grabbed bare; Alt and the letters go by
// their places on the keyboard.
TEST(SettingsPage, CapturesOnAFrenchKeyboard) {
    desktop->load_page_with(record("Ctrl+Alt+F7", "transcribe", "fr", false));
    const FrenchLayout layout;
    focus_settings_window();
    const auto prompt = [] { return desktop->page("await tick(); return $('.shortcut-capture').textContent;"); };
    constexpr const char* ALT_GR = "108";  // the key code of the right Alt key
    EXPECT_EQ(capture(), "Appuyez sur la combinaison…");
    keyboard({"keydown", ALT_GR});
    EXPECT_EQ(prompt(), "Ajoutez une touche…");
    keyboard({"key", "space", "key", "e"});
    EXPECT_EQ(prompt(), "Touche non prise en charge.");
    keyboard({"keyup", ALT_GR, "key", "ctrl+alt+a"});  // the key in the place of Q
    EXPECT_TRUE(support::wait_until([&] { return stored_shortcut() == "Ctrl+Alt+Q"; }, 10s))
        << desktop->stored();
    EXPECT_TRUE(grabbed(XK_a, ControlMask | Mod1Mask));
    EXPECT_FALSE(grabbed(XK_space, 0));
    EXPECT_FALSE(grabbed(XK_e, 0));
}

}  // namespace
