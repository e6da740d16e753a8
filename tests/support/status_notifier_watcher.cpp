/*
 * Stands in for a tray watcher service on a given bus, so tests can see which tray items a program
 * registers and can read and click their menus. A dedicated thread with its own GMainContext
 * connects, exports the watcher interface, requests the name and runs the loop, reporting its
 * startup result through a promise. Registrations are appended to a mutex-guarded list and
 * announced on a condition variable that wait_for_item blocks on. Item properties and menus are
 * read with synchronous calls from the test thread on the same connection.
 */
#include "support/status_notifier_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace support {

namespace {

// The name the watcher requests and the path its object is exported at.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// Introspection data for the exported object; the host method only gets an empty reply, and of the
// three signals only the item-registered one is ever emitted.
constexpr const char* WATCHER_XML = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Frees the error before throwing, after copying its message into the text.
[[noreturn]] void fail(const std::string& what, GError* error) {
    std::string text = what + (error ? std::string(": ") + error->message : "");
    if (error) g_error_free(error);
    throw std::runtime_error(text);
}

// Strings and object paths are returned as they are, 32-bit integers in decimal, booleans as
// "true" or "false"; other types give nullopt.
std::optional<std::string> variant_text(GVariant* value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(value, nullptr);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return std::to_string(g_variant_get_int32(value));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::to_string(g_variant_get_uint32(value));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(value) ? "true" : "false";
    return std::nullopt;
}

// Reads one menu node without its children (nullptr skips them); type defaults to "standard",
// unknown keys are ignored, and each known key must carry the type read here, e.g. "toggle-state"
// an int32.
TrayMenuEntry read_entry(GVariant* layout) {
    TrayMenuEntry entry;
    entry.type = "standard";
    GVariant* properties = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const char* key;
    GVariant* value;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        const std::string name = key;
        if (name == "label") entry.label = g_variant_get_string(value, nullptr);
        else if (name == "type") entry.type = g_variant_get_string(value, nullptr);
        else if (name == "toggle-type") entry.toggle_type = g_variant_get_string(value, nullptr);
        else if (name == "toggle-state") entry.toggle_state = g_variant_get_int32(value);
        else if (name == "enabled") entry.enabled = g_variant_get_boolean(value);
        else if (name == "visible") entry.visible = g_variant_get_boolean(value);
        // Each iteration hands out a new value reference; the key is borrowed from `properties`.
        g_variant_unref(value);
    }
    g_variant_unref(properties);
    return entry;
}

}  // namespace

// Shared by the test thread and the watcher thread; only `items` is guarded by `mutex`.
struct StatusNotifierWatcher::State {
    std::string address;
    // A context of its own, so the watcher's callbacks run on its thread regardless of what the
    // test thread iterates.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;

    std::mutex mutex;
    std::condition_variable registered;
    std::vector<TrayItem> items;

    // Runs after the watcher thread has been joined, when nothing uses these objects any more.
    ~State() {
        if (connection) g_object_unref(connection);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // 5-second timeout and a checked reply type; throws naming interface and method, and the
    // caller owns the reply.
    GVariant* call(const TrayItem& item, const char* interface, const char* method, GVariant* args,
                   const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, item.bus_name.c_str(), item.object_path.c_str(),
                                                      interface, method, args, G_VARIANT_TYPE(reply_type),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) fail(std::string("calling ") + interface + "." + method, error);
        return reply;
    }

    // Runs on the watcher thread. Every method, the host registration included, is answered with
    // an empty reply.
    static void on_method(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
                          GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            g_variant_get(args, "(&s)", &service);
            // An item names either its object path (on the caller's connection) or a bus name.
            TrayItem item = service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
            g_dbus_connection_emit_signal(bus, nullptr, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", (item.bus_name + item.object_path).c_str()), nullptr);
            std::lock_guard lock(self->mutex);
            self->items.push_back(std::move(item));
            self->registered.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Any property besides the two named ones returns the item list, copied under the lock so a
    // registration cannot change it mid-copy.
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                 GError**, gpointer data) {
        auto* self = static_cast<State*>(data);
        const std::string name = property;
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mutex);
        for (const auto& item : self->items)
            g_variant_builder_add(&list, "s", (item.bus_name + item.object_path).c_str());
        return g_variant_builder_end(&list);
    }

    // On the watcher's thread: connect, serve the interface, take the name.
    void serve(std::promise<std::string>& started) {
        // Made thread-default before connecting, so the connection dispatches incoming calls to
        // this thread's loop.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // Each step runs only if the previous one succeeded, keeping the first error; the vtable
        // is static because the registration keeps pointing at it.
        GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(WATCHER_XML, &error) : nullptr;
        static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
        const bool ok = node && g_dbus_connection_register_object(connection, WATCHER_PATH, node->interfaces[0],
                                                                  &vtable, this, nullptr, &error);
        if (node) g_dbus_node_info_unref(node);
        // With the flag the inline comment names, a held name makes the request fail at once
        // instead of queueing.
        GVariant* owned = ok ? g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "RequestName",
                                                           g_variant_new("(su)", WATCHER_NAME, 4u /* no queue */),
                                                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                           nullptr, &error)
                             : nullptr;
        // On failure the thread ends without running the loop, so the constructor can join it and
        // throw.
        if (!owned) {
            started.set_value(std::string("status notifier watcher: ") + (error ? error->message : "no connection"));
            if (error) g_error_free(error);
            g_main_context_pop_thread_default(context);
            return;
        }
        guint32 result = 0;
        g_variant_get(owned, "(u)", &result);
        g_variant_unref(owned);
        // An empty string reports success; any other reply code is reported as the name being
        // taken, and the thread then ends. Otherwise the loop runs until the destructor quits it.
        started.set_value(result == 1 ? "" : "status notifier watcher: the name is taken");
        if (result == 1) g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    }
};

// Blocks until the thread reports its startup result, so a returned watcher already owns the name;
// `started` lives on this frame and is set before the constructor returns.
StatusNotifierWatcher::StatusNotifierWatcher(const std::string& bus_address) : state_(std::make_unique<State>()) {
    state_->address = bus_address;
    std::promise<std::string> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] { state_->serve(started); });
    // The thread has already returned here, so join does not block, and no joinable thread is left
    // for std::thread's destructor to terminate on.
    if (const std::string error = ready.get(); !error.empty()) {
        thread_.join();
        throw std::runtime_error(error);
    }
}

// g_main_context_invoke runs the quit on the watcher's thread; after join the connection is closed
// from here.
StatusNotifierWatcher::~StatusNotifierWatcher() {
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    thread_.join();
    if (state_->connection) g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
}

// Waits up to `limit` for at least index + 1 items, e.g. index 1 waits for a second registration;
// returns a copy taken under the lock.
std::optional<TrayItem> StatusNotifierWatcher::wait_for_item(std::chrono::milliseconds limit, std::size_t index) {
    std::unique_lock lock(state_->mutex);
    if (!state_->registered.wait_for(lock, limit, [&] { return state_->items.size() > index; })) return std::nullopt;
    return state_->items[index];
}

std::size_t StatusNotifierWatcher::item_count() {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
}

// Read through the standard Properties interface; an error, a missing property or an unrendered
// type gives nullopt instead of throwing.
std::optional<std::string> StatusNotifierWatcher::item_property(const TrayItem& item, const std::string& name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        state_->connection, item.bus_name.c_str(), item.object_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    auto text = variant_text(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

// Requests the whole layout from the root with all properties, but returns only the root's direct
// children.
std::vector<TrayMenuEntry> StatusNotifierWatcher::menu(const TrayItem& item) {
    const auto path = item_property(item, "Menu");
    if (!path) throw std::runtime_error("the tray item has no menu");
    const char* no_properties[] = {nullptr};
    // The item may register a moment before its menu is exported: ask again for a while.
    GVariant* reply = nullptr;
    // Retries only errors containing "does not exist", 100 ms apart, at most 51 calls over about 5
    // seconds; any other error, and the last attempt's, is rethrown.
    for (int attempt = 0; !reply; ++attempt) {
        try {
            reply = state_->call({item.bus_name, *path}, "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
        } catch (const std::runtime_error& error) {
            if (attempt == 50 || std::string_view(error.what()).find("does not exist") == std::string_view::npos) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    GVariant* root = nullptr;
    // Skips the revision number; the root's third field is its child list.
    g_variant_get(reply, "(u@(ia{sv}av))", nullptr, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<TrayMenuEntry> entries;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child is boxed in a variant and unwrapped before reading.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        entries.push_back(read_entry(child));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

// Fetches the menu again on each call and returns the first top-level entry with exactly that
// label.
TrayMenuEntry StatusNotifierWatcher::entry(const TrayItem& item, const std::string& label) {
    for (auto& entry : menu(item))
        if (entry.label == label) return entry;
    throw std::runtime_error("no menu entry " + label);
}

// Sends a "clicked" event for entry `id` with int32 0 as data and a zero timestamp; the empty
// reply is only checked for type.
void StatusNotifierWatcher::click(const TrayItem& item, int id) {
    const auto path = item_property(item, "Menu");
    if (!path) throw std::runtime_error("the tray item has no menu");
    GVariant* reply = state_->call({item.bus_name, *path}, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
    g_variant_unref(reply);
}

}  // namespace support
