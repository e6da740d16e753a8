#include "support/desktop_program.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/app_fixture.hpp"

namespace support {

namespace fs = std::filesystem;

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

DesktopProgram::DesktopProgram(fs::path program)
    : program_(std::move(program)), watcher_(std::make_unique<StatusNotifierWatcher>(bus_.address())), home_("murmora-desktop") {
    for (const char* dir : {"config", "data", "cache", "runtime"}) fs::create_directories(home_ / dir);
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
}

DesktopProgram::~DesktopProgram() = default;

void DesktopProgram::start(const std::vector<std::string>& wrapper, const EnvChanges& env) {
    if (child_) throw std::logic_error("the program runs already");
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    const std::pair<const char*, fs::path> folders[] = {{"HOME", home_.path()},
                                                        {"XDG_CONFIG_HOME", home_ / "config"},
                                                        {"XDG_DATA_HOME", home_ / "data"},
                                                        {"XDG_CACHE_HOME", home_ / "cache"},
                                                        {"XDG_RUNTIME_DIR", home_ / "runtime"}};
    for (const auto& [name, path] : folders) g_subprocess_launcher_setenv(launcher, name, path.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "DISPLAY", x_.display().c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), TRUE);
    g_subprocess_launcher_unsetenv(launcher, "WAYLAND_DISPLAY");
    g_subprocess_launcher_setenv(launcher, "MURMORA_UPDATE_ENDPOINT", NO_UPDATE_SERVER, TRUE);
    // No sound server: a dictation's microphone request fails at once, which the overlay
    // reports on standard error (and nothing autostarts one).
    const std::string no_pulse = "unix:" + (home_ / "no-sound-server").string();
    g_subprocess_launcher_setenv(launcher, "PULSE_SERVER", no_pulse.c_str(), TRUE);
    for (const auto& [name, value] : env) {
        if (value) g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
        else g_subprocess_launcher_unsetenv(launcher, name.c_str());
    }
    const std::string log = (home_ / "stderr.log").string();
    g_subprocess_launcher_set_stdout_file_path(launcher, log.c_str());
    // The program dies with the test, so none outlives a crashed test.
    g_subprocess_launcher_set_child_setup(launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr,
                                          nullptr);
    std::vector<std::string> argv = wrapper;
    argv.push_back(program_.string());
    std::vector<const char*> c_argv;
    for (const auto& arg : argv) c_argv.push_back(arg.c_str());
    c_argv.push_back(nullptr);
    GError* error = nullptr;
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

fs::path DesktopProgram::settings_path() const { return home_ / "config" / "murmora" / "settings.json"; }

void DesktopProgram::write_settings(const std::string& json) const {
    fs::create_directories(settings_path().parent_path());
    write_file(settings_path(), json);
}

TrayItem DesktopProgram::tray() {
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
    if (!fs::exists(home_ / "stderr.log", ec)) return {};
    return read_file(home_ / "stderr.log");
}

bool DesktopProgram::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_until([&] { return stderr_text().find(text) != std::string::npos; }, limit);
}

bool DesktopProgram::running() const { return child_ && g_subprocess_get_identifier(child_->process); }

int DesktopProgram::pid() const {
    const char* id = running() ? g_subprocess_get_identifier(child_->process) : nullptr;
    return id ? std::atoi(id) : 0;
}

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
    const auto result = run_capture(argv, {{"DISPLAY", display}});
    if (result.exit_code != 0) throw std::runtime_error("xdotool failed: " + result.err);
}

}  // namespace support
