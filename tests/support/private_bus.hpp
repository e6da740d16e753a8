// A private D-Bus session bus for one test program, made the session bus of the process
// (DBUS_SESSION_BUS_ADDRESS) while it lives. DISPLAY is kept, so X tests go on working.
#pragma once

#include <gio/gio.h>

#include <string>

namespace support {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    GTestDBus* bus_ = nullptr;
    std::string address_;
};

}  // namespace support
