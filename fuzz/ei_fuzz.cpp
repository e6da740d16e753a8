// The EI client against a scripted server. The input is the server's side of a connection:
//   u16 (little-endian)  n, the length of the keymap file
//   n bytes              the keymap file, handed over twice as a memfd with the first bytes
//   the rest             the bytes the server sends, as they come on the socket
// The client connects, presses and releases a key, handles what else came, and closes.
// Every keymap it made must be released by then. The leak checker cannot tell: it is told to
// ignore what libxkbcommon itself loses (lsan.supp), so keymaps are counted here, through
// the linker's --wrap of the calls that make and release them.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input/ei_client.hpp"

namespace {

long live_keymaps = 0;
// Set in the environment, every keymap compiled from the server's text is held once more and
// never released, as a client that forgets one would: the check must see it.
const bool lose_keymaps = std::getenv("EI_FUZZ_LOSE_KEYMAPS") != nullptr;

xkb_keymap* counted(xkb_keymap* keymap) {
    if (keymap) ++live_keymaps;
    return keymap;
}

}  // namespace

extern "C" {
xkb_keymap* __real_xkb_keymap_new_from_buffer(xkb_context*, const char*, size_t, xkb_keymap_format,
                                              xkb_keymap_compile_flags);
xkb_keymap* __real_xkb_keymap_new_from_names(xkb_context*, const xkb_rule_names*, xkb_keymap_compile_flags);
xkb_keymap* __real_xkb_keymap_ref(xkb_keymap*);
void __real_xkb_keymap_unref(xkb_keymap*);

xkb_keymap* __wrap_xkb_keymap_new_from_buffer(xkb_context* context, const char* text, size_t size,
                                              xkb_keymap_format format, xkb_keymap_compile_flags flags) {
    xkb_keymap* keymap = counted(__real_xkb_keymap_new_from_buffer(context, text, size, format, flags));
    if (keymap && lose_keymaps) counted(__real_xkb_keymap_ref(keymap));
    return keymap;
}
xkb_keymap* __wrap_xkb_keymap_new_from_names(xkb_context* context, const xkb_rule_names* names,
                                             xkb_keymap_compile_flags flags) {
    return counted(__real_xkb_keymap_new_from_names(context, names, flags));
}
xkb_keymap* __wrap_xkb_keymap_ref(xkb_keymap* keymap) { return counted(__real_xkb_keymap_ref(keymap)); }
void __wrap_xkb_keymap_unref(xkb_keymap* keymap) {
    if (keymap) --live_keymaps;
    __real_xkb_keymap_unref(keymap);
}
}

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

// One connection to the scripted server.
void run(const std::uint8_t* data, std::size_t size) {
    const std::size_t keymap_size = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
    const std::uint8_t* stream = data + 2 + keymap_size;
    const std::size_t stream_size = size - 2 - keymap_size;
    if (stream_size == 0) return;

    input::UniqueFd keymap{memfd_create("keymap", MFD_CLOEXEC)};
    if (write(keymap.get(), data + 2, keymap_size) != static_cast<ssize_t>(keymap_size)) return;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return;
    input::UniqueFd client{ends[0]}, server{ends[1]};
    if (!play(server.get(), stream, stream_size, keymap.get())) return;

    auto keyboard = input::ei_connect(std::move(client), std::chrono::milliseconds(20));
    if (!keyboard) return;
    (void)input::ei_key(*keyboard, 30, true);
    (void)input::ei_dispatch(*keyboard);
    (void)input::ei_key(*keyboard, 30, false);
    (void)input::ei_keymap(*keyboard);
    input::ei_close(*keyboard);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // More than one socket buffer would block the sender; the protocol needs far less.
    if (size < 3 || size > 64 * 1024) return 0;
    run(data, size);
    if (live_keymaps != 0) {
        std::fprintf(stderr, "ei_fuzz: %ld keymaps left unreleased\n", live_keymaps);
        std::abort();
    }
    return 0;
}
