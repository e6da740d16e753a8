// The emulated-input connection through a fake RemoteDesktop portal on a private session
// bus, down to the key events at the test EIS server.
#include "input/connection.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/eis_server.hpp"
#include "support/fake_portal.hpp"
#include "support/session.hpp"

using namespace std::chrono_literals;
using support::EisOptions;
using support::EisServer;
using support::FakePortal;
using support::FakePortalOptions;
using support::named;

namespace {

using Calls = std::vector<std::string>;
// Checks input::open end to end against a FakePortal and an EisServer that both live on a
// PrivateBus: the portal records each call it receives in order, and the EIS server records the ei
// requests it gets. Each test builds a Desktop, opens a connection with quick_settings, then
// compares the portal's call list or the key arguments the server saw. The Refusal and Layout
// tables drive two parameterised suites. full_opening is the exact call sequence a successful open
// produces; Session.Close follows it only once the connection is closed.
const Calls full_opening = {"version", "CreateSession", "SelectDevices types=1", "Start parent=''", "ConnectToEIS"};

// Every portal and server wait is bounded, so a silent portal fails the test in seconds instead of
// hanging it; the refusal suite shortens consent further.
input::Settings quick_settings() {
    input::Settings settings;
    settings.x11_display = "__test_no_x11__";
    settings.wayland_display = "__test_no_wayland__";
    settings.portal.request = 5s;
    settings.portal.consent = 5s;
    settings.server_wait = 2s;
    return settings;
}

// Members are built in declaration order, not the order of the initializer list: bus exists before
// portal needs its address, and eis before portal takes it. Destruction runs the other way:
// portal, then eis, then bus.
struct Desktop {
    explicit Desktop(FakePortalOptions portal_options = {}, EisOptions eis_options = {})
        : eis(std::move(eis_options)), portal(bus.address(), eis, portal_options) {}
    support::PrivateBus bus;
    EisServer eis;
    FakePortal portal;
};

// The expected keys trace the three sends: Control press gives {29, 1}, the v click gives {47, 1}
// then {47, 0}, and Control release gives {29, 0}, four key requests in all.
TEST(Portal, OpensTheSessionAndTypesOnTheKeyboard) {
    Desktop desktop;
    auto connection = input::open(quick_settings());
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(desktop.portal.calls(), full_opening);

    ASSERT_TRUE(input::send_key(*connection, input::Control{}, input::Direction::press));
    ASSERT_TRUE(input::send_key(*connection, U'v', input::Direction::click));
    ASSERT_TRUE(input::send_key(*connection, input::Control{}, input::Direction::release));
    ASSERT_TRUE(desktop.eis.wait_for([](auto& r) { return named(r, "ei_keyboard.key").size() == 4; }, 2s));
    std::vector<std::vector<std::uint64_t>> keys;
    for (const auto& key : named(desktop.eis.requests(), "ei_keyboard.key")) keys.push_back(key.args);
    EXPECT_EQ(keys, (std::vector<std::vector<std::uint64_t>>{{29, 1}, {47, 1}, {47, 0}, {29, 0}}));

    input::close(*connection);
    ASSERT_TRUE(desktop.eis.wait_for([](auto& r) { return !named(r, "ei_connection.disconnect").empty(); }, 2s));
    // Six calls means the five of full_opening plus one more, which must be Session.Close.
    ASSERT_TRUE(desktop.portal.wait_for_calls(full_opening.size() + 1, 2s));
    EXPECT_EQ(desktop.portal.calls().back(), "Session.Close");
    EXPECT_TRUE(desktop.eis.violations().empty());
}

TEST(Portal, SessionHandleGivenAsStringIsAccepted) {
    Desktop desktop(FakePortalOptions{.session_handle_as_string = true});
    auto connection = input::open(quick_settings());
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(desktop.portal.calls(), full_opening);
}

// The connection leaves scope while Control is still held; the server must still see a disconnect,
// and a second key request that releases code 29.
TEST(Portal, ConnectionDroppedWithoutCloseStillReleasesKeys) {
    Desktop desktop;
    {
        auto connection = input::open(quick_settings());
        ASSERT_TRUE(connection) << connection.error();
        ASSERT_TRUE(input::send_key(*connection, input::Control{}, input::Direction::press));
    }
    ASSERT_TRUE(desktop.eis.wait_for([](auto& r) { return !named(r, "ei_connection.disconnect").empty(); }, 2s));
    const auto keys = named(desktop.eis.requests(), "ei_keyboard.key");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].args, (std::vector<std::uint64_t>{29, 0}));
}

struct Refusal {
    const char* what;
    FakePortalOptions options;
    const char* error;
    Calls calls;
};

class PortalRefusal : public testing::TestWithParam<Refusal> {};

// With consent cut to 300 ms, the unanswered-Start case times out well inside the 3 s bound, and
// its message reports 0.3 s. The 50 ms pause after the expected count lets any extra call land, so
// a longer list fails the comparison. A client count of zero shows open never reached the EIS
// server.
TEST_P(PortalRefusal, FailsWithAClearTextAndGoesNoFurther) {
    const auto& c = GetParam();
    Desktop desktop(c.options);
    auto settings = quick_settings();
    settings.portal.consent = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto connection = input::open(settings);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(desktop.portal.wait_for_calls(c.calls.size(), 2s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(desktop.portal.calls(), c.calls);
    EXPECT_EQ(desktop.eis.client_count(), 0);
}

// A version-1 portal stops the sequence right after the version query; every other refusal reaches
// Start and then closes the session it created.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortalRefusal,
    testing::Values(
        Refusal{"version_1", FakePortalOptions{.version = 1},
                "le portail RemoteDesktop ne permet pas l'injection de touches (version 1 < 2)", {"version"}},
        Refusal{"start_cancelled",
                FakePortalOptions{.cancel_start = true},
                "la demande d'accès au clavier a été annulée (Start)",
                {"version", "CreateSession", "SelectDevices types=1", "Start parent=''", "Session.Close"}},
        Refusal{"keyboard_not_granted",
                FakePortalOptions{.devices_granted = 2},
                "le bureau n'a pas accordé l'accès au clavier",
                {"version", "CreateSession", "SelectDevices types=1", "Start parent=''", "Session.Close"}},
        Refusal{"start_unanswered",
                FakePortalOptions{.answer_start = false},
                "le portail RemoteDesktop ne répond pas à Start (délai de 0.3 s dépassé)",
                {"version", "CreateSession", "SelectDevices types=1", "Start parent=''", "Session.Close"}}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// Only the bus runs here, with no portal on it, so only the prefix of the error is fixed; the rest
// is whatever the bus reports.
TEST(Portal, NoPortalOnTheBus) {
    support::PrivateBus bus;
    auto connection = input::open(quick_settings());
    ASSERT_FALSE(connection);
    EXPECT_TRUE(connection.error().starts_with("portail RemoteDesktop injoignable: ")) << connection.error();
}

struct Layout {
    const char* what;
    EisOptions eis;
    std::uint64_t v_code;
};

class PortalLayout : public testing::TestWithParam<Layout> {};

// A single click must send press then release with the same key code, v_code, which the layout,
// variant and active group of the EIS server decide.
TEST_P(PortalLayout, VIsTypedWithTheKeyOfTheDesktopLayout) {
    const auto& c = GetParam();
    Desktop desktop({}, c.eis);
    auto connection = input::open(quick_settings());
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(input::send_key(*connection, U'v', input::Direction::click));
    ASSERT_TRUE(desktop.eis.wait_for([](auto& r) { return named(r, "ei_keyboard.key").size() == 2; }, 2s));
    const auto keys = named(desktop.eis.requests(), "ei_keyboard.key");
    EXPECT_EQ(keys[0].args, (std::vector<std::uint64_t>{c.v_code, 1}));
    EXPECT_EQ(keys[1].args, (std::vector<std::uint64_t>{c.v_code, 0}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, PortalLayout,
                         testing::Values(Layout{"us", EisOptions{}, 47},
                                         Layout{"dvorak", EisOptions{.layout = "us", .variant = "dvorak"}, 52},
                                         Layout{"ru_us_group0", EisOptions{.layout = "ru,us", .group = 0}, 47},
                                         Layout{"dvorak_us_group1", EisOptions{.layout = "us,us", .variant = "dvorak,", .group = 1}, 47}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// The default layout has no key for ж, so send_key fails with this text.
TEST(Portal, CharacterMissingFromTheLayoutIsAnError) {
    Desktop desktop;
    auto connection = input::open(quick_settings());
    ASSERT_TRUE(connection) << connection.error();
    auto sent = input::send_key(*connection, U'ж', input::Direction::click);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "aucune touche ne donne « ж » dans la disposition du clavier");
}

}  // namespace
