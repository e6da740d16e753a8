/*
 * Helpers shared by end-to-end tests: a microsecond CLOCK_MONOTONIC reading, a file-to-lines
 * reader, and DictationRig. DictationRig starts a fixed desktop (Xvfb, private bus, virtual
 * microphone), a fake portal and a fake speech-to-text server, then the program, and reads back
 * what each one logged. The constructor's steps run in order because one feeds the next: the
 * speech-to-text server's port goes into the program's environment. The program counts as up only
 * once it owns its bus name and has printed its input-connection line.
 */
#include "support/dictation_rig.hpp"

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/app_fixture.hpp"

namespace support {

using namespace std::chrono_literals;

std::uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds become microseconds and nanoseconds are divided down: 2 s and 500000 ns give
    // 2000500.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    // A missing file yields an empty vector; a trailing newline adds no empty line.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

DictationRig::DictationRig(std::vector<std::string> stt_args, Consent consent, std::filesystem::path program)
    : program_file_(std::move(program)) {
    // A registry of our own: one left behind by an earlier install may lack the encoders.
    registry_ = std::make_unique<ScopedEnv>("GST_REGISTRY", (dir_ / "gst-registry.bin").string());
    // Built now, as on a user's machine where it was built long before: the web view's first
    // use of the media stack would otherwise scan every plugin then.
    if (run_capture({"gst-inspect-1.0", "opusenc"}).exit_code != 0) throw std::runtime_error("no Opus encoder");
    std::vector<std::string> portal_args{MURMORA_TEST_TOOLS_DIR "/fake_portal", "--log", (dir_ / "keys.log").string()};
    // With --no-consent the portal never answers, which is the case in which the program waits for
    // consent.
    if (consent == Consent::never) portal_args.push_back("--no-consent");
    portal_ = std::make_unique<Daemon>(portal_args, Daemon::Options{.pipe_stdout = true});
    if (portal_->read_line() != "ready") throw std::runtime_error("the fake portal did not start");
    // The tool path and log go in front of the caller's arguments.
    stt_args.insert(stt_args.begin(), {MURMORA_TEST_TOOLS_DIR "/fake_stt_server", "--log", (dir_ / "stt.log").string()});
    stt_ = std::make_unique<Daemon>(stt_args, Daemon::Options{.pipe_stdout = true});
    const std::string port = stt_->read_line();
    if (!port.starts_with("port ")) throw std::runtime_error("the speech-to-text server did not start: " + port);

    program_env_ = microphone_.env();
    const EnvChanges home = home_in(dir_.path());
    program_env_.insert(program_env_.end(), home.begin(), home.end());
    program_env_.insert(program_env_.end(), {{"GROQ_API_KEY", KEY},
                                             {"MURMORA_STT_BASE_URL", "http://127.0.0.1:" + port.substr(5)},
                                             {"MURMORA_UPDATE_ENDPOINT", NO_UPDATE_SERVER},
                                             {"NO_AT_BRIDGE", "1"}});
    // sh execs the program ($0) with standard error redirected to the log ($1), so stderr.log
    // holds only the program's output and no shell stays behind.
    program_ = std::make_unique<Daemon>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>\"$1\"", program_file_.string(), (dir_ / "stderr.log").string()},
        Daemon::Options{.env = program_env_});
    if (!bus_.wait_for_name("app.murmora.Murmora")) throw std::runtime_error("the program did not start");
    // With consent the program reports a ready connection; without it, the program only announces
    // that it is asking, so that line is the one awaited.
    const char* input_line =
        consent == Consent::given ? "[paste] libei ready, cached" : "[paste] pre-warming libei (consent dialog may appear)";
    if (!wait_until([&] { return stderr_has(input_line); }, 20s))
        throw std::runtime_error("no input connection: " + stderr_text());
    // The overlay page reports ready right after it loads.
    std::this_thread::sleep_for(1500ms);
}

DictationRig::~DictationRig() = default;

void DictationRig::toggle() const {
    if (run_capture({program_file_.string(), "--toggle"}, program_env_).exit_code != 0)
        throw std::runtime_error("murmora --toggle failed");
}

std::string DictationRig::stderr_text() const { return read_file(dir_ / "stderr.log"); }

bool DictationRig::stderr_has(const std::string& text) const { return stderr_text().find(text) != std::string::npos; }

bool DictationRig::overlay_mapped() const {
    // The overlay is found by its window title; no such window counts as not mapped.
    auto overlay = x_window("Murmora Dictation");
    return overlay && overlay->mapped;
}

std::vector<KeyEvent> DictationRig::keys() const {
    std::vector<KeyEvent> events;
    // Each line is "<word> <code> <state> <time>"; the first word is dropped. A field that fails
    // to parse leaves zero in the event.
    for (const auto& line : lines_of(dir_ / "keys.log")) {
        std::istringstream in(line);
        std::string word;
        KeyEvent e;
        in >> word >> e.code >> e.state >> e.at_us;
        events.push_back(e);
    }
    return events;
}

std::vector<std::string> DictationRig::stt_requests() const { return lines_of(dir_ / "stt.log"); }

// The whole stderr log is parsed again on every call.
std::map<std::string, std::uint64_t> DictationRig::timings() const { return timings_in(stderr_text()); }

}  // namespace support
