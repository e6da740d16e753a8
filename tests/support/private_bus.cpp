/*
 * Starts a GLib test D-Bus session bus for the object's lifetime. It puts back the environment
 * variables that bringing the bus up or down clears.
 */
#include "support/private_bus.hpp"

#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace support {

namespace {

// Keeps an unset variable apart from an empty one.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    // A variable that was unset before stays as the bus left it.
    if (value) g_setenv(name, value->c_str(), TRUE);
}

}  // namespace

PrivateBus::PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    // Bringing the bus up clears these; the tests still need the display.
    const auto display = env("DISPLAY");
    const auto runtime_dir = env("XDG_RUNTIME_DIR");
    g_test_dbus_up(bus_);
    restore("DISPLAY", display);
    restore("XDG_RUNTIME_DIR", runtime_dir);
    const char* address = g_test_dbus_get_bus_address(bus_);
    if (!address) throw std::runtime_error("private D-Bus session bus did not start");
    address_ = address;
}

PrivateBus::~PrivateBus() {
    // Only DISPLAY is saved around shutdown.
    const auto display = env("DISPLAY");
    g_test_dbus_down(bus_);
    restore("DISPLAY", display);
    g_object_unref(bus_);
}

}  // namespace support
