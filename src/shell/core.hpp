// The shell's inside: what an application handle points to. Only src/shell/ includes this.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/run.hpp"

namespace shell {

// An event on its way to the pages, or kept for a page that does not listen to it yet: its
// name and the script that dispatches it.
struct PageEvent {
    std::string name;
    std::string script;
};

struct WindowEntry {
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    std::map<std::string, int> listened;  // event name -> page subscriptions
    // Events sent to this window before its page listened to them, oldest first.
    std::deque<PageEvent> kept;
    // The last button press on the page, needed to start a window move from a page call.
    guint press_button = 0;
    gint press_x = 0, press_y = 0;
    guint32 press_time = 0;
};

struct AppCore {
    Context context;
    std::thread::id main_thread;
    // Plain GApplication: a second launch only talks to the bus and needs no display.
    GApplication* application = nullptr;
    int exit_status = 0;

    InvokeHandler invoke;
    std::vector<ArgumentCap> argument_caps;
    WindowEventHandler on_window_event;

    // Touched on the main thread only; the label list below answers other threads.
    std::vector<std::unique_ptr<WindowEntry>> windows;
    mutable std::mutex labels_mutex;
    std::vector<std::string> labels;

    // Events sent to the pages and not handed out yet, in the order they were sent, from any
    // thread; the main thread hands them out in that order.
    struct Outgoing {
        PageEvent event;
        std::string target;
    };
    std::mutex outgoing_mutex;
    std::deque<Outgoing> outgoing;

    std::mutex listeners_mutex;
    std::multimap<std::string, Listener> listeners;

    std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> state;

    WindowEntry* find(std::string_view label);
};

// Runs on the main thread: inline when already there, else queued without waiting.
void post_main(const std::shared_ptr<AppCore>& core, std::function<void()> fn);
// Runs on the main thread and waits for it.
void invoke_main(const std::shared_ptr<AppCore>& core, const std::function<void()>& fn);

// Calls the backend's listeners of an event on the calling thread.
void notify_listeners(AppCore& core, std::string_view event, const Json& payload);

// Page side of calls (bridge.cpp).
void install_bridge(const std::shared_ptr<AppCore>& core, WindowEntry& entry,
                    WebKitUserContentManager* manager);
void run_script(WindowEntry& entry, const std::string& script);

// Events to the pages (events.cpp). They reach the pages in the order they were sent, from
// whatever thread. A page's listeners have no target filter: an event sent to any window
// reaches every page that listens to it. An event sent to a window (`target`) whose page
// does not listen to it yet, as while the page still loads, is kept for that page, and so
// is every later one sent to it while any is kept, so that none overtakes another.
void deliver_to_pages(const std::shared_ptr<AppCore>& core, const std::string& event, const Json& payload,
                      std::string_view target = {});
// Hands a page, oldest first, the events kept for it that it now listens to, up to the first
// one it does not listen to yet (main thread).
void deliver_kept(WindowEntry& entry);

// The page scheme (scheme.cpp), registered once on the web context.
void register_page_scheme(const std::shared_ptr<AppCore>& core, WebKitWebContext* context);

// A window the user cannot resize: its size hints pin it. (GTK's own non-resizable mode
// would size it to its page's natural size instead of the size asked for.)
void fix_window_size(GtkWindow* window, int width, int height);

// Windows from the configuration (windows.cpp).
std::expected<void, std::string> create_windows(const std::shared_ptr<AppCore>& core);

// Shell commands from pages, checked against the access table (commands.cpp).
void handle_shell_command(const std::shared_ptr<AppCore>& core, const Call& call);

}  // namespace shell
