// Whole pastes with the real X clipboard (an Xvfb of the test's own, the shell's GTK loop)
// and the fake portal with the test EIS server on a private bus.
#include "paste.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <thread>

#include "shell/clipboard.hpp"
#include "support/paste_desktop.hpp"

using namespace std::chrono_literals;
using support::EisServer;
using support::FakePortal;
using support::FakePortalOptions;
using support::Fault;
using support::named;
using Clock = std::chrono::steady_clock;

namespace {

// One desktop for the whole program: GTK starts once per process.
struct Desktop : testing::Environment {
    void SetUp() override { desktop = std::make_unique<support::PasteDesktop>(); }
    void TearDown() override { desktop.reset(); }
    std::unique_ptr<support::PasteDesktop> desktop;
};

Desktop* const environment = static_cast<Desktop*>(testing::AddGlobalTestEnvironment(new Desktop));

class PasteText : public testing::Test {
protected:
    PasteText() : eis_(&environment->desktop->eis), portal_(&environment->desktop->portal) {}
    void SetUp() override {
        support::empty_input_cache();
        portal_->set_options({});
        eis_->set_fault(std::nullopt);
        eis_->on_key(nullptr);
        first_client_ = eis_->client_count();
        calls_before_ = portal_->calls().size();
    }

    static const shell::App& app() { return environment->desktop->app(); }
    static std::optional<std::string> clipboard() {
        auto text = shell::clipboard::read_text(app());
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }
    static void set_clipboard(const std::string& text) { ASSERT_TRUE(shell::clipboard::write_text(app(), text)); }

    // Key requests of the clients that came during this test.
    std::vector<std::vector<std::uint64_t>> keys_in(const std::vector<support::EisRequest>& requests) const {
        std::vector<std::vector<std::uint64_t>> out;
        for (const auto& r : named(requests, "ei_keyboard.key"))
            if (r.client >= first_client_) out.push_back(r.args);
        return out;
    }
    std::vector<std::vector<std::uint64_t>> keys() const { return keys_in(eis_->requests()); }
    bool wait_for_keys(std::size_t count) const {
        return eis_->wait_for([&](auto& requests) { return keys_in(requests).size() == count; }, 2s);
    }
    std::vector<std::string> new_calls() const {
        auto calls = portal_->calls();
        return {calls.begin() + static_cast<long>(calls_before_), calls.end()};
    }

    EisServer* eis_;
    FakePortal* portal_;
    int first_client_ = 0;
    std::size_t calls_before_ = 0;
};

const std::vector<std::vector<std::uint64_t>> ctrl_v = {{29, 1}, {47, 1}, {47, 0}, {29, 0}};

TEST_F(PasteText, EmptyTextTouchesNothing) {
    set_clipboard("avant");
    const auto start = Clock::now();
    EXPECT_TRUE(paste::paste_text(app(), ""));
    EXPECT_LT(Clock::now() - start, 50ms);
    EXPECT_EQ(clipboard(), "avant");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(new_calls().empty());
    EXPECT_EQ(eis_->client_count(), first_client_);
}

class PasteTranscript : public PasteText, public testing::WithParamInterface<std::string> {};

TEST_P(PasteTranscript, IsOnTheClipboardWhenCtrlVArrivesThenThePreviousTextReturns) {
    const std::string transcript = GetParam();
    set_clipboard("texte d'avant");
    std::mutex seen_mutex;
    std::optional<std::string> at_v;
    Clock::time_point v_time;
    eis_->on_key([&](std::uint32_t code, std::uint32_t state, int) {
        if (code != 47 || state != 1) return;
        const auto arrived = Clock::now();
        auto now = clipboard();
        std::lock_guard lock(seen_mutex);
        at_v = now;
        v_time = arrived;
    });

    const auto start = Clock::now();
    auto result = paste::paste_text(app(), transcript);
    const auto end = Clock::now();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(clipboard(), "texte d'avant");
    ASSERT_TRUE(wait_for_keys(4));
    EXPECT_EQ(keys(), ctrl_v);
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(at_v, transcript);
    EXPECT_GE(v_time - start, 180ms);
    EXPECT_GE(end - v_time, 400ms);
    EXPECT_GE(end - start, 620ms);
    EXPECT_TRUE(support::input_cached());
}

// A text of spaces is not empty: it is pasted as it is.
INSTANTIATE_TEST_SUITE_P(Texts, PasteTranscript, testing::Values("Bonjour, ceci est une dictée.", "   "));

TEST_F(PasteText, EmptyClipboardLeavesTheTranscript) {
    app().invoke([] {
        GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(board, "x", -1);
        gtk_clipboard_clear(board);
    });
    ASSERT_FALSE(clipboard());
    ASSERT_TRUE(paste::paste_text(app(), "la dictée"));
    EXPECT_EQ(clipboard(), "la dictée");
}

// A paste that fails leaves the transcript for the user's own Ctrl+V, as its error says.
TEST_F(PasteText, FailedOpeningIsReportedAndTheTranscriptStays) {
    set_clipboard("précieux");
    portal_->set_options(FakePortalOptions{.version = 1});
    const auto start = Clock::now();
    auto result = paste::paste_text(app(), "transcription");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "connexion libei impossible: le portail RemoteDesktop ne permet pas l'injection de touches (version 1 < 2)");
    EXPECT_GE(Clock::now() - start, 580ms);
    EXPECT_EQ(clipboard(), "transcription");
    EXPECT_FALSE(support::input_cached());
}

TEST_F(PasteText, BothAttemptsFailingGiveTheSecondTextAndKeepTheTranscript) {
    set_clipboard("précieux");
    ASSERT_TRUE(paste::paste_text(app(), "premier"));
    ASSERT_TRUE(wait_for_keys(4));
    eis_->fault_all(Fault::close);
    eis_->set_fault(support::FaultRule{Fault::pause, 1});

    testing::internal::CaptureStderr();
    auto result = paste::paste_text(app(), "second");
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "click V: le bureau a suspendu le clavier virtuel");
    EXPECT_NE(printed.find("[paste] first attempt failed (press modifier: le serveur EI a fermé la connexion), "
                           "rebuilding libei\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(clipboard(), "second");
    EXPECT_FALSE(support::input_cached());
}

// A paste that waits behind a pre-warm held up by the consent dialog times out after 5 s
// and leaves the transcript on the clipboard, for the Ctrl+V its error asks for. Its thread
// gets the lock later: it must not send Ctrl+V then, into whatever window has the focus by
// that time.
TEST_F(PasteText, TimedOutPasteSendsNoKeysOnceTheLockFrees) {
    set_clipboard("mot de passe");
    portal_->set_options(FakePortalOptions{.start_delay = 8000ms});
    testing::internal::CaptureStderr();
    std::thread prewarm(paste::prewarm);
    ASSERT_TRUE(portal_->wait_for_calls(calls_before_ + 4, 2s));  // prewarm waits on Start

    const auto start = Clock::now();
    auto result = paste::paste_text(app(), "transcription");
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "délai d'injection dépassé (collez avec Ctrl+V)");
    EXPECT_GE(elapsed, 5580ms);
    EXPECT_LT(elapsed, 7500ms);  // not held up until the pre-warm ends
    EXPECT_EQ(clipboard(), "transcription");

    prewarm.join();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "[paste] pre-warming libei (consent dialog may appear)\n[paste] libei ready, cached\n");
    // The waiting thread has had the lock by now.
    std::this_thread::sleep_for(300ms);
    {
        paste::CacheLock lock;
    }
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(support::input_cached());

    // The pre-warmed connection serves the next paste.
    portal_->set_options({});
    ASSERT_TRUE(paste::paste_text(app(), "encore"));
    ASSERT_TRUE(wait_for_keys(4));
    EXPECT_EQ(keys(), ctrl_v);
    const auto calls = new_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ConnectToEIS"), 1);
}

}  // namespace
