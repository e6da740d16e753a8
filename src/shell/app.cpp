/*
 * Carries window and app requests from any thread to the GTK main thread. post_main queues a
 * function on the default main context, and runs it at once when the caller already is the main
 * thread; invoke_main also waits until that function has run. A Window holds only the shared
 * AppCore and a label, and each operation looks the label up again when it runs, so a handle whose
 * window is gone reports "window not found" or does nothing. App adds events for pages and backend
 * listeners, one shared value per type, and exit, each guarded by its own mutex in AppCore.
 */
#include "shell/app.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <future>

#include "shell/core.hpp"
#include "shell/window_focus.hpp"

namespace shell {

// First entry with this label whose widget is set; an entry whose window pointer is empty never
// matches. The callers here reach it only on the main thread.
WindowEntry* AppCore::find(std::string_view label) {
    for (auto& entry : windows)
        if (entry->config.label == label && entry->window) return entry.get();
    return nullptr;
}

namespace {

// Boxes a std::function so that it can travel through a gpointer. free_main_call deletes it when
// the source is destroyed, which follows run_main_call returning G_SOURCE_REMOVE, so each call
// runs once.
struct MainCall {
    std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
    static_cast<MainCall*>(data)->fn();
    return G_SOURCE_REMOVE;
}

void free_main_call(gpointer data) { delete static_cast<MainCall*>(data); }

std::string no_window(std::string_view label) { return fmt::format("window not found: {}", label); }

}  // namespace

// On the main thread `fn` runs at once, ahead of anything already queued; from other threads it
// waits its turn in the loop.
void post_main(const std::shared_ptr<AppCore>& core, std::function<void()> fn) {
    if (std::this_thread::get_id() == core->main_thread) {
        fn();
        return;
    }
    // Always through the loop: invoking directly would run `fn` on this thread whenever no
    // thread owns the main context yet, as before the loop starts.
    GSource* source = g_idle_source_new();
    // An idle source starts at the idle priority; raised here so queued calls run alongside
    // ordinary events instead of waiting until the loop has nothing else to do.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_main_call, new MainCall{std::move(fn)}, free_main_call);
    g_source_attach(source, nullptr);
    // Only this function's reference is dropped; the context keeps the source until the callback
    // removes it.
    g_source_unref(source);
}

// Blocks the calling thread until the main loop has run `fn`. `fn` is copied into the queued
// lambda because only a reference to it is held here.
void invoke_main(const std::shared_ptr<AppCore>& core, const std::function<void()>& fn) {
    if (std::this_thread::get_id() == core->main_thread) {
        fn();
        return;
    }
    // The promise is move-only, and the lambda must be copyable to fit in a std::function, so the
    // promise is shared.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post_main(core, [fn, done] {
        fn();
        done->set_value();
    });
    future.wait();
}

// --- Window

Window::Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

namespace {

// Queues a request on one window; on the main thread a missing window is reported.
std::expected<void, std::string> window_request(const std::shared_ptr<AppCore>& core, const std::string& label,
                                                std::function<void(WindowEntry&)> fn) {
    // On the main thread the request runs now and reports a missing window. From any other thread
    // it returns success at once, and the request is silently dropped if the window is gone when
    // it runs. `core` and `label` are copied so they outlive the caller.
    if (std::this_thread::get_id() == core->main_thread) {
        WindowEntry* entry = core->find(label);
        if (!entry) return std::unexpected(no_window(label));
        fn(*entry);
        return {};
    }
    post_main(core, [core, label, fn = std::move(fn)] {
        if (WindowEntry* entry = core->find(label)) fn(*entry);
    });
    return {};
}

}  // namespace

std::expected<std::optional<Monitor>, std::string> Window::current_monitor() const {
    // Stays the "not found" error unless the window is found.
    std::expected<std::optional<Monitor>, std::string> result = std::unexpected(no_window(label_));
    invoke_main(core_, [&] {
        WindowEntry* entry = core_->find(label_);
        if (!entry) return;
        GtkWidget* widget = entry->window;
        // Realizing makes sure a GdkWindow exists to locate.
        gtk_widget_realize(widget);
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(widget));
        if (!monitor) {
            // No monitor is an empty optional, not an error.
            result = std::optional<Monitor>{};
            return;
        }
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        // Width and height are in device pixels, while x and y stay in GDK's logical units: a
        // 1920x1080 monitor at scale 2 gives 3840x2160 with scale 2.0.
        result = Monitor{static_cast<std::uint32_t>(geometry.width * scale),
                         static_cast<std::uint32_t>(geometry.height * scale), static_cast<double>(scale),
                         static_cast<double>(geometry.x), static_cast<double>(geometry.y)};
    });
    return result;
}

// A missing window also yields false, so that case cannot be told apart from an uncomposited
// screen.
bool Window::is_composited() const {
    bool composited = false;
    invoke_main(core_, [&] {
        if (WindowEntry* entry = core_->find(label_))
            composited = gdk_screen_is_composited(gtk_widget_get_screen(entry->window));
    });
    return composited;
}

std::expected<void, std::string> Window::set_size(double width, double height) const {
    return window_request(core_, label_, [width, height](WindowEntry& e) {
        // Rounded to the nearest pixel for non-negative sizes: 300.6 becomes 301.
        const int w = static_cast<int>(width + 0.5), h = static_cast<int>(height + 0.5);
        // For a window that is not resizable, fix_window_size gets the new size before the resize.
        if (!e.config.resizable) fix_window_size(GTK_WINDOW(e.window), w, h);
        gtk_window_resize(GTK_WINDOW(e.window), w, h);
    });
}

std::expected<void, std::string> Window::set_position(double x, double y) const {
    return window_request(core_, label_, [x, y](WindowEntry& e) {
        // Truncated toward zero, unlike set_size, which rounds: 10.9 becomes 10.
        gtk_window_move(GTK_WINDOW(e.window), static_cast<int>(x), static_cast<int>(y));
    });
}

namespace {

enum class Shape { Input, Bounding };

// The drawn shape is set on the X window itself: GDK's own bounding shape also clips what
// GTK paints, and it clips as if the shape began at the window's corner.
void set_x11_bounding_shape(GtkWidget* window, std::optional<Window::Rect> region) {
    gtk_widget_realize(window);
    GdkWindow* gdk = gtk_widget_get_window(window);
    // A window that is not an X11 window keeps its shape unchanged.
    if (!GDK_IS_X11_WINDOW(gdk)) return;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const ::Window xid = GDK_WINDOW_XID(gdk);
    if (!region) {
        // No region removes the bounding shape, so the whole window is drawn again.
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    // Narrowed to the 16-bit fields of an X rectangle.
    XRectangle rect{static_cast<short>(region->x), static_cast<short>(region->y),
                    static_cast<unsigned short>(region->width), static_cast<unsigned short>(region->height)};
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, &rect, 1, ShapeSet, Unsorted);
}

std::expected<void, std::string> shape_window(const std::shared_ptr<AppCore>& core, const std::string& label,
                                              Shape kind, std::optional<Window::Rect> region) {
    return window_request(core, label, [kind, region](WindowEntry& e) {
        if (kind == Shape::Bounding) return set_x11_bounding_shape(e.window, region);
        cairo_region_t* shape = nullptr;
        // No region passes a null region, which clears the input shape so the whole window takes
        // input again.
        if (region) {
            const cairo_rectangle_int_t rect{static_cast<int>(region->x), static_cast<int>(region->y),
                                             static_cast<int>(region->width), static_cast<int>(region->height)};
            shape = cairo_region_create_rectangle(&rect);
        }
        // Through GTK, so the shape is kept when the window is resized or mapped again.
        gtk_widget_input_shape_combine_region(e.window, shape);
        // Freed here once it has been handed to GTK.
        if (shape) cairo_region_destroy(shape);
    });
}

}  // namespace

std::expected<void, std::string> Window::set_input_region(std::optional<Rect> region) const {
    return shape_window(core_, label_, Shape::Input, region);
}

std::expected<void, std::string> Window::set_visible_region(std::optional<Rect> region) const {
    return shape_window(core_, label_, Shape::Bounding, region);
}

std::expected<void, std::string> Window::show() const {
    return window_request(core_, label_, [](WindowEntry& e) { show_window(e); });
}

std::expected<void, std::string> Window::hide() const {
    return window_request(core_, label_, [](WindowEntry& e) { gtk_widget_hide(e.window); });
}

std::expected<void, std::string> Window::set_focus() const {
    return window_request(core_, label_, [](WindowEntry& e) { present_to_user(GTK_WINDOW(e.window)); });
}

std::expected<void, std::string> Window::close() const {
    return window_request(core_, label_, [](WindowEntry& e) { gtk_window_close(GTK_WINDOW(e.window)); });
}

std::expected<void, std::string> Window::minimize() const {
    return window_request(core_, label_, [](WindowEntry& e) { gtk_window_iconify(GTK_WINDOW(e.window)); });
}

// Fails only when the window is missing. GTK's visible flag says whether the widget is shown, not
// whether it is actually on screen.
std::expected<bool, std::string> Window::is_visible() const {
    std::expected<bool, std::string> result = std::unexpected(no_window(label_));
    invoke_main(core_, [&] {
        if (WindowEntry* entry = core_->find(label_)) result = static_cast<bool>(gtk_widget_get_visible(entry->window));
    });
    return result;
}

// --- App

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

// Checks the label list, not live windows, so a Window returned here can still fail later. The
// handle copies the stored label.
std::optional<Window> App::window(std::string_view label) const {
    std::lock_guard lock(core_->labels_mutex);
    for (const auto& known : core_->labels)
        if (known == label) return Window(core_, known);
    return std::nullopt;
}

// Backend listeners run inside the emit, on the emitting thread, outside the list's lock.
void notify_listeners(AppCore& core, std::string_view event, const Json& payload) {
    // Copied under the lock and called outside it, so a listener may call listen_any, which takes
    // the same mutex, without a deadlock.
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(core.listeners_mutex);
        // Several listeners can share one event name; they run in the order that equal_range
        // yields them.
        auto [first, last] = core.listeners.equal_range(std::string(event));
        for (auto it = first; it != last; ++it) listeners.push_back(it->second);
    }
    const Event delivered{std::string(event), payload};
    for (const auto& listener : listeners) listener(delivered);
}

std::expected<void, std::string> App::emit(std::string_view event, const Json& payload) const {
    // Pages receive the event first, then backend listeners; the result is always success.
    deliver_to_pages(core_, std::string(event), payload);
    notify_listeners(*core_, event, payload);
    return {};
}

std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                             const Json& payload) const {
    deliver_to_pages(core_, std::string(event), payload, label);
    // Only page delivery is limited to `label`; every backend listener for the event still runs.
    notify_listeners(*core_, event, payload);
    return {};
}

void App::listen_any(std::string event, Listener listener) const {
    std::lock_guard lock(core_->listeners_mutex);
    core_->listeners.emplace(std::move(event), std::move(listener));
}

void App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(core_->state_mutex);
    // One value per type: managing the same type again replaces the earlier value.
    core_->state.insert_or_assign(type, std::move(value));
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->state.find(type);
    // Null when nothing of that type was managed.
    return it == core_->state.end() ? nullptr : it->second;
}

void App::post(std::function<void()> fn) const { post_main(core_, std::move(fn)); }

void App::invoke(const std::function<void()>& fn) const { invoke_main(core_, fn); }

bool App::on_main_thread() const { return std::this_thread::get_id() == core_->main_thread; }

void App::exit(int status) const {
    // The copy keeps AppCore alive inside the queued call. The status is stored before the quit;
    // with no application yet, only the status is recorded.
    auto core = core_;
    post_main(core, [core, status] {
        core->exit_status = status;
        if (core->application) g_application_quit(core->application);
    });
}

}  // namespace shell
