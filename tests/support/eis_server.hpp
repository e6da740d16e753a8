// An EIS server for tests: serves EI sender clients on unix sockets, offers one seat with a
// keyboard whose keymap is compiled from a layout name, records every request with the time
// it arrived, checks the protocol's rules, and can pause, disconnect or close a client in
// the middle of its key sequence, or flood it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/unique_fd.hpp"

namespace support {

// What a flooding server sends, as fast as the client reads, in place of the set-up: from its
// first event on, messages to an object that does not exist; from the connection on, new seats.
enum class Flood { none, unknown_object, new_seats };

struct EisOptions {
    std::string layout = "us";
    std::string variant;
    // From 3 on the server waits for the client's `ready` before resuming the device.
    std::uint32_t device_version = 3;
    // The mask this server gives the keyboard capability (its own choice).
    std::uint64_t keyboard_mask = 0x20;
    bool offer_keyboard = true;
    bool send_keymap = true;
    // False: the device is never resumed.
    bool resume = true;
    // Sent as the modifiers event's group right after each resume.
    std::optional<std::uint32_t> group;
    // The keymap's size as announced, when not the real one (a broken compositor).
    std::optional<std::uint32_t> announced_keymap_size;
    // Descriptors (memfds named "eis-stray") sent with the device's done event, which takes
    // none; the server keeps no copy.
    int stray_fds = 0;
    // That event is sent in two pieces, `stray_fds` descriptors with each.
    bool split_stray_message = false;
    // Interfaces this server names at the handshake besides its own ("ei_unknown_<n>").
    int unknown_interfaces = 0;
    // A flood ends after `flood_limit` messages or when the client hangs up; from its start
    // on, the client's requests are read and dropped.
    Flood flood = Flood::none;
    std::uint64_t flood_limit = UINT64_MAX;
};

// `resume` undoes a pause; `flood` starts a flood of messages to an unknown object (or of new
// seats, when that is the server's flood).
enum class Fault { pause, resume, disconnect, close, flood };

// Applied to every client once it has sent `after_keys` key requests.
struct FaultRule {
    Fault fault;
    int after_keys;
};

struct EisRequest {
    int client = 0;                    // clients are numbered from 0 in order of arrival
    std::string name;                  // "ei_keyboard.key", "ei_device.frame", ..., or "violation"
    std::vector<std::uint64_t> args;   // the numeric arguments, in order
    std::optional<std::string> text;   // the string argument, or the violation
    std::chrono::steady_clock::time_point at;
};

class EisServer {
public:
    explicit EisServer(EisOptions options = {});
    ~EisServer();
    EisServer(const EisServer&) = delete;
    EisServer& operator=(const EisServer&) = delete;

    // Serves `socket` as a new client and returns its number.
    int add_client(input::UniqueFd socket);
    // A connected non-blocking socket whose other end this server serves.
    input::UniqueFd connect();

    void set_fault(std::optional<FaultRule> rule);
    // Applies `fault` to every client now.
    void fault_all(Fault fault);
    // Called (on the server's thread) for every key request: evdev code, state, client.
    void on_key(std::function<void(std::uint32_t, std::uint32_t, int)> callback);

    std::vector<EisRequest> requests() const;
    std::vector<EisRequest> requests_of(int client) const;
    std::vector<std::string> violations() const;
    int client_count() const;
    // The serial of the latest event sent that carried one.
    std::uint32_t last_serial() const;
    int open_clients() const;
    // Waits until `done` holds over the recorded requests, at most `limit`.
    bool wait_for(const std::function<bool(const std::vector<EisRequest>&)>& done,
                  std::chrono::milliseconds limit) const;

    struct Client;

private:
    void run();
    void serve(Client& client);
    void handle(Client& client, std::uint64_t object, std::uint32_t opcode, const std::vector<std::uint8_t>& body);
    void record(Client& client, std::string name, std::vector<std::uint64_t> args = {},
                std::optional<std::string> text = std::nullopt);
    void violation(Client& client, const std::string& text);
    void apply(Client& client, Fault fault);
    void resume(Client& client);
    void finish_handshake(Client& client);
    void add_seat(Client& client);
    void add_device(Client& client);
    void flood(Client& client);

    EisOptions options_;
    std::string keymap_text_;
    input::UniqueFd keymap_fd_;
    input::UniqueFd wake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<EisRequest> requests_;
    std::optional<FaultRule> fault_;
    std::function<void(std::uint32_t, std::uint32_t, int)> on_key_;
    std::uint64_t next_server_id_ = 1;
    std::uint32_t serial_ = 1000;
    bool stopping_ = false;
    std::thread thread_;
};

// The requests named `name`, in order.
std::vector<EisRequest> named(const std::vector<EisRequest>& requests, const std::string& name);

}  // namespace support
