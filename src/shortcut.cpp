#include "shortcut.hpp"

#include <system_error>
#include <thread>

#include "recording.hpp"

namespace shortcut {

void shortcut_handler::operator()(const shell::App&, const std::string&,
                                  shell::global_shortcuts::KeyState state) const {
    if (state == shell::global_shortcuts::KeyState::Released) return;
    // The toggle may wait for the main thread while the main thread waits for the service's
    // lock that this handler holds (to register a shortcut): the toggle gets its own thread.
    try {
        std::thread(recording::toggle_dictation, app).detach();
    } catch (const std::system_error&) {
        // No thread to be had: this press is lost, which is better than a stuck program.
    }
}

std::expected<void, std::string> register_shortcut(const shell::App& app, std::string_view accelerator) {
    [[maybe_unused]] auto removed = shell::global_shortcuts::unregister_all(app);
    return shell::global_shortcuts::register_shortcut(app, std::string(accelerator), shortcut_handler{app});
}

}  // namespace shortcut
