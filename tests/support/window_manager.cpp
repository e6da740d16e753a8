/*
 * Starts the X11 and headless Wayland window managers and a typing-target window that the tests
 * run against, each as a Daemon logging into the object's own directory. Each constructor waits
 * until the log or an X query shows the program ready, and on time-out or exit it throws with the
 * log text. The focus helpers ask xdotool and xwininfo which X window holds the input focus.
 */
#include "support/window_manager.hpp"

#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/app_fixture.hpp"

namespace support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A daemon whose standard error goes to `log`, read back to see how far it got.
std::unique_ptr<Daemon> logged_daemon(std::vector<std::string> argv, const fs::path& log, EnvChanges env) {
    // The shell takes the log path as $0 and the real command as "$@", so arguments need no
    // quoting. stderr goes to the log and stdout is then joined to it, and exec leaves the daemon
    // as the process itself.
    argv.insert(argv.begin(), {"sh", "-c", "exec \"$@\" 2>\"$0\" >&2", log.string()});
    return std::make_unique<Daemon>(argv, Daemon::Options{.env = std::move(env)});
}

// Empty while the log does not exist yet, so polling before the daemon writes anything reads
// nothing instead of a missing file.
std::string log_of(const fs::path& log) {
    std::error_code ec;
    return fs::exists(log, ec) ? read_file(log) : std::string();
}

}  // namespace

MutterX11::MutterX11(const std::string& display) {
    const fs::path log = dir_ / "mutter.log";
    mutter_ = logged_daemon({"mutter", "--x11", "--replace", "--sm-disable"}, log, {{"DISPLAY", display}});
    // Managing the screen, it names its check window on the root window.
    const bool managing = wait_until(
        [&] {
            const auto check = run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {{"DISPLAY", display}});
            // The wait also ends when mutter exits, so a crash fails at once; the check below then
            // tells the two cases apart.
            return check.out.find("window id #") != std::string::npos || !mutter_->running();
        },
        20s);
    if (!managing || !mutter_->running()) throw std::runtime_error("mutter did not start: " + log_of(log));
}

MutterX11::~MutterX11() = default;

MutterWayland::MutterWayland() {
    // XDG_RUNTIME_DIR is expected, by the XDG base directory specification, to be accessible only
    // by its owner.
    fs::permissions(dir_.path(), fs::perms::owner_all);
    const fs::path log = dir_ / "mutter.log";
    const std::string socket = "wayland-murmora";
    mutter_ = logged_daemon({"mutter", "--headless", "--wayland", "--virtual-monitor", "1920x1080",
                             "--wayland-display=" + socket},
                            log, {{"XDG_RUNTIME_DIR", dir_.path().string()}, {"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt}});
    // It names the Xwayland display it picked, then writes that server's authority file.
    const std::string marker = "Using public X11 display :";
    fs::path authority;
    const bool up = wait_until(
        [&] {
            if (!mutter_->running()) return true;
            const std::string text = log_of(log);
            // stoi stops at the first non-digit, so "...display :1" followed by a newline gives
            // ":1"; the value is taken only once.
            if (const auto at = text.find(marker); at != std::string::npos && x_display_.empty())
                x_display_ = ":" + std::to_string(std::stoi(text.substr(at + marker.size())));
            for (const auto& entry : fs::directory_iterator(dir_.path()))
                if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) authority = entry.path();
            // Ready only when the X display, the authority file and the Wayland socket are all
            // there.
            return !x_display_.empty() && !authority.empty() && fs::exists(dir_ / socket);
        },
        30s);
    if (!up || !mutter_->running()) throw std::runtime_error("headless mutter did not start: " + log_of(log));
    env_ = {{"XDG_RUNTIME_DIR", dir_.path().string()},
            {"WAYLAND_DISPLAY", socket},
            {"DISPLAY", x_display_},
            {"XAUTHORITY", authority.string()}};
    // Only DISPLAY and XAUTHORITY get ScopedEnv objects kept in scoped_; the xprop call below
    // passes no environment of its own.
    for (const char* name : {"DISPLAY", "XAUTHORITY"})
        for (const auto& [key, value] : env_)
            if (key == name) scoped_.push_back(std::make_unique<ScopedEnv>(key, value));
    // Xwayland answers once it has started.
    if (!wait_until([&] { return run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).exit_code == 0; }, 20s))
        throw std::runtime_error("Xwayland did not answer: " + log_of(log));
}

MutterWayland::~MutterWayland() = default;

Typist::Typist(const std::string& display, const EnvChanges& env) : display_(display), env_(env) {
    env_.emplace_back("DISPLAY", display);
    const fs::path log = dir_ / "typist.log";
    typist_ = std::make_unique<Daemon>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$1\" >\"$2\"", MURMORA_TEST_TOOLS_DIR "/typist",
                                 "Typist", log.string()},
        Daemon::Options{.env = env_});
    // The typist's first output line is "window <id>", which is read up to the newline.
    if (!wait_until(
            [&] {
                const std::string text = log_of(log);
                if (text.starts_with("window ")) window_ = text.substr(7, text.find('\n') - 7);
                return !window_.empty() || !typist_->running();
            },
            10s) ||
        window_.empty())
        throw std::runtime_error("the typist window never appeared");
    // Focused as by a user's click: the window manager's activation, then the X focus.
    run_capture({"xdotool", "windowactivate", "--sync", std::to_string(std::stoul(window_, nullptr, 16))}, env_);
    if (!wait_until([&] { return has_focus(); }, 5s)) throw std::runtime_error("the typist never got the focus");
}

Typist::~Typist() = default;

// A plain string compare, which holds because window_ and focused_x_window both give the "0x" hex
// form.
bool Typist::has_focus() const { return focused_x_window(env_) == window_; }

// Re-reads the whole log on each call, keeping the text after "key " on each such line, in order.
std::vector<std::string> Typist::keys() const {
    std::vector<std::string> keys;
    std::istringstream in(log_of(dir_ / "typist.log"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("key ")) keys.push_back(line.substr(4));
    return keys;
}

// xdotool prints a decimal id, which becomes lowercase hex with a 0x prefix: 27262979 gives
// "0x1a00003". The result is empty on failure or when nothing is printed.
std::string focused_x_window(const EnvChanges& env) {
    const auto focus = run_capture({"xdotool", "getwindowfocus"}, env);
    if (focus.exit_code != 0 || focus.out.empty()) return {};
    std::ostringstream hex;
    hex << "0x" << std::hex << std::stoul(focus.out);
    return hex.str();
}

// True when the focused window is `window` itself or appears in its xwininfo tree. The trailing
// space keeps "0x1a0000" from matching "0x1a00003".
bool focus_within(const std::string& window, const EnvChanges& env) {
    const std::string focused = focused_x_window(env);
    if (focused.empty()) return false;
    if (focused == window) return true;
    const auto tree = run_capture({"xwininfo", "-tree", "-id", window}, env).out;
    return tree.find(focused + " ") != std::string::npos;
}

}  // namespace support
