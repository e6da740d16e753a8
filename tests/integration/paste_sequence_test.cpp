// The paste's key sequence, its retry and the pre-warm, over the fake portal on a private
// bus and the test EIS server. No clipboard here (see paste_text_test).
#include "paste.hpp"

#include <gtest/gtest.h>

#include "support/eis_server.hpp"
#include "support/fake_portal.hpp"
#include "support/paste_desktop.hpp"
#include "support/session.hpp"

using namespace std::chrono_literals;
using support::EisOptions;
using support::EisRequest;
using support::EisServer;
using support::FakePortal;
using support::FakePortalOptions;
using support::Fault;
using support::named;

namespace {

// Counts how often name appears in the portal's call log, for example ConnectToEIS once per
// connection opened.
int count(const std::vector<std::string>& calls, const std::string& name) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

// Members are built in declaration order, bus then eis then portal, so the portal gets a live bus
// address and server. SetUp and TearDown empty the process-wide input cache, so a connection
// cached by one test is never reused by the next.
class PasteSequence : public testing::Test {
protected:
    // The default options serve most tests, and PasteWithoutV passes a keyboard layout of its own.
    explicit PasteSequence(EisOptions eis_options = {}) : eis(std::move(eis_options)), portal(bus.address(), eis) {}
    void SetUp() override { support::empty_input_cache(); }
    void TearDown() override { support::empty_input_cache(); }

    // Breaks the cached connection once the server has had all of the first paste.
    void break_after_first_paste() {
        // The fault waits until one stop_emulating has been seen, that is, until the whole first
        // shortcut has arrived. Faulting any earlier would break the first paste itself rather
        // than the cached connection.
        ASSERT_TRUE(eis.wait_for([](auto& r) { return named(r, "ei_device.stop_emulating").size() == 1; }, 2s));
        eis.fault_all(Fault::close);
    }

    // Collects the arguments of each ei_keyboard.key request sent by one client. Client 0 is the
    // first connection and client 1 the rebuilt one.
    std::vector<std::vector<std::uint64_t>> keys_of(int client) const {
        std::vector<std::vector<std::uint64_t>> keys;
        for (const auto& key : named(eis.requests_of(client), "ei_keyboard.key")) keys.push_back(key.args);
        return keys;
    }

    support::PrivateBus bus;
    EisServer eis;
    FakePortal portal;
};

// The expected pairs of key code and state: the first code is pressed, the second is pressed and
// released, and then the first is released.
const std::vector<std::vector<std::uint64_t>> ctrl_v = {{29, 1}, {47, 1}, {47, 0}, {29, 0}};

TEST_F(PasteSequence, ShortcutIsControlThenVWithGapsAndLatestSerials) {
    // The connection is opened directly rather than through the cache. The server's last serial is
    // read after opening, because every device request must carry it.
    auto connection = input::open(paste::input_settings());
    ASSERT_TRUE(connection) << connection.error();
    const std::uint64_t serial = eis.last_serial();
    ASSERT_TRUE(paste::send_paste_shortcut(*connection));
    ASSERT_TRUE(eis.wait_for([](auto& r) { return !named(r, "ei_device.stop_emulating").empty(); }, 2s));

    std::vector<EisRequest> sequence;
    // ei_device.ready is left out because it belongs to the connection setup and is not part of
    // the shortcut.
    for (const auto& r : eis.requests_of(0))
        if (r.name.starts_with("ei_keyboard.") || (r.name.starts_with("ei_device.") && r.name != "ei_device.ready"))
            sequence.push_back(r);
    std::vector<std::string> names;
    for (const auto& r : sequence) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ei_device.start_emulating", "ei_keyboard.key", "ei_device.frame",
                                               "ei_keyboard.key", "ei_device.frame", "ei_keyboard.key",
                                               "ei_device.frame", "ei_keyboard.key", "ei_device.frame",
                                               "ei_device.stop_emulating"}));
    EXPECT_EQ(keys_of(0), ctrl_v);
    EXPECT_EQ(sequence.front().args, (std::vector<std::uint64_t>{serial, 1}));
    EXPECT_EQ(sequence.back().args, (std::vector<std::uint64_t>{serial}));
    // Each frame carries the serial and then a timestamp. With 20 ms equal to 20000, the
    // timestamps count microseconds. frames[0] and [1] follow the first two presses, and frames[2]
    // and [3] the two releases.
    const auto frames = named(sequence, "ei_device.frame");
    ASSERT_EQ(frames.size(), 4u);
    for (const auto& frame : frames) EXPECT_EQ(frame.args[0], serial);
    // 20 ms between Control down and "v", and between "v" and Control up.
    EXPECT_GE(frames[1].args[1] - frames[0].args[1], 20000u);
    EXPECT_GE(frames[3].args[1] - frames[2].args[1], 20000u);
    // No protocol misuse was seen by the server.
    EXPECT_TRUE(eis.violations().empty());
}

// Fields: what names the test instance, rule is a fault set before opening, broken_before closes
// every client once the connection is open, and error is the exact text expected. Its prefix names
// the step.
struct StepFailure {
    const char* what;
    std::optional<support::FaultRule> rule;
    bool broken_before = false;
    const char* error;
};

class PasteShortcutFailure : public PasteSequence, public testing::WithParamInterface<StepFailure> {};

TEST_P(PasteShortcutFailure, NamesTheStepThatFailed) {
    const auto& c = GetParam();
    eis.set_fault(c.rule);
    auto connection = input::open(paste::input_settings());
    ASSERT_TRUE(connection) << connection.error();
    // The close comes after open, so it is the send that fails at its first step rather than the
    // open.
    if (c.broken_before) eis.fault_all(Fault::close);
    auto result = paste::send_paste_shortcut(*connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(eis.violations().empty());
}

// The expected texts tie each case to one step: closed before the press, paused or disconnected at
// the click, closed at the release.
INSTANTIATE_TEST_SUITE_P(
    Steps, PasteShortcutFailure,
    testing::Values(
        StepFailure{"press", std::nullopt, true, "press modifier: le serveur EI a fermé la connexion"},
        StepFailure{"click_paused", support::FaultRule{Fault::pause, 1}, false,
                    "click V: le bureau a suspendu le clavier virtuel"},
        StepFailure{"click_disconnected", support::FaultRule{Fault::disconnect, 1}, false,
                    "click V: le serveur EI a mis fin à la connexion"},
        StepFailure{"release_closed", support::FaultRule{Fault::close, 3}, false,
                    "release modifier: le serveur EI a fermé la connexion"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

class PasteWithoutV : public PasteSequence {
protected:
    // In the "ru" layout no key produces "v", so the click cannot be made after Control is already
    // down.
    PasteWithoutV() : PasteSequence(EisOptions{.layout = "ru"}) {}
};

TEST_F(PasteWithoutV, ControlHeldAfterAFailedClickIsReleasedOnClose) {
    auto connection = input::open(paste::input_settings());
    ASSERT_TRUE(connection) << connection.error();
    auto result = paste::send_paste_shortcut(*connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "click V: aucune touche ne donne « v » dans la disposition du clavier");
    input::close(*connection);
    // The keys are read only after the disconnect, so the release sent on close has been recorded:
    // the first code, down then up.
    ASSERT_TRUE(eis.wait_for([](auto& r) { return !named(r, "ei_connection.disconnect").empty(); }, 2s));
    EXPECT_EQ(keys_of(0), (std::vector<std::vector<std::uint64_t>>{{29, 1}, {29, 0}}));
}

// Two pastes open one connection and send eight key requests, which is two shortcuts of four,
// without writing anything to stderr.
TEST_F(PasteSequence, SimulatePasteOpensOnceThenReuses) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(paste::simulate_paste());
    ASSERT_TRUE(paste::simulate_paste());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(count(portal.calls(), "ConnectToEIS"), 1);
    ASSERT_TRUE(eis.wait_for([](auto& r) { return named(r, "ei_keyboard.key").size() == 8; }, 2s));
    EXPECT_TRUE(support::input_cached());
}

// The second paste fails at the press on the broken connection, logs the failure, and reopens (a
// second ConnectToEIS). The new client, client 1, then receives the full shortcut.
TEST_F(PasteSequence, BrokenCachedConnectionIsRebuiltOnceAndKept) {
    ASSERT_TRUE(paste::simulate_paste());
    break_after_first_paste();

    testing::internal::CaptureStderr();
    auto result = paste::simulate_paste();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[paste] first attempt failed (press modifier: le serveur EI a fermé la connexion), rebuilding libei\n");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(count(portal.calls(), "ConnectToEIS"), 2);
    ASSERT_TRUE(eis.wait_for([](auto& r) { return named(r, "ei_device.stop_emulating").size() == 2; }, 2s));
    EXPECT_EQ(keys_of(1), ctrl_v);

    // The fresh connection stays cached.
    ASSERT_TRUE(paste::simulate_paste());
    EXPECT_EQ(count(portal.calls(), "ConnectToEIS"), 2);
    EXPECT_TRUE(eis.violations().empty());
}

TEST_F(PasteSequence, WhenBothAttemptsFailTheSecondTextIsReturned) {
    ASSERT_TRUE(paste::simulate_paste());
    break_after_first_paste();
    // The rule applies to the reopened connection, so the retry fails at the click. The error
    // returned is this second one, not the first, and no connection stays cached.
    eis.set_fault(support::FaultRule{Fault::disconnect, 1});

    testing::internal::CaptureStderr();
    auto result = paste::simulate_paste();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[paste] first attempt failed (press modifier: le serveur EI a fermé la connexion), rebuilding libei\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "click V: le serveur EI a mis fin à la connexion");
    EXPECT_FALSE(support::input_cached());
}

TEST_F(PasteSequence, FailedReopeningHasItsOwnPrefix) {
    ASSERT_TRUE(paste::simulate_paste());
    break_after_first_paste();
    // The reopen fails on the portal version, and its error starts with "reconnexion" where a
    // first open uses "connexion". Stderr is captured only to keep the output quiet.
    portal.set_options(FakePortalOptions{.version = 1});
    testing::internal::CaptureStderr();
    auto result = paste::simulate_paste();
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "reconnexion libei impossible: le portail RemoteDesktop ne permet pas l'injection de touches (version 1 < 2)");
    EXPECT_FALSE(support::input_cached());
}

// A failed first open is not retried: the version is asked once and there is no "first attempt
// failed" line.
TEST_F(PasteSequence, FailedFirstOpeningIsNotRetriedInTheSamePaste) {
    portal.set_options(FakePortalOptions{.version = 1});
    testing::internal::CaptureStderr();
    auto result = paste::simulate_paste();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "connexion libei impossible: le portail RemoteDesktop ne permet pas l'injection de touches (version 1 < 2)");
    EXPECT_EQ(count(portal.calls(), "version"), 1);
    EXPECT_FALSE(support::input_cached());

    // The next paste tries again.
    portal.set_options({});
    EXPECT_TRUE(paste::simulate_paste());
}

// The first prewarm logs two lines and caches the connection.
TEST_F(PasteSequence, PrewarmOpensAndCachesOnce) {
    testing::internal::CaptureStderr();
    paste::prewarm();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[paste] pre-warming libei (consent dialog may appear)\n[paste] libei ready, cached\n");
    EXPECT_TRUE(support::input_cached());

    // Already cached: silent, and nothing opened.
    testing::internal::CaptureStderr();
    paste::prewarm();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(count(portal.calls(), "ConnectToEIS"), 1);

    // The paste uses the pre-warmed connection.
    ASSERT_TRUE(paste::simulate_paste());
    EXPECT_EQ(count(portal.calls(), "ConnectToEIS"), 1);
}

// With the portal's Start cancelled, the prewarm logs the reason and caches nothing.
TEST_F(PasteSequence, FailedPrewarmLeavesTheCacheEmpty) {
    portal.set_options(FakePortalOptions{.cancel_start = true});
    testing::internal::CaptureStderr();
    paste::prewarm();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[paste] pre-warming libei (consent dialog may appear)\n"
              "[paste] prewarm failed: la demande d'accès au clavier a été annulée (Start)\n");
    EXPECT_FALSE(support::input_cached());
}

}  // namespace
