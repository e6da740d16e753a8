// The shell's own commands as pages call them. Each passes the access table first: a
// command is allowed only when granted, for the calling window's label.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "shell/autostart.hpp"
#include "shell/core.hpp"
#include "shell/opener.hpp"
#include "shell/process.hpp"
#include "shell/run.hpp"
#include "shell/updater.hpp"

namespace shell {

namespace {

bool granted(const AccessTable& access, const Call& call) {
    auto has = [](const std::vector<std::string>& list, const std::string& value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    return has(access.commands, call.name) && has(access.windows, call.window);
}

void listen(const std::shared_ptr<AppCore>& core, const Call& call, int delta) {
    auto event = arg_string(call, "event");
    if (!event) return call.respond.reject(event.error());
    WindowEntry* entry = core->find(call.window);
    if (entry) {
        int& count = entry->listened[*event];
        count = std::max(0, count + delta);
        if (count == 0) entry->listened.erase(*event);
    }
    call.respond.resolve(nullptr);
    // After the answer: the page then has its subscription in place, and a screen that gave
    // its own up meanwhile (mounted twice) has dropped that handler.
    if (entry && delta > 0) deliver_kept(*entry);
}

// A page's event reaches the pages on the main thread and the backend's listeners on a
// worker, so a slow listener never holds up the event loop.
void emit(const std::shared_ptr<AppCore>& core, const Call& call, bool targeted) {
    auto event = arg_string(call, "event");
    if (!event) return call.respond.reject(event.error());
    const Json payload = call.args.value("payload", Json());
    // The target narrows nothing (the pages listen with no target filter); its page, while
    // it does not listen yet, keeps the event.
    std::string target;
    if (targeted) {
        auto label = arg_string(call, "target");
        if (!label) return call.respond.reject(label.error());
        target = *label;
    }
    deliver_to_pages(core, *event, payload, target);
    std::thread([core, event = *event, payload] { notify_listeners(*core, event, payload); }).detach();
    call.respond.resolve(nullptr);
}

void window_command(const Call& call, std::expected<void, std::string> (Window::*operation)() const) {
    auto window = call.app.window(call.window);
    if (!window) return call.respond.reject(fmt::format("window not found: {}", call.window));
    auto done = ((*window).*operation)();
    if (!done) return call.respond.reject(done.error());
    call.respond.resolve(nullptr);
}

void start_dragging(const std::shared_ptr<AppCore>& core, const Call& call) {
    WindowEntry* entry = core->find(call.window);
    if (!entry || entry->press_button == 0) return call.respond.reject("no pointer press to drag with");
    gtk_window_begin_move_drag(GTK_WINDOW(entry->window), static_cast<gint>(entry->press_button), entry->press_x,
                               entry->press_y, entry->press_time);
    call.respond.resolve(nullptr);
}

void toggle_maximize(const std::shared_ptr<AppCore>& core, const Call& call) {
    WindowEntry* entry = core->find(call.window);
    if (!entry) return call.respond.reject(fmt::format("window not found: {}", call.window));
    GtkWindow* window = GTK_WINDOW(entry->window);
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
    call.respond.resolve(nullptr);
}

// The opener's scope: '*' in a pattern stands for any text.
bool matches(std::string_view pattern, std::string_view text) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == text;
    if (!text.starts_with(pattern.substr(0, star))) return false;
    pattern.remove_prefix(star + 1);
    text.remove_prefix(star);
    for (size_t skip = 0; skip <= text.size(); ++skip)
        if (matches(pattern, text.substr(skip))) return true;
    return false;
}

void open_url(const std::shared_ptr<AppCore>& core, const Call& call) {
    auto url = arg_string(call, "url");
    if (!url) return call.respond.reject(url.error());
    const auto& allow = core->context.access.opener_allow;
    if (std::none_of(allow.begin(), allow.end(), [&](const std::string& p) { return matches(p, *url); }))
        return call.respond.reject(fmt::format("{} is not allowed by the opener's scope", *url));
    if (!opener::open_link(*url)) return call.respond.reject(fmt::format("cannot open {}", *url));
    call.respond.resolve(nullptr);
}

template <class T>
void settle(const Call& call, const std::expected<T, std::string>& result) {
    if (!result) return call.respond.reject(result.error());
    if constexpr (std::is_void_v<T>) call.respond.resolve(nullptr);
    else call.respond.resolve(*result);
}

// Network and installer work runs on a worker of its own and answers from there.
void in_background(const Call& call, std::expected<Json, std::string> (*work)(const App&)) {
    spawn_task([call, work] { settle(call, work(call.app)); });
}

}  // namespace

void handle_shell_command(const std::shared_ptr<AppCore>& core, const Call& call) {
    if (!granted(core->context.access, call))
        return call.respond.reject(fmt::format("{} not allowed for window {}", call.name, call.window));
    const std::string& name = call.name;
    if (name == "event.listen") return listen(core, call, +1);
    if (name == "event.unlisten") return listen(core, call, -1);
    if (name == "event.emit") return emit(core, call, false);
    if (name == "event.emit_to") return emit(core, call, true);
    if (name == "window.close") return window_command(call, &Window::close);
    if (name == "window.hide") return window_command(call, &Window::hide);
    if (name == "window.show") return window_command(call, &Window::show);
    if (name == "window.minimize") return window_command(call, &Window::minimize);
    if (name == "window.set_focus") return window_command(call, &Window::set_focus);
    if (name == "window.start_dragging") return start_dragging(core, call);
    if (name == "window.toggle_maximize") return toggle_maximize(core, call);
    if (name == "autostart.enable") return settle(call, autostart::enable(call.app));
    if (name == "autostart.disable") return settle(call, autostart::disable(call.app));
    if (name == "autostart.is_enabled") return settle(call, autostart::is_enabled(call.app));
    if (name == "opener.open_url") return open_url(core, call);
    if (name == "updater.check") return in_background(call, updater::command_check);
    if (name == "updater.download") return in_background(call, updater::command_download);
    if (name == "updater.install") return in_background(call, updater::command_install);
    if (name == "updater.download_and_install") return in_background(call, updater::command_download_and_install);
    if (name == "process.restart") return call.respond.reject(process::restart());
    call.respond.reject(command_not_found(name));
}

}  // namespace shell
