// The backend's own cost of one submission of a 120 s recording (base64 decode, request
// build, reply parse) against a bare libcurl POST of the same bytes to the same loopback
// server. Run by hand: build/bench/groq_bench [runs].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <glib.h>

#include "base64.hpp"
#include "groq.hpp"
#include "support/stt_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// 120 s at 128 kbit/s, the recorder's AAC rate; Opus at its usual rates is smaller still.
constexpr std::size_t RECORDING_BYTES = 120 * 128'000 / 8;
const std::string KEY = "gsk_bench_0123456789abcdef";

// The variants are timed in turns, one run of each per round, so that a disturbance of the
// machine falls on all of them alike; each gets the median of its runs.
std::vector<double> median_ms(int runs, const std::vector<std::function<void()>>& variants,
                              const std::function<void()>& after_each) {
    std::vector<std::vector<double>> ms(variants.size());
    for (int round = -1; round < runs; ++round) {  // round -1 warms up
        for (std::size_t v = 0; v < variants.size(); ++v) {
            const auto start = Clock::now();
            variants[v]();
            const auto end = Clock::now();
            after_each();
            if (round >= 0) ms[v].push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
    }
    std::vector<double> medians;
    for (auto& m : ms) {
        std::nth_element(m.begin(), m.begin() + m.size() / 2, m.end());
        medians.push_back(m[m.size() / 2]);
    }
    return medians;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One POST of `body` as it stands, on a new handle, as the client would send it.
void bare_post(const std::string& url, const std::string& body, const std::string& content_type) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + KEY).c_str());
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    if (curl_easy_perform(h) != CURLE_OK) std::fprintf(stderr, "bare POST failed\n");
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
}

struct Cursor {
    const std::vector<unsigned char>& bytes;
    std::size_t offset = 0;
};

std::size_t read_cursor(char* buffer, std::size_t size, std::size_t count, void* arg) {
    auto* c = static_cast<Cursor*>(arg);
    const std::size_t n = std::min(size * count, c->bytes.size() - c->offset);
    std::copy_n(c->bytes.data() + c->offset, n, buffer);
    c->offset += n;
    return n;
}

// The client's form, with the recording either copied into it by libcurl or read from its
// own buffer while it is sent.
void form_post(const std::string& url, const std::vector<unsigned char>& audio, bool copy) {
    Cursor cursor{audio};
    CURL* h = curl_easy_init();
    curl_mime* form = curl_mime_init(h);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    if (copy)
        curl_mime_data(part, reinterpret_cast<const char*>(audio.data()), audio.size());
    else
        curl_mime_data_cb(part, static_cast<curl_off_t>(audio.size()), &read_cursor, nullptr,
                          nullptr, &cursor);
    curl_mime_filename(part, "audio.webm");
    curl_mime_type(part, "audio/webm");
    part = curl_mime_addpart(form);
    curl_mime_name(part, "model");
    curl_mime_data(part, "whisper-large-v3-turbo", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "language");
    curl_mime_data(part, "fr", CURL_ZERO_TERMINATED);
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + KEY).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    if (curl_easy_perform(h) != CURLE_OK) std::fprintf(stderr, "form POST failed\n");
    curl_slist_free_all(headers);
    curl_mime_free(form);
    curl_easy_cleanup(h);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    unsetenv("http_proxy");
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");

    std::mt19937 random(1);
    std::vector<unsigned char> recording(RECORDING_BYTES);
    for (auto& b : recording) b = static_cast<unsigned char>(random());  // as dense as audio
    g_autofree gchar* encoded = g_base64_encode(recording.data(), recording.size());
    const std::string text = encoded;

    support::SttServer server([](const support::HttpRequest&) {
        return support::HttpReply::answer(
            200, R"({"text":" Bonjour, ceci est une dictée de deux minutes. ","x_groq":{"id":"req_01"}})");
    });
    const std::string base = server.url("/openai/v1");
    const std::string url = base + "/audio/transcriptions";

    // The exact bytes the client sends, for the bare POST to send the same.
    const auto sample = groq::transcribe(base, KEY, recording, settings::OutputMode::Transcribe, "fr");
    if (!sample) {
        std::fprintf(stderr, "transcribe failed: %s\n", sample.error().c_str());
        return 1;
    }
    const auto sent = server.take_requests().at(0);
    const std::string body = sent.body;
    const std::string content_type = sent.header("Content-Type").value_or("");

    const auto medians = median_ms(
        runs,
        {
            [&] {
                if (!base64::decode(text)) std::abort();
            },
            [&] {
                auto bytes = base64::decode(text);
                auto result = groq::transcribe(base, KEY, std::move(*bytes),
                                               settings::OutputMode::Transcribe, "fr");
                if (!result) std::abort();
            },
            [&] { bare_post(url, body, content_type); },
            [&] { form_post(url, recording, false); },
            [&] { form_post(url, recording, true); },
        },
        [&] { server.take_requests(); });
    const double decode = medians[0], submission = medians[1], bare = medians[2],
                 streamed_form = medians[3], copied_form = medians[4];

    std::printf("recording: %zu bytes, base64 text: %zu bytes, wire body: %zu bytes; median of %d runs\n",
                recording.size(), text.size(), body.size(), runs);
    std::printf("base64 decode:                    %7.3f ms (%.0f MB/s of text)\n", decode,
                text.size() / decode / 1000.0);
    std::printf("bare loopback POST of the bytes:  %7.3f ms\n", bare);
    std::printf("submission (decode + transcribe): %7.3f ms\n", submission);
    std::printf("ratio submission / bare POST:     %7.2f\n", submission / bare);
    std::printf("backend's own cost:               %7.3f ms (%.2f of the bare POST)\n", submission - bare,
                (submission - bare) / bare);
    std::printf("form with the recording streamed: %7.3f ms\n", streamed_form);
    std::printf("form with the recording copied:   %7.3f ms (ratio copied / streamed %.2f)\n",
                copied_form, copied_form / streamed_form);
    return 0;
}
