/*
 * Builds throwaway desktop sessions for tests on GLib's subprocess and D-Bus APIs. A private
 * dbus-daemon runs as a Daemon child, its printed address is read from piped stdout and exported
 * through ScopedEnv, and Keyring and Dconf start their services as further Daemons on that bus,
 * polling NameHasOwner until the name appears. Each object undoes its own work: TempDir removes
 * its folder, ScopedEnv restores the variable, and Daemon terminates and reaps its child. Members
 * are destroyed in reverse order, so in PrivateBus, Keyring and Dconf the daemon stops before its
 * temporary folder is removed. Setup failures throw std::runtime_error through fail.
 */
#include "support/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>

namespace support {
namespace {

namespace fs = std::filesystem;

// Every setup failure in this file goes through here, so tests see one exception type.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Returns the GError's message and frees the error, so a caller can build its exception text in
// one expression; a null error gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Lets unique_ptr own a GObject reference, dropped with g_object_unref when the pointer leaves
// scope, also when fail throws.
template <typename T>
struct GObjectDeleter {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// The child dies with the test process, so no daemon outlives a crashed test.
void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

// Children inherit this process's environment with `env` applied in order: a later entry for the
// same name wins, TRUE lets a value replace an inherited one, and nullopt removes the variable.
GPtr<GSubprocessLauncher> make_launcher(GSubprocessFlags flags, const EnvChanges& env) {
    GPtr<GSubprocessLauncher> launcher{g_subprocess_launcher_new(flags)};
    for (const auto& [name, value] : env) {
        if (value)
            g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value->c_str(), TRUE);
        else
            g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
    }
    return launcher;
}

// The pointers refer into `argv`, so the result must be used while `argv` lives; callers pass it
// straight into the spawn call within one expression.
std::vector<const char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<const char*> out;
    for (const auto& arg : argv) out.push_back(arg.c_str());
    out.push_back(nullptr);
    return out;
}

// Copies a GBytes into a string and releases the caller's reference; null gives an empty string,
// and the explicit size keeps embedded NUL bytes.
std::string bytes_text(GBytes* bytes) {
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

// Owner rights go on `root` first so the walk can list it, then on every real directory below.
// Symlinked directories are skipped so nothing outside the tree changes. Errors end the walk
// quietly because this runs from a destructor.
void make_writable(const fs::path& root) {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

using Connection = GPtr<GDBusConnection>;

// The message-bus flag makes GLib perform the Hello handshake, so the connection gets a unique
// name and can call the bus driver.
Connection connect(const std::string& address) {
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // A connection of our own: the process-wide session connection stays untouched.
    Connection connection{
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error)};
    if (!connection) fail("cannot connect to the private bus: " + take_error(error));
    return connection;
}

// A failed call throws instead of returning false, so a dead bus is never mistaken for an absent
// service. The name is copied to a std::string because g_variant_new needs a NUL-terminated
// string.
bool name_has_owner(GDBusConnection* connection, std::string_view name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", std::string(name).c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) fail("NameHasOwner failed: " + take_error(error));
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// gnome-keyring answers on the bus a moment before its login collection is ready.
bool default_collection_ready(GDBusConnection* connection) {
    // Asks which collection the "default" alias resolves to; the path "/" means none yet. No
    // GError is passed, so any error simply counts as not ready and callers poll again.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    bool ready = std::strcmp(path, "/") != 0;
    g_variant_unref(reply);
    return ready;
}

// Returns the first candidate this process may execute, else throws naming the first one.
fs::path first_existing(std::initializer_list<const char*> candidates) {
    for (const char* candidate : candidates)
        if (access(candidate, X_OK) == 0) return candidate;
    fail(std::string("not installed: ") + *candidates.begin());
}

}  // namespace

// mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700, e.g. prefix
// "x" under /tmp gives a path like /tmp/x-a1B2c3.
TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) fail("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

// remove_all cannot delete entries inside a folder without write or execute rights, so owner
// rights are restored first; errors are ignored so the destructor never throws.
TempDir::~TempDir() {
    make_writable(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The old value is saved before the change, so the destructor can tell "was unset" (previous_
// empty) from "was set to an empty string".
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// Nested ScopedEnvs on one name restore the original state only when destroyed in reverse order of
// creation.
ScopedEnv::~ScopedEnv() {
    if (previous_)
        setenv(name_.c_str(), previous_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// Binary mode keeps line endings and NUL bytes unchanged.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view content) {
    // The stream state is checked after the write, so a failed open and a failed write both throw.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) fail("cannot write " + path.string());
}

// Permissions are replaced, not added, so the file ends at mode 0755 whatever the umask.
void write_script(const fs::path& path, std::string_view content) {
    write_file(path, content);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// All three streams are piped so g_subprocess_communicate can feed `input` and drain stdout and
// stderr together, then wait for the exit.
RunResult run_capture(const std::vector<std::string>& argv, const EnvChanges& env,
                      std::string_view input) {
    auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                               G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                               G_SUBPROCESS_FLAGS_STDERR_PIPE);
    auto launcher = make_launcher(flags, env);
    GError* error = nullptr;
    GPtr<GSubprocess> child{
        g_subprocess_launcher_spawnv(launcher.get(), c_argv(argv).data(), &error)};
    if (!child) fail("cannot start " + argv.at(0) + ": " + take_error(error));

    GBytes* in = g_bytes_new(input.data(), input.size());
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    gboolean ok = g_subprocess_communicate(child.get(), in, nullptr, &out, &err, &error);
    g_bytes_unref(in);
    if (!ok) fail("communicating with " + argv.at(0) + ": " + take_error(error));

    RunResult result;
    result.out = bytes_text(out);
    result.err = bytes_text(err);
    // Only a normal exit sets exit_code; a non-zero code is returned, not thrown, and a child
    // killed by a signal keeps -1.
    if (g_subprocess_get_if_exited(child.get()))
        result.exit_code = g_subprocess_get_exit_status(child.get());
    return result;
}

// Hidden state: the child, a line reader over its stdout (null unless piped), and argv[0] for
// error messages.
struct Daemon::Impl {
    GPtr<GSubprocess> child;
    GPtr<GDataInputStream> out;
    std::string name;
};

Daemon::Daemon(const std::vector<std::string>& argv, Options options)
    : impl_(std::make_unique<Impl>()) {
    // With no option set, the child inherits this process's stdin, stdout and stderr.
    int flags = G_SUBPROCESS_FLAGS_NONE;
    if (options.input) flags |= G_SUBPROCESS_FLAGS_STDIN_PIPE;
    if (options.pipe_stdout) flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE;
    if (options.silence_stderr) flags |= G_SUBPROCESS_FLAGS_STDERR_SILENCE;
    auto launcher = make_launcher(static_cast<GSubprocessFlags>(flags), options.env);
    // die_with_parent runs in the forked child before exec, so the death signal applies to the
    // program itself.
    g_subprocess_launcher_set_child_setup(launcher.get(), die_with_parent, nullptr, nullptr);

    // Stored before spawning so the failure message can name the program.
    impl_->name = argv.at(0);
    GError* error = nullptr;
    impl_->child.reset(g_subprocess_launcher_spawnv(launcher.get(), c_argv(argv).data(), &error));
    if (!impl_->child) fail("cannot start " + impl_->name + ": " + take_error(error));

    // The whole input is written and the pipe closed at once, so the child reads end of input
    // after it; write and close errors are ignored.
    if (options.input) {
        GOutputStream* in = g_subprocess_get_stdin_pipe(impl_->child.get());
        g_output_stream_write_all(in, options.input->data(), options.input->size(), nullptr,
                                  nullptr, nullptr);
        g_output_stream_close(in, nullptr, nullptr);
    }
    // read_line needs the line-splitting reader; without pipe_stdout `out` stays null and
    // read_line throws.
    if (options.pipe_stdout)
        impl_->out.reset(g_data_input_stream_new(g_subprocess_get_stdout_pipe(impl_->child.get())));
}

// SIGTERM first, then up to 500 polls 10 ms apart (about 5 seconds), then force_exit. The final
// wait reaps the child in every case, also when it had already exited.
Daemon::~Daemon() {
    GSubprocess* child = impl_->child.get();
    if (running()) {
        g_subprocess_send_signal(child, SIGTERM);
        for (int i = 0; i < 500 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (running()) g_subprocess_force_exit(child);
    }
    g_subprocess_wait(child, nullptr, nullptr);
}

// GLib's identifier is the process id as decimal text; once the child is reaped it is null and -1
// is returned.
int Daemon::pid() const {
    const char* id = g_subprocess_get_identifier(impl_->child.get());
    return id ? std::atoi(id) : -1;
}

// GLib's worker thread reaps the child and clears its identifier.
bool Daemon::running() const { return g_subprocess_get_identifier(impl_->child.get()) != nullptr; }

// Blocks for a full line; GLib strips the line break and `length` keeps embedded NULs. End of
// output and a read error both throw.
std::string Daemon::read_line() {
    if (!impl_->out) fail(impl_->name + ": standard output is not piped");
    gsize length = 0;
    GError* error = nullptr;
    char* line = g_data_input_stream_read_line(impl_->out.get(), &length, nullptr, &error);
    if (!line) fail(impl_->name + ": no more output" + (error ? ": " + take_error(error) : ""));
    std::string text(line, length);
    g_free(line);
    return text;
}

// The configuration listens on a socket inside the bus's own temporary folder, authenticates by
// the peer's user id, activates only from the given folders, and lets every connection own any
// name, send anywhere and eavesdrop.
PrivateBus::PrivateBus(const std::vector<fs::path>& service_dirs) : dir_("murmora-bus") {
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:dir=" + dir_.path().string() + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n";
    for (const auto& dir : service_dirs) config += "  <servicedir>" + dir.string() + "</servicedir>\n";
    config +=
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    auto config_path = dir_ / "bus.conf";
    write_file(config_path, config);

    // --nofork keeps dbus-daemon the direct child, so Daemon's SIGTERM and parent-death signal
    // reach the bus itself; stdout is piped only for the printed address.
    Daemon::Options options;
    options.pipe_stdout = true;
    options.silence_stderr = true;  // it complains that it cannot raise its file limit
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config_path.string(),
                                 "--nofork", "--print-address"},
        std::move(options));
    // The first output line is the address; once it is read, tests connect to a bus that is
    // already listening.
    address_ = daemon_->read_line();
    if (address_.empty()) fail("dbus-daemon printed no address");
    // Set last, so the variable names only a working bus; as the last member it is restored first
    // on destruction.
    env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateBus::~PrivateBus() = default;

// Each query opens a fresh connection of its own.
bool PrivateBus::has_owner(std::string_view name) const {
    auto connection = connect(address_);
    return name_has_owner(connection.get(), name);
}

// Polls every 20 ms over one connection; the deadline is checked only after a failed query, so a
// zero timeout still queries once and returns true if the name is owned right now.
bool PrivateBus::wait_for_name(std::string_view name, std::chrono::milliseconds timeout) const {
    auto connection = connect(address_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!name_has_owner(connection.get(), name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// True at once when the name is free, false when it is still owned after the deadline.
bool PrivateBus::wait_for_name_gone(std::string_view name, std::chrono::milliseconds timeout) const {
    auto connection = connect(address_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (name_has_owner(connection.get(), name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Reads each process's stat line; entries that vanish mid-scan or do not parse are skipped, and a
// /proc listing error ends the scan with what was found.
std::vector<ProcessInfo> processes() {
    std::vector<ProcessInfo> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        // Entries such as "self" are not processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;  // gone meanwhile
        // "pid (name) state ppid …"; the name may hold spaces and parentheses itself.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcessInfo process{.pid = std::stoi(pid), .name = line.substr(open + 1, close - open - 1)};
        // The leading space in the format skips whitespace before the state letter.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &process.state, &process.parent) != 2) continue;
        found.push_back(std::move(process));
    }
    return found;
}

// A later line for the same step overwrites an earlier one, and lines whose step or number do not
// parse are ignored; "[timing] start 1500" gives steps["start"] == 1500.
std::map<std::string, std::uint64_t> timings_in(const std::string& text) {
    std::map<std::string, std::uint64_t> steps;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("[timing] ")) continue;
        // 9 is the length of "[timing] ".
        std::istringstream words(line.substr(9));
        std::string step;
        std::uint64_t at = 0;
        if (words >> step >> at) steps[step] = at;
    }
    return steps;
}

EnvChanges home_in(const fs::path& root) {
    for (const char* dir : {"config", "data", "cache"}) fs::create_directories(root / dir);
    EnvChanges changes{{"HOME", root.string()},
                       {"XDG_CONFIG_HOME", (root / "config").string()},
                       {"XDG_DATA_HOME", (root / "data").string()},
                       {"XDG_CACHE_HOME", (root / "cache").string()}};
    // Except the media stack's list of plugins, which a user's cache holds after the first
    // use: the test runner's own (unless it names one), so that no program under test scans
    // every plugin at its first recording (many seconds on a loaded machine).
    if (std::getenv("GST_REGISTRY_1_0") || std::getenv("GST_REGISTRY")) return changes;
    // The function-local static runs the listing at most once per process however many tests call
    // this; its result is never read.
    [[maybe_unused]] static const bool listed = run_capture({"gst-inspect-1.0", "opusenc"}).exit_code == 0;  // lists them if need be
    std::error_code ec;
    // If no registry.*.bin file is found in the runner's cache folder, or the folder cannot be
    // listed, no registry variable is added.
    for (const auto& entry : fs::directory_iterator(fs::path(g_get_user_cache_dir()) / "gstreamer-1.0", ec))
        if (entry.path().filename().string().starts_with("registry.") && entry.path().extension() == ".bin") {
            changes.emplace_back("GST_REGISTRY_1_0", entry.path().string());
            break;
        }
    return changes;
}

// Waits until no other Secret Service holds the name, so the daemon started here can take it.
Keyring::Keyring(const PrivateBus& bus, std::string_view password)
    : bus_(bus), password_(password), dir_("murmora-keyring") {
    if (!bus.wait_for_name_gone("org.freedesktop.secrets"))
        fail("another Secret Service runs on this bus");
    for (const char* sub : {"home", "data", "config", "runtime"})
        fs::create_directory(dir_ / sub);
    start();
}

// The folders and the bus go only into the child's environment; this process's variables stay as
// they are.
void Keyring::start() {
    Daemon::Options options;
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                   {"HOME", (dir_ / "home").string()},
                   {"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}};
    // Read from standard input: unlocks the login collection, creating it on first use.
    options.input = password_;
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                                 "--components=secrets"},
        std::move(options));
    // Two stages: the name on the bus, then up to 500 polls 20 ms apart (about 10 seconds) for the
    // default alias to resolve to a collection.
    if (!bus_.wait_for_name("org.freedesktop.secrets")) fail("gnome-keyring did not start");
    auto connection = connect(bus_.address());
    for (int i = 0; !default_collection_ready(connection.get()); ++i) {
        if (i == 500) fail("gnome-keyring has no default collection");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Destroying the Daemon stops and reaps it, but the bus may release the name a moment later, so
// the new daemon starts only after it is free; the same folder keeps the stored keyring.
void Keyring::restart() {
    daemon_.reset();
    if (!bus_.wait_for_name_gone("org.freedesktop.secrets")) fail("gnome-keyring kept its name");
    start();
}

Keyring::~Keyring() = default;

int Keyring::pid() const { return daemon_->pid(); }

// This process takes the database folders through ScopedEnv, so GSettings in the test and its
// children use this service; the service gets the same changes plus the bus address.
Dconf::Dconf(const PrivateBus& bus) : dir_("murmora-dconf") {
    if (!bus.wait_for_name_gone("ca.desrt.dconf")) fail("another dconf-service runs on this bus");
    auto config = dir_ / "config";
    auto runtime = dir_ / "runtime";
    fs::create_directory(config);
    fs::create_directory(runtime);
    // The client reads the database file itself and watches a flag file under the runtime
    // folder, so service and clients must agree on both folders.
    env_changes_ = {{"XDG_CONFIG_HOME", config.string()},
                    {"XDG_RUNTIME_DIR", runtime.string()},
                    {"GSETTINGS_BACKEND", "dconf"}};
    for (const auto& [name, value] : env_changes_)
        env_.push_back(std::make_unique<ScopedEnv>(name, value));

    Daemon::Options options;
    options.env = env_changes_;
    options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // Tries each known location in order.
    auto program = first_existing({"/usr/libexec/dconf-service", "/usr/lib/dconf/dconf-service"});
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{program.string()},
                                       std::move(options));
    if (!bus.wait_for_name("ca.desrt.dconf")) fail("dconf-service did not start");
}

Dconf::~Dconf() = default;

int Dconf::pid() const { return daemon_->pid(); }

}  // namespace support
