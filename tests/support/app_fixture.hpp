// A running shell for tests: the GTK loop on a thread of its own (which is then the shell's
// main thread), both configured windows with their pages, the program's IPC handler and
// `RecordingState`. One per test process: GTK is initialised once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace support {

struct ShellHarnessOptions {
    bool run_setup_hook = false;  // the program's setup hook (media on, listener, ...)
};

class ShellHarness {
public:
    explicit ShellHarness(ShellHarnessOptions options = {});
    ~ShellHarness();
    ShellHarness(const ShellHarness&) = delete;
    ShellHarness& operator=(const ShellHarness&) = delete;

    const shell::App& app() const { return *app_; }

    // Waits until the window's page has loaded; false on time-out.
    bool wait_loaded(const std::string& label, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Runs the body of an async JavaScript function in the window's page and gives its
    // result as JSON, or the exception's text.
    std::expected<nlohmann::json, std::string> eval(const std::string& label, const std::string& body,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
    std::unique_ptr<shell::App> app_;
};

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace support
