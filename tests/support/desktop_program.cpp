/*
 * Runs the program under test in a desktop built from DesktopOptions: an Xvfb display or a
 * headless mutter, a private bus, and optionally a tray host, sound server, keyring, fake
 * speech-to-text server and fake portal. The constructor gathers each piece's variables into env_.
 * start() lays the caller's changes over env_ and spawns the program through GSubprocess,
 * appending its output to stderr.log in the home folder. Child owns the process and ends it when
 * destroyed, so stop() and the destructor both terminate the program; stop() then waits for the
 * bus name to go. The remaining methods read back the logs the fakes and the program leave in that
 * folder.
 */
#include "support/desktop_program.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/dictation_rig.hpp"

namespace support {

namespace fs = std::filesystem;

// Ends the process with SIGTERM and waits up to 5 s for its identifier to vanish (GLib clears it
// once the process is reaped), then forces it. The final wait reaps the process before the
// reference is dropped.
struct DesktopProgram::Child {
    GSubprocess* process = nullptr;
    ~Child() {
        if (!process) return;
        if (g_subprocess_get_identifier(process)) {
            g_subprocess_send_signal(process, SIGTERM);
            if (!wait_until([&] { return !g_subprocess_get_identifier(process); }, std::chrono::seconds(5)))
                g_subprocess_force_exit(process);
        }
        g_subprocess_wait(process, nullptr, nullptr);
        g_object_unref(process);
    }
};

DesktopProgram::DesktopProgram(DesktopOptions options) : program_(std::move(options.program)), home_("murmora-desktop") {
    fs::create_directories(home_ / "runtime");
    // The runtime folder is made owner-only, the mode expected of an XDG_RUNTIME_DIR.
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    env_ = home_in(home_.path());
    env_.emplace_back("XDG_RUNTIME_DIR", (home_ / "runtime").string());
    if (options.window_manager == WindowManager::MutterWayland) {
        // The session's runtime folder is the compositor's: it holds the Wayland socket.
        mutter_wayland_ = std::make_unique<MutterWayland>();
        display_ = mutter_wayland_->x_display();
        // The compositor's variables come after XDG_RUNTIME_DIR; start() applies entries in order
        // with overwrite, so any of them wins over the earlier entries.
        env_.insert(env_.end(), mutter_wayland_->env().begin(), mutter_wayland_->env().end());
    } else {
        x_ = std::make_unique<Xvfb>("1920x1080x24");
        display_ = x_->display();
        // WAYLAND_DISPLAY is unset, leaving the X display as the only one the program sees.
        env_.insert(env_.end(), {{"DISPLAY", display_}, {"WAYLAND_DISPLAY", std::nullopt}});
        if (options.window_manager == WindowManager::MutterX11) mutter_x11_ = std::make_unique<MutterX11>(display_);
    }
    if (options.tray_host) start_tray_host();
    env_.insert(env_.end(), {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                             {"MURMORA_UPDATE_ENDPOINT", NO_UPDATE_SERVER},
                             {"GDK_BACKEND", std::nullopt},
                             {"NO_AT_BRIDGE", "1"}});
    if (options.microphone) {
        microphone_ = std::make_unique<VirtualMicrophone>(options.more_microphones);
        env_.insert(env_.end(), microphone_->env().begin(), microphone_->env().end());
    } else {
        // No sound server: a dictation's microphone request fails at once, which the overlay
        // reports on standard error (and nothing autostarts one).
        env_.emplace_back("PULSE_SERVER", "unix:" + (home_ / "no-sound-server").string());
    }
    if (options.keyring) keyring_ = std::make_unique<Keyring>(bus_);
    if (options.stt_server) {
        std::vector<std::string> argv{MURMORA_TEST_TOOLS_DIR "/fake_stt_server", "--log", (home_ / "stt.log").string()};
        argv.insert(argv.end(), options.stt_server->begin(), options.stt_server->end());
        stt_ = std::make_unique<Daemon>(argv, Daemon::Options{.pipe_stdout = true});
        const std::string port = stt_->read_line();
        if (!port.starts_with("port ")) throw std::runtime_error("the speech-to-text server did not start: " + port);
        env_.emplace_back("MURMORA_STT_BASE_URL", "http://127.0.0.1:" + port.substr(5));
    }
    if (options.portal) {
        // Unlike the speech-to-text server, the portal gets env_ as built so far, with the display
        // and bus it needs to type into X.
        portal_ = std::make_unique<Daemon>(
            std::vector<std::string>{MURMORA_TEST_TOOLS_DIR "/fake_portal", "--log", (home_ / "keys.log").string(),
                                     "--type-into-x"},
            Daemon::Options{.env = env_, .pipe_stdout = true});
        // read_line waits for the portal's first line; anything but "ready" aborts the
        // constructor.
        if (portal_->read_line() != "ready") throw std::runtime_error("the fake portal did not start");
    }
}

DesktopProgram::~DesktopProgram() = default;

void DesktopProgram::start(const std::vector<std::string>& wrapper, const EnvChanges& env) {
    // Only one run at a time; stop() must come first.
    if (child_) throw std::logic_error("the program runs already");
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    // The caller's env goes after the desktop's, and entries are applied in order with overwrite,
    // so a later entry for the same name wins. A nullopt value removes the variable.
    EnvChanges changes = env_;
    changes.insert(changes.end(), env.begin(), env.end());
    for (const auto& [name, value] : changes) {
        if (value) g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
        else g_subprocess_launcher_unsetenv(launcher, name.c_str());
    }
    // Appended to, so that what an earlier run said stays readable after a restart.
    const std::string log = (home_ / "stderr.log").string();
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + log);
    // The launcher takes ownership of fd, so it is not closed here.
    g_subprocess_launcher_take_stdout_fd(launcher, fd);
    // The program dies with the test, so none outlives a crashed test.
    g_subprocess_launcher_set_child_setup(launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr,
                                          nullptr);
    // The wrapper comes first: {"valgrind"} runs "valgrind <program>".
    std::vector<std::string> argv = wrapper;
    argv.push_back(program_.string());
    std::vector<const char*> c_argv;
    for (const auto& arg : argv) c_argv.push_back(arg.c_str());
    c_argv.push_back(nullptr);
    GError* error = nullptr;
    // child_ exists before spawning and is reset on failure, so after a failed start running() is
    // false and a new start() is allowed. Child's destructor ignores a null process.
    child_ = std::make_unique<Child>();
    child_->process = g_subprocess_launcher_spawnv(launcher, c_argv.data(), &error);
    g_object_unref(launcher);
    if (!child_->process) {
        std::string text = error ? error->message : "?";
        g_clear_error(&error);
        child_.reset();
        throw std::runtime_error("cannot start the program: " + text);
    }
}

void DesktopProgram::stop() {
    // Resetting child_ runs Child's destructor, which signals and reaps. Called with nothing
    // running, this still checks that the bus name is gone.
    child_.reset();
    // The instance's name goes with it; the next start must not hand over to a ghost.
    if (!bus_.wait_for_name_gone("app.murmora.Murmora")) throw std::runtime_error("the program kept its name");
}

bool DesktopProgram::wait_for_instance() const { return bus_.wait_for_name("app.murmora.Murmora", std::chrono::seconds(20)); }

void DesktopProgram::toggle() const {
    // Runs MURMORA_BINARY, not program_, with the desktop's env_ only, so the second launch
    // reaches the instance on this private bus.
    const RunResult toggled = run_capture({MURMORA_BINARY, "--toggle"}, env_);
    if (toggled.exit_code != 0) throw std::runtime_error("murmora --toggle failed: " + toggled.err);
}

// Derived from home_ alone, so it is valid before start() and across restarts.
fs::path DesktopProgram::settings_path() const { return home_ / "config" / "murmora" / "settings.json"; }

void DesktopProgram::write_settings(const std::string& json) const {
    fs::create_directories(settings_path().parent_path());
    write_file(settings_path(), json);
}

void DesktopProgram::start_tray_host() {
    // A second call while a host exists keeps that watcher.
    if (!watcher_) watcher_ = std::make_unique<StatusNotifierWatcher>(bus_.address());
}

void DesktopProgram::stop_tray_host() {
    watcher_.reset();
    // Waits for the watcher's well-known name to leave the bus, so the program can notice the host
    // is gone before the test goes on.
    if (!bus_.wait_for_name_gone("org.kde.StatusNotifierWatcher")) throw std::runtime_error("the host kept its name");
}

TrayItem DesktopProgram::tray() {
    if (!watcher_) throw std::logic_error("no notification-area host was started");
    std::optional<TrayItem> item;
    // Polled, so that a program that died is told at once, with what it said.
    wait_until([&] { return (item = watcher_->wait_for_item(std::chrono::milliseconds(100))) || !running(); },
               std::chrono::seconds(30));
    if (item) return *item;
    const std::string state = running() ? "still running" : "ended";
    throw std::runtime_error("no tray item registered (program " + state + "); it said: " + stderr_text());
}

std::string DesktopProgram::stderr_text() const {
    std::error_code ec;
    // A program never started has no log, and that reads as empty rather than as an error.
    if (!fs::exists(home_ / "stderr.log", ec)) return {};
    return read_file(home_ / "stderr.log");
}

std::vector<std::string> DesktopProgram::toolkit_complaints() const {
    // GLib's lines name their process: "(murmora:1234): Gtk-CRITICAL **: …", or
    // "** (murmora:1234): WARNING **: …" without a log domain.
    const std::string process = "(" + program_.filename().string() + ":";
    std::vector<std::string> complaints;
    std::istringstream lines(stderr_text());
    // A line counts when it has the prefix and either marker.
    for (std::string line; std::getline(lines, line);)
        if (line.find(process) != std::string::npos &&
            (line.find("CRITICAL **") != std::string::npos || line.find("WARNING **") != std::string::npos))
            complaints.push_back(line);
    return complaints;
}

bool DesktopProgram::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) const {
    // The whole log is reread on every poll of wait_until.
    return wait_until([&] { return stderr_text().find(text) != std::string::npos; }, limit);
}

// lines_of gives an empty list while the log does not exist.
std::vector<std::string> DesktopProgram::stt_requests() const { return lines_of(home_ / "stt.log"); }

std::vector<std::string> DesktopProgram::portal_keys() const {
    std::vector<std::string> keys;
    for (const auto& line : lines_of(home_ / "keys.log")) {
        // "key <code> <state> <time>": the time is the portal's own.
        const auto code = line.find(' ') + 1;
        keys.push_back(line.substr(code, line.rfind(' ') - code));
    }
    return keys;
}

bool DesktopProgram::running() const { return child_ && g_subprocess_get_identifier(child_->process); }

int DesktopProgram::pid() const {
    const char* id = running() ? g_subprocess_get_identifier(child_->process) : nullptr;
    // The identifier is GLib's decimal string; no running child gives 0.
    return id ? std::atoi(id) : 0;
}

// Returns nullopt with no child, on time-out, or when the process ended by a signal. child_ is
// kept afterwards, so running() stays false and pid() returns 0.
std::optional<int> DesktopProgram::wait_exit(std::chrono::milliseconds limit) {
    if (!child_) return std::nullopt;
    if (!wait_until([&] { return !running(); }, limit)) return std::nullopt;
    g_subprocess_wait(child_->process, nullptr, nullptr);
    if (!g_subprocess_get_if_exited(child_->process)) return std::nullopt;
    return g_subprocess_get_exit_status(child_->process);
}

void xdotool(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only DISPLAY is given explicitly, set to the display argument.
    const auto result = run_capture(argv, {{"DISPLAY", display}});
    if (result.exit_code != 0) throw std::runtime_error("xdotool failed: " + result.err);
}

}  // namespace support
