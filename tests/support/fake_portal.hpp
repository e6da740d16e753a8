// A RemoteDesktop portal for tests: owns org.freedesktop.portal.Desktop on a given bus,
// answers CreateSession, SelectDevices, Start and ConnectToEIS through Request objects and
// their Response signals, and hands out sockets served by a test EIS server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eis_server.hpp"

namespace support {

struct FakePortalOptions {
    std::uint32_t version = 2;
    bool cancel_start = false;
    bool session_handle_as_string = false;
    // How long Start "shows the consent dialog" before it answers.
    std::chrono::milliseconds start_delay{0};
    bool answer_start = true;
    std::uint32_t devices_granted = 1;  // keyboard
};

class FakePortal {
public:
    // Returns once the name is owned.
    FakePortal(const std::string& bus_address, EisServer& eis, FakePortalOptions options = {});
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // Applies to the calls that come from now on.
    void set_options(FakePortalOptions options);

    // What was asked, in order: "version", "CreateSession", "SelectDevices types=1",
    // "Start parent=''", "ConnectToEIS", "Session.Close".
    std::vector<std::string> calls() const;
    // Waits until at least `count` calls were made; false on time-out.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const;

    struct State;

private:
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace support
