#include "shell/single_instance.hpp"

#include <fstream>
#include <iterator>

#include "shell/core.hpp"

namespace shell::single_instance {

namespace {

struct State {
    Callback callback;
};

}  // namespace

std::vector<char*> process_arguments() {
    static std::string cmdline = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    std::vector<char*> argv;
    for (size_t start = 0; start < cmdline.size();) {
        argv.push_back(cmdline.data() + start);
        start = cmdline.find('\0', start);
        if (start == std::string::npos) break;
        ++start;
    }
    argv.push_back(nullptr);
    argv.pop_back();
    return argv;
}

Service service(Callback on_second_launch) {
    return {"single instance", [callback = std::move(on_second_launch)](const App& app) -> std::expected<void, std::string> {
                app.manage(std::make_shared<State>(State{callback}));
                GApplication* application = app.core()->application;
                g_autoptr(GError) error = nullptr;
                // GApplication quietly runs as a lone instance without a bus; we refuse to.
                g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
                if (!bus) return std::unexpected(error->message);
                if (!g_application_register(application, nullptr, &error)) return std::unexpected(error->message);
                if (g_application_get_is_remote(application)) {
                    // The running instance gets our command line; this process ends here.
                    std::vector<char*> argv = process_arguments();
                    g_application_run(application, static_cast<int>(argv.size()), argv.data());
                    std::exit(0);
                }
                return {};
            }};
}

void hand_over(const App& app, const std::vector<std::string>& args, const std::string& cwd) {
    if (auto state = app.state<State>(); state && state->callback) state->callback(app, args, cwd);
}

}  // namespace shell::single_instance
