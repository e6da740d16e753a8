#include "input/connection.hpp"

#include <fmt/format.h>

namespace input {

namespace {

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::expected<std::uint32_t, std::string> evdev_for(const EiKeyboard& keyboard, Key key) {
    xkb_keymap* keymap = ei_keymap(keyboard);
    if (!keymap) return std::unexpected(std::string("le clavier virtuel n'a pas de disposition"));
    if (std::holds_alternative<Control>(key)) return control_key(keymap, keyboard.group);
    const char32_t character = std::get<char32_t>(key);
    auto choice = find_char(keymap, character, keyboard.group);
    if (!choice)
        return std::unexpected(
            fmt::format("aucune touche ne donne « {} » dans la disposition du clavier", utf8(character)));
    return choice->evdev;
}

}  // namespace

Connection::Connection(portal::Session session_, EiKeyboard keyboard_)
    : session(std::move(session_)), keyboard(std::move(keyboard_)) {}

Connection::~Connection() { close(*this); }

namespace {

std::expected<Connection, std::string> open_on(BusPtr bus, const Settings& settings) {
    auto started = portal::start(std::move(bus), settings.portal);
    if (!started) return std::unexpected(started.error());
    auto keyboard = ei_connect(std::move(started->eis), settings.server_wait);
    if (!keyboard) {
        portal::close(started->session);
        return std::unexpected(keyboard.error());
    }
    return Connection(std::move(started->session), std::move(*keyboard));
}

}  // namespace

std::expected<Connection, std::string> open(const Settings& settings) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        ErrorPtr owned(error);
        return std::unexpected(fmt::format("bus de session introuvable: {}", owned->message));
    }
    // A connection of our own: its lifetime is the portal session's, apart from the
    // process-wide shared one.
    BusPtr bus(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    g_free(address);
    if (!bus) {
        ErrorPtr owned(error);
        return std::unexpected(fmt::format("bus de session injoignable: {}", owned->message));
    }
    return open_on(std::move(bus), settings);
}

std::expected<void, std::string> send_key(Connection& connection, Key key, Direction direction) {
    auto& keyboard = connection.keyboard;
    // Take in what the server sent meanwhile: the current layout may have changed.
    if (auto dispatched = ei_dispatch(keyboard); !dispatched) return dispatched;
    auto code = evdev_for(keyboard, key);
    if (!code) return std::unexpected(code.error());
    if (direction != Direction::release)
        if (auto pressed = ei_key(keyboard, *code, true); !pressed) return pressed;
    if (direction != Direction::press) return ei_key(keyboard, *code, false);
    return {};
}

void close(Connection& connection) {
    ei_close(connection.keyboard);
    portal::close(connection.session);
    if (connection.session.bus) g_dbus_connection_close_sync(connection.session.bus.get(), nullptr, nullptr);
    connection.session.bus.reset();
}

}  // namespace input
