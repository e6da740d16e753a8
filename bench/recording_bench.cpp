// How complete the program's recordings are, over many dictations in one run, the first
// about 2 s after the pages are ready, with the test microphone kept busy as a user's is:
// 150 ms after the overlay is mapped, one file plays a second of tone, 2 to 5 s of speech,
// then 0.6 s of tone right before the second toggle. What is cut from the first tone was
// lost at the start (with the 150 ms before it), what is cut from the last one at the end.
// Also counts the uploads that repeat an MP4 fragment, compares the decoded time between
// the tones with the speech's own length (audio lost in the middle), and each decoded length
// with the time dictated (overlay mapped to the second toggle).
// Run by hand: build/bench/recording_bench [runs].
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/dictation_rig.hpp"
#include "support/session.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    constexpr double MARKER_HZ = 1200;
    constexpr double START_TONE_S = 1.0, END_TONE_S = 0.6, TONE_TOLERANCE_S = 0.05, GOAL_S = 0.3;

    // The sounds are made first, so that the first dictation comes about 2 s after the pages
    // are ready.
    const support::TempDir sounds("murmora-bench-sounds");
    const auto start_tone = sounds / "start.wav", end_tone = sounds / "end.wav";
    support::tone_to_file(MARKER_HZ, START_TONE_S, start_tone);
    support::tone_to_file(MARKER_HZ, END_TONE_S, end_tone);
    const char* sentences[] = {"Bonjour, ceci est une mesure.", "Bonjour, ceci est une autre mesure.",
                               "Bonjour, ceci est une mesure un peu plus longue que la précédente.",
                               "Bonjour tout le monde, ceci est une dictée de mesure, assez longue pour durer quelques secondes."};
    // One file per dictation, so that no player's start-up falls between the tones.
    std::vector<std::filesystem::path> dictations;
    std::vector<double> speech_s;
    for (std::size_t i = 0; i < std::size(sentences); ++i) {
        const auto spoken = sounds / ("spoken" + std::to_string(i) + ".wav");
        const auto speech = sounds / ("speech" + std::to_string(i) + ".wav");
        support::speak_to_file(sentences[i], spoken);
        dictations.push_back(sounds / ("dictation" + std::to_string(i) + ".wav"));
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"sox", spoken.string(), "-r", "48000", "-c", "1", "-b", "16", speech.string()},
              {"sox", start_tone.string(), speech.string(), end_tone.string(), dictations.back().string()}}) {
            if (support::run_capture(command).exit_code != 0) throw std::runtime_error("sox failed");
        }
        speech_s.push_back(std::stod(support::run_capture({"soxi", "-D", speech.string()}).out));
    }
    support::ScopedEnv timing("MURMORA_TIMING", "1");
    support::DictationRig rig({"--text", "Bonjour", "--marker-hz", std::to_string(MARKER_HZ)});
    const auto busy = rig.microphone().keep_busy();

    int own_off_by_half = 0;
    int no_start = 0, no_end = 0, repeated = 0, off_by_half = 0, failed = 0;
    double worst_short = 0, worst_long = 0;
    std::vector<double> start_loss_ms, end_loss_ms, middle_lost_ms, sent_after_ms;
    int over_goal = 0;
    for (int run = 0; run < runs; ++run) {
        const size_t requests_before = rig.stt_requests().size();
        rig.toggle();
        if (!support::wait_until([&] { return rig.overlay_mapped(); }, 10s)) {
            std::printf("run %d: no overlay\n", run);
            ++failed;
            rig.toggle();  // whatever the program is doing, the next toggle starts afresh or ends it
            std::this_thread::sleep_for(3s);
            continue;
        }
        const std::uint64_t mapped = support::monotonic_us();
        std::this_thread::sleep_for(150ms);
        rig.microphone().play(dictations[run % dictations.size()]);
        const std::uint64_t stopped = support::monotonic_us();
        rig.toggle();
        if (!support::wait_until([&] { return rig.stt_requests().size() > requests_before; }, 20s)) {
            std::printf("run %d: no upload\n", run);
            ++failed;
            std::this_thread::sleep_for(3s);
            continue;
        }
        const auto line = nlohmann::json::parse(rig.stt_requests().back());
        const double dictated = (stopped - mapped) / 1e6;
        const double decoded = line.value("duration_s", 0.0);
        std::vector<std::pair<double, double>> markers;
        if (line.contains("markers")) markers = line["markers"].get<std::vector<std::pair<double, double>>>();
        std::vector<std::uint32_t> moofs;
        if (line.contains("moof_sequence")) moofs = line["moof_sequence"].get<std::vector<std::uint32_t>>();
        // The first tone begins 150 ms after the mapping: what is cut from it was lost at the start.
        if (!markers.empty() && markers.front().first < 1.0) {
            const double cut = START_TONE_S - markers.front().second;
            start_loss_ms.push_back(cut > TONE_TOLERANCE_S ? (0.15 + cut) * 1000 : 0);
        } else {
            start_loss_ms.push_back(1000 * (0.15 + START_TONE_S));
        }
        const bool has_start = start_loss_ms.back() == 0;
        // The speech between the tones lasts more than 1.5 s.
        const bool end_found = !markers.empty() && markers.back().first > 1.5;
        const double end_cut = end_found ? END_TONE_S - markers.back().second : END_TONE_S;
        end_loss_ms.push_back(end_cut > TONE_TOLERANCE_S ? 1000 * end_cut : 0);
        const bool has_end = end_loss_ms.back() == 0;
        over_goal += start_loss_ms.back() > 1000 * GOAL_S || end_loss_ms.back() > 1000 * GOAL_S;
        const bool dup = std::set<std::uint32_t>(moofs.begin(), moofs.end()).size() != moofs.size();
        no_start += !has_start;
        no_end += !has_end;
        repeated += dup;
        off_by_half += std::abs(decoded - dictated) > 0.5;
        if (markers.size() >= 2 && markers.back().first > 1.5) {
            const double between = markers.back().first - (markers.front().first + markers.front().second);
            middle_lost_ms.push_back(1000 * (speech_s[run % speech_s.size()] - between));
        }
        // The same, from the program's own stop: without the second launch's hand-over.
        const auto times = rig.timings();
        const auto stop_at = times.at("stop-recording");
        // From the program's stop to the recording handed to it: the wait for its last fragment.
        sent_after_ms.push_back((double(times.at("submit_audio")) - double(stop_at)) / 1000);
        const double recorded = (double(stop_at) - double(mapped)) / 1e6;
        own_off_by_half += std::abs(decoded - recorded) > 0.5;
        worst_short = std::max(worst_short, dictated - decoded);
        worst_long = std::max(worst_long, decoded - dictated);
        std::printf("run %2d: dictated %.2f s (%.2f s to the program's stop), decoded %.2f s, %zu bytes, markers", run,
                    dictated, recorded, decoded, line.value("file_size", std::size_t{0}));
        for (const auto& [at, length] : markers) std::printf(" %.2f+%.2f", at, length);
        std::printf(", %zu fragments%s; lost at the start %.0f ms, at the end %.0f ms%s; sent %.0f ms after the stop\n",
                    moofs.size(), dup ? ", one repeated" : "", start_loss_ms.back(), end_loss_ms.back(),
                    end_found ? "" : " or more", sent_after_ms.back());
        std::fflush(stdout);
        // The paste, then the clipboard restored 400 ms after it.
        std::this_thread::sleep_for(1200ms);
    }
    std::printf("over %d dictations (source kept busy):\n", runs);
    if (!start_loss_ms.empty())
        std::printf("  the first, about 2 s after the pages are ready: lost at the start %.0f ms, at the end %.0f ms\n",
                    start_loss_ms.front(), end_loss_ms.front());
    std::printf("  more than %.0f ms lost at the start or at the end: %d\n", 1000 * GOAL_S, over_goal);
    std::printf("  no overlay or no upload: %d\n", failed);
    std::sort(start_loss_ms.begin(), start_loss_ms.end());
    std::printf("  tone 150 ms after the overlay mapped cut: %d; start lost after the mapping: median %.0f ms, max %.0f ms\n",
                no_start, start_loss_ms[start_loss_ms.size() / 2], start_loss_ms.back());
    std::sort(end_loss_ms.begin(), end_loss_ms.end());
    std::printf("  tone just before the stop cut: %d; end lost before the second toggle: median %.0f ms, max %.0f ms\n",
                no_end, end_loss_ms[end_loss_ms.size() / 2], end_loss_ms.back());
    std::sort(middle_lost_ms.begin(), middle_lost_ms.end());
    if (!middle_lost_ms.empty())
        std::printf("  speech between the tones shorter than played: median %.0f ms, worst %.0f ms\n",
                    middle_lost_ms[middle_lost_ms.size() / 2], middle_lost_ms.back());
    std::printf("  an MP4 fragment repeated: %d\n", repeated);
    std::sort(sent_after_ms.begin(), sent_after_ms.end());
    if (!sent_after_ms.empty())
        std::printf("  recording handed over after the program's stop: median %.0f ms, max %.0f ms\n",
                    sent_after_ms[sent_after_ms.size() / 2], sent_after_ms.back());
    std::printf("  decoded length off the time dictated by more than 0.5 s: %d (worst short %.2f s, worst long %.2f s)\n",
                off_by_half, worst_short, worst_long);
    std::printf("  the same against the time to the program's stop (no hand-over): %d\n", own_off_by_half);
    return 0;
}
