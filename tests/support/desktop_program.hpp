// The real program in a desktop of the test's own: a private X display, a private session
// bus with a notification-area host (or none until the test starts one), and
// configuration, data and runtime folders of its own.
// By default it has no sound server and no window manager; the options add a window
// manager (mutter, on the X display or headless in Wayland mode), a virtual microphone, a
// stand-in speech-to-text server and a stand-in RemoteDesktop portal. Its standard error is
// kept for the test to read; it is stopped on destruction. Stopped and started again, it
// finds the same folders, as after a user's restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop.hpp"
#include "support/session.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/window_manager.hpp"
#include "support/xvfb.hpp"

namespace support {

enum class WindowManager { None, MutterX11, MutterWayland };

struct DesktopOptions {
    WindowManager window_manager = WindowManager::None;
    // A virtual microphone "virtmic" (the default source), plus these sources beside it.
    bool microphone = false;
    std::vector<std::string> more_microphones;
    // Arguments of tests/tools/fake_stt_server; the program then sends its recordings there.
    std::optional<std::vector<std::string>> stt_server;
    // A stand-in RemoteDesktop portal, logging the keys the program sends and pressing
    // them on the X display, as a desktop hands them to the focused window.
    bool portal = false;
    // gnome-keyring's Secret Service on the session bus, where the program keeps its key.
    bool keyring = false;
    // A notification-area host on the bus from the start; without it, none until
    // `start_tray_host`.
    bool tray_host = true;
    // The program file to start.
    std::filesystem::path program = MURMORA_BINARY;
};

class DesktopProgram {
public:
    explicit DesktopProgram(DesktopOptions options = {});
    ~DesktopProgram();
    DesktopProgram(const DesktopProgram&) = delete;
    DesktopProgram& operator=(const DesktopProgram&) = delete;

    // Starts the program, after `wrapper` when given (a command that runs its arguments),
    // with `env` over the desktop's environment.
    void start(const std::vector<std::string>& wrapper = {}, const EnvChanges& env = {});
    // Ends it (SIGTERM) and waits; the folders stay for the next start.
    void stop();
    // Waits until the program owns its name on the session bus, so that a later launch is
    // a second one; false on time-out.
    bool wait_for_instance() const;
    // `murmora --toggle`, a second launch in the same session.
    void toggle() const;

    // Where the program keeps settings.json.
    std::filesystem::path settings_path() const;
    void write_settings(const std::string& json) const;

    // The program's tray icon, once it registered; throws on time-out.
    TrayItem tray();
    StatusNotifierWatcher& watcher() { return *watcher_; }
    // Brings up the notification-area host, as a panel that starts after the program, and
    // takes it away, as a panel that quits.
    void start_tray_host();
    void stop_tray_host();
    // The X display the program's windows are on (Xwayland's under Wayland).
    const std::string& display() const { return display_; }
    // What a client of this desktop has in its environment.
    const EnvChanges& env() const { return env_; }
    const VirtualMicrophone& microphone() const { return *microphone_; }
    Keyring& keyring() { return *keyring_; }
    // The program's home folder, which the test may use for its own files.
    const std::filesystem::path& home() const { return home_.path(); }

    // What the program wrote on standard error so far.
    std::string stderr_text() const;
    // The GLib and GTK warnings and criticals the program's own process printed, one line
    // each; its web processes' lines (GStreamer's among them) are theirs, not counted.
    std::vector<std::string> toolkit_complaints() const;
    // Waits until standard error holds `text`.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // The requests the speech-to-text server received, one JSON line each.
    std::vector<std::string> stt_requests() const;
    // The keys the portal received, as "<evdev code> <1 pressed | 0 released>".
    std::vector<std::string> portal_keys() const;

    bool running() const;
    // The program's process id; 0 when it does not run.
    int pid() const;
    // The exit status once it ended; nullopt when still running at the limit or killed.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::filesystem::path program_;
    PrivateBus bus_;
    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<MutterX11> mutter_x11_;
    std::unique_ptr<MutterWayland> mutter_wayland_;
    std::string display_;
    std::unique_ptr<StatusNotifierWatcher> watcher_;
    TempDir home_;
    std::unique_ptr<VirtualMicrophone> microphone_;
    std::unique_ptr<Keyring> keyring_;
    std::unique_ptr<Daemon> stt_, portal_;
    EnvChanges env_;
    struct Child;
    std::unique_ptr<Child> child_;
};

// Runs xdotool on `display`; throws when it fails.
void xdotool(const std::string& display, const std::vector<std::string>& args);

}  // namespace support
