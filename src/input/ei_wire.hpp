// The EI wire format: a 16-byte header (object id u64, whole length u32, opcode u32) and
// arguments packed at 4-byte granularity in native byte order. File descriptors travel
// beside the bytes (SCM_RIGHTS) and are taken by the messages in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/unique_fd.hpp"

namespace input::wire {

inline constexpr std::uint32_t header_size = 16;
// The largest message a peer accepts; anything longer is a protocol error.
inline constexpr std::uint32_t max_message_size = 1u << 20;

struct Header {
    std::uint64_t object = 0;
    std::uint32_t length = 0;  // including the header
    std::uint32_t opcode = 0;
};

// A message being built.
struct Message {
    std::uint64_t object = 0;
    std::uint32_t opcode = 0;
    std::vector<std::uint8_t> body;
};

void put_u32(Message& message, std::uint32_t value);
void put_u64(Message& message, std::uint64_t value);
// nullopt is the protocol's NULL string.
void put_string(Message& message, std::optional<std::string_view> value);
// A new object: its id, then its version.
void put_new_id(Message& message, std::uint64_t id, std::uint32_t version);
// Header and body as they go on the wire.
std::vector<std::uint8_t> encode(const Message& message);

// The header at the front of `bytes`: nullopt while fewer than 16 bytes are there, an
// error for a length no message may have.
std::expected<std::optional<Header>, std::string> peek_header(std::span<const std::uint8_t> bytes);

// Arguments of one received message, read in declaration order.
struct ArgReader {
    std::span<const std::uint8_t> body;
    std::size_t pos = 0;
};
std::expected<std::uint32_t, std::string> read_u32(ArgReader& reader);
std::expected<std::uint64_t, std::string> read_u64(ArgReader& reader);
std::expected<std::optional<std::string>, std::string> read_string(ArgReader& reader);

// What has come in on a socket and not been handled yet.
struct Inbox {
    std::vector<std::uint8_t> bytes;
    std::deque<UniqueFd> fds;
};

struct Received {
    Header header;
    std::vector<std::uint8_t> body;
};

// The next whole message, removed from the inbox; nullopt while it is incomplete.
std::expected<std::optional<Received>, std::string> take_message(Inbox& inbox);
// The oldest file descriptor received and not yet taken.
std::expected<UniqueFd, std::string> take_fd(Inbox& inbox);

}  // namespace input::wire
