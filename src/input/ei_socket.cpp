#include "input/ei_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace input::wire {

namespace {

// Enough room for the descriptors one read may bring.
constexpr std::size_t max_fds_per_read = 16;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// True when the socket is ready, false when the deadline passed first.
std::expected<bool, std::string> wait_for(int socket, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return std::unexpected(fmt::format("poll: {}", std::strerror(errno)));
    }
}

}  // namespace

std::expected<void, std::string> send_all(int socket, std::span<const std::uint8_t> bytes,
                                          std::span<const int> fds, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        iovec io{const_cast<std::uint8_t*>(bytes.data() + sent), bytes.size() - sent};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        std::vector<char> control;
        if (sent == 0 && !fds.empty()) {
            control.assign(CMSG_SPACE(fds.size() * sizeof(int)), 0);
            header.msg_control = control.data();
            header.msg_controllen = control.size();
            cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
        }
        const ssize_t n = ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto waited = wait_for(socket, POLLOUT, deadline);
            if (!waited) return std::unexpected(fmt::format("envoi EI impossible: {}", waited.error()));
            if (!*waited) return std::unexpected(std::string("envoi EI impossible: le serveur ne lit plus"));
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return std::unexpected(std::string("le serveur EI a fermé la connexion"));
        return std::unexpected(fmt::format("envoi EI impossible: {}", std::strerror(errno)));
    }
    return {};
}

std::expected<ReadStatus, std::string> read_available(int socket, Inbox& inbox) {
    std::uint8_t buffer[64 * 1024];
    alignas(cmsghdr) char control[CMSG_SPACE(max_fds_per_read * sizeof(int))];
    for (;;) {
        iovec io{buffer, sizeof buffer};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStatus::nothing;
        if (n < 0 && errno == ECONNRESET) return ReadStatus::closed;
        if (n < 0) return std::unexpected(fmt::format("lecture EI impossible: {}", std::strerror(errno)));
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg; cmsg = CMSG_NXTHDR(&header, cmsg)) {
            if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
                inbox.fds.emplace_back(fd);
            }
        }
        if (header.msg_flags & MSG_CTRUNC)
            return std::unexpected(std::string("trop de descripteurs de fichier reçus en une fois"));
        // Only a message still incomplete can keep some waiting; it takes one at most.
        if (inbox.fds.size() > max_fds_per_read)
            return std::unexpected(std::string("trop de descripteurs de fichier reçus sans message qui les prenne"));
        if (n == 0) return ReadStatus::closed;
        inbox.bytes.insert(inbox.bytes.end(), buffer, buffer + n);
        return ReadStatus::data;
    }
}

std::expected<bool, std::string> wait_readable(int socket, Clock::time_point deadline) {
    return wait_for(socket, POLLIN, deadline);
}

}  // namespace input::wire
