// One submission per outcome, as the overlay page makes it: the events the page hears, the
// command's answer, the phase and the overlay afterwards. The service is a loopback server.
#include <gtest/gtest.h>

#include <mutex>

#include "recording.hpp"
#include "support/app_fixture.hpp"
#include "support/session.hpp"
#include "support/stt_server.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The key the environment provides; the "status" case expects the server's echo of it to come back
// masked as "***".
constexpr const char* KEY = "gsk_submit_key";
// "RIFF" and a few bytes: what matters here is that it is valid base64.
constexpr const char* AUDIO = "UklGRiQAAABXQVZFZm10IBAAAAABAAEA";

// One shell harness and its overlay page serve every test of the suite, so state shared across
// tests lives in static members: the event listeners are installed once, and each test clears only
// the recorded events before it submits.
class Submission : public ::testing::Test {
protected:
    // The config directory and both variables are set before the bus, keyring and harness are
    // made, so each of them starts with these already in the environment.
    static void SetUpTestSuite() {
        config_ = new support::TempDir("murmora-submit");
        env_.push_back(new support::ScopedEnv("XDG_CONFIG_HOME", config_->path().string()));
        env_.push_back(new support::ScopedEnv("GROQ_API_KEY", KEY));
        // A keyring that answers, holding no key: the key comes from the environment.
        bus_ = new support::PrivateBus();
        keyring_ = new support::Keyring(*bus_);
        harness_ = new support::ShellHarness();
        // A fatal assertion here returns from this function at once, and the listeners below are
        // then never installed.
        ASSERT_TRUE(harness_->wait_loaded("overlay"));
        for (const char* name : {"transcription-done", "transcription-error"})
            harness_->app().listen_any(name, [](const shell::Event& e) {
                // Events may arrive on a thread other than the test's, so both the listener and
                // events() take the mutex.
                std::lock_guard lock(mutex_);
                events_.push_back({e.name, e.payload});
            });
    }
    // Deletes in the reverse order of creation, so the harness goes before the keyring and bus it
    // was started alongside, and the variables are restored last but one.
    static void TearDownTestSuite() {
        delete harness_;
        delete keyring_;
        delete bus_;
        for (auto* e : env_) delete e;
        delete config_;
    }
    // Loops over cases call this by hand, since the fixture runs it only once per test.
    void SetUp() override {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Submits from the overlay page while the dictation is transcribing with the overlay shown.
    json submit(const std::string& base_url, const json& args) { return submit(base_url, args.dump()); }
    // `args` as a JavaScript expression.
    json submit(const std::string& base_url, const std::string& args) {
        // The base URL holds only for this one submission and is restored when the call returns.
        support::ScopedEnv url("MURMORA_STT_BASE_URL", base_url);
        const shell::App& app = harness_->app();
        // Phase and overlay are put in the state of a dictation that is transcribing, so each test
        // can check how the outcome changes them.
        recording::set_phase(app, recording::Phase::Transcribing);
        app.window("overlay")->show();
        // A rejected invoke is caught in the page and returned as {error: e}, so a refused command
        // reaches the test as data rather than as a failed eval; success comes back as {ok:
        // value}.
        auto answer = harness_->eval("overlay", "try { return {ok: await window.__MURMORA__.invoke('submit_audio', " +
                                                    args + ")}; } catch (e) { return {error: e}; }",
                                     90s);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        // When the eval itself fails, a null json is returned, so the caller's comparisons fail
        // instead of crashing.
        return answer ? *answer : json();
    }
    static json events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // A visibility that cannot be read counts as hidden.
    static bool overlay_shown() { return harness_->app().window("overlay")->is_visible().value_or(false); }

    static inline support::TempDir* config_ = nullptr;
    static inline std::vector<support::ScopedEnv*> env_;
    static inline support::PrivateBus* bus_ = nullptr;
    static inline support::Keyring* keyring_ = nullptr;
    static inline support::ShellHarness* harness_ = nullptr;
    static inline std::mutex mutex_;
    // Each entry is a [name, payload] pair, in the order the events were heard.
    static inline json events_ = json::array();
};

TEST_F(Submission, FailuresBeforeThePasteEndIdleWithTheOverlayShown) {
    // Routes by the request target: "status" gives a 401 that echoes the key, "html" gives an HTML
    // body, anything else gives JSON whose "text" is a number.
    support::SttServer server([](const support::HttpRequest& r) {
        if (r.target.find("status") != std::string::npos) return support::HttpReply::answer(401, "bad key " + std::string(KEY));
        if (r.target.find("html") != std::string::npos) return support::HttpReply::answer(200, "<html>", "text/html");
        return support::HttpReply::answer(200, R"({"text": 42})");
    });
    const struct {
        const char* name;
        std::string base;
        json args;
        std::string message;
    } cases[] = {
        {"bad base64", server.url(), {{"audioBase64", "UklGRg"}}, "Invalid padding"},
        {"line break", server.url(), {{"audioBase64", "Ukl\nGRg="}}, "Invalid symbol 10, offset 3."},
        {"status", server.url("/status"), {{"audioBase64", AUDIO}}, "Groq 401 Unauthorized: bad key ***"},
        {"no text", server.url(), {{"audioBase64", AUDIO}}, "Réponse Groq sans champ 'text'."},
        {"refused", "http://127.0.0.1:9", {{"audioBase64", AUDIO}},
         "error sending request for url (http://127.0.0.1:9/audio/transcriptions)"},
    };
    // Each case starts from an empty event list, and all five must end idle with the overlay still
    // shown.
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(submit(c.base, c.args), json({{"error", c.message}})) << c.name;
        EXPECT_EQ(events(), json::array({json::array({"transcription-error", c.message})})) << c.name;
        EXPECT_EQ(recording::phase(harness_->app()), recording::Phase::Idle) << c.name;
        EXPECT_TRUE(overlay_shown()) << c.name;
    }
    SetUp();
    // Only the end of this message is checked, since its start is not fixed here.
    const json html = submit(server.url("/html"), {{"audioBase64", AUDIO}});
    EXPECT_NE(html.value("error", "").find(" at line 1 column 1"), std::string::npos) << html;
}

TEST_F(Submission, WithoutAKeyNothingIsSent) {
    support::SttServer server([](const support::HttpRequest&) { return support::HttpReply::answer(200, R"({"text":"x"})"); });
    // With the variable unset and the keyring empty, no key can be found at all.
    support::ScopedEnv no_key("GROQ_API_KEY", std::nullopt);
    const std::string message = "Aucune clé API Groq. Ouvrez les réglages.";
    EXPECT_EQ(submit(server.url(), {{"audioBase64", AUDIO}}), json({{"error", message}}));
    EXPECT_EQ(events(), json::array({json::array({"transcription-error", message})}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(recording::phase(harness_->app()), recording::Phase::Idle);
}

// Refused before anything is sent, yet during a dictation: that dictation ends as a failure
// instead of leaving every later toggle ignored.
TEST_F(Submission, AnArgumentThatCannotBeReadEndsTheDictation) {
    // One object lacks the field and the other holds a number, so both fail to be read before any
    // request goes out.
    for (const json& args : {json::object(), json({{"audioBase64", 12}})}) {
        SetUp();
        const json answer = submit("http://127.0.0.1:9", args);
        const std::string error = answer.value("error", "");
        EXPECT_TRUE(error.starts_with("invalid args `audioBase64` for command `submit_audio`: ")) << answer;
        EXPECT_EQ(recording::phase(harness_->app()), recording::Phase::Idle);
        EXPECT_EQ(events(), json::array({json::array({"transcription-error", error})}));
    }
}

// Refused before anything is sent, yet during a dictation: that dictation ends as a failure.
TEST_F(Submission, ARecordingTooBigToTakeEndsTheDictation) {
    support::SttServer server([](const support::HttpRequest&) { return support::HttpReply::answer(200, R"({"text":"x"})"); });
    // 32 × 1024 × 1024 + 4 = 33554436 characters, one group of four over the 33554432 limit;
    // repeating 'AAAA' size / 4 = 8388609 times in the page builds exactly that many, while the
    // script sent stays short.
    const std::size_t size = 32 * 1024 * 1024 + 4;
    const std::string message = "invalid args `audioBase64` for command `submit_audio`: a recording of " +
                                std::to_string(size) + " base64 characters, at most 33554432 are accepted";
    EXPECT_EQ(submit(server.url(), "{audioBase64: 'AAAA'.repeat(" + std::to_string(size / 4) + ")}"),
              json({{"error", message}}));
    EXPECT_EQ(events(), json::array({json::array({"transcription-error", message})}));
    EXPECT_EQ(recording::phase(harness_->app()), recording::Phase::Idle);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Submission, AnEmptyTextEndsTheDictationWithoutAPaste) {
    support::SttServer server([](const support::HttpRequest&) { return support::HttpReply::answer(200, R"({"text":"  "})"); });
    // An empty recording is still sent, and a text of only spaces gives a done event with an empty
    // payload, no paste, and a hidden overlay.
    EXPECT_EQ(submit(server.url(), {{"audioBase64", ""}}), json({{"ok", nullptr}}));
    EXPECT_EQ(events(), json::array({json::array({"transcription-done", ""})}));
    EXPECT_EQ(recording::phase(harness_->app()), recording::Phase::Idle);
    EXPECT_FALSE(overlay_shown());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].part("file")->data, "");
}

// No desktop portal answers here, so the paste fails after the text was announced.
TEST_F(Submission, ATextIsAnnouncedThenAFailedPasteIsReported) {
    support::SttServer server([](const support::HttpRequest&) {
        return support::HttpReply::answer(200, R"({"text":" Bonjour "})");
    });
    // The paste failure is printed by this same process, so its stderr is captured around the
    // submission.
    testing::internal::CaptureStderr();
    const json answer = submit(server.url(), {{"audioBase64", AUDIO}});
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.contains("error")) << answer;
    const std::string message = answer["error"];
    // The text " Bonjour " is announced trimmed to "Bonjour", and only afterwards is the paste
    // error sent.
    EXPECT_EQ(events(), json::array({json::array({"transcription-done", "Bonjour"}),
                                     json::array({"transcription-error", message})}));
    EXPECT_NE(printed.find("[submit] paste failed: " + message + "\n"), std::string::npos) << printed;
    EXPECT_EQ(recording::phase(harness_->app()), recording::Phase::Idle);
    EXPECT_FALSE(overlay_shown());
}

}  // namespace
