// The program's own overhead at the end of a dictation: from the second toggle to Control
// pressed at the portal, less the 180 ms the paste waits on purpose, with a speech-to-text
// server that answers at once; the second toggle made with `murmora --toggle`, then with
// the global shortcut pressed through XTest. Each step's median comes from the program's
// timing lines (MURMORA_TIMING), and the time to "Transcription…" on screen from the
// overlay's status line read back from the X server.
// Run by hand: build/bench/dictation_bench [runs per way].
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/dictation_rig.hpp"
#include "support/overlay_panel.hpp"

namespace {

using namespace std::chrono_literals;
constexpr double PASTE_WAIT_MS = 180;

// The global shortcut, Ctrl+Alt+Space, pressed and released through XTest.
class Shortcut {
public:
    Shortcut() : display_(XOpenDisplay(nullptr)), xtst_(dlopen("libXtst.so.6", RTLD_NOW)) {
        if (!display_ || !xtst_) throw std::runtime_error("no X display or no XTest");
        fake_ = reinterpret_cast<Fake>(dlsym(xtst_, "XTestFakeKeyEvent"));
    }
    ~Shortcut() {
        XCloseDisplay(display_);
        dlclose(xtst_);
    }
    void press() const {
        const unsigned keys[] = {XKeysymToKeycode(display_, XK_Control_L), XKeysymToKeycode(display_, XK_Alt_L),
                                 XKeysymToKeycode(display_, XK_space)};
        for (const unsigned key : keys) fake_(display_, key, True, 0);
        for (const unsigned key : keys) fake_(display_, key, False, 0);
        XFlush(display_);
    }

private:
    using Fake = int (*)(Display*, unsigned, Bool, unsigned long);
    Display* display_;
    void* xtst_;
    Fake fake_ = nullptr;
};

// Steps in the order they happen.
struct Samples {
    std::vector<std::pair<std::string, std::vector<double>>> ms;
    void add(const std::string& step, double value) {
        auto found = std::ranges::find(ms, step, &std::pair<std::string, std::vector<double>>::first);
        if (found == ms.end()) found = ms.insert(ms.end(), {step, {}});
        found->second.push_back(value);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    support::ScopedEnv timing("MURMORA_TIMING", "1");
    support::DictationRig rig({"--text", "Bonjour"});
    const support::OverlayPanel panel;
    const Shortcut shortcut;
    const auto speech = rig.dir() / "speech.wav";
    support::speak_to_file("Bonjour, ceci est une mesure.", speech);
    const auto busy = rig.microphone().keep_busy();

    // One dictation first, not counted: the first after start-up draws the overlay and builds
    // the recorder's pipeline for the first time (recording_bench counts what that loses).
    rig.toggle();
    if (!support::wait_until([&] { return rig.overlay_mapped(); }, 5s)) return std::fprintf(stderr, "no overlay\n"), 1;
    std::this_thread::sleep_for(300ms);
    rig.microphone().play(speech);
    rig.toggle();
    support::wait_until([&] { return !rig.overlay_mapped(); }, 20s);
    std::this_thread::sleep_for(800ms);

    const std::pair<const char*, std::function<void()>> ways[] = {
        {"murmora --toggle", [&] { rig.toggle(); }},
        {"the global shortcut", [&] { shortcut.press(); }},
    };
    for (const auto& [way, second_toggle] : ways) {
        Samples samples;
        std::vector<double> totals;
        for (int run = 0; run < runs; ++run) {
            const size_t keys_before = rig.keys().size();
            rig.toggle();
            if (!support::wait_until([&] { return rig.overlay_mapped(); }, 5s)) return std::fprintf(stderr, "no overlay\n"), 1;
            std::this_thread::sleep_for(300ms);
            rig.microphone().play(speech);
            const auto recording_look = panel.status_line();
            const std::uint64_t pressed = support::monotonic_us();
            std::thread toggler(second_toggle);
            std::uint64_t painted = 0;
            while (!painted && support::monotonic_us() - pressed < 5'000'000) {
                if (panel.status_line() != recording_look) painted = support::monotonic_us();
            }
            toggler.join();
            if (!support::wait_until([&] { return rig.keys().size() >= keys_before + 4; }, 20s))
                return std::fprintf(stderr, "no paste:\n%s\n", rig.stderr_text().c_str()), 1;
            const std::uint64_t control = rig.keys()[keys_before].at_us;
            auto at = rig.timings();
            const auto ms = [](std::uint64_t from, std::uint64_t to) { return (double(to) - double(from)) / 1000.0; };
            samples.add("to the program (hand-over or key grab)", ms(pressed, at["stop-recording"]));
            samples.add("recorder stop, read-back and IPC of the text", ms(at["stop-recording"], at["submit_audio"]));
            samples.add("key, settings and decoding", ms(at["submit_audio"], at["decoded"]));
            samples.add("request to the loopback service", ms(at["decoded"], at["transcribed"]));
            samples.add("clipboard", ms(at["transcribed"], at["clipboard"]));
            samples.add("paste, beyond its wait", ms(at["clipboard"], control) - PASTE_WAIT_MS);
            totals.push_back(ms(pressed, control) - PASTE_WAIT_MS);
            samples.add("total beyond the wait", totals.back());
            if (painted) samples.add("stop to \"Transcription…\" painted", ms(at["stop-recording"], painted));
            std::this_thread::sleep_for(800ms);  // the clipboard is restored 400 ms after the keys
        }
        std::printf("second toggle through %s to Control pressed, medians over %d dictations:\n", way, runs);
        for (const auto& [step, values] : samples.ms)
            std::printf("  %-48s %7.1f ms (n=%zu)\n", step.c_str(), median(values), values.size());
        const double total = median(totals);
        std::printf("  ratio of the total to the %.0f ms wait: %.2f\n", PASTE_WAIT_MS, total / PASTE_WAIT_MS);
    }
    return 0;
}
