// How long a press of the global shortcut takes to reach its handler: from the key event
// made with XTest on an X server of the benchmark's own to the handler call on the
// service's thread. Prints the median, the 95th percentile and the worst case of presses and
// of releases.
//
//   shortcut_bench [presses]     (default 500; needs Xvfb)
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/core.hpp"
#include "shell/global_shortcuts.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

namespace gs = shell::global_shortcuts;
using Clock = std::chrono::steady_clock;

// XTest is loaded at run time: the benchmark is its only user.
using FakeKeyEvent = int (*)(Display*, unsigned keycode, Bool is_press, unsigned long delay);

struct Arrivals {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Clock::time_point> pressed, released;
};

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    std::printf("%-8s n=%zu  median %.0f µs  p95 %.0f µs  max %.0f µs\n", what, samples.size(), at(0.5), at(0.95),
                samples.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int presses = argc > 1 ? std::atoi(argv[1]) : 500;
    void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
    auto fake = xtst ? reinterpret_cast<FakeKeyEvent>(dlsym(xtst, "XTestFakeKeyEvent")) : nullptr;
    if (!fake) {
        std::fprintf(stderr, "libXtst.so.6 not found\n");
        return 1;
    }

    support::Xvfb x;
    shell::App app(std::make_shared<shell::AppCore>());
    if (auto started = gs::service().start(app); !started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    Arrivals arrivals;
    auto registered = gs::register_shortcut(app, "Ctrl+Alt+Space", [&](const shell::App&, const std::string&,
                                                                        gs::KeyState state) {
        const auto now = Clock::now();
        std::lock_guard lock(arrivals.mutex);
        (state == gs::KeyState::Pressed ? arrivals.pressed : arrivals.released) = now;
        arrivals.arrived.notify_all();
    });
    if (!registered) {
        std::fprintf(stderr, "%s\n", registered.error().c_str());
        return 1;
    }

    Display* display = XOpenDisplay(x.display().c_str());
    const unsigned ctrl = XKeysymToKeycode(display, XK_Control_L), alt = XKeysymToKeycode(display, XK_Alt_L),
                   space = XKeysymToKeycode(display, XK_space);
    fake(display, ctrl, True, 0);
    fake(display, alt, True, 0);
    XSync(display, False);

    // Sends one key event and waits for the handler to have seen it.
    const auto measure = [&](bool press) -> std::optional<double> {
        auto& slot = press ? arrivals.pressed : arrivals.released;
        {
            std::lock_guard lock(arrivals.mutex);
            slot.reset();
        }
        const auto sent = Clock::now();
        fake(display, space, press ? True : False, 0);
        XFlush(display);
        std::unique_lock lock(arrivals.mutex);
        if (!arrivals.arrived.wait_for(lock, std::chrono::seconds(2), [&] { return slot.has_value(); }))
            return std::nullopt;
        return microseconds(*slot - sent);
    };

    std::vector<double> press_times, release_times;
    int lost = 0;
    for (int i = 0; i < presses; ++i) {
        auto pressed = measure(true);
        auto released = measure(false);
        if (!pressed || !released) {
            ++lost;
            continue;
        }
        press_times.push_back(*pressed);
        release_times.push_back(*released);
    }
    fake(display, alt, False, 0);
    fake(display, ctrl, False, 0);
    XSync(display, False);
    XCloseDisplay(display);

    std::printf("X key event (XTest) -> global-shortcut handler, Ctrl+Alt+Space on Xvfb\n");
    if (press_times.empty()) {
        std::fprintf(stderr, "no press arrived\n");
        return 1;
    }
    report("press", press_times);
    report("release", release_times);
    if (lost) std::printf("lost: %d\n", lost);
    return lost ? 1 : 0;
}
