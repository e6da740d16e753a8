// The program's own overhead at the end of a dictation: from the second `murmora --toggle`
// to Control pressed at the portal, less the 180 ms the paste waits on purpose, with a
// speech-to-text server that answers at once. Run by hand: build/bench/dictation_bench [runs].
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/dictation_rig.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    constexpr double PASTE_WAIT_MS = 180;

    support::DictationRig rig({"--text", "Bonjour"});
    const auto speech = rig.dir() / "speech.wav";
    support::speak_to_file("Bonjour, ceci est une mesure.", speech);

    std::vector<double> overhead_ms;
    for (int run = 0; run < runs; ++run) {
        const size_t keys_before = rig.keys().size();
        rig.toggle();
        if (!support::wait_until([&] { return rig.overlay_mapped(); }, 5s)) return std::fprintf(stderr, "no overlay\n"), 1;
        if (!rig.microphone().wait_until_recorded(10s)) return std::fprintf(stderr, "no recording\n"), 1;
        std::this_thread::sleep_for(300ms);
        rig.microphone().play(speech);
        const std::uint64_t pressed = support::monotonic_us();
        rig.toggle();
        if (!support::wait_until([&] { return rig.keys().size() >= keys_before + 4; }, 20s))
            return std::fprintf(stderr, "no paste:\n%s\n", rig.stderr_text().c_str()), 1;
        const double ms = (rig.keys()[keys_before].at_us - pressed) / 1000.0;
        overhead_ms.push_back(ms - PASTE_WAIT_MS);
        std::this_thread::sleep_for(800ms);  // the clipboard is restored 400 ms after the keys
    }
    std::sort(overhead_ms.begin(), overhead_ms.end());
    const double median = overhead_ms[overhead_ms.size() / 2];
    std::printf("second toggle to Control pressed, less the %.0f ms wait, over %d dictations:\n", PASTE_WAIT_MS, runs);
    std::printf("  median %.1f ms (ratio to the wait %.2f), min %.1f ms, max %.1f ms\n", median,
                median / PASTE_WAIT_MS, overhead_ms.front(), overhead_ms.back());
    return 0;
}
