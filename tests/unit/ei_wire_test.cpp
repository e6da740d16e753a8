/*
 * Tests input::wire, which encodes and decodes EI messages over a Unix socket. A message body is
 * built by appending little-endian arguments, then encoded behind a 16-byte header: object id (8
 * bytes), total length (4) and opcode (4). An Inbox gathers received bytes and descriptors, and
 * take_message and take_fd pull whole messages and descriptors from it in order. The socket tests
 * pair send_all with wait_readable and read_available under one deadline.
 */
#include "input/ei_wire.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "input/ei_socket.hpp"

namespace wire = input::wire;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the body so EXPECT_EQ compares plain byte vectors.
Bytes body_of(const wire::Message& m) { return m.body; }

TEST(EiWire, FirstHandshakeMessageIsTwentyBytes) {
    wire::Message m{0, 0, {}};
    wire::put_u32(m, 1);
    // 16 header bytes plus one 4-byte argument: the length field reads 0x14, that is 20, so it
    // counts the header itself.
    const Bytes expected{0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(wire::encode(m), expected);
}

TEST(EiWire, HeaderCarriesObjectLengthAndOpcode) {
    wire::Message m{0xff00000000000001ull, 7, {}};
    // An empty body still gives length 0x10, the header alone.
    const Bytes expected{1, 0, 0, 0, 0, 0, 0, 0xff, 0x10, 0, 0, 0, 7, 0, 0, 0};
    EXPECT_EQ(wire::encode(m), expected);
}

struct StringCase {
    std::optional<std::string> value;
    Bytes packed;
};

class EiWireString : public testing::TestWithParam<StringCase> {};

TEST_P(EiWireString, PacksAndReadsBack) {
    const auto& c = GetParam();
    wire::Message m;
    wire::put_string(m, c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(body_of(m), c.packed);
    wire::ArgReader reader{m.body};
    auto read = wire::read_string(reader);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.value);
    // The reader must stop exactly at the end of the body, so padding bytes are consumed rather
    // than left for the next argument.
    EXPECT_EQ(reader.pos, m.body.size());
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, EiWireString,
    testing::Values(
        // NULL: length 0, nothing else.
        StringCase{std::nullopt, {0, 0, 0, 0}},
        // "": length 1 (the NUL), padded to 4.
        StringCase{"", {1, 0, 0, 0, 0, 0, 0, 0}},
        StringCase{"a", {2, 0, 0, 0, 'a', 0, 0, 0}},
        // 5 characters: length 6, 8 bytes of text and padding.
        StringCase{"hello", {6, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}},
        // 7 characters: length 8, the NUL fills the last word exactly.
        StringCase{"ei_seat", {8, 0, 0, 0, 'e', 'i', '_', 's', 'e', 'a', 't', 0}},
        StringCase{"ei_keyboard",
                   {12, 0, 0, 0, 'e', 'i', '_', 'k', 'e', 'y', 'b', 'o', 'a', 'r', 'd', 0}}));

TEST(EiWire, FrameTimestampSitsAtOffsetTwentyUnaligned) {
    wire::Message m{3, 3, {}};
    wire::put_u32(m, 0x11223344);
    wire::put_u64(m, 0x0102030405060708ull);
    const Bytes bytes = wire::encode(m);
    // 16 header bytes, a 4-byte serial and an 8-byte timestamp make 28; the u64 starts at offset
    // 20 with no padding to 8.
    ASSERT_EQ(bytes.size(), 28u);
    EXPECT_EQ(bytes[8], 28);
    const Bytes serial(bytes.begin() + 16, bytes.begin() + 20);
    EXPECT_EQ(serial, (Bytes{0x44, 0x33, 0x22, 0x11}));
    const Bytes timestamp(bytes.begin() + 20, bytes.end());
    EXPECT_EQ(timestamp, (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(EiWire, NewIdIsIdThenVersion) {
    wire::Message m;
    // A new_id is written as a u64 id followed by a u32 version.
    wire::put_new_id(m, 0x2a, 3);
    EXPECT_EQ(body_of(m), (Bytes{0x2a, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
}

TEST(EiWire, HeaderLengthLimits) {
    struct Case {
        std::uint32_t length;
        bool valid;
    };
    // Valid lengths run from 16, an empty body, up to 1 << 20 (1,048,576) inclusive. A length
    // below 16 or above that cap is refused outright rather than waited on.
    for (const Case c : {Case{0, false}, Case{15, false}, Case{16, true}, Case{1u << 20, true},
                         Case{(1u << 20) + 1, false}, Case{0xffffffffu, false}}) {
        Bytes bytes(16, 0);
        std::memcpy(bytes.data() + 8, &c.length, 4);
        auto header = wire::peek_header(bytes);
        EXPECT_EQ(header.has_value(), c.valid) << c.length;
        if (c.valid) {
            ASSERT_TRUE(header->has_value());
            EXPECT_EQ((*header)->length, c.length);
        }
    }
}

TEST(EiWire, IncompleteMessageWaitsForMoreBytes) {
    wire::Message m{9, 1, {}};
    wire::put_string(m, "hello");
    const Bytes bytes = wire::encode(m);
    wire::Inbox inbox;
    // Fed one byte at a time, take_message must report success with no message for every shorter
    // prefix, including the bare header; only all 28 bytes (16 + 12 for "hello") yield the
    // message.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto none = wire::take_message(inbox);
        ASSERT_TRUE(none);
        EXPECT_FALSE(none->has_value()) << "after " << i << " bytes";
        inbox.bytes.push_back(bytes[i]);
    }
    auto whole = wire::take_message(inbox);
    ASSERT_TRUE(whole && whole->has_value());
    EXPECT_EQ((*whole)->header.object, 9u);
    EXPECT_EQ((*whole)->header.opcode, 1u);
    // Taking a message removes its bytes from the inbox.
    EXPECT_TRUE(inbox.bytes.empty());
}

TEST(EiWire, OversizedMessageIsRejectedBeforeItArrives) {
    wire::Inbox inbox;
    inbox.bytes.assign(16, 0);
    // Only the header has arrived, but its length is 4 over the cap, so the error comes before any
    // body is awaited.
    const std::uint32_t length = (1u << 20) + 4;
    std::memcpy(inbox.bytes.data() + 8, &length, 4);
    EXPECT_FALSE(wire::take_message(inbox));
}

TEST(EiWire, TruncatedArgumentsAreErrors) {
    {
        const Bytes body{1, 2};
        wire::ArgReader reader{body};
        // Two bytes cannot hold a u32; each read reports an error instead of reading past the
        // body.
        EXPECT_FALSE(wire::read_u32(reader));
    }
    {
        const Bytes body{1, 2, 3, 4};
        wire::ArgReader reader{body};
        EXPECT_FALSE(wire::read_u64(reader));
    }
    {
        // Claims 6 bytes of text, carries 4.
        const Bytes body{6, 0, 0, 0, 'h', 'e', 'l', 'l'};
        wire::ArgReader reader{body};
        EXPECT_FALSE(wire::read_string(reader));
    }
    {
        // No terminating NUL where the length puts it.
        const Bytes body{4, 0, 0, 0, 'a', 'b', 'c', 'd'};
        wire::ArgReader reader{body};
        EXPECT_FALSE(wire::read_string(reader));
    }
}

TEST(EiWire, TakingAMissingDescriptorIsAnError) {
    wire::Inbox inbox;
    // With no descriptor received, take_fd fails rather than returning an empty handle.
    EXPECT_FALSE(wire::take_fd(inbox));
}

input::UniqueFd memfd_with(const std::string& text) {
    // Each memfd gets distinct content, so the arrival order can be checked by reading the
    // descriptors back.
    input::UniqueFd fd(memfd_create("ei-wire-test", MFD_CLOEXEC));
    EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return fd;
}

std::string content_of(int fd) {
    char buffer[64] = {};
    // pread at offset 0 reads from the start even though the earlier write left the file offset at
    // the end.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(EiWire, DescriptorsAreTakenInArrivalOrder) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    input::UniqueFd a(pair[0]), b(pair[1]);
    const auto deadline = wire::Clock::now() + std::chrono::seconds(2);

    auto one = memfd_with("one"), two = memfd_with("two"), three = memfd_with("three");
    wire::Message first{5, 1, {}}, second{6, 1, {}};
    wire::put_u32(first, 1);
    wire::put_u32(second, 2);
    const int first_fds[] = {one.get()};
    const int second_fds[] = {two.get(), three.get()};
    // The first message carries one descriptor and the second carries two, sent alongside their
    // bytes.
    ASSERT_TRUE(wire::send_all(a.get(), wire::encode(first), first_fds, deadline));
    ASSERT_TRUE(wire::send_all(a.get(), wire::encode(second), second_fds, deadline));

    wire::Inbox inbox;
    // Two 20-byte messages make 40 bytes; the loop repeats because the stream may deliver them in
    // pieces.
    while (inbox.bytes.size() < 40) {
        ASSERT_TRUE(*wire::wait_readable(b.get(), deadline));
        ASSERT_EQ(*wire::read_available(b.get(), inbox), wire::ReadStatus::data);
    }
    std::vector<std::string> taken;
    for (int i = 0; i < 3; ++i) {
        auto fd = wire::take_fd(inbox);
        ASSERT_TRUE(fd) << fd.error();
        taken.push_back(content_of(fd->get()));
    }
    // Descriptors from both messages queue in one inbox in send order, and a fourth take fails.
    EXPECT_EQ(taken, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_FALSE(wire::take_fd(inbox));
}

TEST(EiWire, ClosedPeerIsReported) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    input::UniqueFd a(pair[0]), b(pair[1]);
    // Closing b before any read makes a see end of stream, reported as ReadStatus::closed, and
    // send_all afterwards returns the error text checked below.
    b.reset();
    wire::Inbox inbox;
    EXPECT_EQ(*wire::read_available(a.get(), inbox), wire::ReadStatus::closed);
    const Bytes bytes(20, 0);
    auto sent = wire::send_all(a.get(), bytes, {}, wire::Clock::now() + std::chrono::seconds(1));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "le serveur EI a fermé la connexion");
}

}  // namespace
