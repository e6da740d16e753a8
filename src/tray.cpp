/*
 * Builds the notification-area icon and its menu, with check marks taken from the stored output
 * mode, and turns menu clicks into actions. The two mode items are kept as managed TrayMode state.
 * A mode click saves the mode, re-marks both items through that state and emits
 * "settings-changed". sync_mode re-marks them from storage. The marks can only change once
 * build_tray has stored the state.
 */
#include "tray.hpp"

#include "settings.hpp"

namespace tray {

namespace ti = shell::tray_icon;

namespace {

// Each mark is the other's opposite, so exactly one mode shows checked; shell errors from either
// call are ignored.
void set_marks(const shell::App& app, const TrayMode& items, bool translate) {
    [[maybe_unused]] auto transcribe = ti::set_checked(app, items.transcribe_item, !translate);
    [[maybe_unused]] auto translated = ti::set_checked(app, items.translate_item, translate);
}

}  // namespace

std::expected<void, std::string> build_tray(const shell::App& app) {
    // The starting marks come from the stored mode, read once here.
    const bool translate = settings::load().mode == settings::OutputMode::Translate;

    auto transcribe_item = ti::check_item(app, "mode_transcribe", "Transcrire", true, !translate);
    if (!transcribe_item) return std::unexpected(transcribe_item.error());
    auto translate_item = ti::check_item(app, "mode_translate", "Traduire (EN)", true, translate);
    if (!translate_item) return std::unexpected(translate_item.error());
    auto separator = ti::separator(app);
    if (!separator) return std::unexpected(separator.error());
    auto open_settings = ti::plain_item(app, "open_settings", "Réglages", true);
    if (!open_settings) return std::unexpected(open_settings.error());
    auto quit = ti::plain_item(app, "quit", "Quitter", true);
    if (!quit) return std::unexpected(quit.error());

    auto menu = ti::menu(app, {*transcribe_item, *translate_item, *separator, *open_settings, *quit});
    if (!menu) return std::unexpected(menu.error());

    // Stored only after every item and the menu were made; an early error leaves no TrayMode, so
    // set_mode and sync_mode then leave the marks alone.
    app.manage(std::make_shared<TrayMode>(TrayMode{*transcribe_item, *translate_item}));
    return ti::build(app, *menu, on_tray_menu_event, ti::default_window_icon(app));
}

// Any other item id is ignored, and the settings page is shown only when a window of that label
// exists.
void on_tray_menu_event(const shell::App& app, const std::string& item_id) {
    if (item_id == "quit") {
        app.exit(0);
    } else if (item_id == "open_settings") {
        if (auto window = app.window("settings")) {
            [[maybe_unused]] auto shown = window->show();
            [[maybe_unused]] auto focused = window->set_focus();
        }
    } else if (item_id == "mode_translate") {
        set_mode(app, true);
    } else if (item_id == "mode_transcribe") {
        set_mode(app, false);
    }
}

void set_mode(const shell::App& app, bool translate) {
    // The whole record is loaded and only its mode changed, so the other settings are written back
    // as they were.
    settings::Settings record = settings::load();
    record.mode = translate ? settings::OutputMode::Translate : settings::OutputMode::Transcribe;
    [[maybe_unused]] auto saved = settings::save(record);
    if (auto items = app.state<TrayMode>()) set_marks(app, *items, translate);
    [[maybe_unused]] auto emitted = app.emit("settings-changed", settings::to_json(record));
}

void sync_mode(const shell::App& app) {
    auto items = app.state<TrayMode>();
    if (!items) return;
    set_marks(app, *items, settings::load().mode == settings::OutputMode::Translate);
}

}  // namespace tray
