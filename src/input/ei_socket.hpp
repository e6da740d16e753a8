// Moving EI bytes and file descriptors over a non-blocking unix stream socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "input/ei_wire.hpp"

namespace input::wire {

using Clock = std::chrono::steady_clock;

// Writes all of `bytes`, `fds` attached to the first chunk. Waits for room until `deadline`.
std::expected<void, std::string> send_all(int socket, std::span<const std::uint8_t> bytes,
                                          std::span<const int> fds, Clock::time_point deadline);

enum class ReadStatus { data, nothing, closed };
// Appends what is waiting on the socket (bytes and descriptors) without blocking.
std::expected<ReadStatus, std::string> read_available(int socket, Inbox& inbox);

// Whether the socket became readable (or closed) before `deadline`.
std::expected<bool, std::string> wait_readable(int socket, Clock::time_point deadline);

}  // namespace input::wire
