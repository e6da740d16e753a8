// From the X key press of the global shortcut to "start-recording" heard by the overlay
// page (already loaded and ready), over repeated presses. The page answers each event with
// one of its own, so the time includes that way back too: an upper bound. Run by hand:
// build/bench/shortcut_to_page_bench [presses].
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "recording.hpp"
#include "shell/global_shortcuts.hpp"
#include "shortcut.hpp"
#include "support/app_fixture.hpp"
#include "support/x11.hpp"
#include "support/xvfb.hpp"

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    // Takes the number of presses from the first argument and defaults to 100.
    const int presses = argc > 1 ? std::atoi(argv[1]) : 100;

    support::Xvfb x{"1920x1080x24"};
    support::ShellHarness harness;
    const shell::App& app = harness.app();
    // The listener is set up only once the overlay page has loaded and the ready flag is up,
    // waiting at most 10 s for the flag. Otherwise the bench exits with status 1.
    if (!harness.wait_loaded("overlay") || !support::wait_until([] { return recording::OVERLAY_READY.load(); }, 10s))
        return std::fprintf(stderr, "the overlay page is not ready\n"), 1;
    if (auto started = shell::global_shortcuts::service().start(app); !started)
        return std::fprintf(stderr, "%s\n", started.error().c_str()), 1;
    // The shortcut is registered only after the global shortcut service has started for this app.
    if (auto registered = shortcut::register_shortcut(app, "Ctrl+Alt+Space"); !registered)
        return std::fprintf(stderr, "%s\n", registered.error().c_str()), 1;

    std::mutex mutex;
    std::condition_variable heard;
    // Stays empty until the bench-ack listener stamps it. The listener and the press loop both
    // touch it, always under `mutex`.
    std::optional<Clock::time_point> acknowledged;
    app.listen_any("bench-ack", [&](const shell::Event&) {
        std::lock_guard lock(mutex);
        acknowledged = Clock::now();
        heard.notify_all();
    });
    // The page answers each start-recording event with bench-ack, so every sample covers the trip
    // to the page and the trip back.
    auto listening = harness.eval("overlay", "await window.__MURMORA__.listen('start-recording', "
                                             "() => window.__MURMORA__.emit('bench-ack', null)); return true;");
    if (!listening) return std::fprintf(stderr, "%s\n", listening.error().c_str()), 1;

    Display* display = XOpenDisplay(x.display().c_str());
    const unsigned ctrl = XKeysymToKeycode(display, XK_Control_L), alt = XKeysymToKeycode(display, XK_Alt_L),
                   space = XKeysymToKeycode(display, XK_space);
    std::vector<double> ms;
    for (int i = 0; i < presses; ++i) {
        {
            std::lock_guard lock(mutex);
            // Clears the stamp before each press, so a late answer from the previous press cannot
            // count.
            acknowledged.reset();
        }
        XTestFakeKeyEvent(display, ctrl, True, 0);
        XTestFakeKeyEvent(display, alt, True, 0);
        // XSync waits until the server has handled both modifier presses, so the timed span starts
        // at the Space press alone.
        XSync(display, False);
        const auto sent = Clock::now();
        XTestFakeKeyEvent(display, space, True, 0);
        XFlush(display);
        std::unique_lock lock(mutex);
        // The predicate also catches an answer that arrived before the wait began. After 5 s the
        // press counts as lost.
        const bool got = heard.wait_for(lock, 5s, [&] { return acknowledged.has_value(); });
        lock.unlock();
        // The keys are released before the failure check at the next step, so a lost press still
        // leaves no key held.
        XTestFakeKeyEvent(display, space, False, 0);
        XTestFakeKeyEvent(display, alt, False, 0);
        XTestFakeKeyEvent(display, ctrl, False, 0);
        XSync(display, False);
        if (!got) return std::fprintf(stderr, "press %d never reached the page\n", i), 1;
        ms.push_back(std::chrono::duration<double, std::milli>(*acknowledged - sent).count());
        // Cancels the dictation that this press started, then pauses 50 ms before the next press.
        recording::cancel_dictation(app);
        std::this_thread::sleep_for(50ms);
    }
    XCloseDisplay(display);
    std::sort(ms.begin(), ms.end());
    std::printf("X key press -> \"start-recording\" at the overlay page and back, %d presses:\n", presses);
    std::printf("  median %.2f ms, p95 %.2f ms, max %.2f ms\n", ms[ms.size() / 2],
                ms[static_cast<size_t>(0.95 * (ms.size() - 1))], ms.back());
    // std::_Exit does not flush stdio, so the results are flushed here first.
    std::fflush(stdout);
    // The shortcut service's display connection lives until the process ends; leave before
    // the X server goes away under it.
    std::_Exit(0);
}
