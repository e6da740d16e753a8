// Cost of one paste beyond its fixed waits (180 ms before the keys, 2 × 20 ms between
// them, 400 ms before the restore), with the connection already cached: the clipboard
// calls on the real X clipboard and the EI traffic to the test EIS server. Reports the
// measured time over the fixed 620 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

#include "paste.hpp"
#include "shell/clipboard.hpp"
#include "support/paste_desktop.hpp"

int main() {
    using Clock = std::chrono::steady_clock;
    constexpr double fixed_ms = 180 + 40 + 400;
    constexpr int runs = 20;

    support::PasteDesktop desktop;
    const shell::App& app = desktop.app();

    paste::prewarm();
    if (!shell::clipboard::write_text(app, "texte précédent")) return 1;

    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto result = paste::paste_text(app, "Une phrase dictée, collée dans la fenêtre active.");
        const auto end = Clock::now();
        if (!result) {
            std::fprintf(stderr, "paste failed: %s\n", result.error().c_str());
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    const double mean = std::accumulate(times.begin(), times.end(), 0.0) / runs;
    const double median = times[runs / 2];
    std::printf("pastes: %d, cached connection\n", runs);
    std::printf("fixed waits: %.0f ms\n", fixed_ms);
    std::printf("measured: min %.1f ms, median %.1f ms, mean %.1f ms, max %.1f ms\n", times.front(), median, mean,
                times.back());
    std::printf("beyond the waits (median): %.1f ms\n", median - fixed_ms);
    std::printf("ratio measured/fixed (median): %.4f\n", median / fixed_ms);
    return 0;
}
