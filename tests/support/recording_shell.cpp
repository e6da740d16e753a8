/*
 * Brings up the shell with a recording overlay, behind a loopback speech-to-text server. Every
 * environment variable is set before the shell starts, so the shell inherits them all.
 */
#include "support/recording_shell.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "recording.hpp"
#include "shell/webview_media.hpp"

namespace support {

RecordingShell::RecordingShell(const std::string& text, const std::vector<std::string>& microphones)
    : config_home_("XDG_CONFIG_HOME", dir_.path().string()),
      server_([answer = nlohmann::json({{"text", text}}).dump()](const HttpRequest&) {
          return HttpReply::answer(200, answer);
      }),
      url_("MURMORA_STT_BASE_URL", server_.url()),
      microphone_(microphones) {
    // The web process records through the test's own sound server.
    for (const auto& [name, value] : microphone_.env()) sound_.push_back(std::make_unique<ScopedEnv>(name, value));
    // Built after the sound variables so that the web process sees them.
    harness_ = std::make_unique<ShellHarness>();
    if (!harness_->wait_loaded("overlay")) throw std::runtime_error("the overlay page did not load");
    shell::with_webview(harness_->app(), "overlay", shell::enable_webview_media);
    // Loading alone does not set this ready flag.
    if (!wait_until([] { return recording::OVERLAY_READY.load(); }, std::chrono::seconds(10)))
        throw std::runtime_error("the overlay page never said it was ready");
}

}  // namespace support
