/*
 * Reads this process's command line once, and registers the application on the session bus; when
 * another process already holds the identifier, it forwards the command line there and exits.
 */
#include "shell/single_instance_check.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace shell::single_instance {

std::vector<char*> process_arguments() {
    // Read once per process; the returned pointers point into this static string and stay valid
    // for the whole run.
    static std::string cmdline = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    std::vector<char*> argv;
    for (size_t start = 0; start < cmdline.size();) {
        argv.push_back(cmdline.data() + start);
        // /proc/self/cmdline ends each argument with a NUL, so "a\0b\0" gives "a" and then "b".
        start = cmdline.find('\0', start);
        if (start == std::string::npos) break;
        ++start;
    }
    argv.push_back(nullptr);
    argv.pop_back();
    return argv;
}

std::expected<void, std::string> register_or_hand_over(GApplication* application) {
    g_autoptr(GError) error = nullptr;
    // GApplication quietly runs as a lone instance without a bus; we refuse to.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return std::unexpected(error->message);
    if (!g_application_register(application, nullptr, &error)) return std::unexpected(error->message);
    // Registration found another owner of the identifier.
    if (g_application_get_is_remote(application)) {
        // The running instance gets our command line; this process ends here.
        std::vector<char*> argv = process_arguments();
        g_application_run(application, static_cast<int>(argv.size()), argv.data());
        std::exit(0);
    }
    return {};
}

}  // namespace shell::single_instance
