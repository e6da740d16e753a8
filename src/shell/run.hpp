// Building and running the shell: services in order, managed state, the three handlers,
// then the event loop with both windows created hidden and the setup hook run.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/service.hpp"

namespace shell {

enum class WindowEventKind { CloseRequested };

struct WindowEvent {
    WindowEventKind kind;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

using SetupHook = std::function<std::expected<void, std::string>(const App&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

struct Builder {
    std::vector<Service> services;
    std::vector<std::function<void(const App&)>> managed;  // registers state before start
    SetupHook setup;
    WindowEventHandler on_window_event;
    InvokeHandler invoke;
    std::vector<ArgumentCap> argument_caps;

    template <class T>
    void manage(std::shared_ptr<T> value) {
        managed.push_back([value](const App& app) { app.manage<T>(value); });
    }
};

// Builds the shell and runs its event loop on the calling thread, which becomes the main
// thread. Ends the process when the loop ends (with the status given to App::exit); returns
// only when the shell cannot be built or started.
std::expected<void, std::string> run(Builder builder, Context context);

// Runs a task off the main thread, on a worker of its own: the shell's asynchronous runtime.
void spawn_task(std::function<void()> task);

// Labels of the windows that have a web view, in creation order.
std::vector<std::string> webview_labels(const App& app);

}  // namespace shell
