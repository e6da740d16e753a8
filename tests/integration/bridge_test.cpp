// The shell's bridge in real web views: the program's commands, the shell's argument and
// name errors, events both ways, the page scheme's answers, the permission decisions and
// the settings window's close.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "recording.hpp"
#include "shell/webview_media.hpp"
#include "support/app_fixture.hpp"
#include "support/session.hpp"

#include <webkit2/webkit2.h>

namespace {

using nlohmann::json;

class Bridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        config_ = new support::TempDir("murmora-bridge");
        config_env_ = new support::ScopedEnv("XDG_CONFIG_HOME", config_->path().string());
        harness_ = new support::ShellHarness();
        ASSERT_TRUE(harness_->wait_loaded("settings"));
        ASSERT_TRUE(harness_->wait_loaded("overlay"));
        for (const char* label : {"settings", "overlay"})
            shell::with_webview(harness_->app(), label, shell::enable_webview_media);
    }
    static void TearDownTestSuite() {
        delete harness_;
        delete config_env_;
        delete config_;
    }

    static json page(const std::string& label, const std::string& body) {
        auto result = harness_->eval(label, body);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        return result ? *result : json();
    }
    // The command's answer, or {"error": text} when the page's call was rejected.
    static json invoke(const std::string& label, const std::string& cmd, const json& args) {
        return page(label, "try { return {ok: await window.__MURMORA__.invoke(" + json(cmd).dump() + ", " +
                               args.dump() + ")}; } catch (e) { return {error: e}; }");
    }

    static inline support::TempDir* config_ = nullptr;
    static inline support::ScopedEnv* config_env_ = nullptr;
    static inline support::ShellHarness* harness_ = nullptr;
};

const json DEFAULTS = json::parse(
    R"({"shortcut":"Ctrl+Alt+Space","mode":"transcribe","language":"fr","mic_device_id":null,"autostart":true})");

TEST_F(Bridge, BothWindowsExistHiddenWithTheirPages) {
    for (const char* label : {"settings", "overlay"}) {
        auto window = harness_->app().window(label);
        ASSERT_TRUE(window) << label;
        EXPECT_EQ(window->is_visible(), false) << label;
    }
    EXPECT_EQ(page("overlay", "return location.href;"), "murmora://localhost/?window=overlay");
    EXPECT_EQ(page("settings", "return location.href;"), "murmora://localhost/index.html");
}

TEST_F(Bridge, SettingsCommandsRoundTripThroughTheFile) {
    EXPECT_EQ(invoke("settings", "get_settings", json::object()), json({{"ok", DEFAULTS}}));
    json translate = DEFAULTS;
    translate["mode"] = "translate";
    translate["mic_device_id"] = "";
    EXPECT_EQ(invoke("settings", "set_settings", {{"settings", translate}}), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("overlay", "get_settings", json::object()), json({{"ok", translate}}));
    EXPECT_EQ(support::read_file(config_->path() / "murmora" / "settings.json"),
              "{\n  \"shortcut\": \"Ctrl+Alt+Space\",\n  \"mode\": \"translate\",\n  \"language\": \"fr\",\n"
              "  \"mic_device_id\": \"\",\n  \"autostart\": true\n}");
    EXPECT_EQ(invoke("settings", "set_settings", {{"settings", DEFAULTS}}), json({{"ok", nullptr}}));
}

TEST_F(Bridge, OverlayLogAndOverlayReadyAnswerNull) {
    EXPECT_EQ(invoke("overlay", "overlay_log", {{"msg", "hello"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("overlay", "overlay_ready", json::object()), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("overlay", "overlay_ready", json::object()), json({{"ok", nullptr}}));
    EXPECT_TRUE(recording::OVERLAY_READY.load());
}

TEST_F(Bridge, UnknownNamesAndBadArgumentsAreRejectedBeforeAnythingRuns) {
    const struct {
        const char* cmd;
        json args;
        const char* error;
    } cases[] = {
        {"get_setting", json::object(), "command get_setting not found"},
        {"Get_settings", json::object(), "command Get_settings not found"},
        {"overlay_log", json::object(),
         "invalid args `msg` for command `overlay_log`: command overlay_log missing required key msg"},
        {"overlay_log", {{"msg", 5}},
         "invalid args `msg` for command `overlay_log`: invalid type: number, expected a string"},
        {"set_settings", json::object(),
         "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(invoke("settings", c.cmd, c.args), json({{"error", c.error}})) << c.cmd;

    json capital = DEFAULTS;
    capital["mode"] = "Transcribe";
    const json rejected = invoke("settings", "set_settings", {{"settings", capital}});
    ASSERT_TRUE(rejected.contains("error"));
    const std::string error = rejected["error"];
    EXPECT_TRUE(error.starts_with("invalid args `settings` for command `set_settings`: ")) << error;
    EXPECT_NE(error.find("Transcribe"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(config_->path() / "murmora" / "never"));
    const json null_record = invoke("settings", "set_settings", {{"settings", nullptr}});
    EXPECT_NE(null_record.value("error", "").find("struct Settings"), std::string::npos) << null_record;
}

// A page listens with no target filter: what is sent to one window is heard in both.
TEST_F(Bridge, BackendEventsReachEveryListeningPageWhateverTheirTarget) {
    for (const char* label : {"settings", "overlay"})
        page(label, "window.__got = []; window.__stop = await window.__MURMORA__.listen('ping', "
                    "e => window.__got.push(e.payload)); return true;");
    harness_->app().emit_to("overlay", "ping", {{"n", 1}});
    harness_->app().emit("ping", {{"n", 2}});
    for (const char* label : {"settings", "overlay"}) {
        ASSERT_TRUE(support::wait_until([&] { return page(label, "return window.__got.length;") >= 2; },
                                        std::chrono::seconds(5)))
            << label << " " << page(label, "return window.__got;");
        EXPECT_EQ(page(label, "return window.__got;"), json::parse(R"([{"n":1},{"n":2}])")) << label;
    }

    page("overlay", "window.__stop(); return true;");
    harness_->app().emit("ping", {{"n", 3}});
    ASSERT_TRUE(support::wait_until([] { return page("settings", "return window.__got.length;") == 3; },
                                    std::chrono::seconds(5)));
    EXPECT_EQ(page("overlay", "return window.__got.length;"), 2);
}

// What is sent to a window before its page listens (the page still loads) waits for it, in
// order; an event sent to no window in particular does not.
TEST_F(Bridge, EventsSentToAPageBeforeItListensAreKeptForIt) {
    harness_->app().emit_to("overlay", "early", {{"n", 1}});
    harness_->app().emit("early", {{"n", 2}});
    harness_->app().emit_to("overlay", "early", {{"n", 3}});
    for (const char* label : {"overlay", "settings"})
        page(label, "window.__early = []; await window.__MURMORA__.listen('early', "
                    "e => window.__early.push(e.payload)); return true;");
    ASSERT_TRUE(support::wait_until([] { return page("overlay", "return window.__early.length;") >= 2; },
                                    std::chrono::seconds(5)));
    // Handed over once: a second subscription gets nothing more.
    page("overlay", "await window.__MURMORA__.listen('early', e => window.__early.push(e.payload)); return true;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(page("overlay", "return window.__early;"), json::parse(R"([{"n":1},{"n":3}])"));
    EXPECT_EQ(page("settings", "return window.__early;"), json::array());
}

// Kept events are handed over in the order they were sent, whatever their names, as the
// page's subscriptions come in one after the other.
TEST_F(Bridge, KeptEventsOfSeveralNamesComeInTheOrderSent) {
    const shell::App& app = harness_->app();
    app.emit_to("overlay", "kept-a", 1);
    app.emit_to("overlay", "kept-b", 2);
    app.emit_to("overlay", "kept-a", 3);
    page("overlay", "window.__kept = []; "
                    "for (const name of ['kept-a', 'kept-b']) "
                    "  await window.__MURMORA__.listen(name, e => window.__kept.push(e.payload)); "
                    "return true;");
    ASSERT_TRUE(support::wait_until([] { return page("overlay", "return window.__kept.length;") == 3; },
                                    std::chrono::seconds(5)))
        << page("overlay", "return window.__kept;");
    EXPECT_EQ(page("overlay", "return window.__kept;"), json::parse("[1,2,3]"));
}

// Events sent from several threads reach the page in the order they were sent, those sent
// from the main thread itself included.
TEST_F(Bridge, EventsReachThePageInTheOrderSentFromAnyThread) {
    const shell::App& app = harness_->app();
    page("overlay", "window.__order = []; "
                    "await window.__MURMORA__.listen('order', e => window.__order.push(e.payload)); return true;");
    app.invoke([&] {
        std::thread([&] { app.emit_to("overlay", "order", 1); }).join();
        app.emit_to("overlay", "order", 2);
        std::thread([&] { app.emit("order", 3); }).join();
        app.emit("order", 4);
    });
    ASSERT_TRUE(support::wait_until([] { return page("overlay", "return window.__order.length;") == 4; },
                                    std::chrono::seconds(5)));
    EXPECT_EQ(page("overlay", "return window.__order;"), json::parse("[1,2,3,4]"));
}

TEST_F(Bridge, PageEmitsReachBackendListenersAndOtherPages) {
    std::atomic<int> heard = 0;
    json payload;
    harness_->app().listen_any("from-page", [&](const shell::Event& event) {
        payload = event.payload;
        ++heard;
    });
    page("overlay", "window.__fromPage = []; await window.__MURMORA__.listen('from-page', "
                    "e => window.__fromPage.push(e.payload)); return true;");
    EXPECT_EQ(page("settings", "return await window.__MURMORA__.emit('from-page', {x: 1});"), nullptr);
    ASSERT_TRUE(support::wait_until([&] { return heard.load() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(payload, json({{"x", 1}}));
    ASSERT_TRUE(support::wait_until([] { return page("overlay", "return window.__fromPage.length;") == 1; },
                                    std::chrono::seconds(5)));
}

TEST_F(Bridge, EveryAnswerCarriesThePolicyAndUnknownPathsAreNotFound) {
    const json answers = page("settings", R"(
        const out = {};
        for (const p of ['/index.html', '/', '/no/such/file.js']) {
          const r = await fetch(p);
          out[p] = [r.status, r.headers.get('content-security-policy'), r.headers.get('content-type')];
        }
        return out;)");
    const std::string csp =
        "default-src 'self' murmora:; script-src 'self' murmora:; style-src 'self' murmora: 'unsafe-inline'; "
        "img-src 'self' murmora: data: blob:; font-src 'self' murmora: data:; connect-src 'self' murmora: "
        "https://api.groq.com https://updates.murmora.app; media-src 'self' murmora: blob: data:; "
        "worker-src 'self' murmora: blob:";
    EXPECT_EQ(answers["/index.html"], json({200, csp, "text/html; charset=utf-8"}));
    EXPECT_EQ(answers["/"], json({200, csp, "text/html; charset=utf-8"}));
    EXPECT_EQ(answers["/no/such/file.js"], json({404, csp, "text/plain; charset=utf-8"}));
}

// WebKit's stand-in devices make every capture request reach the permission handler; a
// real microphone is recorded by the end-to-end dictation test. (The overlay page: the
// settings page asks for the microphone itself when it loads.)
TEST_F(Bridge, MicrophoneIsAllowedAndCameraAndNotificationsAreDenied) {
    shell::with_webview(harness_->app(), "overlay", [](WebKitWebView* view) {
        g_object_set(webkit_web_view_get_settings(view), "enable-mock-capture-devices", TRUE, nullptr);
    });
    EXPECT_EQ(page("overlay", R"(
        const s = await navigator.mediaDevices.getUserMedia({audio: true});
        const kinds = s.getTracks().map(t => t.kind);
        s.getTracks().forEach(t => t.stop());
        return kinds;)"),
              json({"audio"}));
    const char* denied[] = {"{video: true}", "{audio: true, video: true}"};
    for (const char* constraints : denied)
        EXPECT_EQ(page("overlay", std::string("try { await navigator.mediaDevices.getUserMedia(") + constraints +
                                       "); return 'allowed'; } catch (e) { return e.name; }"),
                  "NotAllowedError")
            << constraints;
    EXPECT_EQ(page("overlay", "return await Notification.requestPermission();"), "denied");
}

// Both windows have the same rights: the granted shell commands and nothing else.
TEST_F(Bridge, ShellCommandsPassTheAccessTable) {
    const auto entry = config_->path() / "autostart" / "murmora.desktop";
    EXPECT_EQ(invoke("overlay", "autostart.is_enabled", json::object()), json({{"ok", false}}));
    EXPECT_EQ(invoke("overlay", "autostart.enable", json::object()), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("settings", "autostart.is_enabled", json::object()), json({{"ok", true}}));
    const std::string text = support::read_file(entry);
    EXPECT_NE(text.find("\nExec=/"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Murmora\n"), std::string::npos) << text;
    EXPECT_EQ(invoke("settings", "autostart.disable", json::object()), json({{"ok", nullptr}}));
    EXPECT_FALSE(std::filesystem::exists(entry));

    for (const char* label : {"settings", "overlay"}) {
        EXPECT_EQ(invoke(label, "process.exit", {{"code", 0}}),
                  json({{"error", std::string("process.exit not allowed for window ") + label}}));
        EXPECT_EQ(invoke(label, "window.set_size", json::object()),
                  json({{"error", std::string("window.set_size not allowed for window ") + label}}));
    }
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/"})
        EXPECT_EQ(invoke("settings", "opener.open_url", {{"url", url}}),
                  json({{"error", std::string(url) + " is not allowed by the opener's scope"}}))
            << url;
}

TEST_F(Bridge, AWebViewNeverLeavesThePageScheme) {
    page("settings", "location.href = 'http://127.0.0.1:9/'; return true;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(page("settings", "return location.href;"), "murmora://localhost/index.html");
}

TEST_F(Bridge, ClosingTheSettingsWindowHidesItAndKeepsItsPage) {
    auto settings = harness_->app().window("settings");
    ASSERT_TRUE(settings);
    page("settings", "window.__kept = 42; return true;");
    settings->show();
    ASSERT_TRUE(support::wait_until([&] { return settings->is_visible() == true; }, std::chrono::seconds(5)));
    settings->close();
    ASSERT_TRUE(support::wait_until([&] { return settings->is_visible() == false; }, std::chrono::seconds(5)));
    EXPECT_TRUE(harness_->app().window("settings"));
    EXPECT_EQ(page("settings", "return window.__kept;"), 42);
}

// Arguments far beyond any real value are refused before anything runs or is stored.
TEST_F(Bridge, ArgumentsFarBeyondAnyRealValueAreRefused) {
    const auto file = config_->path() / "murmora" / "settings.json";
    const auto stored = [&] { return std::filesystem::exists(file) ? support::read_file(file) : std::string("none"); };
    const std::string before = stored();
    for (const char* field : {"shortcut", "language", "mic_device_id"}) {
        json record = DEFAULTS;
        record[field] = std::string(2000, 'x');
        EXPECT_EQ(invoke("settings", "set_settings", {{"settings", record}}),
                  json({{"error", std::string("invalid args `settings` for command `set_settings`: field `") + field +
                                      "` holds more than 1024 bytes"}}));
    }
    EXPECT_EQ(stored(), before);

    support::ScopedEnv no_key("GROQ_API_KEY", std::nullopt);
    const std::size_t size = 32 * 1024 * 1024 + 4;
    const auto refused = harness_->eval("settings", "try { return {ok: await window.__MURMORA__.invoke('submit_audio', "
                                                    "{audioBase64: 'AAAA'.repeat(" + std::to_string(size / 4) +
                                                    ")})}; } catch (e) { return {error: e}; }",
                                        std::chrono::seconds(90));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused,
              json({{"error", "invalid args `audioBase64` for command `submit_audio`: a recording of " +
                                  std::to_string(size) + " base64 characters, at most 33554432 are accepted"}}));
}

// The most memory this process has held since the count was last reset, and what it holds.
long long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
    return 0;
}

// A call far too big is refused with its text before its arguments are copied: by the
// page's side of the bridge, so that it never reaches this process; and, when the page's own
// script hands the bridge a text that grows once checked (a getter), by the shell on the
// message itself, before it becomes JSON text. A recording refused so ends its dictation.
// The process then holds little more than what
// WebKit takes to hand the message over (about three times its size), where turning it into
// JSON text and reading that back held seven times its size, all while the event loop stood
// still.
TEST_F(Bridge, AFarTooBigCallIsRefusedBeforeItsArgumentsAreCopied) {
    constexpr std::size_t MIB = 1024 * 1024;
    const std::size_t chars = 200 * MIB;
    const std::string recording = "invalid args `audioBase64` for command `submit_audio`: a recording of " +
                                  std::to_string(chars) + " base64 characters, at most 33554432 are accepted";
    const std::string language =
        "invalid args `settings` for command `set_settings`: field `language` holds more than 1024 bytes";
    const struct {
        const char* where;
        const char* command;
        const char* args;
        const std::string& error;
        std::size_t most_mib;  // the most this process may grow by
    } cases[] = {
        {"shell", "submit_audio", "{get audioBase64() { return grows('AAAA'); }}", recording, 4 * chars / MIB},
        {"shell", "set_settings", "{settings: {...record, get language() { return grows('fr'); }}}", language,
         4 * chars / MIB},
        {"page", "submit_audio", "{audioBase64: window.__big}", recording, 50},
        {"page", "set_settings", "{settings: {...record, language: window.__big}}", language, 50},
    };
    for (const auto& c : cases) {
        recording::set_phase(harness_->app(), recording::Phase::Transcribing);
        page("settings", "window.__big = 'AAAA'.repeat(" + std::to_string(chars / 4) + "); return true;");
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";  // resets the peak to what the process holds now
        }
        // Signed: memory an earlier case freed may still be counted in the start (and be
        // used again, so the first case of each path is the telling one).
        const long long before = status_kib("VmHWM");
        const auto refused = harness_->eval(
            "settings", "const record = " + DEFAULTS.dump() +
                            "; let reads = 0; const grows = (small) => (++reads > 1 ? window.__big : small);"
                            "try { return {ok: await window.__MURMORA__.invoke('" + c.command + "', " + c.args +
                            ")}; } catch (e) { return {error: e}; }",
            std::chrono::seconds(90));
        const long long grown = (status_kib("VmHWM") - before) / 1024;
        page("settings", "delete window.__big; return true;");
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_EQ(*refused, json({{"error", c.error}})) << c.where << " " << c.command;
        EXPECT_EQ(recording::phase(harness_->app()),
                  std::string_view(c.command) == "submit_audio" ? recording::Phase::Idle : recording::Phase::Transcribing)
            << c.where << " " << c.command;
        EXPECT_LT(grown, static_cast<long long>(c.most_mib))
            << c.where << " " << c.command << ": " << grown << " MiB held for a message of " << chars / MIB << " MiB";
    }
    recording::set_phase(harness_->app(), recording::Phase::Idle);
}

// Whatever bytes an error text picked up on its way, the page's call is rejected with text.
TEST_F(Bridge, ErrorTextsReachThePageAsUtf8) {
    support::ScopedEnv key("GROQ_API_KEY", "gsk_test");
    support::ScopedEnv base("MURMORA_STT_BASE_URL", "http://127.0.0.1:1/\xff\xfe");
    EXPECT_EQ(invoke("overlay", "submit_audio", {{"audioBase64", "AAAA"}}),
              json({{"error", "error sending request for url (http://127.0.0.1:1/\xef\xbf\xbd\xef\xbf\xbd/"
                              "audio/transcriptions)"}}));
}

// The bridge answers the page's own script in its main frame, nothing else that can post:
// what has not its token is refused, with the text that says so.
TEST_F(Bridge, OnlyTheBridgeOfThePagesMainFrameIsAnswered) {
    const json got = page("settings", R"(
        const frame = document.createElement('iframe');
        document.body.appendChild(frame);
        const ask = (handler) => Promise.race([
          handler.postMessage({cmd: 'get_settings', args: {}}).then(
            v => ({answered: v === undefined ? 'undefined' : v}),
            e => ({refused: e?.message ?? String(e)})),
          new Promise(resolve => setTimeout(() => resolve({silence: true}), 1000))]);
        const out = {
          iframe: await ask(frame.contentWindow.webkit.messageHandlers.murmora),
          direct: await ask(window.webkit.messageHandlers.murmora),
        };
        frame.remove();
        return out;)");
    for (const char* from : {"iframe", "direct"})
        EXPECT_EQ(got.value(from, json()), json({{"refused", "call refused: it does not carry the page's token"}}))
            << from;
    EXPECT_EQ(invoke("settings", "get_settings", json::object()).contains("ok"), true);
}

// Every call of the page that the bridge refuses is rejected with a text that says why, and
// nothing of it runs: the settings file stays as it was.
TEST_F(Bridge, RefusedCallsAreRejectedWithTheirTextAndNothingRuns) {
    const auto file = config_->path() / "murmora" / "settings.json";
    ASSERT_EQ(invoke("settings", "set_settings", {{"settings", DEFAULTS}}), json({{"ok", nullptr}}));
    const std::string before = support::read_file(file);
    const std::string record = "{...JSON.parse(" + json(DEFAULTS.dump()).dump() + "), mode: 'translate'}";
    const struct {
        const char* what;
        std::string post;  // a promise, in the page
        const char* error;
    } cases[] = {
        {"lone low surrogate", "window.__MURMORA__.invoke('set_settings', {settings: {..." + record +
                                   ", language: '\\uDC00'}})",
         "invalid args for command `set_settings`: a text in them is not valid Unicode (a lone surrogate)"},
        {"lone high surrogate", "window.__MURMORA__.invoke('overlay_log', {msg: 'x\\uD800y'})",
         "invalid args for command `overlay_log`: a text in them is not valid Unicode (a lone surrogate)"},
        {"surrogate in a key", "window.__MURMORA__.invoke('set_settings', {settings: " + record +
                                   ", ['\\uDC00']: 1})",
         "invalid args for command `set_settings`: a text in them is not valid Unicode (a lone surrogate)"},
        {"cyclic arguments", "(() => { const s = " + record +
                                 "; s.self = s; return window.__MURMORA__.invoke('set_settings', {settings: s}); })()",
         "invalid args for command `set_settings`: they cannot be read as JSON"},
        {"no token", "window.webkit.messageHandlers.murmora.postMessage({cmd: 'set_settings', args: {settings: " +
                         record + "}})",
         "call refused: it does not carry the page's token"},
        {"another token", "window.webkit.messageHandlers.murmora.postMessage({cmd: 'set_settings', args: "
                          "{settings: " + record + "}, token: '0123456789abcdef0123456789abcdef'})",
         "call refused: it does not carry the page's token"},
        {"a name that is not a text", "window.__MURMORA__.invoke(5, {})",
         "call refused: its command name is not a text"},
        {"not an object", "window.webkit.messageHandlers.murmora.postMessage('set_settings')",
         "call refused: it does not carry the page's token"},
    };
    for (const auto& c : cases) {
        const json got = page("settings", "try { return {ok: await " + c.post +
                                              "}; } catch (e) { return {error: e?.message ?? String(e)}; }");
        EXPECT_EQ(got, json({{"error", c.error}})) << c.what;
        EXPECT_EQ(support::read_file(file), before) << c.what;
    }
}

}  // namespace
