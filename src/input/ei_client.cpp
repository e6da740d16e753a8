#include "input/ei_client.hpp"

#include <algorithm>
#include <ctime>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "input/ei_socket.hpp"

namespace input {

namespace {

using wire::Clock;

constexpr std::string_view client_name = "murmora";
constexpr std::uint32_t context_sender = 2;
constexpr std::uint32_t keymap_type_xkb = 1;
// Codes from here on are not keys; servers disconnect a client that sends them.
constexpr std::uint32_t first_invalid_key = 0x300;
// Closing waits this long at most for the server to confirm it handled the last events.
constexpr std::chrono::milliseconds close_wait{1000};
// A desktop makes a handful of objects (a seat, a few devices and their interfaces); a server
// that makes more is making the client keep whatever it sends.
constexpr std::size_t max_objects = 1024;

// The interfaces this client implements, at the highest version it implements.
struct Supported {
    std::string_view name;
    std::uint32_t version;
};
constexpr Supported supported_interfaces[] = {
    {"ei_connection", 1}, {"ei_callback", 1}, {"ei_pingpong", 1},
    {"ei_seat", 1},       {"ei_device", 3},   {"ei_keyboard", 1},
};

// Opcodes, in the order of the protocol's declarations.
namespace req {
constexpr std::uint32_t handshake_version = 0, handshake_finish = 1, handshake_context_type = 2,
                        handshake_name = 3, handshake_interface_version = 4;
constexpr std::uint32_t connection_sync = 0, connection_disconnect = 1;
constexpr std::uint32_t pingpong_done = 0;
constexpr std::uint32_t seat_bind = 1;
constexpr std::uint32_t device_start_emulating = 1, device_stop_emulating = 2, device_frame = 3, device_ready = 4;
constexpr std::uint32_t keyboard_key = 1;
}  // namespace req
namespace ev {
constexpr std::uint32_t handshake_version = 0, handshake_interface_version = 1, handshake_connection = 2;
constexpr std::uint32_t connection_disconnected = 0, connection_seat = 1, connection_invalid_object = 2,
                        connection_ping = 3;
constexpr std::uint32_t callback_done = 0;
constexpr std::uint32_t seat_destroyed = 0, seat_capability = 2, seat_done = 3, seat_device = 4;
constexpr std::uint32_t device_destroyed = 0, device_interface = 5, device_done = 6, device_resumed = 7,
                        device_paused = 8;
constexpr std::uint32_t keyboard_destroyed = 0, keyboard_keymap = 1, keyboard_modifiers = 3;
}  // namespace ev

using Result = std::expected<void, std::string>;
using Deadline = Clock::time_point;

std::unexpected<std::string> fail(EiKeyboard& kb, std::string text) {
    if (!kb.failure) kb.failure = std::move(text);
    return std::unexpected(*kb.failure);
}

std::uint64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint32_t our_version(std::string_view name) {
    for (const auto& entry : supported_interfaces)
        if (entry.name == name) return entry.version;
    return 0;
}

std::uint32_t negotiated(const EiKeyboard& kb, std::string_view name) {
    auto found = kb.server_versions.find(name);
    const std::uint32_t server = found == kb.server_versions.end() ? 1 : found->second;
    return std::max<std::uint32_t>(1, std::min(server, our_version(name)));
}

wire::Message message(std::uint64_t object, std::uint32_t opcode) { return {object, opcode, {}}; }

Result keep(EiKeyboard& kb, std::uint64_t id, EiObject kind) {
    if (!kb.objects.contains(id) && kb.objects.size() >= max_objects)
        return fail(kb, fmt::format("le serveur EI a créé trop d'objets (plus de {})", max_objects));
    kb.objects[id] = kind;
    return {};
}

// Sends the messages as one write, waiting for room until `deadline` at most.
Result send(EiKeyboard& kb, std::initializer_list<wire::Message> messages, Deadline deadline) {
    if (kb.failure) return std::unexpected(*kb.failure);
    std::vector<std::uint8_t> bytes;
    for (const auto& m : messages) {
        auto encoded = wire::encode(m);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    auto sent = wire::send_all(kb.socket.get(), bytes, {}, deadline);
    if (!sent) return fail(kb, sent.error());
    return {};
}

std::string disconnect_text(std::uint32_t reason, const std::optional<std::string>& explanation) {
    if (reason == 0) return "le serveur EI a mis fin à la connexion";
    static constexpr std::string_view reasons[] = {"", "erreur", "mode de contexte refusé", "erreur de protocole",
                                                   "valeur refusée", "erreur de transport"};
    const std::string why = reason < std::size(reasons) ? std::string(reasons[reason]) : fmt::format("raison {}", reason);
    if (explanation && !explanation->empty())
        return fmt::format("le serveur EI a coupé la connexion ({}: {})", why, *explanation);
    return fmt::format("le serveur EI a coupé la connexion ({})", why);
}

// Unwraps a read argument or leaves the handler with the decoding error.
#define TRY_READ(var, expr)                                          \
    auto var##_read = (expr);                                        \
    if (!var##_read) return fail(kb, var##_read.error());            \
    auto var = std::move(*var##_read)

Result handle_handshake(EiKeyboard& kb, std::uint32_t opcode, wire::ArgReader& args) {
    switch (opcode) {
    case ev::handshake_version: {
        TRY_READ(version, wire::read_u32(args));
        kb.server_handshake_version = version;
        return {};
    }
    case ev::handshake_interface_version: {
        TRY_READ(name, wire::read_string(args));
        TRY_READ(version, wire::read_u32(args));
        // Only what negotiation asks about is kept, whatever else the server names.
        if (name && our_version(*name) != 0) kb.server_versions[*name] = version;
        return {};
    }
    case ev::handshake_connection: {
        TRY_READ(serial, wire::read_u32(args));
        TRY_READ(id, wire::read_u64(args));
        TRY_READ(version, wire::read_u32(args));
        (void)version;
        kb.last_serial = serial;
        kb.connection = id;
        kb.objects.erase(0);
        return keep(kb, id, EiObject::connection);
    }
    }
    return {};
}

Result handle_connection(EiKeyboard& kb, std::uint32_t opcode, wire::ArgReader& args, Deadline deadline) {
    switch (opcode) {
    case ev::connection_disconnected: {
        TRY_READ(serial, wire::read_u32(args));
        TRY_READ(reason, wire::read_u32(args));
        TRY_READ(explanation, wire::read_string(args));
        kb.last_serial = serial;
        return fail(kb, disconnect_text(reason, explanation));
    }
    case ev::connection_seat: {
        TRY_READ(id, wire::read_u64(args));
        if (auto kept = keep(kb, id, EiObject::seat); !kept) return kept;
        kb.seat_keyboard_masks[id] = std::nullopt;
        return {};
    }
    case ev::connection_invalid_object: {
        // Our request crossed a destruction on the server side; what matters is the state
        // the server reports with its other events.
        TRY_READ(serial, wire::read_u32(args));
        kb.last_serial = serial;
        return {};
    }
    case ev::connection_ping: {
        TRY_READ(id, wire::read_u64(args));
        auto pong = message(id, req::pingpong_done);
        wire::put_u64(pong, 0);
        return send(kb, {pong}, deadline);
    }
    }
    return {};
}

Result handle_seat(EiKeyboard& kb, std::uint64_t seat, std::uint32_t opcode, wire::ArgReader& args,
                   Deadline deadline) {
    switch (opcode) {
    case ev::seat_destroyed: {
        TRY_READ(serial, wire::read_u32(args));
        kb.last_serial = serial;
        kb.objects.erase(seat);
        kb.seat_keyboard_masks.erase(seat);
        return {};
    }
    case ev::seat_capability: {
        TRY_READ(mask, wire::read_u64(args));
        TRY_READ(name, wire::read_string(args));
        if (name == "ei_keyboard") kb.seat_keyboard_masks[seat] = mask;
        return {};
    }
    case ev::seat_done: {
        if (kb.seat_bound) return {};
        const auto mask = kb.seat_keyboard_masks[seat];
        if (!mask) return fail(kb, "le bureau ne propose aucun clavier à émuler (siège EI sans capacité ei_keyboard)");
        kb.seat_bound = true;
        auto bind = message(seat, req::seat_bind);
        wire::put_u64(bind, *mask);
        return send(kb, {bind}, deadline);
    }
    case ev::seat_device: {
        TRY_READ(id, wire::read_u64(args));
        TRY_READ(version, wire::read_u32(args));
        if (auto kept = keep(kb, id, EiObject::device); !kept) return kept;
        kb.devices[id].version = version;
        return {};
    }
    }
    return {};
}

Result adopt_device(EiKeyboard& kb, std::uint64_t id, EiDevice& device, Deadline deadline) {
    if (kb.device != 0 || device.keyboard == 0) return {};
    if (!device.keymap) {
        // No keymap from the server: assume the system's default layout.
        auto fallback = keymap_from_names({});
        if (!fallback) return fail(kb, fallback.error());
        device.keymap = std::move(*fallback);
    }
    kb.device = id;
    if (device.version >= 3) return send(kb, {message(id, req::device_ready)}, deadline);
    return {};
}

Result handle_device(EiKeyboard& kb, std::uint64_t id, std::uint32_t opcode, wire::ArgReader& args,
                     Deadline deadline) {
    auto& device = kb.devices[id];
    switch (opcode) {
    case ev::device_destroyed: {
        TRY_READ(serial, wire::read_u32(args));
        kb.last_serial = serial;
        kb.objects.erase(id);
        kb.devices.erase(id);
        if (id == kb.device) return fail(kb, "le clavier virtuel a été retiré par le bureau");
        return {};
    }
    case ev::device_interface: {
        TRY_READ(object, wire::read_u64(args));
        TRY_READ(name, wire::read_string(args));
        TRY_READ(version, wire::read_u32(args));
        (void)version;
        const bool keyboard = name == "ei_keyboard";
        if (auto kept = keep(kb, object, keyboard ? EiObject::keyboard : EiObject::other); !kept) return kept;
        if (keyboard) device.keyboard = object;
        return {};
    }
    case ev::device_done:
        return adopt_device(kb, id, device, deadline);
    case ev::device_resumed:
    case ev::device_paused: {
        TRY_READ(serial, wire::read_u32(args));
        kb.last_serial = serial;
        if (id != kb.device) return {};
        kb.resumed = opcode == ev::device_resumed;
        // A pause resets the device: nothing is held and emulation must start anew.
        kb.emulating = false;
        kb.keys_down.clear();
        return {};
    }
    }
    return {};
}

Result handle_keyboard(EiKeyboard& kb, std::uint64_t id, std::uint32_t opcode, wire::ArgReader& args) {
    switch (opcode) {
    case ev::keyboard_destroyed: {
        TRY_READ(serial, wire::read_u32(args));
        kb.last_serial = serial;
        kb.objects.erase(id);
        if (kb.device != 0 && kb.devices[kb.device].keyboard == id)
            return fail(kb, "le clavier virtuel a été retiré par le bureau");
        return {};
    }
    case ev::keyboard_keymap: {
        TRY_READ(type, wire::read_u32(args));
        TRY_READ(size, wire::read_u32(args));
        // The descriptor is taken even when unused, so later ones stay in order.
        auto fd = wire::take_fd(kb.inbox);
        if (!fd) return fail(kb, fd.error());
        if (type != keymap_type_xkb) return {};
        auto uses = [id](const auto& entry) { return entry.second.keyboard == id; };
        if (std::ranges::none_of(kb.devices, uses)) return {};
        // Compiled once, however many devices share the interface.
        auto keymap = keymap_from_fd(fd->get(), size);
        if (!keymap) return fail(kb, keymap.error());
        for (auto& entry : kb.devices)
            if (uses(entry)) entry.second.keymap.reset(xkb_keymap_ref(keymap->get()));
        return {};
    }
    case ev::keyboard_modifiers: {
        TRY_READ(serial, wire::read_u32(args));
        TRY_READ(depressed, wire::read_u32(args));
        TRY_READ(locked, wire::read_u32(args));
        TRY_READ(latched, wire::read_u32(args));
        TRY_READ(group, wire::read_u32(args));
        (void)depressed, (void)locked, (void)latched;
        kb.last_serial = serial;
        kb.group = group;
        return {};
    }
    }
    return {};
}

#undef TRY_READ

Result handle(EiKeyboard& kb, const wire::Received& received, Deadline deadline) {
    auto found = kb.objects.find(received.header.object);
    // Events for objects we do not know (or no longer know) are skipped.
    if (found == kb.objects.end()) return {};
    wire::ArgReader args{received.body};
    const auto id = received.header.object;
    const auto opcode = received.header.opcode;
    switch (found->second) {
    case EiObject::handshake: return handle_handshake(kb, opcode, args);
    case EiObject::connection: return handle_connection(kb, opcode, args, deadline);
    case EiObject::callback:
        if (opcode == ev::callback_done) {
            kb.objects.erase(id);
            if (id == kb.awaited_callback) kb.callback_done = true;
        }
        return {};
    case EiObject::seat: return handle_seat(kb, id, opcode, args, deadline);
    case EiObject::device: return handle_device(kb, id, opcode, args, deadline);
    case EiObject::keyboard: return handle_keyboard(kb, id, opcode, args);
    case EiObject::other:
        // Event 0 of every device interface is its destruction.
        if (opcode == 0) kb.objects.erase(id);
        return {};
    }
    return {};
}

// Handles the whole messages received: false when `deadline` came before the last.
std::expected<bool, std::string> process_inbox(EiKeyboard& kb, Deadline deadline) {
    while (!kb.failure) {
        auto next = wire::take_message(kb.inbox);
        if (!next) return fail(kb, next.error());
        if (!*next) return true;
        if (auto handled = handle(kb, **next, deadline); !handled) return std::unexpected(handled.error());
        if (Clock::now() >= deadline && !kb.inbox.bytes.empty()) return false;
    }
    return std::unexpected(*kb.failure);
}

// Reads and handles what the server has sent so far, without waiting for more, until
// `deadline` at most: false when the deadline came while the server was still sending.
std::expected<bool, std::string> pump(EiKeyboard& kb, Deadline deadline) {
    if (kb.failure) return std::unexpected(*kb.failure);
    for (;;) {
        auto status = wire::read_available(kb.socket.get(), kb.inbox);
        if (!status) return fail(kb, status.error());
        auto processed = process_inbox(kb, deadline);
        if (!processed) return processed;
        if (!*processed) return false;
        // Descriptors arrive with the message that takes them: once every whole message is
        // handled, those left belong to none and are closed.
        if (kb.inbox.bytes.empty()) kb.inbox.fds.clear();
        if (*status == wire::ReadStatus::nothing) return true;
        if (*status == wire::ReadStatus::closed) return fail(kb, "le serveur EI a fermé la connexion");
        if (Clock::now() >= deadline) return false;
    }
}

Result flooded(EiKeyboard& kb, const std::string& step, std::chrono::milliseconds limit) {
    return fail(kb, fmt::format("le serveur EI envoie sans cesse ({}, délai de {} ms dépassé)", step, limit.count()));
}

// Handles what the server has sent so far, for one wait at most.
Result catch_up(EiKeyboard& kb, std::chrono::milliseconds limit) {
    auto drained = pump(kb, Clock::now() + limit);
    if (!drained) return std::unexpected(drained.error());
    if (!*drained) return flooded(kb, "lecture des événements", limit);
    return {};
}

// Handles events until `done` holds, for at most `limit`; `step` names what was awaited.
Result wait_until(EiKeyboard& kb, std::chrono::milliseconds limit, const std::function<bool()>& done,
                  const std::function<std::string()>& step) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto drained = pump(kb, deadline);
        if (!drained) return std::unexpected(drained.error());
        if (done()) return {};
        if (!*drained) return flooded(kb, step(), limit);
        auto readable = wire::wait_readable(kb.socket.get(), deadline);
        if (!readable) return fail(kb, readable.error());
        if (!*readable)
            return fail(kb, fmt::format("le serveur EI ne répond pas ({}, délai de {} ms dépassé)", step(), limit.count()));
    }
}

wire::Message frame(const EiKeyboard& kb) {
    auto m = message(kb.device, req::device_frame);
    wire::put_u32(m, kb.last_serial);
    wire::put_u64(m, now_us());
    return m;
}

wire::Message key(const EiKeyboard& kb, std::uint32_t evdev, bool pressed) {
    auto m = message(kb.devices.at(kb.device).keyboard, req::keyboard_key);
    wire::put_u32(m, evdev);
    wire::put_u32(m, pressed ? 1 : 0);
    return m;
}

wire::Message stop_emulating(const EiKeyboard& kb) {
    auto m = message(kb.device, req::device_stop_emulating);
    wire::put_u32(m, kb.last_serial);
    return m;
}

// A round trip: once its callback is done, every event the server sent before is handled.
Result sync(EiKeyboard& kb, std::chrono::milliseconds limit) {
    kb.awaited_callback = kb.next_id++;
    kb.callback_done = false;
    if (auto kept = keep(kb, kb.awaited_callback, EiObject::callback); !kept) return kept;
    auto request = message(kb.connection, req::connection_sync);
    wire::put_new_id(request, kb.awaited_callback, negotiated(kb, "ei_callback"));
    if (auto sent = send(kb, {request}, Clock::now() + limit); !sent) return sent;
    return wait_until(kb, limit, [&] { return kb.callback_done; }, [] { return std::string("synchronisation"); });
}

}  // namespace

std::expected<EiKeyboard, std::string> ei_connect(UniqueFd socket, std::chrono::milliseconds wait) {
    EiKeyboard kb;
    kb.socket = std::move(socket);
    kb.wait = wait;
    kb.objects[0] = EiObject::handshake;

    auto waited = wait_until(kb, wait, [&] { return kb.server_handshake_version.has_value(); },
                             [] { return std::string("début de la poignée de main"); });
    if (!waited) return std::unexpected(waited.error());

    auto version = message(0, req::handshake_version);
    wire::put_u32(version, 1);
    auto context = message(0, req::handshake_context_type);
    wire::put_u32(context, context_sender);
    auto name = message(0, req::handshake_name);
    wire::put_string(name, client_name);
    std::vector<std::uint8_t> bytes;
    auto append = [&](const wire::Message& m) {
        auto encoded = wire::encode(m);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    };
    append(version);
    append(context);
    append(name);
    for (const auto& entry : supported_interfaces) {
        auto announce = message(0, req::handshake_interface_version);
        wire::put_string(announce, entry.name);
        wire::put_u32(announce, entry.version);
        append(announce);
    }
    append(message(0, req::handshake_finish));
    if (auto sent = wire::send_all(kb.socket.get(), bytes, {}, Clock::now() + wait); !sent)
        return std::unexpected(fail(kb, sent.error()).error());

    waited = wait_until(kb, wait, [&] { return kb.connection != 0; },
                        [] { return std::string("attente de la connexion"); });
    if (!waited) return std::unexpected(waited.error());

    waited = wait_until(kb, wait, [&] { return kb.device != 0 && kb.resumed; }, [&] {
        if (kb.seat_keyboard_masks.empty()) return std::string("attente d'un siège");
        if (kb.device == 0) return std::string("attente du clavier virtuel");
        return std::string("attente de l'activation du clavier virtuel");
    });
    if (!waited) return std::unexpected(waited.error());
    // The current layout follows the resume; have it before the first key is looked up.
    if (auto synced = sync(kb, wait); !synced) return std::unexpected(synced.error());
    return kb;
}

std::expected<void, std::string> ei_key(EiKeyboard& kb, std::uint32_t evdev, bool pressed) {
    if (!kb.socket.valid()) return std::unexpected(std::string("la connexion EI est fermée"));
    if (auto caught = catch_up(kb, kb.wait); !caught) return caught;
    if (!kb.resumed) return std::unexpected(std::string("le bureau a suspendu le clavier virtuel"));
    if (evdev >= first_invalid_key) return std::unexpected(fmt::format("code de touche invalide ({})", evdev));

    const auto held = std::find(kb.keys_down.begin(), kb.keys_down.end(), evdev);
    if (pressed == (held != kb.keys_down.end())) return {};
    if (pressed)
        kb.keys_down.push_back(evdev);
    else
        kb.keys_down.erase(held);

    const Deadline deadline = Clock::now() + kb.wait;
    Result sent;
    if (!kb.emulating) {
        auto start = message(kb.device, req::device_start_emulating);
        wire::put_u32(start, kb.last_serial);
        wire::put_u32(start, ++kb.sequence);
        kb.emulating = true;
        if (kb.keys_down.empty())
            sent = send(kb, {start, key(kb, evdev, pressed), frame(kb), stop_emulating(kb)}, deadline);
        else
            sent = send(kb, {start, key(kb, evdev, pressed), frame(kb)}, deadline);
    } else if (kb.keys_down.empty()) {
        sent = send(kb, {key(kb, evdev, pressed), frame(kb), stop_emulating(kb)}, deadline);
    } else {
        sent = send(kb, {key(kb, evdev, pressed), frame(kb)}, deadline);
    }
    if (kb.keys_down.empty()) kb.emulating = false;
    return sent;
}

std::expected<void, std::string> ei_dispatch(EiKeyboard& kb) {
    if (!kb.socket.valid()) return std::unexpected(std::string("la connexion EI est fermée"));
    return catch_up(kb, kb.wait);
}

xkb_keymap* ei_keymap(const EiKeyboard& kb) {
    auto found = kb.devices.find(kb.device);
    return found == kb.devices.end() ? nullptr : found->second.keymap.get();
}

void ei_close(EiKeyboard& kb) {
    if (!kb.socket.valid()) return;
    const auto limit = std::min(kb.wait, close_wait);
    if (catch_up(kb, limit) && kb.resumed) {
        while (!kb.keys_down.empty() && !kb.failure)
            (void)ei_key(kb, kb.keys_down.back(), false);
        if (kb.emulating && !kb.failure) {
            (void)send(kb, {stop_emulating(kb)}, Clock::now() + limit);
            kb.emulating = false;
        }
    }
    if (!kb.failure && sync(kb, limit))
        (void)send(kb, {message(kb.connection, req::connection_disconnect)}, Clock::now() + limit);
    kb.socket.reset();
}

}  // namespace input
