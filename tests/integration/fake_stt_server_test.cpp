// The stand-in service that the end-to-end tests start: what it answers, and what it logs
// about the recordings it decodes.
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "groq.hpp"
#include "support/app_fixture.hpp"
#include "support/session.hpp"

namespace {

using settings::OutputMode;

const std::string TOOL = std::string(MURMORA_TEST_TOOLS_DIR) + "/fake_stt_server";

// One second of a 440 Hz sine at half of full scale (RMS 0.354), encoded by `encoder`
// into `muxer`'s container.
std::vector<unsigned char> tone(const support::TempDir& dir, const std::string& encoder,
                                const std::string& muxer) {
    // The pipeline makes 100 buffers of 480 samples at 48000 Hz, which is 48000 samples, so
    // exactly one second of audio reaches the encoder.
    const auto path = dir / ("tone." + muxer);
    const auto run = support::run_capture(
        {"gst-launch-1.0", "-q", "audiotestsrc", "wave=sine", "freq=440", "volume=0.5",
         "num-buffers=100", "samplesperbuffer=480", "!", "audio/x-raw,rate=48000,channels=1", "!",
         "audioconvert", "!", encoder, "!", muxer, "!", "filesink", "location=" + path.string()});
    // gst-launch's stderr goes into the exception, so a missing encoder or muxer plugin shows up
    // in the failure.
    if (run.exit_code != 0) throw std::runtime_error("gst-launch-1.0: " + run.err);
    const std::string bytes = support::read_file(path);
    return {bytes.begin(), bytes.end()};
}

struct FakeService {
    explicit FakeService(std::vector<std::string> args) : daemon(with_tool(std::move(args)), options()) {
        const std::string line = daemon.read_line();
        if (!line.starts_with("port ")) throw std::runtime_error("unexpected: " + line);
        base = "http://127.0.0.1:" + line.substr(5) + "/openai/v1";
    }
    static std::vector<std::string> with_tool(std::vector<std::string> args) {
        // The tool's path goes in front as the program to run, followed by the test's flags.
        args.insert(args.begin(), TOOL);
        return args;
    }
    static support::Daemon::Options options() {
        support::Daemon::Options o;
        // stdout is piped so that the constructor's read_line can see the port announcement.
        o.pipe_stdout = true;
        return o;
    }
    support::Daemon daemon;
    std::string base;
};

// A log file that is not there yet gives an empty vector, so wait_until can poll before the
// service has written anything. Each line is parsed as its own JSON document.
std::vector<nlohmann::json> log_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> lines;
    if (!std::filesystem::exists(path)) return lines;
    std::istringstream in(support::read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

class FakeSttServer : public testing::Test {
protected:
    // http_proxy is unset for the test's lifetime, so a proxy from the environment does not sit
    // between the client and the local service.
    support::ScopedEnv no_proxy{"http_proxy", std::nullopt};
    support::TempDir dir;
};

TEST_F(FakeSttServer, AnswersTheTextAndLogsWhatItDecoded) {
    const auto log = dir / "requests.jsonl";
    // The reply text has spaces around it; the expected "salut" below shows that the client trims
    // it.
    FakeService service({"--text", " salut ", "--expect-key", "gsk_e2e", "--log", log.string()});

    // AAC in MP4 as this platform's recorder makes it, and Opus in WebM as newer ones do.
    EXPECT_EQ(groq::transcribe(service.base, "gsk_e2e", tone(dir, "avenc_aac", "mp4mux"),
                               OutputMode::Transcribe, "fr"),
              "salut");
    // Translate mode goes to the translations path with the other model, and the log shows it
    // sends no language.
    EXPECT_EQ(groq::transcribe(service.base, "gsk_e2e", tone(dir, "opusenc", "webmmux"),
                               OutputMode::Translate, "fr"),
              "salut");

    // Lines are written once their recording is decoded, after the replies went out.
    ASSERT_TRUE(support::wait_until([&] { return log_lines(log).size() == 2; }, std::chrono::seconds(10)));
    // The log is read again once both lines are known to be there, so the indexing below stays
    // within two entries.
    const auto lines = log_lines(log);
    EXPECT_EQ(lines[0]["path"], "/openai/v1/audio/transcriptions");
    EXPECT_EQ(lines[0]["model"], "whisper-large-v3-turbo");
    EXPECT_EQ(lines[0]["language"], "fr");
    EXPECT_EQ(lines[1]["path"], "/openai/v1/audio/translations");
    EXPECT_EQ(lines[1]["model"], "whisper-large-v3");
    EXPECT_TRUE(lines[1]["language"].is_null());
    // Each recording is named by its own container.
    EXPECT_EQ(lines[0]["file_name"], "audio.mp4");
    EXPECT_EQ(lines[0]["content_type"], "audio/mp4");
    EXPECT_EQ(lines[1]["file_name"], "audio.webm");
    EXPECT_EQ(lines[1]["content_type"], "audio/webm");
    for (const auto& line : lines) {
        EXPECT_EQ(line["authorized"], true);
        // Any real one-second recording is well over 1000 bytes; the empty uploads in the other
        // tests log 0.
        EXPECT_GT(line["file_size"].get<int>(), 1000);
        ASSERT_TRUE(line["duration_s"].is_number()) << line.dump();
        EXPECT_NEAR(line["duration_s"].get<double>(), 1.0, 0.05);
        // The sine at volume 0.5 has an RMS of 0.5/√2, about 0.3536. The 0.02 margin leaves room
        // for lossy encoding.
        EXPECT_NEAR(line["rms"].get<double>(), 0.5 / std::sqrt(2.0), 0.02);
    }
}

TEST_F(FakeSttServer, AnswersTheStatusAndBodyItIsGiven) {
    const auto log = dir / "requests.jsonl";
    // The service answers every request with status 503 and the body "overloaded".
    FakeService service({"--status", "503", "--body", "overloaded", "--log", log.string()});
    // The recording is empty, and the error is built as "Groq <code> <reason phrase>: <body>".
    EXPECT_EQ(groq::transcribe(service.base, "k", {}, OutputMode::Transcribe, "").error(),
              "Groq 503 Service Unavailable: overloaded");
    ASSERT_TRUE(support::wait_until([&] { return !log_lines(log).empty(); }, std::chrono::seconds(10)));
    const auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    // An empty upload is still logged, with size 0, no duration and a decode_error in place of
    // decoded values.
    EXPECT_EQ(lines[0]["file_size"], 0);
    EXPECT_TRUE(lines[0]["duration_s"].is_null());
    EXPECT_EQ(lines[0]["decode_error"], "empty recording");
}

TEST_F(FakeSttServer, RefusesAnotherKey) {
    const auto log = dir / "requests.jsonl";
    FakeService service({"--expect-key", "gsk_right", "--log", log.string()});
    // The 401 JSON body from the service is passed on verbatim after the status line.
    EXPECT_EQ(groq::transcribe(service.base, "gsk_wrong", {}, OutputMode::Transcribe, "fr").error(),
              R"(Groq 401 Unauthorized: {"error":{"message":"Invalid API Key","type":"invalid_request_error"}})");
    ASSERT_TRUE(support::wait_until([&] { return !log_lines(log).empty(); }, std::chrono::seconds(10)));
    // Only the authorization flag is checked; at(0) is reached after the wait has seen at least
    // one line.
    EXPECT_EQ(log_lines(log).at(0)["authorized"], false);
}

// A slow service, for tests that look at the overlay while it waits.
TEST_F(FakeSttServer, AnswersAfterItsDelay) {
    // No --log is given, so this service writes no request log.
    FakeService service({"--text", "lent", "--delay-ms", "1500"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(groq::transcribe(service.base, "k", {}, OutputMode::Transcribe, "fr"), "lent");
    // Elapsed time is measured around the whole call and must be at least the configured 1500 ms
    // delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
