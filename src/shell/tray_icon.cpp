// The tray icon over the desktop's indicator library (StatusNotifierItem with a D-Bus menu),
// opened with dlopen so that the program starts, and says why, on a desktop without it.
#include "shell/tray_icon.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "shell/core.hpp"

namespace shell::tray_icon {

struct MenuCore;

struct ItemCore {
    GtkWidget* widget = nullptr;  // our own reference
    std::string id;
    gulong activate_handler = 0;
    std::weak_ptr<MenuCore> menu;  // set when the item joins a menu

    ItemCore() = default;
    ItemCore(const ItemCore&) = delete;
    ItemCore& operator=(const ItemCore&) = delete;
    ~ItemCore();
};

struct MenuCore {
    GtkWidget* menu = nullptr;  // our own reference
    std::vector<std::shared_ptr<ItemCore>> items;
    // Set when the icon is built; the application is held weakly, as it holds the icon.
    MenuEventHandler on_menu_event;
    std::weak_ptr<AppCore> app;

    MenuCore() = default;
    MenuCore(const MenuCore&) = delete;
    MenuCore& operator=(const MenuCore&) = delete;
    ~MenuCore();
};

namespace {

// Drops a toolkit reference on the main thread, whichever thread lets the handle go.
void unref_on_main(gpointer object) {
    if (!object) return;
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            g_object_unref(data);
            return G_SOURCE_REMOVE;
        },
        object);
}

}  // namespace

ItemCore::~ItemCore() { unref_on_main(widget); }
MenuCore::~MenuCore() { unref_on_main(menu); }

namespace {

// --- The indicator library.

constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_ACTIVE = 1;

struct IndicatorLibrary {
    void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
    void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
};

std::expected<IndicatorLibrary, std::string> load_indicator_library() {
    constexpr const char* candidates[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
    void* handle = nullptr;
    const char* loaded = nullptr;
    for (const char* name : candidates)
        if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL))) {
            loaded = name;
            break;
        }
    if (!handle)
        return std::unexpected(
            "Icône de la zone de notification impossible : bibliothèque d'indicateur introuvable "
            "(libayatana-appindicator3 ou libappindicator3).");
    // The library stays loaded for the whole run: the icon lives until the process ends.
    IndicatorLibrary library;
    std::string missing;
    const auto resolve = [&](auto& function, const char* symbol) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, symbol));
        if (!function && missing.empty()) missing = symbol;
    };
    resolve(library.create, "app_indicator_new");
    resolve(library.set_status, "app_indicator_set_status");
    resolve(library.set_menu, "app_indicator_set_menu");
    resolve(library.set_icon_full, "app_indicator_set_icon_full");
    resolve(library.set_icon_theme_path, "app_indicator_set_icon_theme_path");
    if (!missing.empty())
        return std::unexpected(fmt::format(
            "Icône de la zone de notification impossible : la bibliothèque {} n'a pas la fonction {}.", loaded,
            missing));
    return library;
}

const std::expected<IndicatorLibrary, std::string>& indicator_library() {
    static const auto library = load_indicator_library();
    return library;
}

// --- The icon image. The indicator takes an icon by name from a folder, so the image is
// written as a PNG into a private folder of the user's runtime directory, and removed when
// the process ends.

class IconFiles {
public:
    void add(std::string path) {
        std::lock_guard lock(mutex_);
        paths_.push_back(std::move(path));
    }
    ~IconFiles() {
        for (const auto& path : paths_) unlink(path.c_str());
    }

private:
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

IconFiles& icon_files() {
    static IconFiles files;
    return files;
}

struct IconFile {
    std::string folder;
    std::string name;  // without the extension, as the indicator wants it
};

std::string program_name() {
    const char* name = g_get_prgname();
    return name && *name ? name : "tray";
}

std::expected<IconFile, std::string> write_icon(const Icon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return std::unexpected(fmt::format(
            "Icône de la zone de notification impossible : image de {} octets pour {}×{} pixels RGBA.",
            icon.rgba.size(), icon.width, icon.height));
    g_autofree char* folder = g_build_filename(g_get_user_runtime_dir(), program_name().c_str(), nullptr);
    if (g_mkdir_with_parents(folder, 0700) != 0)
        return std::unexpected(fmt::format(
            "Icône de la zone de notification impossible : dossier {} non créé ({}).", folder, g_strerror(errno)));
    static std::atomic<unsigned> counter = 0;
    IconFile file{folder, fmt::format("tray-icon-{}-{}", getpid(), ++counter)};
    const std::string path = fmt::format("{}/{}.png", file.folder, file.name);

    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4), nullptr, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr))
        return std::unexpected(fmt::format("Icône de la zone de notification impossible : {} non écrit ({}).", path,
                                           error ? error->message : "?"));
    icon_files().add(path);
    return file;
}

// --- What the shell keeps of each icon, until the process ends.

constexpr const char* HOST_NAME = "org.kde.StatusNotifierWatcher";
// Long enough for a slow start-up under load, which must not be taken for the lost icon.
constexpr guint REGISTRATION_GRACE_MS = 5000;
constexpr int MAX_REMAKES = 3;

struct TrayCore {
    const IndicatorLibrary* library = nullptr;
    void* indicator = nullptr;  // none while it waits for a host (see `needs_host`)
    std::shared_ptr<MenuCore> menu;
    std::optional<IconFile> file;
    std::string id;
    int made = 0;     // indicators made so far, each with an id of its own
    int remakes = 0;  // of those, remade because one never connected
    // Made only while a notification host is on the bus (see `build`).
    bool needs_host = false;
    guint host_watch = 0;

    TrayCore() = default;
    TrayCore(const TrayCore&) = delete;
    TrayCore& operator=(const TrayCore&) = delete;
    ~TrayCore() {
        if (host_watch) g_bus_unwatch_name(host_watch);
        unref_on_main(indicator);
    }
};

struct TrayIcons {
    std::vector<std::shared_ptr<TrayCore>> icons;  // touched on the main thread only
};

// On the main thread. Every indicator after the first gets an id (and so a bus path) of
// its own, free even while the one before is still being let go.
std::expected<void, std::string> make_indicator(TrayCore& tray) {
    const std::string id = tray.made ? fmt::format("{}-{}", tray.id, tray.made) : tray.id;
    ++tray.made;
    void* indicator =
        tray.library->create(id.c_str(), tray.file ? tray.file->name.c_str() : "", CATEGORY_APPLICATION_STATUS);
    if (!indicator)
        return std::unexpected("Icône de la zone de notification impossible : l'indicateur n'a pas été créé.");
    if (tray.file) {
        tray.library->set_icon_theme_path(indicator, tray.file->folder.c_str());
        tray.library->set_icon_full(indicator, tray.file->name.c_str(), "");
    }
    tray.library->set_menu(indicator, GTK_MENU(tray.menu->menu));
    tray.library->set_status(indicator, STATUS_ACTIVE);
    if (tray.indicator) g_object_unref(tray.indicator);
    tray.indicator = indicator;
    return {};
}

// The indicator library watches for the notification host and fetches its own bus
// connection at the same time; when the host's name is seen first, it never registers the
// icon and stays so. So once a host is there, the icon is given time to connect to it, and
// made anew when it did not.
using WeakTray = std::weak_ptr<TrayCore>;

gboolean check_registration(gpointer data) {
    auto tray = static_cast<WeakTray*>(data)->lock();
    if (!tray || !tray->indicator || tray->remakes >= MAX_REMAKES) return G_SOURCE_REMOVE;
    gboolean connected = FALSE;
    g_object_get(tray->indicator, "connected", &connected, nullptr);
    if (connected) return G_SOURCE_REMOVE;
    ++tray->remakes;
    if (!make_indicator(*tray)) return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;  // and look again
}

void schedule_check(const std::shared_ptr<TrayCore>& tray) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, REGISTRATION_GRACE_MS, check_registration, new WeakTray(tray),
                       [](gpointer data) { delete static_cast<WeakTray*>(data); });
}

void on_host_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto tray = static_cast<WeakTray*>(data)->lock();
    if (!tray) return;
    if (!tray->indicator && !make_indicator(*tray)) return;
    schedule_check(tray);
}

void on_host_vanished(GDBusConnection*, const char*, gpointer data) {
    auto tray = static_cast<WeakTray*>(data)->lock();
    // Let go before the library's short wait ends and it falls back.
    if (!tray || !tray->needs_host || !tray->indicator) return;
    g_object_unref(tray->indicator);
    tray->indicator = nullptr;
}

void watch_host(const std::shared_ptr<TrayCore>& tray) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;  // then there is no host either; the library shows its fallback icon
    tray->host_watch = g_bus_watch_name_on_connection(bus, HOST_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_host_appeared,
                                                      on_host_vanished, new WeakTray(tray),
                                                      [](gpointer data) { delete static_cast<WeakTray*>(data); });
}

// Without a notification host the library falls back to an X11 tray icon, which GTK cannot
// make on any other display (on Wayland it complains and shows nothing).
bool fallback_icon_works() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

// --- Items.

void on_activate(GtkMenuItem*, gpointer data) {
    auto item = static_cast<std::weak_ptr<ItemCore>*>(data)->lock();
    if (!item) return;
    auto menu = item->menu.lock();
    if (!menu || !menu->on_menu_event) return;
    auto core = menu->app.lock();
    if (!core) return;
    // Copies, so that what the handler does to the menu cannot pull them from under it.
    const MenuEventHandler handler = menu->on_menu_event;
    const std::string id = item->id;
    handler(App(std::move(core)), id);
}

std::expected<void, std::string> toolkit_ready() {
    if (!gdk_display_get_default())
        return std::unexpected("Menu de la zone de notification impossible : la boîte à outils n'a pas d'affichage.");
    return {};
}

std::shared_ptr<ItemCore> make_item(GtkWidget* widget, std::string id, bool enabled) {
    auto item = std::make_shared<ItemCore>();
    item->widget = GTK_WIDGET(g_object_ref_sink(widget));
    item->id = std::move(id);
    gtk_widget_set_sensitive(widget, enabled);
    if (!GTK_IS_SEPARATOR_MENU_ITEM(widget))
        item->activate_handler = g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_activate), new std::weak_ptr<ItemCore>(item),
            [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ItemCore>*>(data); }, GConnectFlags{});
    return item;
}

// Runs `fn` on the main thread and hands back its result.
template <class T, class Fn>
std::expected<T, std::string> on_main(const App& app, Fn fn) {
    std::expected<T, std::string> result = std::unexpected(std::string());
    app.invoke([&] {
        if (auto ready = toolkit_ready(); !ready)
            result = std::unexpected(ready.error());
        else
            result = fn();
    });
    return result;
}

}  // namespace

std::expected<CheckItem, std::string> check_item(const App& app, std::string id, std::string label, bool enabled,
                                                 bool checked) {
    return on_main<CheckItem>(app, [&]() -> std::expected<CheckItem, std::string> {
        GtkWidget* widget = gtk_check_menu_item_new_with_label(label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);  // before any handler
        return CheckItem{make_item(widget, std::move(id), enabled)};
    });
}

std::expected<PlainItem, std::string> plain_item(const App& app, std::string id, std::string label, bool enabled) {
    return on_main<PlainItem>(app, [&]() -> std::expected<PlainItem, std::string> {
        return PlainItem{make_item(gtk_menu_item_new_with_label(label.c_str()), std::move(id), enabled)};
    });
}

std::expected<Separator, std::string> separator(const App& app) {
    return on_main<Separator>(app, [&]() -> std::expected<Separator, std::string> {
        return Separator{make_item(gtk_separator_menu_item_new(), "", true)};
    });
}

std::expected<Menu, std::string> menu(const App& app, const std::vector<MenuItem>& items) {
    return on_main<Menu>(app, [&]() -> std::expected<Menu, std::string> {
        auto core = std::make_shared<MenuCore>();
        for (const auto& entry : items) {
            auto item = std::visit([](const auto& handle) { return handle.core; }, entry);
            if (!item) return std::unexpected("Menu de la zone de notification impossible : élément vide.");
            if (!item->menu.expired() || gtk_widget_get_parent(item->widget))
                return std::unexpected(fmt::format(
                    "Menu de la zone de notification impossible : l'élément « {} » est déjà dans un menu.", item->id));
            core->items.push_back(item);
        }
        core->menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
        for (const auto& item : core->items) {
            gtk_menu_shell_append(GTK_MENU_SHELL(core->menu), item->widget);
            item->menu = core;
        }
        // The exported menu only carries the items that are shown.
        gtk_widget_show_all(core->menu);
        return Menu{core};
    });
}

std::expected<void, std::string> build(const App& app, const Menu& menu, MenuEventHandler on_menu_event,
                                       std::optional<Icon> icon) {
    return on_main<void>(app, [&]() -> std::expected<void, std::string> {
        if (!menu.core) return std::unexpected("Icône de la zone de notification impossible : menu vide.");
        const auto& library = indicator_library();
        if (!library) return std::unexpected(library.error());
        std::optional<IconFile> file;
        if (icon) {
            auto written = write_icon(*icon);
            if (!written) return std::unexpected(written.error());
            file = *written;
        }
        static std::atomic<unsigned> counter = 0;
        auto tray = std::make_shared<TrayCore>();
        tray->library = &*library;
        tray->file = std::move(file);
        tray->id = fmt::format("{}-tray-{}", program_name(), ++counter);
        menu.core->on_menu_event = std::move(on_menu_event);
        menu.core->app = app.core();
        tray->menu = menu.core;
        // Where the library's fallback cannot work, the indicator is made only while a host
        // is there to show it; the program goes on without an icon meanwhile (a second
        // launch and the shortcut still reach it).
        tray->needs_host = !fallback_icon_works();
        if (!tray->needs_host)
            if (auto made = make_indicator(*tray); !made) return std::unexpected(made.error());
        watch_host(tray);

        auto icons = app.state<TrayIcons>();
        if (!icons) {
            icons = std::make_shared<TrayIcons>();
            app.manage(icons);
        }
        icons->icons.push_back(std::move(tray));
        return {};
    });
}

std::expected<void, std::string> set_checked(const App& app, const CheckItem& item, bool checked) {
    return on_main<void>(app, [&]() -> std::expected<void, std::string> {
        if (!item.core) return std::unexpected("Élément de menu vide.");
        GtkCheckMenuItem* widget = GTK_CHECK_MENU_ITEM(item.core->widget);
        // Setting the mark activates the item; that is no choice of the user's.
        g_signal_handler_block(widget, item.core->activate_handler);
        gtk_check_menu_item_set_active(widget, checked);
        g_signal_handler_unblock(widget, item.core->activate_handler);
        return {};
    });
}

std::optional<Icon> default_window_icon(const App& app) {
    const auto& rgba = app.core()->context.window_icon_rgba;
    constexpr std::uint32_t side = 32;
    if (rgba.size() != std::size_t{side} * side * 4) return std::nullopt;
    return Icon{side, side, std::vector<std::uint8_t>(rgba.begin(), rgba.end())};
}

}  // namespace shell::tray_icon
