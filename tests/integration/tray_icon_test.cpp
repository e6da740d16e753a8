// The shell's tray-icon service with the real indicator library and toolkit, seen from a
// notification host on a private bus, in a desktop of the test's own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "shell/core.hpp"
#include "shell/tray_icon.hpp"
#include "shell/window_icon.hpp"
#include "support/app_fixture.hpp"
#include "support/once_for_all.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/xvfb.hpp"

// --- The indicator library's start-up race, made to happen. The library asks for its bus
// connection and watches for the notification host at once; which answer comes first is
// left to chance. These definitions take the library's calls (the dynamic linker prefers
// the program's own) and, while `hold_first_bus_request` is set, keep its first connection
// request back until its host-appeared handler has run: the order that loses the icon.
namespace race {

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
using BusWatchName = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                               GBusNameVanishedCallback, gpointer, GDestroyNotify);

std::atomic<bool> hold_first_bus_request = false;
std::atomic<bool> held_when_host_appeared = false;

struct Held {
    GBusType type;
    GCancellable* cancellable;
    GAsyncReadyCallback callback;
    gpointer data;
};
std::optional<Held> held;  // touched on the toolkit's thread only
GBusNameAppearedCallback library_appeared = nullptr;

bool from_indicator_library(gpointer function) {
    Dl_info info;
    return function && dladdr(function, &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "appindicator") != nullptr;
}

BusGet real_bus_get() {
    static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
    return real;
}

void on_host_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer data) {
    if (held) held_when_host_appeared = true;
    library_appeared(connection, name, owner, data);
    if (held) {
        const Held request = *held;
        held.reset();
        real_bus_get()(request.type, request.cancellable, request.callback, request.data);
    }
}

}  // namespace race

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    if (race::from_indicator_library(reinterpret_cast<gpointer>(callback)) && race::hold_first_bus_request.exchange(false)) {
        race::held = race::Held{type, cancellable, callback, data};
        return;
    }
    race::real_bus_get()(type, cancellable, callback, data);
}

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished,
                                  gpointer data, GDestroyNotify destroy) {
    static const auto real = reinterpret_cast<race::BusWatchName>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
    if (race::from_indicator_library(reinterpret_cast<gpointer>(appeared)) &&
        std::strcmp(name, "org.kde.StatusNotifierWatcher") == 0) {
        race::library_appeared = appeared;
        appeared = race::on_host_appeared;
    }
    return real(type, name, flags, appeared, vanished, data, destroy);
}

namespace {

using namespace std::chrono_literals;
namespace ti = shell::tray_icon;

// One desktop and one toolkit thread (the shell's main thread) for the whole process.
struct Desktop {
    support::Xvfb x;
    support::PrivateBus bus;
    support::StatusNotifierWatcher watcher{bus.address()};
    support::TempDir runtime_dir{"murmora-tray-icon"};
    support::ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
    std::shared_ptr<shell::AppCore> core = std::make_shared<shell::AppCore>();
    shell::App app{core};
    std::thread toolkit;
    GMainLoop* loop = nullptr;

    Desktop() {
        core->context.window_icon_rgba = shell::window_icon_rgba();
        std::promise<bool> started;
        auto ready = started.get_future();
        toolkit = std::thread([this, &started] {
            core->main_thread = std::this_thread::get_id();
            if (!gtk_init_check(nullptr, nullptr)) return started.set_value(false);
            loop = g_main_loop_new(nullptr, FALSE);
            started.set_value(true);
            g_main_loop_run(loop);
        });
        if (!ready.get()) {
            toolkit.join();
            throw std::runtime_error("no display for the toolkit");
        }
    }
    ~Desktop() {
        app.post([this] { g_main_loop_quit(loop); });
        toolkit.join();
    }
};

Desktop* desktop = nullptr;
const auto* const environment = testing::AddGlobalTestEnvironment(new support::OnceForAll<Desktop>(desktop));

// What the menu-event handler was called with.
struct Events {
    std::mutex mutex;
    std::vector<std::string> ids;
    std::vector<std::thread::id> threads;
    ti::MenuEventHandler handler() {
        return [this](const shell::App&, const std::string& id) {
            std::lock_guard lock(mutex);
            ids.push_back(id);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return ids;
    }
};

struct Built {
    ti::CheckItem check;
    support::TrayItem item;
};

// A tray icon with a check item, a separator and a plain item; waits for it to register.
Built build(Events& events, const std::string& prefix, bool checked) {
    const shell::App& app = desktop->app;
    const std::size_t registered = desktop->watcher.item_count();
    auto check = ti::check_item(app, prefix + "_check", prefix + " coche", true, checked);
    auto separator = ti::separator(app);
    auto plain = ti::plain_item(app, prefix + "_plain", prefix + " simple", true);
    if (!check || !separator || !plain) throw std::runtime_error("items not made");
    auto menu = ti::menu(app, {*check, *separator, *plain});
    if (!menu) throw std::runtime_error(menu.error());
    if (auto built = ti::build(app, *menu, events.handler(), ti::default_window_icon(app)); !built)
        throw std::runtime_error(built.error());
    auto item = desktop->watcher.wait_for_item(15s, registered);
    if (!item) throw std::runtime_error("the icon did not register");
    return {*check, *item};
}

int mark(const support::TrayItem& item, const std::string& label) {
    return desktop->watcher.entry(item, label).toggle_state;
}

TEST(TrayIcon, TheMenuIsExportedAsMadeAndOnlyUserChoicesAreEvents) {
    Events events;
    const Built tray = build(events, "un", false);
    const auto menu = desktop->watcher.menu(tray.item);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].label, "un coche");
    EXPECT_EQ(menu[0].toggle_type, "checkmark");
    EXPECT_EQ(menu[0].toggle_state, 0);
    EXPECT_EQ(menu[1].type, "separator");
    EXPECT_EQ(menu[2].label, "un simple");

    // Set from another thread: carried to the main thread, waited for, and no event.
    ASSERT_TRUE(ti::set_checked(desktop->app, tray.check, true));
    EXPECT_TRUE(support::wait_until([&] { return mark(tray.item, "un coche") == 1; }, 5s));
    ASSERT_TRUE(ti::set_checked(desktop->app, tray.check, false));
    EXPECT_TRUE(support::wait_until([&] { return mark(tray.item, "un coche") == 0; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(events.seen().empty());

    // Chosen by the user: one event per choice, on the main thread.
    desktop->watcher.click(tray.item, menu[0].id);
    desktop->watcher.click(tray.item, menu[2].id);
    EXPECT_TRUE(support::wait_until([&] { return events.seen().size() >= 2; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.seen(), (std::vector<std::string>{"un_check", "un_plain"}));
    std::lock_guard lock(events.mutex);
    for (const auto& thread : events.threads) EXPECT_EQ(thread, desktop->core->main_thread);
}

TEST(TrayIcon, TheIconRegistersWhenTheHostIsSeenBeforeTheLibraryHasItsConnection) {
    Events events;
    race::held_when_host_appeared = false;
    race::hold_first_bus_request = true;
    const Built tray = build(events, "deux", true);
    race::hold_first_bus_request = false;
    ASSERT_TRUE(race::held_when_host_appeared) << "the race was not made to happen";
    // The icon that registered is a working one.
    EXPECT_EQ(mark(tray.item, "deux coche"), 1);
    desktop->watcher.click(tray.item, desktop->watcher.entry(tray.item, "deux simple").id);
    EXPECT_TRUE(support::wait_until([&] { return events.seen() == std::vector<std::string>{"deux_plain"}; }, 5s));
}

TEST(TrayIcon, BadMenusAndImagesAreRefusedWithTheirTexts) {
    const shell::App& app = desktop->app;
    auto item = ti::plain_item(app, "seul", "Seul", true);
    ASSERT_TRUE(item);
    auto first = ti::menu(app, {*item});
    ASSERT_TRUE(first);
    auto again = ti::menu(app, {*item});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Menu de la zone de notification impossible : l'élément « seul » est déjà dans un menu.");

    auto other = ti::plain_item(app, "autre", "Autre", true);
    ASSERT_TRUE(other);
    auto menu = ti::menu(app, {*other});
    ASSERT_TRUE(menu);
    auto built = ti::build(app, *menu, [](const shell::App&, const std::string&) {}, ti::Icon{32, 32, {1, 2, 3}});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "Icône de la zone de notification impossible : image de 3 octets pour 32×32 pixels RGBA.");
}

}  // namespace
