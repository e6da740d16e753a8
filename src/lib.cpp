/*
 * Assembles and runs the desktop shell. run() registers the shell services, the managed recording
 * state and the setup, window-event and IPC handlers, then hands the embedded pages to shell::run.
 * When the shell calls setup_hook, it turns on webview media and starts the input pre-warm on its
 * own thread. It then registers the stored shortcut, builds the tray, and listens for
 * settings-changed to re-register the shortcut and resync the tray. A second launch carrying
 * --toggle switches the dictation through the single-instance service rather than starting another
 * copy.
 */
#include "lib.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "diagnostics.hpp"
#include "pages.hpp"
#include "paste.hpp"
#include "recording.hpp"
#include "settings.hpp"
#include "shell/autostart.hpp"
#include "shell/clipboard.hpp"
#include "shell/global_shortcuts.hpp"
#include "shell/opener.hpp"
#include "shell/process.hpp"
#include "shell/single_instance.hpp"
#include "shell/updater.hpp"
#include "shell/webview_media.hpp"
#include "shell_config.hpp"
#include "shortcut.hpp"
#include "tray.hpp"

namespace lib {

// Index 0 is the program path and is skipped, so {"prog", "--toggle"} asks for a toggle while
// {"--toggle"} alone does not; only an exact match counts.
bool args_request_toggle(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--toggle") return true;
    return false;
}

void second_launch_callback(const shell::App& app, const std::vector<std::string>& args, const std::string&) {
    if (args_request_toggle(args)) recording::toggle_dictation(app);
}

// Closing the settings window only hides it, so it can be shown again later; every other window
// closes normally.
void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::CloseRequested && window.label() == "settings") {
        window.hide();
        event.prevent_close();
    }
}

// A shortcut that fails to register is ignored here, and the tray is resynced either way.
void on_settings_changed(const shell::App& app, const shell::Event&) {
    // The stored file, not the payload, is the source.
    const settings::Settings record = settings::load();
    (void)shortcut::register_shortcut(app, record.shortcut);
    tray::sync_mode(app);
}

std::expected<void, std::string> setup_hook(const shell::App& app) {
    for (const std::string& label : shell::webview_labels(app))
        shell::with_webview(app, label, shell::enable_webview_media);
    // The desktop may ask the user's consent for the input connection: never wait for it.
    // Without a thread to spare, the first paste opens the connection itself.
    try {
        std::thread(paste::prewarm).detach();
    } catch (const std::system_error& error) {
        diagnostics::print_line(std::string("[paste] prewarm thread: ") + error.what());
    }

    settings::remove_leftovers();
    const settings::Settings record = settings::load();
    // A shortcut that cannot be registered is only reported, while a tray that cannot be built
    // fails the whole setup.
    if (auto registered = shortcut::register_shortcut(app, record.shortcut); !registered)
        diagnostics::print_line("shortcut register failed: " + registered.error());
    if (auto built = tray::build_tray(app); !built) return std::unexpected(built.error());
    // The lambda holds its own copy of app, so it stays valid for as long as the listener lives.
    app.listen_any("settings-changed", [app](const shell::Event& event) { on_settings_changed(app, event); });
    return {};
}

void run() {
    shell::Builder builder;
    builder.services.push_back(shell::single_instance::service(second_launch_callback));
    builder.services.push_back(shell::opener::service());
    builder.services.push_back(shell::clipboard::service());
    builder.services.push_back(shell::global_shortcuts::service());
    builder.services.push_back(shell::autostart::service());
    builder.services.push_back(shell::updater::service());
    builder.services.push_back(shell::process::service());
    builder.manage(std::make_shared<recording::RecordingState>());
    builder.setup = setup_hook;
    builder.on_window_event = on_window_event;
    builder.invoke = invoke_handler;
    builder.argument_caps = argument_caps();

    auto ran = shell::run(std::move(builder), shell_config::build_shell_config(pages::embedded_pages()));
    // This is reached whether the event loop ended or failed to start, and both cases exit with
    // status 101.
    diagnostics::print_line("error while running murmora: " + (ran ? std::string("the event loop ended") : ran.error()));
    std::exit(101);
}

}  // namespace lib
