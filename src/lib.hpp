// Start-up and the spine that joins the program's modules to the shell.
#pragma once

#include <string>
#include <vector>

#include "shell/ipc.hpp"
#include "shell/run.hpp"

namespace lib {

// Builds the shell with its services and runs it; never returns.
[[noreturn]] void run();

// Whether a second launch's arguments (program path first) ask for a dictation toggle.
bool args_request_toggle(const std::vector<std::string>& args);

// The handlers given to the shell; exposed for the tests that drive them.
std::expected<void, std::string> setup_hook(const shell::App& app);
void on_window_event(const shell::Window& window, shell::WindowEvent& event);
void second_launch_callback(const shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
void on_settings_changed(const shell::App& app, const shell::Event& event);

// The program's IPC commands; answers whether the name is one of them.
bool invoke_handler(const shell::Call& call);
// The bounds on their texts, checked by the shell before it reads a call's arguments.
std::vector<shell::ArgumentCap> argument_caps();

}  // namespace lib
