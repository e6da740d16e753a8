// The real program on a desktop of the test's own: an X server, a session bus, a virtual
// microphone, a stand-in speech-to-text server and a stand-in RemoteDesktop portal that
// logs the keys it receives. For end-to-end tests and benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop.hpp"
#include "support/session.hpp"
#include "support/x11.hpp"
#include "support/xvfb.hpp"

namespace support {

struct KeyEvent {
    int code = 0;
    int state = 0;             // 1 pressed, 0 released
    std::uint64_t at_us = 0;   // CLOCK_MONOTONIC, as the portal received it
};

std::uint64_t monotonic_us();
std::vector<std::string> lines_of(const std::filesystem::path& path);

// Whether the desktop's consent dialog for emulated input is answered. When it never is,
// the program waits for it from start-up on and every paste times out.
enum class Consent { given, never };

class DictationRig {
public:
    static constexpr const char* KEY = "gsk_e2e_key";

    // Starts the servers and the program; returns once the program has its input
    // connection (or asked for it, when consent never comes) and its overlay page is ready.
    // Throws when something does not come up.
    explicit DictationRig(std::vector<std::string> stt_args, Consent consent = Consent::given);
    ~DictationRig();

    void toggle() const;
    bool stderr_has(const std::string& text) const;
    std::string stderr_text() const;
    bool overlay_mapped() const;
    std::vector<KeyEvent> keys() const;
    std::vector<std::string> stt_requests() const;

    const TempDir& dir() const { return dir_; }
    const VirtualMicrophone& microphone() const { return microphone_; }

private:
    Xvfb display_{"1920x1080x24"};
    PrivateBus bus_;
    TempDir dir_{"murmora-dictation"};
    VirtualMicrophone microphone_;
    std::unique_ptr<ScopedEnv> registry_;
    std::unique_ptr<Daemon> portal_, stt_, program_;
    EnvChanges program_env_;
};

}  // namespace support
