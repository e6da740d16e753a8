// The EI client against a scripted server. The input is the server's side of a connection:
//   u16 (little-endian)  n, the length of the keymap file
//   n bytes              the keymap file, handed over twice as a memfd with the first bytes
//   the rest             the bytes the server sends, as they come on the socket
// The client connects, presses and releases a key, handles what else came, and closes.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "input/ei_client.hpp"

namespace {

// Sends the server's bytes and the keymap descriptors in one message, then ends the
// server's output, so that the client reads the script and then the end of the stream.
bool play(int server, const std::uint8_t* bytes, std::size_t size, int keymap) {
    const int fds[2] = {keymap, keymap};
    char control[CMSG_SPACE(sizeof fds)] = {};
    iovec vector{const_cast<std::uint8_t*>(bytes), size};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
    if (sendmsg(server, &header, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
    return shutdown(server, SHUT_WR) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // More than one socket buffer would block the sender; the protocol needs far less.
    if (size < 3 || size > 64 * 1024) return 0;
    const std::size_t keymap_size = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
    const std::uint8_t* stream = data + 2 + keymap_size;
    const std::size_t stream_size = size - 2 - keymap_size;
    if (stream_size == 0) return 0;

    input::UniqueFd keymap{memfd_create("keymap", MFD_CLOEXEC)};
    if (write(keymap.get(), data + 2, keymap_size) != static_cast<ssize_t>(keymap_size)) return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    input::UniqueFd client{ends[0]}, server{ends[1]};
    if (!play(server.get(), stream, stream_size, keymap.get())) return 0;

    auto keyboard = input::ei_connect(std::move(client), std::chrono::milliseconds(20));
    if (!keyboard) return 0;
    (void)input::ei_key(*keyboard, 30, true);
    (void)input::ei_dispatch(*keyboard);
    (void)input::ei_key(*keyboard, 30, false);
    (void)input::ei_keymap(*keyboard);
    input::ei_close(*keyboard);
    return 0;
}
