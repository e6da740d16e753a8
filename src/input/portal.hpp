// The RemoteDesktop portal session that hands out the socket to the desktop's EIS server:
// CreateSession, SelectDevices (keyboard), Start (where the desktop may ask the user for
// consent) and ConnectToEIS.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "input/glib_ptr.hpp"
#include "input/unique_fd.hpp"

namespace input::portal {

struct Timeouts {
    // Each request's answer, but Start's.
    std::chrono::milliseconds request{std::chrono::seconds(30)};
    // Start's answer, which waits for the user to accept or refuse.
    std::chrono::milliseconds consent{std::chrono::minutes(5)};
};

struct Session {
    BusPtr bus;
    std::string handle;  // object path of the portal's session
};

struct Started {
    Session session;
    UniqueFd eis;  // connected to the desktop's EIS server, non-blocking
};

// Opens a session on `bus` with the keyboard and connects it to EIS.
std::expected<Started, std::string> start(BusPtr bus, const Timeouts& timeouts);

// Ends the session (best effort); the desktop then drops its EIS client.
void close(Session& session);

}  // namespace input::portal
