// A stand-in desktop for black-box tests: owns the RemoteDesktop portal's name on the
// session bus of the environment, serves its EIS sockets with the test EIS server, and
// writes one line per key event received to the log file:
//     key <evdev code> <1 pressed | 0 released> <CLOCK_MONOTONIC microseconds at arrival>
// With --type-into-x it also presses each key on the X display of $DISPLAY (XTEST), as a
// desktop hands them to the focused window. Prints "ready" once the name is owned; runs
// until SIGTERM or SIGINT.
//
// Usage: fake_portal --log FILE [--layout LAYOUT] [--no-consent] [--type-into-x]
//   LAYOUT like "us", "de" or "us(dvorak)"; with --no-consent, Start never answers, like a
//   consent dialog that nobody answers.
#include <signal.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include "support/eis_server.hpp"
#include "support/fake_portal.hpp"

namespace {

std::uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

int usage() {
    std::fprintf(stderr, "usage: fake_portal --log FILE [--layout LAYOUT] [--no-consent] [--type-into-x]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string log_path;
    std::string layout = "us";
    bool type_into_x = false;
    support::FakePortalOptions portal_options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--log" && i + 1 < argc)
            log_path = argv[++i];
        else if (arg == "--layout" && i + 1 < argc)
            layout = argv[++i];
        else if (arg == "--type-into-x")
            type_into_x = true;
        else if (arg == "--no-consent")
            portal_options.answer_start = false;
        else
            return usage();
    }
    if (log_path.empty()) return usage();

    support::EisOptions options;
    if (auto open = layout.find('('); open != std::string::npos && layout.back() == ')') {
        options.variant = layout.substr(open + 1, layout.size() - open - 2);
        options.layout = layout.substr(0, open);
    } else {
        options.layout = layout;
    }

    // The signals are taken by sigwait below, in no other thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::FILE* log = std::fopen(log_path.c_str(), "a");
    if (!log) {
        std::perror(log_path.c_str());
        return 1;
    }
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        std::fprintf(stderr, "fake_portal: no session bus: %s\n", error->message);
        return 1;
    }
    Display* display = type_into_x ? XOpenDisplay(nullptr) : nullptr;
    if (type_into_x && !display) {
        std::fprintf(stderr, "fake_portal: no X display\n");
        return 1;
    }
    try {
        support::EisServer eis(options);
        std::mutex log_mutex;
        eis.on_key([&](std::uint32_t code, std::uint32_t state, int) {
            std::lock_guard lock(log_mutex);
            std::fprintf(log, "key %u %u %llu\n", code, state, static_cast<unsigned long long>(monotonic_us()));
            std::fflush(log);
            // X key codes are the kernel's shifted by 8.
            if (display) {
                XTestFakeKeyEvent(display, code + 8, state ? True : False, CurrentTime);
                XFlush(display);
            }
        });
        support::FakePortal portal(address, eis, portal_options);
        g_free(address);
        std::printf("ready\n");
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_portal: %s\n", e.what());
        return 1;
    }
    std::fclose(log);
    return 0;
}
