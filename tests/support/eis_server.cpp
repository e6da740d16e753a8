/*
 * A test EIS server: on its own thread it speaks the ei wire protocol to Unix-socket clients. It
 * leads each client through handshake, seat, device and keyboard, checks requests against its
 * rules, and logs every request for the test. Test threads add clients, set faults and read the
 * log under mutex_. The server thread polls the client sockets plus the eventfd wake_, which calls
 * that change state write to. After each round it notifies changed_, so wait_for re-checks its
 * predicate. Options make it misbehave on purpose: flooding, stray descriptors, unknown
 * interfaces, a wrong keymap size, or a pause, disconnect or close after a chosen key.
 */
#include "support/eis_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>

#include "input/ei_socket.hpp"
#include "input/ei_wire.hpp"
#include "input/keymap.hpp"

namespace support {

namespace wire = input::wire;

namespace {

// Every object the server creates has these high bits set; client-chosen ids must stay below them,
// which the sync handler checks.
constexpr std::uint64_t server_id_base = 0xff00000000000000ull;

// The interfaces this server implements and their highest versions.
const std::map<std::string, std::uint32_t> server_interfaces = {
    {"ei_connection", 1}, {"ei_callback", 1}, {"ei_pingpong", 1},
    {"ei_seat", 1},       {"ei_device", 3},   {"ei_keyboard", 1},
};

// These readers turn a decoding error into an exception, which serve() catches and reports as a
// violation for that client.
std::uint32_t u32(wire::ArgReader& reader) {
    auto value = wire::read_u32(reader);
    if (!value) throw std::runtime_error(value.error());
    return *value;
}
std::uint64_t u64(wire::ArgReader& reader) {
    auto value = wire::read_u64(reader);
    if (!value) throw std::runtime_error(value.error());
    return *value;
}
std::optional<std::string> str(wire::ArgReader& reader) {
    auto value = wire::read_string(reader);
    if (!value) throw std::runtime_error(value.error());
    return *value;
}

}  // namespace

// One connection: its socket and unread bytes, the interface versions it announced, its object
// ids, handshake and emulation flags, and flood progress.
struct EisServer::Client {
    int number = 0;
    input::UniqueFd socket;
    wire::Inbox inbox;
    bool closed = false;
    bool sender = false;
    std::map<std::string, std::uint32_t> announced;
    // Zero until created; handle() matches an object only when its id is non-zero.
    std::uint64_t connection = 0, pingpong = 0, seat = 0, device = 0, keyboard = 0;
    std::uint32_t device_version = 1;
    bool ponged = false, ready = false, resumed = false, emulating = false;
    // The sequence of the last start_emulating; each new one must exceed it.
    std::uint32_t last_sequence = 0;
    // The last id the client created through sync; each new one must exceed it.
    std::uint64_t last_client_id = 0;
    // Keys accepted while resumed, compared with the fault rule's after_keys.
    int keys = 0;
    bool faulted = false;
    std::set<std::uint32_t> down;
    // flooding means batches are still being sent; flooded means everything the client sends from
    // then on is thrown away.
    bool flooding = false, flooded = false;
    std::uint64_t flood_sent = 0;
    // The bytes of the current batch and how many of them are already sent.
    std::vector<std::uint8_t> flood_batch;
    std::size_t flood_offset = 0;

    void send(const wire::Message& message, std::span<const int> fds = {}) { send_bytes(wire::encode(message), fds); }
    // A closed client drops sends silently; a send that fails or does not finish within 2 s closes
    // the client.
    void send_bytes(std::span<const std::uint8_t> bytes, std::span<const int> fds) {
        if (closed) return;
        auto sent = wire::send_all(socket.get(), bytes, fds, wire::Clock::now() + std::chrono::seconds(2));
        if (!sent) close();
    }
    void close() {
        closed = true;
        // Shut down first: the server thread's poll may still hold the socket, and a plain
        // close would then not reach the peer until that poll returns.
        if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
        socket.reset();
    }
};

// The keymap for the configured layout is written as text into a memfd whose descriptor add_device
// sends later. The thread starts last, once every member it reads is ready.
EisServer::EisServer(EisOptions options) : options_(std::move(options)) {
    auto keymap = input::keymap_from_names(options_.layout, options_.variant);
    if (!keymap) throw std::runtime_error(keymap.error());
    std::unique_ptr<char, decltype(&free)> text(xkb_keymap_get_as_string(keymap->get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                &free);
    keymap_text_ = text.get();
    keymap_fd_.reset(memfd_create("eis-test-keymap", MFD_CLOEXEC));
    // The size sent counts the terminating NUL, as desktops do.
    if (::write(keymap_fd_.get(), keymap_text_.c_str(), keymap_text_.size() + 1) !=
        static_cast<ssize_t>(keymap_text_.size() + 1))
        throw std::runtime_error("keymap memfd");
    // Nonblocking, so run() can drain the counter without blocking.
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock and wake_ is poked, so run() leaves poll and returns at its next
// check; join waits for that.
EisServer::~EisServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

int EisServer::add_client(input::UniqueFd socket) {
    std::lock_guard lock(mutex_);
    auto client = std::make_unique<Client>();
    // A client's number is its index in clients_. Closed clients are never erased, so numbers stay
    // unique.
    client->number = static_cast<int>(clients_.size());
    client->socket = std::move(socket);
    wire::Message version{0, 0, {}};
    wire::put_u32(version, 1);
    // The version message goes out at once. With Flood::unknown_object the flood starts before any
    // handshake.
    client->send(version);
    client->flooding = client->flooded = options_.flood == Flood::unknown_object;
    clients_.push_back(std::move(client));
    // Wakes poll so the new socket joins the next round.
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    changed_.notify_all();
    return clients_.back()->number;
}

input::UniqueFd EisServer::connect() {
    int pair[2];
    // The server keeps one end and returns the other; both are nonblocking and close-on-exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair");
    add_client(input::UniqueFd(pair[1]));
    return input::UniqueFd(pair[0]);
}

void EisServer::set_fault(std::optional<FaultRule> rule) {
    std::lock_guard lock(mutex_);
    fault_ = rule;
}

// Applies the fault to every open client under the lock, sending from the calling thread.
void EisServer::fault_all(Fault fault) {
    std::lock_guard lock(mutex_);
    for (auto& client : clients_)
        if (!client->closed) apply(*client, fault);
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    changed_.notify_all();
}

void EisServer::on_key(std::function<void(std::uint32_t, std::uint32_t, int)> callback) {
    std::lock_guard lock(mutex_);
    on_key_ = std::move(callback);
}

std::vector<EisRequest> EisServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<EisRequest> EisServer::requests_of(int client) const {
    std::lock_guard lock(mutex_);
    std::vector<EisRequest> out;
    for (const auto& r : requests_)
        if (r.client == client) out.push_back(r);
    return out;
}

std::vector<std::string> EisServer::violations() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
        if (r.name == "violation") out.push_back(r.text.value_or(""));
    return out;
}

int EisServer::client_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(clients_.size());
}

std::uint32_t EisServer::last_serial() const {
    std::lock_guard lock(mutex_);
    return serial_;
}

int EisServer::open_clients() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [](auto& c) { return !c->closed; }));
}

// The predicate runs under mutex_ once at first and on each notify. The result is true as soon as
// done holds and false after limit.
bool EisServer::wait_for(const std::function<bool(const std::vector<EisRequest>&)>& done,
                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(requests_); });
}

// Each round snapshots the open clients under the lock, polls without it, then serves under the
// lock again. The raw pointers stay valid because clients_ only grows, and its unique_ptrs keep
// each Client in place.
void EisServer::run() {
    for (;;) {
        std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
        std::vector<Client*> polled;
        bool flooding = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            for (auto& client : clients_)
                if (!client->closed) {
                    fds.push_back({client->socket.get(), POLLIN, 0});
                    polled.push_back(client.get());
                    flooding = flooding || client->flooding;
                }
        }
        // A flood refills the client's socket as soon as there is room, not once it is
        // mostly empty, so that a client reading as fast as it can seldom finds it empty.
        if (::poll(fds.data(), fds.size(), flooding ? 0 : -1) < 0) continue;
        // Draining the eventfd keeps it from staying readable and waking every later poll.
        if (fds[0].revents) {
            std::uint64_t count;
            (void)::read(wake_.get(), &count, sizeof count);
        }
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // fds[i + 1] belongs to polled[i], since index 0 is wake_. A client that flood() closed in
        // this round is not served.
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i]->flooding && !polled[i]->closed) flood(*polled[i]);
            if (fds[i + 1].revents && !polled[i]->closed) serve(*polled[i]);
        }
        changed_.notify_all();
    }
}

void EisServer::serve(Client& client) {
    // Reads every available byte into the inbox. A read error is logged as a violation and the
    // client is closed without a reason message.
    auto status = wire::read_available(client.socket.get(), client.inbox);
    if (!status) {
        record(client, "violation", {}, status.error());
        client.close();
        return;
    }
    // A flooded client's input is discarded, so none of its requests are handled.
    if (client.flooded) client.inbox = {};
    while (!client.closed) {
        // The result is a framing error, nothing complete yet (the loop ends and the bytes wait
        // for more), or a full message.
        auto message = wire::take_message(client.inbox);
        if (!message) {
            violation(client, message.error());
            return;
        }
        if (!*message) break;
        try {
            handle(client, (*message)->header.object, (*message)->header.opcode, (*message)->body);
        } catch (const std::exception& e) {
            violation(client, e.what());
        }
    }
    // End of file is logged only after the messages that came before it are handled.
    if (*status == wire::ReadStatus::closed && !client.closed) {
        record(client, "eof");
        client.close();
    }
}

// Sends batches of up to 4096 encoded messages without blocking; on EAGAIN it returns with the
// offset kept, and the next round resumes there. flood_limit caps the total: 10000 makes batches
// of 4096, 4096 and 1808, after which flooding stops.
void EisServer::flood(Client& client) {
    while (client.flooding) {
        if (client.flood_offset == client.flood_batch.size()) {
            if (client.flood_sent >= options_.flood_limit) {
                client.flooding = false;
                return;
            }
            client.flood_batch.clear();
            client.flood_offset = 0;
            for (int i = 0; i < 4096 && client.flood_sent < options_.flood_limit; ++i, ++client.flood_sent) {
                wire::Message m{server_id_base | 0xdead0000, 0, {}};
                // With Flood::new_seats, each message creates a new server object on the
                // connection, each with a fresh id.
                if (options_.flood == Flood::new_seats) {
                    m = wire::Message{client.connection, 1, {}};
                    wire::put_new_id(m, server_id_base | next_server_id_++, 1);
                }
                const auto bytes = wire::encode(m);
                client.flood_batch.insert(client.flood_batch.end(), bytes.begin(), bytes.end());
            }
        }
        const ssize_t sent = ::send(client.socket.get(), client.flood_batch.data() + client.flood_offset,
                                    client.flood_batch.size() - client.flood_offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            // Any error other than a full buffer or an interruption closes the client.
            if (errno != EAGAIN && errno != EINTR) client.close();
            return;
        }
        client.flood_offset += static_cast<std::size_t>(sent);
    }
}

void EisServer::record(Client& client, std::string name, std::vector<std::uint64_t> args,
                       std::optional<std::string> text) {
    // Callers hold mutex_. Each entry carries the client's number and a steady-clock time.
    requests_.push_back({client.number, std::move(name), std::move(args), std::move(text),
                         std::chrono::steady_clock::now()});
}

void EisServer::violation(Client& client, const std::string& text) {
    record(client, "violation", {}, text);
    // Before the connection object exists there is nowhere to send the reason, so the client is
    // only closed.
    if (client.connection) {
        wire::Message m{client.connection, 0, {}};
        wire::put_u32(m, serial_);
        wire::put_u32(m, 3);  // protocol violation
        wire::put_string(m, text);
        client.send(m);
    }
    client.close();
}

void EisServer::apply(Client& client, Fault fault) {
    switch (fault) {
    case Fault::pause: {
        // Clears the resumed and emulating state, so keys are dropped until a resume, and a fresh
        // start_emulating is needed after it.
        wire::Message m{client.device, 8, {}};
        wire::put_u32(m, ++serial_);
        client.send(m);
        client.resumed = false;
        client.emulating = false;
        client.down.clear();
        return;
    }
    case Fault::resume:
        resume(client);
        return;
    case Fault::disconnect: {
        // Sends a zero and no text, where violation() sends 3 and its reason, then closes the
        // client.
        wire::Message m{client.connection, 0, {}};
        wire::put_u32(m, serial_);
        wire::put_u32(m, 0);
        wire::put_string(m, std::nullopt);
        client.send(m);
        client.close();
        return;
    }
    case Fault::close:
        client.close();
        return;
    case Fault::flood:
        // Takes effect on the server thread's next round.
        client.flooding = client.flooded = true;
        return;
    }
}

void EisServer::resume(Client& client) {
    // With options_.resume off, the device stays paused and every key is dropped. Otherwise each
    // message gets a new serial, and a configured group follows in a modifiers message.
    if (!options_.resume) return;
    wire::Message resumed{client.device, 7, {}};
    wire::put_u32(resumed, ++serial_);
    client.send(resumed);
    client.resumed = true;
    if (options_.group) {
        wire::Message modifiers{client.keyboard, 3, {}};
        wire::put_u32(modifiers, ++serial_);
        wire::put_u32(modifiers, 0);
        wire::put_u32(modifiers, 0);
        wire::put_u32(modifiers, 0);
        wire::put_u32(modifiers, *options_.group);
        client.send(modifiers);
    }
}

void EisServer::finish_handshake(Client& client) {
    // Requires the three core interfaces and a sender context before anything is sent.
    for (const char* required : {"ei_connection", "ei_callback", "ei_pingpong"})
        if (!client.announced.count(required))
            return violation(client, std::string("interface not announced: ") + required);
    if (!client.sender) return violation(client, "client is not a sender");
    for (int i = 0; i < options_.unknown_interfaces; ++i) {
        wire::Message m{0, 1, {}};
        wire::put_string(m, "ei_unknown_" + std::to_string(i));
        wire::put_u32(m, 1);
        client.send(m);
    }
    // Answers each announced interface the server knows with the lower of the two versions: a
    // client's 5 for ei_device against the server's 3 gives 3. The map visits names in sorted
    // order.
    for (const auto& [name, version] : client.announced) {
        auto ours = server_interfaces.find(name);
        if (ours == server_interfaces.end()) continue;
        wire::Message m{0, 1, {}};
        wire::put_string(m, name);
        wire::put_u32(m, std::min(version, ours->second));
        client.send(m);
    }
    client.connection = server_id_base | next_server_id_++;
    wire::Message connection{0, 2, {}};
    wire::put_u32(connection, ++serial_);
    wire::put_new_id(connection, client.connection, 1);
    client.send(connection);
    // The ping's reply is handled in handle() and leads on to the seat.
    client.pingpong = server_id_base | next_server_id_++;
    wire::Message ping{client.connection, 3, {}};
    wire::put_new_id(ping, client.pingpong, 1);
    client.send(ping);
}

void EisServer::add_seat(Client& client) {
    // The seat gets a name, then the keyboard capability when offered, then an empty opcode-3
    // message.
    client.seat = server_id_base | next_server_id_++;
    wire::Message seat{client.connection, 1, {}};
    wire::put_new_id(seat, client.seat, 1);
    client.send(seat);
    wire::Message name{client.seat, 1, {}};
    wire::put_string(name, "seat0");
    client.send(name);
    if (options_.offer_keyboard) {
        wire::Message capability{client.seat, 2, {}};
        wire::put_u64(capability, options_.keyboard_mask);
        wire::put_string(capability, "ei_keyboard");
        client.send(capability);
    }
    client.send(wire::Message{client.seat, 3, {}});
}

void EisServer::add_device(Client& client) {
    client.device = server_id_base | next_server_id_++;
    client.keyboard = server_id_base | next_server_id_++;
    // The lower of the option and the client's ei_device version. An ei_device never announced
    // reads as 0 through operator[].
    client.device_version = std::min(options_.device_version, client.announced["ei_device"]);
    wire::Message device{client.seat, 4, {}};
    wire::put_new_id(device, client.device, client.device_version);
    client.send(device);
    wire::Message name{client.device, 1, {}};
    wire::put_string(name, "test keyboard");
    client.send(name);
    wire::Message type{client.device, 2, {}};
    wire::put_u32(type, 1);
    client.send(type);
    wire::Message interface{client.device, 5, {}};
    wire::put_u64(interface, client.keyboard);
    wire::put_string(interface, "ei_keyboard");
    wire::put_u32(interface, 1);
    client.send(interface);
    if (options_.send_keymap) {
        wire::Message keymap{client.keyboard, 1, {}};
        wire::put_u32(keymap, 1);
        // By default the size counts the text plus its NUL, as written to the memfd; the option
        // can announce another size.
        wire::put_u32(keymap, options_.announced_keymap_size.value_or(static_cast<std::uint32_t>(keymap_text_.size() + 1)));
        const int fds[] = {keymap_fd_.get()};
        client.send(keymap, fds);
    }
    // The strays live until the function returns, after they are sent, so the client receives its
    // own copies.
    std::vector<input::UniqueFd> strays;
    std::vector<int> stray_fds;
    for (int i = 0; i < options_.stray_fds; ++i) {
        strays.emplace_back(memfd_create("eis-stray", MFD_CLOEXEC));
        stray_fds.push_back(strays.back().get());
    }
    if (options_.split_stray_message) {
        // In two pieces: the descriptors of the first wait for a message still incomplete.
        const auto bytes = wire::encode(wire::Message{client.device, 6, {}});
        client.send_bytes(std::span(bytes).first(4), stray_fds);
        client.send_bytes(std::span(bytes).subspan(4), stray_fds);
    } else {
        client.send(wire::Message{client.device, 6, {}}, stray_fds);
    }
    // Devices below version 3 are resumed at once; from version 3 on, resume waits for the
    // client's ready request.
    if (client.device_version < 3) resume(client);
}

void EisServer::handle(Client& client, std::uint64_t object, std::uint32_t opcode,
                       const std::vector<std::uint8_t>& body) {
    // Dispatches on which of the client's objects the id names; object 0 is the handshake only
    // until the connection exists. Each request is logged before it is checked, and a failed check
    // sends a violation and closes the client.
    wire::ArgReader args{body};
    if (object == 0 && client.connection == 0) {
        switch (opcode) {
        case 0: record(client, "ei_handshake.handshake_version", {u32(args)}); return;
        case 1: record(client, "ei_handshake.finish"); return finish_handshake(client);
        case 2: {
            const auto type = u32(args);
            record(client, "ei_handshake.context_type", {type});
            // Only context type 2 counts as a sender, and finish_handshake rejects anything else.
            client.sender = type == 2;
            return;
        }
        case 3: record(client, "ei_handshake.name", {}, str(args)); return;
        case 4: {
            auto name = str(args).value_or("");
            const auto version = u32(args);
            record(client, "ei_handshake.interface_version", {version}, name);
            // Version 0, or a second announcement of the same interface, is a violation.
            if (version == 0 || client.announced.count(name)) return violation(client, "bad interface_version " + name);
            client.announced[name] = version;
            return;
        }
        }
    } else if (object == client.connection) {
        switch (opcode) {
        case 0: {
            const auto id = u64(args);
            const auto version = u32(args);
            record(client, "ei_connection.sync", {id, version});
            // Ids must rise strictly and stay under server_id_base: after 5, a sync with 5 or 4
            // fails. The reply goes to the new id itself.
            if (id <= client.last_client_id || id >= server_id_base) return violation(client, "client id does not increase");
            client.last_client_id = id;
            wire::Message done{id, 0, {}};
            wire::put_u64(done, 0);
            return client.send(done);
        }
        case 1: record(client, "ei_connection.disconnect"); return client.close();
        }
    } else if (object == client.pingpong && client.pingpong) {
        if (opcode == 0) {
            record(client, "ei_pingpong.done", {u64(args)});
            // The id is cleared after its reply, so a second reply is logged as unknown_object.
            client.pingpong = 0;
            if (!client.ponged) {
                client.ponged = true;
                // The first pong either starts the new-seats flood or announces the seat.
                if (options_.flood == Flood::new_seats)
                    client.flooding = client.flooded = true;
                else
                    add_seat(client);
            }
            return;
        }
    } else if (object == client.seat && client.seat) {
        switch (opcode) {
        case 0: record(client, "ei_seat.release"); return;
        case 1: {
            const auto mask = u64(args);
            record(client, "ei_seat.bind", {mask});
            // Binding bits outside keyboard_mask is a violation. The device is created once, on
            // the first bind that includes a keyboard bit.
            if (mask & ~options_.keyboard_mask) return violation(client, "bind to a capability never offered");
            if ((mask & options_.keyboard_mask) && !client.device) add_device(client);
            return;
        }
        }
    } else if (object == client.device && client.device) {
        switch (opcode) {
        case 0: record(client, "ei_device.release"); return;
        case 1: {
            const auto serial = u32(args);
            const auto sequence = u32(args);
            record(client, "ei_device.start_emulating", {serial, sequence});
            if (!client.resumed) return violation(client, "start_emulating on a paused device");
            if (client.emulating) return violation(client, "start_emulating twice");
            // Sequences must rise across starts: 1 then 2 passes, while a repeated 1 fails.
            if (sequence <= client.last_sequence) return violation(client, "sequence does not increase");
            client.last_sequence = sequence;
            client.emulating = true;
            return;
        }
        case 2:
            record(client, "ei_device.stop_emulating", {u32(args)});
            // Checked only on a resumed device; a paused one accepts it.
            if (client.resumed && !client.emulating) return violation(client, "stop_emulating without start");
            client.emulating = false;
            return;
        case 3: {
            const auto serial = u32(args);
            const auto timestamp = u64(args);
            record(client, "ei_device.frame", {serial, timestamp});
            if (client.resumed && !client.emulating) return violation(client, "frame while not emulating");
            return;
        }
        case 4:
            record(client, "ei_device.ready");
            // Valid once, and only on devices of version 3 or more.
            if (client.device_version < 3 || client.ready) return violation(client, "unexpected ready");
            client.ready = true;
            return resume(client);
        }
    } else if (object == client.keyboard && client.keyboard) {
        switch (opcode) {
        case 0: record(client, "ei_keyboard.release"); return;
        case 1: {
            const auto code = u32(args);
            const auto state = u32(args);
            record(client, "ei_keyboard.key", {code, state});
            // Out-of-range codes are rejected before the emulation checks.
            if (code >= 0x300) return violation(client, "key code out of range");
            if (client.resumed && !client.emulating) return violation(client, "key while not emulating");
            if (!client.resumed) return;  // dropped, as a paused device does
            if (on_key_) on_key_(code, state, client.number);
            ++client.keys;
            // The fault fires once per client, on the after_keys-th accepted key; keys dropped
            // while paused do not count.
            if (fault_ && !client.faulted && client.keys == fault_->after_keys) {
                client.faulted = true;
                apply(client, fault_->fault);
            }
            return;
        }
        }
    } else {
        record(client, "unknown_object", {object, opcode});
        return;
    }
    // Reached when a known object gets an opcode its switch lacks.
    record(client, "unknown_request", {object, opcode});
}

// Keeps requests whose name matches exactly, in their logged order.
std::vector<EisRequest> named(const std::vector<EisRequest>& requests, const std::string& name) {
    std::vector<EisRequest> out;
    for (const auto& r : requests)
        if (r.name == name) out.push_back(r);
    return out;
}

}  // namespace support
