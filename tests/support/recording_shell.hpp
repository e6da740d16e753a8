// The shell with its real overlay page, ready to record from a sound server of the test's
// own; a loopback speech-to-text server answers every request with `text`, and the settings
// live in a folder of their own. One per test process, as the shell is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/desktop.hpp"
#include "support/session.hpp"
#include "support/stt_server.hpp"

namespace support {

class RecordingShell {
public:
    // `microphones`: sources besides the default one (see VirtualMicrophone). Throws when the
    // overlay page does not come up ready.
    explicit RecordingShell(const std::string& text, const std::vector<std::string>& microphones = {});

    ShellHarness& harness() { return *harness_; }
    const shell::App& app() const { return harness_->app(); }
    const VirtualMicrophone& microphone() const { return microphone_; }
    const SttServer& server() const { return server_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_{"murmora-recording"};
    ScopedEnv config_home_;
    ScopedEnv key_{"GROQ_API_KEY", "gsk_recording_key"};
    SttServer server_;
    ScopedEnv url_;
    VirtualMicrophone microphone_;
    std::vector<std::unique_ptr<ScopedEnv>> sound_;
    std::unique_ptr<ShellHarness> harness_;
};

}  // namespace support
