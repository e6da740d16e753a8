// A stand-in for the speech-to-text service, for black-box tests of the whole program.
//
//   fake_stt_server [--text T] [--status N] [--body B] [--expect-key K] [--log FILE]
//                   [--marker-hz F] [--delay-ms D]
//
// Listens on 127.0.0.1, prints "port N" on standard output once it does, and answers every
// request with status N (200 by default) and body B (by default {"text": T}), D ms after
// the request came in (at once by default), as a slow service does. With
// --expect-key, a request whose Authorization is not "Bearer K" gets 401 instead. For each
// request it appends one JSON line to FILE: method, path, model, language (null when the
// form has none), the "file" part's name, size and content type, whether the key matched,
// and the decoded recording's duration in seconds and RMS level (0 to 1, full scale), as
// GStreamer decodes it. With --marker-hz, the line also gives every pure tone of F Hz lasting
// 100 ms or more in the decoded recording ("markers": [start, length] in seconds). When the
// recording is fragmented MP4, "moof_sequence" lists its fragments' sequence numbers in file
// order. Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <iostream>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <optional>
#include <string>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "support/session.hpp"
#include "support/stt_server.hpp"

namespace {

struct Options {
    std::string text;
    int status = 200;
    std::optional<std::string> body;
    std::optional<std::string> expect_key;
    std::optional<std::string> log;
    std::optional<double> marker_hz;
    int delay_ms = 0;
};

struct Decoded {
    double duration_s = 0;
    double rms = 0;
    std::vector<std::pair<double, double>> markers;
};

constexpr int RATE = 16000;

constexpr std::size_t WINDOW = RATE / 50;      // 20 ms
constexpr std::size_t MARKER_WINDOWS = 5;      // 100 ms

// The share of a window's energy at `hz` (Goertzel): about 1 for a pure tone at that
// frequency, near 0 for speech or silence.
double tone_share(const std::int16_t* x, std::size_t n, double hz) {
    const double w = 2 * M_PI * hz / RATE;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(x[i]) * x[i];
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    const double loud_enough = 0.01 * 32768;
    if (energy < n * loud_enough * loud_enough) return 0;
    return 2 * power / (double(n) * energy);
}

// Where tones of `hz` start and how long they last, in seconds.
std::vector<std::pair<double, double>> find_markers(const std::vector<std::int16_t>& samples, double hz) {
    std::vector<std::pair<double, double>> tones;
    const auto seconds = [](std::size_t windows) { return double(windows * WINDOW) / RATE; };
    std::size_t run = 0, w = 0;
    const auto end_run = [&] {
        if (run >= MARKER_WINDOWS) tones.emplace_back(seconds(w - run), seconds(run));
        run = 0;
    };
    for (; (w + 1) * WINDOW <= samples.size(); ++w) {
        if (tone_share(samples.data() + w * WINDOW, WINDOW, hz) > 0.6) ++run;
        else end_run();
    }
    end_run();
    return tones;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The sequence numbers of the top-level fragments (moof, then its mfhd) of an MP4 file;
// empty for any other file.
std::vector<std::uint32_t> moof_sequence(const std::string& bytes) {
    std::vector<std::uint32_t> sequence;
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        const std::uint32_t size = big_endian(bytes, at);
        if (size < 8 || at + size > bytes.size()) break;
        if (bytes.compare(at + 4, 4, "moof") == 0 && size >= 24 && bytes.compare(at + 12, 4, "mfhd") == 0)
            sequence.push_back(big_endian(bytes, at + 20));
        at += size;
    }
    return sequence;
}

// Decodes whatever container and codec the recording is in to 16 kHz mono samples.
std::expected<Decoded, std::string> decode_audio(const std::string& bytes, std::optional<double> marker_hz) {
    if (bytes.empty()) return std::unexpected(std::string("empty recording"));
    support::TempDir dir("fake-stt");
    const auto in = dir / "audio";
    const auto out = dir / "audio.raw";
    support::write_file(in, bytes);
    const auto run = support::run_capture(
        {"gst-launch-1.0", "-q", "filesrc", "location=" + in.string(), "!", "decodebin", "!",
         "audioconvert", "!", "audioresample", "!",
         "audio/x-raw,format=S16LE,channels=1,rate=" + std::to_string(RATE), "!", "filesink",
         "location=" + out.string()});
    if (run.exit_code != 0)
        return std::unexpected("gst-launch-1.0 failed: " + run.err + run.out);
    const std::string raw = support::read_file(out);
    std::vector<std::int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    double sum = 0;
    for (const std::int16_t s : samples) sum += double(s) * double(s);
    Decoded d;
    d.duration_s = double(samples.size()) / RATE;
    d.rms = samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size())) / 32768.0;
    if (marker_hz) d.markers = find_markers(samples, *marker_hz);
    return d;
}

nlohmann::ordered_json log_line(const support::HttpRequest& r, std::optional<bool> authorized,
                                std::optional<double> marker_hz) {
    nlohmann::ordered_json line;
    line["method"] = r.method;
    line["path"] = r.target;
    const auto* model = r.part("model");
    line["model"] = model ? nlohmann::json(model->data) : nlohmann::json();
    const auto* language = r.part("language");
    line["language"] = language ? nlohmann::json(language->data) : nlohmann::json();
    line["parts"] = r.part_names();
    if (authorized) line["authorized"] = *authorized;
    const auto* file = r.part("file");
    if (!file) {
        line["file_size"] = nullptr;
        return line;
    }
    line["file_name"] = file->filename.value_or("");
    line["content_type"] = file->content_type.value_or("");
    line["file_size"] = file->data.size();
    if (const auto sequence = moof_sequence(file->data); !sequence.empty()) line["moof_sequence"] = sequence;
    const auto decoded = decode_audio(file->data, marker_hz);
    if (decoded) {
        line["duration_s"] = decoded->duration_s;
        line["rms"] = decoded->rms;
        if (marker_hz) line["markers"] = decoded->markers;
    } else {
        line["duration_s"] = nullptr;
        line["rms"] = nullptr;
        line["decode_error"] = decoded.error();
    }
    return line;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (arg == "--text") o.text = value;
        else if (arg == "--status") o.status = std::stoi(value);
        else if (arg == "--body") o.body = value;
        else if (arg == "--expect-key") o.expect_key = value;
        else if (arg == "--log") o.log = value;
        else if (arg == "--marker-hz") o.marker_hz = std::stod(value);
        else if (arg == "--delay-ms") o.delay_ms = std::stoi(value);
        else return std::nullopt;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "usage: fake_stt_server [--text T] [--status N] [--body B] "
                     "[--expect-key K] [--log FILE] [--marker-hz F] [--delay-ms D]\n";
        return 2;
    }
    const std::string body =
        options->body.value_or(nlohmann::json{{"text", options->text}}.dump());

    // Stop signals are taken by sigwait below rather than ending the process mid-write.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // The reply goes out at once, unless delayed; decoding the recording for the
    // log is done by one worker beside it, in the order the requests came, so a log line
    // may follow its reply by a moment.
    std::mutex log_mutex;
    std::condition_variable log_ready;
    std::deque<std::pair<support::HttpRequest, std::optional<bool>>> to_log;
    bool stopping = false;
    std::thread logger([&] {
        std::unique_lock lock(log_mutex);
        while (true) {
            log_ready.wait(lock, [&] { return stopping || !to_log.empty(); });
            if (to_log.empty()) return;
            auto [request, authorized] = std::move(to_log.front());
            to_log.pop_front();
            lock.unlock();
            const std::string line = log_line(request, authorized, options->marker_hz).dump() + "\n";
            std::ofstream(*options->log, std::ios::app) << line << std::flush;
            lock.lock();
        }
    });
    support::SttServer server([&](const support::HttpRequest& request) {
        std::optional<bool> authorized;
        if (options->expect_key)
            authorized = request.header("Authorization") == "Bearer " + *options->expect_key;
        if (options->log) {
            std::lock_guard lock(log_mutex);
            to_log.emplace_back(request, authorized);
            log_ready.notify_one();
        }
        // Each connection has a thread of its own: the wait holds up this reply only.
        std::this_thread::sleep_for(std::chrono::milliseconds(options->delay_ms));
        if (authorized == false)
            return support::HttpReply::answer(
                401, R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})");
        return support::HttpReply::answer(options->status, body);
    });
    std::cout << "port " << server.port() << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    {
        std::lock_guard lock(log_mutex);
        stopping = true;
        log_ready.notify_one();
    }
    logger.join();
    return 0;
}
