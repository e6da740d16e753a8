#include "support/fake_portal.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <stdexcept>

#include <fmt/format.h>

namespace support {

namespace {

// Name claimed on the bus; request and session object paths are built beneath this path.
constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";

// The interfaces' order matters: export_object picks them by index, 0 for RemoteDesktop, 1 for
// Request and 2 for Session.
constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="ConnectToEIS">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
  </interface>
</node>)";

// Turns a unique bus name into a path element, e.g. ":1.42" becomes "1_42"; an empty name stays
// empty.
std::string sender_part(const char* sender) {
    std::string name = sender;
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    for (char& c : name)
        if (c == '.') c = '_';
    return name;
}

// Uses the caller's token from the options when present, otherwise "fake1", "fake2" and so on from
// one counter shared by both keys.
std::string token_of(GVariant* options, const char* key) {
    const char* token = nullptr;
    if (g_variant_lookup(options, key, "&s", &token)) return token;
    static int counter = 0;
    return fmt::format("fake{}", ++counter);
}

}  // namespace

// Created by the constructor; context, loop, connection, node and registrations are set and used
// on the portal thread.
struct FakePortal::State {
    std::string address;
    EisServer& eis;
    FakePortalOptions configured;  // guarded by `mutex`
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    // Registration ids, unregistered on shutdown before the connection closes.
    std::vector<guint> registrations;
    mutable std::mutex mutex;
    mutable std::condition_variable called;
    std::vector<std::string> calls;

    // Returns a copy, so one call handler works on a single consistent set of options even if
    // set_options runs meanwhile.
    FakePortalOptions settings() const {
        std::lock_guard lock(mutex);
        return configured;
    }

    // Wakes wait_for_calls after each entry.
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        called.notify_all();
    }

    void export_object(const std::string& path, int interface_index);
    std::string new_request(const char* sender, GVariant* options);
    void respond(const char* sender, const std::string& request, std::uint32_t code, GVariant* results);
    void method_call(GDBusMethodInvocation* invocation, const char* sender, const char* path, const char* interface,
                     const char* method, GVariant* parameters);
};

namespace {

// Trampoline from GDBus; `data` is the State registered with every exported object.
void on_method_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<FakePortal::State*>(data)->method_call(invocation, sender, path, interface, method, parameters);
}

// Reading "version" is recorded so tests can see the client asked; the device types are always 7,
// and any other property fails with an unknown-property error.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
    auto* state = static_cast<FakePortal::State*>(data);
    if (g_strcmp0(property, "version") == 0) {
        state->record("version");
        return g_variant_new_uint32(state->settings().version);
    }
    if (g_strcmp0(property, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(7);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// Shared by every exported object; properties are read-only, so there is no setter.
const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};

}  // namespace

// A failed registration is logged as an "export failed: ..." call rather than thrown, so tests see
// it through calls(); only successful ids are kept.
void FakePortal::State::export_object(const std::string& path, int interface_index) {
    GError* error = nullptr;
    const guint id = g_dbus_connection_register_object(connection, path.c_str(), node->interfaces[interface_index],
                                                       &vtable, this, nullptr, &error);
    if (id == 0) {
        record(fmt::format("export failed: {}", error->message));
        g_error_free(error);
        return;
    }
    registrations.push_back(id);
}

// E.g. sender ":1.5" with handle_token "t" gives ".../request/1_5/t", exported with the Request
// interface so the client can close it.
std::string FakePortal::State::new_request(const char* sender, GVariant* options) {
    const std::string path =
        fmt::format("{}/request/{}/{}", portal_path, sender_part(sender), token_of(options, "handle_token"));
    export_object(path, 1);
    return path;
}

// The signal is addressed only to the caller; code 0 is success, and a non-zero code is what the
// delayed Start sends when cancelled.
void FakePortal::State::respond(const char* sender, const std::string& request, std::uint32_t code, GVariant* results) {
    g_dbus_connection_emit_signal(connection, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
}

void FakePortal::State::method_call(GDBusMethodInvocation* invocation, const char* sender, const char* path,
                                    const char* interface, const char* method, GVariant* parameters) {
    // Close is dispatched by interface alone, whatever the object path, and answered with an empty
    // reply.
    if (g_strcmp0(interface, "org.freedesktop.portal.Session") == 0) {
        record("Session.Close");
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (g_strcmp0(interface, "org.freedesktop.portal.Request") == 0) {
        record("Request.Close");
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    (void)path;
    // One snapshot for the whole call.
    const FakePortalOptions current = settings();
    // Every branch below must end or clear this dict exactly once.
    GVariantDict results;
    g_variant_dict_init(&results, nullptr);
    // Exports a Request and a Session object; the session handle is an object path, or a plain
    // string when the options ask for that.
    if (g_strcmp0(method, "CreateSession") == 0) {
        record("CreateSession");
        GVariant* options = g_variant_get_child_value(parameters, 0);
        const std::string request = new_request(sender, options);
        const std::string session =
            fmt::format("{}/session/{}/{}", portal_path, sender_part(sender), token_of(options, "session_handle_token"));
        g_variant_unref(options);
        export_object(session, 2);
        g_variant_dict_insert_value(&results, "session_handle",
                                    current.session_handle_as_string ? g_variant_new_string(session.c_str())
                                                                           : g_variant_new_object_path(session.c_str()));
        // The answer comes before the reply: a client must be listening before it calls.
        respond(sender, request, 0, g_variant_dict_end(&results));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        return;
    }
    // Records the requested types, 0 when the client sent none.
    if (g_strcmp0(method, "SelectDevices") == 0) {
        GVariant* options = g_variant_get_child_value(parameters, 1);
        std::uint32_t types = 0;
        g_variant_lookup(options, "types", "u", &types);
        record(fmt::format("SelectDevices types={}", types));
        const std::string request = new_request(sender, options);
        g_variant_unref(options);
        respond(sender, request, 0, g_variant_dict_end(&results));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        return;
    }
    // The reply goes out first; the Response follows from a timer after start_delay, or never when
    // answer_start is false.
    if (g_strcmp0(method, "Start") == 0) {
        const char* parent = nullptr;
        GVariant* options = nullptr;
        // Passing nullptr skips the session handle.
        g_variant_get(parameters, "(&o&s@a{sv})", nullptr, &parent, &options);
        record(fmt::format("Start parent='{}'", parent));
        const std::string request = new_request(sender, options);
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        if (!current.answer_start) {
            g_variant_dict_clear(&results);
            return;
        }
        g_variant_dict_insert_value(&results, "devices", g_variant_new_uint32(current.devices_granted));
        // Owns copies of everything the timer needs, since the call's strings and parameters are
        // gone by the time it fires; the results are ref-sunk so they live until the destroy
        // callback.
        struct Answer {
            State* state;
            std::string sender, request;
            std::uint32_t code;
            GVariant* results;
        };
        auto* answer = new Answer{this, sender, request, current.cancel_start ? 1u : 0u,
                                  g_variant_ref_sink(g_variant_dict_end(&results))};
        // Even a zero delay defers the Response to a later loop iteration, after the reply has
        // been queued.
        GSource* timer = g_timeout_source_new(static_cast<guint>(current.start_delay.count()));
        g_source_set_callback(
            timer,
            [](gpointer data) {
                auto* a = static_cast<Answer*>(data);
                a->state->respond(a->sender.c_str(), a->request, a->code, a->results);
                return G_SOURCE_REMOVE;
            },
            answer,
            [](gpointer data) {
                auto* a = static_cast<Answer*>(data);
                g_variant_unref(a->results);
                delete a;
            });
        // Attached to the portal's own context, so the Response is sent on the loop thread.
        g_source_attach(timer, context);
        g_source_unref(timer);
        return;
    }
    g_variant_dict_clear(&results);
    // Below version 2 the method is treated as unknown and falls to the error at the end.
    if (g_strcmp0(method, "ConnectToEIS") == 0 && current.version >= 2) {
        record("ConnectToEIS");
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "socketpair failed");
            return;
        }
        // The server end goes to the EIS server as a new client; the client receives the other end
        // over D-Bus.
        eis.add_client(input::UniqueFd(pair[1]));
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[0], 1);  // takes the descriptor
        // Handle 0 indexes the single descriptor in the list.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
        return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No such method %s",
                                          method);
}

// Throws std::runtime_error when the bus connection fails or the name cannot be owned.
FakePortal::FakePortal(const std::string& bus_address, EisServer& eis, FakePortalOptions options)
    : state_(new State{bus_address, eis, options}) {
    std::promise<std::string> owned;
    auto ready = owned.get_future();
    // `owned` lives on the constructor's stack; the thread settles it once and then drops the
    // pointer, so nothing touches it after the constructor returns.
    thread_ = std::thread([this, &owned] {
        State& s = *state_;
        s.context = g_main_context_new();
        // Made thread-default so GDBus dispatches this connection's calls and signals on this
        // context.
        g_main_context_push_thread_default(s.context);
        s.loop = g_main_loop_new(s.context, FALSE);
        GError* error = nullptr;
        s.connection = g_dbus_connection_new_for_address_sync(
            s.address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // On failure the promise carries the error and the thread ends without running the loop.
        if (!s.connection) {
            owned.set_value(fmt::format("fake portal: {}", error->message));
            g_error_free(error);
            g_main_context_pop_thread_default(s.context);
            return;
        }
        s.node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        s.export_object(portal_path, 0);
        struct Owning {
            std::promise<std::string>* promise;
        } owning{&owned};
        // With DO_NOT_QUEUE, a name already owned elsewhere fires the lost callback, making the
        // constructor throw.
        const guint owner = g_bus_own_name_on_connection(
            s.connection, portal_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* o = static_cast<Owning*>(data);
                // Only the first of the acquired or lost callbacks settles the promise; later ones
                // find it null.
                if (o->promise) o->promise->set_value({});
                o->promise = nullptr;
            },
            [](GDBusConnection*, const gchar* name, gpointer data) {
                auto* o = static_cast<Owning*>(data);
                if (o->promise) o->promise->set_value(fmt::format("fake portal: name {} not owned", name));
                o->promise = nullptr;
            },
            &owning, nullptr);
        // Runs until the destructor, or a failed constructor, quits it.
        g_main_loop_run(s.loop);
        g_bus_unown_name(owner);
        for (guint id : s.registrations) g_dbus_connection_unregister_object(s.connection, id);
        g_dbus_connection_close_sync(s.connection, nullptr, nullptr);
        g_object_unref(s.connection);
        g_dbus_node_info_unref(s.node);
        // Let pending clean-ups run before the context goes.
        while (g_main_context_iteration(s.context, FALSE)) {
        }
        g_main_loop_unref(s.loop);
        g_main_context_pop_thread_default(s.context);
        g_main_context_unref(s.context);
    });
    // An empty string means the name was acquired.
    const std::string failure = ready.get();
    if (!failure.empty()) {
        if (state_->loop) g_main_loop_quit(state_->loop);
        thread_.join();
        throw std::runtime_error(failure);
    }
}

FakePortal::~FakePortal() {
    // The quit is queued onto the portal's context, so it runs on the loop thread before the join
    // waits for the clean-up.
    g_main_context_invoke(
        state_->context, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        state_->loop);
    thread_.join();
}

// Takes effect from the next handled call; a Start already waiting keeps the delay, code and
// devices it captured.
void FakePortal::set_options(FakePortalOptions options) {
    std::lock_guard lock(state_->mutex);
    state_->configured = options;
}

std::vector<std::string> FakePortal::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

// False on timeout; every recorded entry counts, including "version" reads and export failures.
bool FakePortal::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->called.wait_for(lock, limit, [&] { return state_->calls.size() >= count; });
}

}  // namespace support
