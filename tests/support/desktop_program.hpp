// The real program in a desktop of the test's own: a private X display, a private session
// bus with a notification-area host, and configuration, data and runtime folders of its own.
// It has no sound server. Its standard error is kept for the test to read; it is stopped
// on destruction.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/session.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/xvfb.hpp"

namespace support {

class DesktopProgram {
public:
    // `program`: the executable to start, by default the build's.
    explicit DesktopProgram(std::filesystem::path program = MURMORA_BINARY);
    ~DesktopProgram();
    DesktopProgram(const DesktopProgram&) = delete;
    DesktopProgram& operator=(const DesktopProgram&) = delete;

    // Starts the program, after `wrapper` when given (a command that runs its arguments),
    // with `env` changed over the desktop's environment.
    void start(const std::vector<std::string>& wrapper = {}, const EnvChanges& env = {});

    // Where the program keeps settings.json.
    std::filesystem::path settings_path() const;
    void write_settings(const std::string& json) const;

    // The program's tray icon, once it registered; throws on time-out.
    TrayItem tray();
    StatusNotifierWatcher& watcher() { return *watcher_; }
    const std::string& display() const { return x_.display(); }

    // What the program wrote on standard error so far.
    std::string stderr_text() const;
    // Waits until standard error holds `text`.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    bool running() const;
    // The program's process id; 0 when it does not run.
    int pid() const;
    // The exit status once it ended; nullopt when still running at the limit or killed.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::filesystem::path program_;
    Xvfb x_;
    PrivateBus bus_;
    std::unique_ptr<StatusNotifierWatcher> watcher_;
    TempDir home_;
    struct Child;
    std::unique_ptr<Child> child_;
};

// Runs xdotool on `display`; throws when it fails.
void xdotool(const std::string& display, const std::vector<std::string>& args);

}  // namespace support
