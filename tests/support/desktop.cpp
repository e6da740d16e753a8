/*
 * Runs a private PulseAudio server whose null sinks are remapped into sources, and wraps the
 * command-line tools (pactl, paplay, parecord, sox, espeak-ng, xclip) that tests use to feed in
 * sound and clipboard text. The constructor builds env_, which points clients at the server's
 * socket inside the temporary folder. It then starts the daemon and polls until pactl can make
 * virtmic the default source. Every later method passes env_ to its tool so that it reaches this
 * same server. The free helpers throw with the tool's standard error whenever the tool exits
 * non-zero.
 */
#include "support/desktop.hpp"

#include <sstream>
#include <stdexcept>
#include <thread>

namespace support {

using namespace std::chrono_literals;

VirtualMicrophone::VirtualMicrophone(const std::vector<std::string>& more) {
    const std::string socket = (dir_ / "native").string();
    // Every Pulse variable points into dir_, so socket, state and cookie stay in this object's
    // folder, and a program given env_ reaches this server instead of any other.
    env_ = {{"PULSE_SERVER", "unix:" + socket}, {"PULSE_RUNTIME_PATH", dir_.path().string()},
            {"PULSE_STATE_PATH", dir_.path().string()}, {"PULSE_COOKIE", (dir_ / "cookie").string()}};
    // HOME and the bus address go into the daemon's own copy only, so env_ keeps just what a
    // recording program needs.
    Daemon::Options options{.env = env_, .silence_stderr = true};
    options.env.emplace_back("HOME", dir_.path().string());
    // Without a bus of its own: on a shared session bus a second sound server would find its
    // well-known name taken and end.
    options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
    // -n skips the default configuration, so only the modules loaded here exist. An idle time of
    // -1 keeps the server up while nothing plays. The log file is what the start-up error below
    // quotes.
    std::vector<std::string> argv{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                                  "--log-target=file:" + (dir_ / "pulse.log").string(),
                                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                  "--load=module-null-sink sink_name=vmic",
                                  "--load=module-remap-source master=vmic.monitor source_name=virtmic"};
    // Each extra name gets a sink "<name>-sink" and a source "<name>" over its monitor: "usb"
    // gives sink usb-sink and source usb, described as usb.
    for (const auto& name : more) {
        argv.push_back("--load=module-null-sink sink_name=" + name + "-sink");
        argv.push_back("--load=module-remap-source master=" + name + "-sink.monitor source_name=" + name +
                       " source_properties=device.description=" + name);
    }
    server_ = std::make_unique<Daemon>(argv, options);
    // Several sound servers may be starting at once on a busy machine: give them time.
    for (int i = 0; i < 400 && server_->running(); ++i) {
        if (run_capture({"pactl", "set-default-source", "virtmic"}, env_).exit_code == 0) return;
        std::this_thread::sleep_for(50ms);
    }
    // The running check tells a slow server from one that died, and both messages carry pulse.log.
    throw std::runtime_error((server_->running() ? "PulseAudio did not answer within 20 s: " : "PulseAudio ended at start: ") +
                             read_file(dir_ / "pulse.log"));
}

VirtualMicrophone::~VirtualMicrophone() = default;

// A remapped source records its master itself: those streams have no client ("-").
bool VirtualMicrophone::recorded_now() const {
    // Three whitespace-separated fields are read per line and the rest of the line is discarded;
    // an empty listing returns false.
    std::istringstream lines(run_capture({"pactl", "list", "short", "source-outputs"}, env_).out);
    for (std::string index, source, client, rest; lines >> index >> source >> client && std::getline(lines, rest);)
        if (client != "-") return true;
    return false;
}

// Polls recorded_now every 20 ms on the steady clock; a zero limit returns false without checking
// even once.
bool VirtualMicrophone::wait_until_recorded(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (recorded_now()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void VirtualMicrophone::play(const std::filesystem::path& wav, const std::string& source) const {
    // Maps source to sink as the constructor built them: "virtmic" is behind "vmic", any other
    // name behind "<name>-sink". paplay returns only after the file has played.
    const std::string sink = source == "virtmic" ? "vmic" : source + "-sink";
    const RunResult played = run_capture({"paplay", "-d", sink, wav.string()}, env_);
    if (played.exit_code != 0) throw std::runtime_error("paplay: " + played.err);
}

std::unique_ptr<Daemon> VirtualMicrophone::play_in_background(const std::filesystem::path& wav) const {
    // Always plays into vmic, the default microphone; there is no choice of source here.
    return std::make_unique<Daemon>(std::vector<std::string>{"paplay", "-d", "vmic", wav.string()},
                                    Daemon::Options{.env = env_, .silence_stderr = true});
}

std::unique_ptr<Daemon> VirtualMicrophone::keep_busy() const {
    auto recorder = std::make_unique<Daemon>(std::vector<std::string>{"parecord", "-d", "virtmic", "/dev/null"},
                                             Daemon::Options{.env = env_, .silence_stderr = true});
    // Waiting for the recording client here makes the warm-up happen before the test measures
    // anything. After 10 s it throws, and the recorder handle is destroyed on the way out.
    if (!wait_until_recorded(std::chrono::seconds(10))) throw std::runtime_error("parecord did not start recording");
    return recorder;
}

void tone_to_file(double hz, double seconds, const std::filesystem::path& wav) {
    const RunResult made = run_capture({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", wav.string(), "synth",
                                        std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"});
    if (made.exit_code != 0) throw std::runtime_error("sox: " + made.err);
}

void tone_bursts_to_file(double hz, int count, double on, double period, const std::filesystem::path& wav) {
    // One burst of `on` seconds is padded with silence up to `period`, repeated count-1 more
    // times, and the trailing silence is trimmed. For count 3, on 0.2 and period 1, the length is
    // 1*2+0.2 = 2.2 s; a count of 1 gives a single burst.
    const RunResult made = run_capture({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", wav.string(), "synth",
                                        std::to_string(on), "sine", std::to_string(hz), "vol", "0.5", "pad", "0",
                                        std::to_string(period - on), "repeat", std::to_string(count - 1), "trim", "0",
                                        std::to_string(period * (count - 1) + on)});
    if (made.exit_code != 0) throw std::runtime_error("sox: " + made.err);
}

void speak_to_file(const std::string& words, const std::filesystem::path& wav) {
    // Uses the French voice.
    const RunResult spoken = run_capture({"espeak-ng", "-v", "fr", "-w", wav.string(), words});
    if (spoken.exit_code != 0) throw std::runtime_error("espeak-ng: " + spoken.err);
}

void noise_to_file(double seconds, const std::filesystem::path& wav) {
    // Unlike the tone helpers, this gives no sample size, so sox picks it.
    const RunResult made =
        run_capture({"sox", "-n", "-r", "48000", "-c", "1", wav.string(), "synth", std::to_string(seconds), "whitenoise", "vol", "0.5"});
    if (made.exit_code != 0) throw std::runtime_error("sox: " + made.err);
}

std::unique_ptr<Daemon> offer_clipboard(const std::string& text) {
    // xclip with -quiet stays in the foreground holding the selection; the text reaches it on
    // standard input.
    auto owner = std::make_unique<Daemon>(std::vector<std::string>{"xclip", "-selection", "clipboard", "-quiet"},
                                          Daemon::Options{.input = text, .silence_stderr = true});
    // Polls up to 100 times, 20 ms apart, until a second xclip reads the text back. The owner is
    // returned even if that never happened.
    for (int i = 0; i < 100 && read_clipboard() != text; ++i) std::this_thread::sleep_for(20ms);
    return owner;
}

// Standard output is returned as is, without trimming.
std::string read_clipboard() { return run_capture({"xclip", "-selection", "clipboard", "-o"}).out; }

}  // namespace support
