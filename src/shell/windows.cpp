// The configured windows, each with its web view, created hidden when the loop starts.
#include <fmt/format.h>

#include "shell/core.hpp"
#include "shell/device_id_salt.hpp"
#include "shell/opener.hpp"
#include "shell/window_focus.hpp"

namespace shell {

namespace {

// The data each signal handler gets: the core is held weakly, so a signal arriving after the core
// is gone finds nothing and does nothing, and the window is found again by its label.
struct WindowData {
    std::weak_ptr<AppCore> core;
    std::string label;
};

// The closure's destroy notify: each connection owns its own WindowData, freed when that handler
// is disconnected or its widget finalized.
void free_window_data(gpointer data, GClosure*) { delete static_cast<WindowData*>(data); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window_data = static_cast<WindowData*>(data);
    auto core = window_data->core.lock();
    // Without a live core or an event handler the window closes as GTK does by default; returning
    // TRUE below keeps it open.
    if (!core || !core->on_window_event) return FALSE;
    WindowEvent event{WindowEventKind::CloseRequested};
    core->on_window_event(Window(core, window_data->label), event);
    return event.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window_data = static_cast<WindowData*>(data);
    auto core = window_data->core.lock();
    if (!core) return;
    // The pointers are cleared so later lookups by label see no window rather than a destroyed
    // widget; the entry itself stays in core->windows.
    if (WindowEntry* entry = core->find(window_data->label)) {
        entry->window = nullptr;
        entry->webview = nullptr;
    }
    // labels is read under the same mutex by webview_labels.
    std::lock_guard lock(core->labels_mutex);
    std::erase(core->labels, window_data->label);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window_data = static_cast<WindowData*>(data);
    if (auto core = window_data->core.lock())
        if (WindowEntry* entry = core->find(window_data->label)) {
            // The last press's button, screen coordinates (truncated to whole pixels) and server
            // time are kept; returning FALSE still lets the page have the click.
            entry->press_button = event->button;
            entry->press_x = static_cast<gint>(event->x_root);
            entry->press_y = static_cast<gint>(event->y_root);
            entry->press_time = event->time;
        }
    return FALSE;
}

// A web view stays on the program's pages. Links meant for the browser go to the opener.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Response decisions are left to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // A new-window request, or a link followed with Ctrl or Shift held, counts as meant for the
    // browser.
    const bool wants_browser = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                               (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    // Only a plain navigation under PAGE_ROOT proceeds: a plain click on PAGE_ROOT + "settings"
    // stays in the view, a Ctrl-click on it goes to the opener.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(PAGE_ROOT) && !wants_browser) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The browser is opened only for a user gesture; every other decision reaching here is
    // ignored, so a navigation off the pages with no gesture opens nothing.
    if (wants_browser && webkit_navigation_action_is_user_gesture(action)) opener::open_link(std::string(target));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The pages' website data persists under the user's data and cache folders, named after
// the program's identifier: among it the salt of the device ids a page sees, so that a
// microphone chosen in one run is still known by its id in the next.
WebKitWebsiteDataManager* website_data(const Context& context) {
    // Website data goes under the user data directory, cache under the user cache directory, each
    // in a folder named after the identifier.
    g_autofree char* data = g_build_filename(g_get_user_data_dir(), context.identifier.c_str(), nullptr);
    // WebKit names the pages' origin by scheme, host and port (0 when none): PAGE_ROOT.
    if (auto salt = keep_device_id_salt(data, fmt::format("{}_localhost_0", PAGE_SCHEME)); !salt)
        g_printerr("[windows] a chosen microphone may be forgotten at the next start: %s\n", salt.error().c_str());
    g_autofree char* cache = g_build_filename(g_get_user_cache_dir(), context.identifier.c_str(), nullptr);
    // A salt that could not be kept only prints a warning; the data manager is made all the same,
    // and the caller owns the returned reference.
    return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data,
                                                    "base-cache-directory", cache, nullptr));
}

WebKitWebContext* page_context(const std::shared_ptr<AppCore>& core) {
    // A function-local static: one web context for the whole process, built on the first call with
    // that call's core; later calls get it back whatever core they pass, so all windows share
    // website data and the page scheme.
    static WebKitWebContext* context = [&] {
        WebKitWebsiteDataManager* data = website_data(core->context);
        WebKitWebContext* created = WEBKIT_WEB_CONTEXT(
            g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
        g_object_unref(data);
        register_page_scheme(core, created);
        return created;
    }();
    return context;
}

GdkPixbuf* window_icon(const Context& context) {
    // Only exactly 32 x 32 x 4 = 4096 bytes are taken as an icon; any other size gives none and
    // windows keep GTK's default.
    if (context.window_icon_rgba.size() != 32 * 32 * 4) return nullptr;
    // The bytes are not copied, so the pixbuf reads the context's pixels directly, rows of 32 x 4
    // = 128 bytes; the pixbuf keeps its own reference to them, so ours is dropped.
    GBytes* bytes = g_bytes_new_static(context.window_icon_rgba.data(), context.window_icon_rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

void style_window(GtkWidget* window, WebKitWebView* view, const WindowConfig& config) {
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_decorated(gtk_window, config.decorations);
    gtk_window_set_keep_above(gtk_window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
    // One flag keeps the window off both the taskbar and the pager.
    gtk_window_set_skip_pager_hint(gtk_window, config.skip_taskbar);
    if (config.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    if (!config.resizable) fix_window_size(gtk_window, static_cast<int>(config.width), static_cast<int>(config.height));

    // An RGBA visual is used when the screen offers one, and app-paintable stops GTK painting a
    // background, so the clear web view shows what lies behind.
    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    } else if (config.background_color) {
        // The window paints the colour and the web view lets it through: a web view's own
        // background gives way to the engine's dark canvas under a dark colour scheme.
        const auto& c = *config.background_color;
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
        GtkCssProvider* css = gtk_css_provider_new();
        // The configured alpha runs 0 to 255 and CSS wants 0 to 1: alpha 204 gives 0.8; the
        // doubled braces are fmt's escapes for literal braces.
        const std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.red, c.green,
                                             c.blue, c.alpha / 255.0);
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
}

}  // namespace

// A window without `focus` is shown without taking the keyboard from the application being
// typed into; once shown a click on it gives it the keyboard (and the page its Escape key).
void show_window(WindowEntry& entry) {
    if (entry.config.focus)
        gtk_widget_show(entry.window);
    else
        show_without_focus(GTK_WINDOW(entry.window));
}

void fix_window_size(GtkWindow* window, int width, int height) {
    GdkGeometry hints{};
    // Equal minimum and maximum pin the size on both axes: a 400 x 300 window can be neither grown
    // nor shrunk.
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_default_size(window, width, height);
}

std::expected<void, std::string> create_windows(const std::shared_ptr<AppCore>& core) {
    WebKitWebContext* context = page_context(core);
    // This reference is released after the loop; each window keeps the icon through
    // gtk_window_set_icon.
    GdkPixbuf* icon = window_icon(core->context);
    for (const WindowConfig& config : core->context.windows) {
        // A window with create off gets no entry and no label at all.
        if (!config.create) continue;
        auto entry = std::make_unique<WindowEntry>();
        entry->config = config;
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        entry->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "user-content-manager", manager, nullptr));
        g_object_unref(manager);
        if (!entry->webview) return std::unexpected(fmt::format("cannot create the web view of window {}", config.label));
        entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (icon) gtk_window_set_icon(GTK_WINDOW(entry->window), icon);
        style_window(entry->window, entry->webview, config);
        gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(entry->webview));
        gtk_widget_show(GTK_WIDGET(entry->webview));
        install_bridge(core, *entry, manager);

        // Each connection gets a WindowData of its own, so each window has three, each freed with
        // its handler.
        auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
            g_signal_connect_data(instance, signal, callback, new WindowData{core, config.label}, free_window_data,
                                  GConnectFlags{});
        };
        connect(entry->window, "delete-event", G_CALLBACK(on_delete));
        connect(entry->window, "destroy", G_CALLBACK(on_destroy));
        connect(entry->webview, "button-press-event", G_CALLBACK(on_button_press));
        g_signal_connect(entry->webview, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

        // Realized whether shown or not, so even a hidden window has its platform window from here
        // on.
        gtk_widget_realize(entry->window);
        if (config.visible) show_window(*entry);
        // A configured url of "/index.html" or "index.html" gives the same address, PAGE_ROOT +
        // "index.html".
        const std::string url = PAGE_ROOT + (config.url.starts_with('/') ? config.url.substr(1) : config.url);
        webkit_web_view_load_uri(entry->webview, url.c_str());
        {
            std::lock_guard lock(core->labels_mutex);
            core->labels.push_back(config.label);
        }
        // The entry joins core->windows last, after its label is published.
        core->windows.push_back(std::move(entry));
    }
    if (icon) g_object_unref(icon);
    return {};
}

std::vector<std::string> webview_labels(const App& app) {
    std::lock_guard lock(app.core()->labels_mutex);
    // A copy is returned, so callers use it without holding the lock.
    return app.core()->labels;
}

}  // namespace shell
