// Private desktop sessions for integration tests: temporary folders, environment changes,
// child processes, a private D-Bus session bus, and the services tests start on it
// (gnome-keyring's Secret Service, dconf). Every object undoes what it did when it goes
// out of scope, also when a test fails half-way; setup failures throw std::runtime_error,
// which GoogleTest reports as a failed test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// Where a program under test looks for updates: a closed loopback port, so that its check at
// start fails at once and never leaves the machine.
inline constexpr const char* NO_UPDATE_SERVER = "http://127.0.0.1:9/murmora-updates/latest.json";

// A fresh folder (mode 0700) under `parent`, by default the system's temporary folder,
// removed with all it holds on destruction.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "murmora-test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets one environment variable of this process (or unsets it, given nullopt) and puts
// back the previous state on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Changes to a child's environment, applied over this process's: a value sets the
// variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A user's folders under `root`, as a program started with these changes sees them: HOME is
// `root`, and its configuration, data and cache folders are root/config, root/data and
// root/cache (created here), never the folders of whoever runs the tests.
EnvChanges home_in(const std::filesystem::path& root);

// A process as /proc shows it: its id, command name (the kernel cuts it to 15 characters),
// state letter and parent.
struct ProcessInfo {
    int pid = 0;
    std::string name;
    char state = 0;
    int parent = 0;
};
// Every process of the machine, as it is now.
std::vector<ProcessInfo> processes();

// The "[timing] <step> <µs>" lines of a program's standard error, by step (the last of a
// step counts).
std::map<std::string, std::uint64_t> timings_in(const std::string& text);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// Writes an executable script (mode 0755), for fake tools put on PATH.
void write_script(const std::filesystem::path& path, std::string_view content);

struct RunResult {
    int exit_code = -1;  // -1 when the child did not exit normally (killed by a signal)
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) with `input` as its standard input, waits for it and
// returns what it wrote. Throws only when the program cannot be started.
RunResult run_capture(const std::vector<std::string>& argv, const EnvChanges& env = {},
                      std::string_view input = {});

// A child that lives as long as this object: sent SIGTERM and waited for on destruction,
// and killed by the kernel should the test process die first.
class Daemon {
public:
    struct Options {
        EnvChanges env;
        std::optional<std::string> input;  // written to its standard input, then closed
        bool pipe_stdout = false;          // for read_line; otherwise stdout is inherited
        bool silence_stderr = false;
    };
    explicit Daemon(const std::vector<std::string>& argv, Options options);
    explicit Daemon(const std::vector<std::string>& argv) : Daemon(argv, Options{}) {}
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    int pid() const;
    bool running() const;
    // One line of its standard output without the line break; throws at end of output.
    std::string read_line();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A session bus of the test's own, from dbus-daemon with a minimal configuration: no
// service is activated on demand (only the folders given, if any), so a service exists on
// it only when the test starts it. Sets DBUS_SESSION_BUS_ADDRESS for the object's life.
//
// GLib keeps one session-bus connection per process, made at first use: create the bus
// before anything in the process touches the session bus, and keep it for the process's
// life when several tests share that connection (a GoogleTest environment does this).
class PrivateBus {
public:
    explicit PrivateBus(const std::vector<std::filesystem::path>& service_dirs = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // Waits until some connection owns `name`; false on time-out.
    bool wait_for_name(std::string_view name,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until no connection owns `name` (a service just stopped may hold it a moment
    // longer); false on time-out.
    bool wait_for_name_gone(std::string_view name,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool has_owner(std::string_view name) const;

private:
    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
    std::string address_;
    std::unique_ptr<ScopedEnv> env_;
};

// gnome-keyring's Secret Service on `bus`, with a login collection created and unlocked
// with `password` in a keyring folder of its own. Stopped on destruction.
class Keyring {
public:
    explicit Keyring(const PrivateBus& bus, std::string_view password = "pass");
    ~Keyring();

    // The daemon's process, for tests that stop it.
    int pid() const;
    // Stops the daemon and starts it again over the same keyring folder, as at the next login.
    void restart();

private:
    void start();

    const PrivateBus& bus_;
    std::string password_;
    TempDir dir_;
    std::unique_ptr<Daemon> daemon_;
};

// dconf-service on `bus`, with its database and runtime folders of its own. For the
// object's life this process's environment points GSettings (and every child started
// from it, such as gsettings) at that database.
class Dconf {
public:
    explicit Dconf(const PrivateBus& bus);
    ~Dconf();

    const EnvChanges& env() const { return env_changes_; }
    // The service's process, for tests that stop it.
    int pid() const;

private:
    TempDir dir_;
    EnvChanges env_changes_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<Daemon> daemon_;
};

}  // namespace support
