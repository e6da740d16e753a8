// The EI sender against the test EIS server over real unix sockets.
#include "input/ei_client.hpp"

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "support/eis_server.hpp"

using namespace std::chrono_literals;
using support::EisOptions;
using support::EisRequest;
using support::EisServer;
using support::Fault;
using support::named;

namespace {

// Default timeout for ei_connect and for server.wait_for. The timeout tests pass their own shorter
// limits, so their failures come well inside this one.
constexpr std::chrono::milliseconds wait = 2000ms;

// Reads CLOCK_MONOTONIC as microseconds so that frame timestamps sent by the client can be bounded
// by the test's own clock. For example, 5 s and 250000 ns give 5000250.
std::uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// What the client sent after its set-up, which ends with a sync.
std::vector<std::string> names_after_setup(const std::vector<EisRequest>& requests) {
    // Everything up to and including the first sync counts as set-up. The flag is set after the
    // push, so the first sync is dropped but any later sync, such as the one close sends, is kept.
    // For example, bind, ready, sync, key, sync gives key, sync.
    std::vector<std::string> out;
    bool set_up = false;
    for (const auto& r : requests) {
        if (set_up) out.push_back(r.name);
        if (r.name == "ei_connection.sync") set_up = true;
    }
    return out;
}

// True when at least one recorded request has exactly this name.
bool has(const std::vector<EisRequest>& requests, const std::string& name) { return !named(requests, name).empty(); }

// The server asks for keyboard mask 0x40, and the client must send that same value back in its
// seat bind rather than a fixed mask.
TEST(EiClient, HandshakeAnnouncesASenderAndBindsTheKeyboardMask) {
    EisServer server(EisOptions{.keyboard_mask = 0x40});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();

    const auto requests = server.requests_of(0);
    std::vector<std::string> order;
    // Adds the text argument when there is one, so the interface_version requests can be told
    // apart by interface and the name request can be checked.
    for (const auto& r : requests) order.push_back(r.name + (r.text ? " " + *r.text : ""));
    const std::vector<std::string> expected = {
        "ei_handshake.handshake_version",
        "ei_handshake.context_type",
        "ei_handshake.name murmora",
        "ei_handshake.interface_version ei_connection",
        "ei_handshake.interface_version ei_callback",
        "ei_handshake.interface_version ei_pingpong",
        "ei_handshake.interface_version ei_seat",
        "ei_handshake.interface_version ei_device",
        "ei_handshake.interface_version ei_keyboard",
        "ei_handshake.finish",
        "ei_pingpong.done",
        "ei_seat.bind",
        "ei_device.ready",
        "ei_connection.sync",
    };
    EXPECT_EQ(order, expected);
    // handshake_version is sent with 1 and context_type with 2, as the server recorded them.
    EXPECT_EQ(requests[0].args, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(requests[1].args, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(named(requests, "ei_seat.bind")[0].args, (std::vector<std::uint64_t>{0x40}));
    // violations holds the protocol rules the server saw broken; each test that expects
    // well-formed traffic checks that it is empty.
    EXPECT_TRUE(server.violations().empty());
    input::ei_close(*keyboard);
}

TEST(EiClient, KeySequenceCarriesLatestSerialsAndOwnFrames) {
    EisServer server(EisOptions{.group = 0});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();
    // The serial the client must use is the last one the server sent during set-up, and ei_connect
    // stores it in last_serial.
    const std::uint64_t serial = server.last_serial();
    EXPECT_EQ(keyboard->last_serial, serial);
    // Taken before any key is sent, so the first frame timestamp can be checked to be no earlier
    // than this.
    const std::uint64_t before = monotonic_us();

    for (auto [code, pressed] : {std::pair{29u, true}, {47u, true}, {47u, false}, {29u, false}})
        ASSERT_TRUE(input::ei_key(*keyboard, code, pressed));
    // ei_key returns once the request is written, before the server has read it, so the test waits
    // for the stop that follows the last release.
    ASSERT_TRUE(server.wait_for([](auto& r) { return named(r, "ei_device.stop_emulating").size() == 1; }, wait));

    const auto requests = server.requests_of(0);
    const std::vector<std::string> expected = {
        "ei_device.start_emulating", "ei_keyboard.key", "ei_device.frame", "ei_keyboard.key", "ei_device.frame",
        "ei_keyboard.key",           "ei_device.frame", "ei_keyboard.key", "ei_device.frame", "ei_device.stop_emulating"};
    // One start_emulating, each key followed by its own frame, and a single stop only after the
    // last held key is released.
    EXPECT_EQ(names_after_setup(requests), expected);
    // start_emulating carries the current serial and a sequence number, which is 1 for the first
    // emulation.
    EXPECT_EQ(named(requests, "ei_device.start_emulating")[0].args, (std::vector<std::uint64_t>{serial, 1}));
    EXPECT_EQ(named(requests, "ei_device.stop_emulating")[0].args, (std::vector<std::uint64_t>{serial}));
    const auto keys = named(requests, "ei_keyboard.key");
    EXPECT_EQ(keys[0].args, (std::vector<std::uint64_t>{29, 1}));
    EXPECT_EQ(keys[1].args, (std::vector<std::uint64_t>{47, 1}));
    EXPECT_EQ(keys[2].args, (std::vector<std::uint64_t>{47, 0}));
    EXPECT_EQ(keys[3].args, (std::vector<std::uint64_t>{29, 0}));
    // Timestamps must never go backwards and must lie between the time taken before the first key
    // and now.
    std::uint64_t previous = before;
    for (const auto& frame : named(requests, "ei_device.frame")) {
        EXPECT_EQ(frame.args[0], serial);
        EXPECT_GE(frame.args[1], previous);  // CLOCK_MONOTONIC microseconds
        EXPECT_LE(frame.args[1], monotonic_us());
        previous = frame.args[1];
    }
    EXPECT_TRUE(server.violations().empty());
    input::ei_close(*keyboard);
}

// Each press and release round opens and closes its own emulation, so the three starts must carry
// sequences 1, 2 and 3.
TEST(EiClient, EachEmulationHasAGreaterSequence) {
    EisServer server;
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(input::ei_key(*keyboard, 30, true));
        ASSERT_TRUE(input::ei_key(*keyboard, 30, false));
    }
    ASSERT_TRUE(server.wait_for([](auto& r) { return named(r, "ei_device.stop_emulating").size() == 3; }, wait));
    std::vector<std::uint64_t> sequences;
    for (const auto& r : named(server.requests(), "ei_device.start_emulating")) sequences.push_back(r.args[1]);
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(server.violations().empty());
    input::ei_close(*keyboard);
}

// Closing while code 29 is still held must first send its release with a frame, then stop
// emulating, sync and disconnect.
TEST(EiClient, CloseReleasesHeldKeysThenSyncsAndDisconnects) {
    EisServer server;
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();
    ASSERT_TRUE(input::ei_key(*keyboard, 29, true));
    input::ei_close(*keyboard);
    ASSERT_TRUE(server.wait_for([](auto& r) { return has(r, "ei_connection.disconnect"); }, wait));
    const std::vector<std::string> expected = {"ei_device.start_emulating", "ei_keyboard.key", "ei_device.frame",
                                               "ei_keyboard.key",           "ei_device.frame", "ei_device.stop_emulating",
                                               "ei_connection.sync",        "ei_connection.disconnect"};
    const auto requests = server.requests_of(0);
    EXPECT_EQ(names_after_setup(requests), expected);
    EXPECT_EQ(named(requests, "ei_keyboard.key")[1].args, (std::vector<std::uint64_t>{29, 0}));
    EXPECT_TRUE(server.violations().empty());
    // Once the keyboard is closed, further keys are refused.
    EXPECT_FALSE(input::ei_key(*keyboard, 29, true));
}

TEST(EiClient, DeviceBelowVersionThreeIsNotAskedForReady) {
    // The server offers device version 2. The client must skip the ready request, and keys must
    // still go through without any violation.
    EisServer server(EisOptions{.device_version = 2});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();
    EXPECT_FALSE(has(server.requests(), "ei_device.ready"));
    ASSERT_TRUE(input::ei_key(*keyboard, 29, true));
    ASSERT_TRUE(input::ei_key(*keyboard, 29, false));
    input::ei_close(*keyboard);
    EXPECT_TRUE(server.violations().empty());
}

TEST(EiClient, ServerWithoutKeymapGetsTheDefaultLayout) {
    // Even when the server sends no keymap, ei_keymap must return a layout rather than null.
    EisServer server(EisOptions{.send_keymap = false});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();
    ASSERT_NE(input::ei_keymap(*keyboard), nullptr);
    input::ei_close(*keyboard);
}

// A keymap file shorter than announced would be read past its end (SIGBUS).
TEST(EiClient, KeymapShorterThanAnnouncedIsAConnectionError) {
    // Announces 1u << 20 = 1048576 bytes, more than the file holds. The connect must fail, and its
    // error must start with that announced size.
    EisServer server(EisOptions{.announced_keymap_size = 1u << 20});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_FALSE(keyboard);
    EXPECT_TRUE(keyboard.error().starts_with("disposition du clavier incohérente: 1048576 octets annoncés, le "
                                             "fichier envoyé en a "))
        << keyboard.error();
}

// Counts this process's open descriptors whose link target contains target. A failed read_symlink
// gives an empty path, which never matches.
int open_descriptors_to(std::string_view target) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).native().find(target) != std::string::npos) ++count;
    }
    return count;
}

TEST(EiClient, DescriptorsThatNoEventTakesAreClosed) {
    // The server sends five descriptors that no event takes. After connect, none of them may be
    // left open in this process, while the keymap is still received.
    EisServer server(EisOptions{.stray_fds = 5});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();
    EXPECT_NE(input::ei_keymap(*keyboard), nullptr);
    EXPECT_EQ(open_descriptors_to("/memfd:eis-stray"), 0);
    input::ei_close(*keyboard);
}

// While a message is incomplete its descriptors wait, but no more than one message can take.
TEST(EiClient, DescriptorsPilingUpForAnIncompleteMessageEndTheConnection) {
    // Ten stray descriptors come with a message split over several writes. The client must give up
    // with the fixed error and leave none of them open.
    EisServer server(EisOptions{.stray_fds = 10, .split_stray_message = true});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_FALSE(keyboard);
    EXPECT_EQ(keyboard.error(), "trop de descripteurs de fichier reçus sans message qui les prenne");
    EXPECT_EQ(open_descriptors_to("/memfd:eis-stray"), 0);
}

TEST(EiClient, ModifiersEventSetsTheGroup) {
    // With layouts "ru,us" and group 1, the modifiers event must set keyboard->group to 1, and the
    // keymap must hold both layouts.
    EisServer server(EisOptions{.layout = "ru,us", .group = 1});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();
    EXPECT_EQ(keyboard->group, 1u);
    EXPECT_EQ(xkb_keymap_num_layouts(input::ei_keymap(*keyboard)), 2u);
    input::ei_close(*keyboard);
}

// what names the test case, fault is what the server does after the first key, and error is the
// exact text expected from the next ei_key.
struct Failure {
    const char* what;
    Fault fault;
    const char* error;
};

class EiClientMidSequence : public testing::TestWithParam<Failure> {};

TEST_P(EiClientMidSequence, NextKeyFailsWithAClearText) {
    const auto& c = GetParam();
    EisServer server;
    // The fault is installed before the client connects, so it is already armed when the first key
    // arrives.
    server.set_fault(support::FaultRule{c.fault, 1});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();
    ASSERT_TRUE(input::ei_key(*keyboard, 29, true));
    // The server acts as soon as it has the key; wait for it to have had it.
    ASSERT_TRUE(server.wait_for([](auto& r) { return has(r, "ei_keyboard.key"); }, wait));
    // wait_for only shows that the server has the key. The short sleep gives the server's fault
    // time to reach the client's socket before the next key.
    std::this_thread::sleep_for(20ms);
    auto next = input::ei_key(*keyboard, 47, true);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), c.error);
    input::ei_close(*keyboard);
    EXPECT_TRUE(server.violations().empty());
    // After a pause nothing is held any more: no key is sent up on close.
    EXPECT_EQ(named(server.requests(), "ei_keyboard.key").size(), 1u);
}

// The name generator uses what, so the cases run as .../pause, .../disconnect and .../close.
INSTANTIATE_TEST_SUITE_P(
    Faults, EiClientMidSequence,
    testing::Values(Failure{"pause", Fault::pause, "le bureau a suspendu le clavier virtuel"},
                    Failure{"disconnect", Fault::disconnect, "le serveur EI a mis fin à la connexion"},
                    Failure{"close", Fault::close, "le serveur EI a fermé la connexion"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// After a pause, a resume must allow a new emulation with the serial from the resume and the next
// sequence number, 2.
TEST(EiClient, PausedThenResumedStartsAFreshEmulation) {
    EisServer server;
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();
    ASSERT_TRUE(input::ei_key(*keyboard, 29, true));
    ASSERT_TRUE(server.wait_for([](auto& r) { return has(r, "ei_keyboard.key"); }, wait));
    server.fault_all(Fault::pause);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(input::ei_key(*keyboard, 47, true));
    // A pause resets the device: nothing is held any more.
    EXPECT_TRUE(keyboard->keys_down.empty());

    server.fault_all(Fault::resume);
    // Read after the resume, so it is the serial the resume event carried, which the new
    // start_emulating must use.
    const std::uint64_t serial = server.last_serial();
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(input::ei_key(*keyboard, 47, true));
    ASSERT_TRUE(input::ei_key(*keyboard, 47, false));
    ASSERT_TRUE(server.wait_for([](auto& r) { return named(r, "ei_device.stop_emulating").size() == 1; }, wait));
    const auto starts = named(server.requests(), "ei_device.start_emulating");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].args, (std::vector<std::uint64_t>{serial, 2}));
    input::ei_close(*keyboard);
    EXPECT_TRUE(server.violations().empty());
}

TEST(EiClient, SeatWithoutKeyboardIsRefused) {
    // A seat without the keyboard capability must make connect fail with the text naming
    // ei_keyboard.
    EisServer server(EisOptions{.offer_keyboard = false});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_FALSE(keyboard);
    EXPECT_EQ(keyboard.error(), "le bureau ne propose aucun clavier à émuler (siège EI sans capacité ei_keyboard)");
}

TEST(EiClient, DeviceNeverResumedTimesOut) {
    // The device is never resumed. With a 300 ms limit, the error must name the activation wait,
    // and the elapsed time must stay far below the default timeout.
    EisServer server(EisOptions{.resume = false});
    const auto start = std::chrono::steady_clock::now();
    auto keyboard = input::ei_connect(server.connect(), 300ms);
    ASSERT_FALSE(keyboard);
    EXPECT_EQ(keyboard.error(),
              "le serveur EI ne répond pas (attente de l'activation du clavier virtuel, délai de 300 ms dépassé)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Interfaces the client does not implement are the server's business: it keeps none of them.
TEST(EiClient, KeepsOnlyTheVersionsOfItsOwnInterfaces) {
    // 20000 unknown interfaces are announced. server_versions must keep exactly the client's six,
    // in the alphabetical order ElementsAre expects.
    EisServer server(EisOptions{.unknown_interfaces = 20000});
    auto keyboard = input::ei_connect(server.connect(), wait);
    ASSERT_TRUE(keyboard) << keyboard.error();
    std::vector<std::string> kept;
    for (const auto& [name, version] : keyboard->server_versions) kept.push_back(name);
    EXPECT_THAT(kept, testing::ElementsAre("ei_callback", "ei_connection", "ei_device", "ei_keyboard", "ei_pingpong",
                                           "ei_seat"));
    input::ei_close(*keyboard);
}

struct FloodCase {
    const char* what;
    // messages becomes flood_limit, limit is the client's timeout, and error only has to appear as
    // a substring.
    support::Flood flood;  // from the start; none: the flood starts once the client is connected
    std::uint64_t messages;
    std::chrono::milliseconds limit;
    const char* error;  // what the client's error says, at least
};

class EiClientFlooded : public testing::TestWithParam<FloodCase> {};

// However fast the server sends, the client gives up within its limit, or as soon as the
// server has made it keep too many objects, and says why.
TEST_P(EiClientFlooded, GivesUpWithAClearText) {
    const auto& c = GetParam();
    EisServer server(EisOptions{.flood = c.flood, .flood_limit = c.messages});
    std::optional<input::EiKeyboard> connected;
    input::UniqueFd socket = server.connect();
    // For Flood::none the client first connects under the default timeout. Then its wait is
    // lowered to the case's limit, and the flood is turned on for all connections.
    if (c.flood == support::Flood::none) {
        auto keyboard = input::ei_connect(std::move(socket), wait);
        ASSERT_TRUE(keyboard) << keyboard.error();
        connected = std::move(*keyboard);
        connected->wait = c.limit;
        server.fault_all(Fault::flood);
    }
    // Runs in another thread either the flooded connect or an endless dispatch loop. Either way it
    // returns the error text, or "connected" if the connect succeeded.
    auto attempt = std::async(std::launch::async, [&]() -> std::string {
        if (!connected) {
            auto keyboard = input::ei_connect(std::move(socket), c.limit);
            return keyboard ? "connected" : keyboard.error();
        }
        // A sender between two pastes takes in what came, again and again.
        for (;;)
            if (auto dispatched = input::ei_dispatch(*connected); !dispatched) return dispatched.error();
    });
    // Only a guard against a hang, far beyond the limit.
    const bool returned = attempt.wait_for(30s) == std::future_status::ready;
    // If the attempt is still running, closing the server side lets attempt.get() return. The test
    // then fails with a message instead of blocking.
    if (!returned) server.fault_all(Fault::close);
    const std::string error = attempt.get();
    ASSERT_TRUE(returned) << "still reading 30 s after a limit of " << c.limit.count() << " ms: " << error;
    EXPECT_THAT(error, testing::HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(
    Floods, EiClientFlooded,
    testing::Values(FloodCase{"unknown_object_at_handshake", support::Flood::unknown_object, UINT64_MAX, 300ms,
                              "délai de 300 ms dépassé"},
                    FloodCase{"unknown_object_once_connected", support::Flood::none, UINT64_MAX, 300ms,
                              "délai de 300 ms dépassé"},
                    FloodCase{"new_seats", support::Flood::new_seats, 100000, wait,
                              "le serveur EI a créé trop d'objets (plus de 1024)"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(EiClient, SilentPeerTimesOutAtTheHandshake) {
    // The peer end stays open and never writes, so the client sees no end of file and must time
    // out at the start of the handshake after 200 ms.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    input::UniqueFd silent(pair[1]);
    auto keyboard = input::ei_connect(input::UniqueFd(pair[0]), 200ms);
    ASSERT_FALSE(keyboard);
    EXPECT_EQ(keyboard.error(), "le serveur EI ne répond pas (début de la poignée de main, délai de 200 ms dépassé)");
}

TEST(EiClient, PeerClosingDuringHandshakeIsReported) {
    // The peer end is closed before connect, so the client reads end of file at once and must
    // report a closed connection, not a timeout.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    auto keyboard = input::ei_connect(input::UniqueFd(pair[0]), 1000ms);
    ASSERT_FALSE(keyboard);
    EXPECT_EQ(keyboard.error(), "le serveur EI a fermé la connexion");
}

}  // namespace
