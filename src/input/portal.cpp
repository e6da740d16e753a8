/*
 * Drives the RemoteDesktop portal over D-Bus to get a socket connected to the desktop's EIS
 * server. start reads the interface version, then runs CreateSession, SelectDevices, Start and
 * ConnectToEIS in that order. The first three answer through a Request object: call_request
 * subscribes to its Response signal, makes the blocking call, then runs a private main context
 * until the response arrives or a timer fires. Once a session exists, a later failure closes it
 * before the error is returned. Response code 0 is success, 1 a cancellation, and any other code
 * an interruption.
 */
#include "input/portal.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include <fmt/format.h>

namespace input::portal {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* remote_desktop = "org.freedesktop.portal.RemoteDesktop";
// Keyboard bit of the portal's device type mask: sent in SelectDevices and tested in Start's
// "devices" result.
constexpr std::uint32_t device_keyboard = 1;
// ConnectToEIS came with this version of the interface.
constexpr std::uint32_t first_version_with_eis = 2;

// Takes ownership of the error and frees it, so each GError is passed here once at most. Stripping
// the remote error prefix leaves only the portal's own text.
std::string error_text(GError* error) {
    ErrorPtr owned(error);
    if (!owned) return "erreur inconnue";
    g_dbus_error_strip_remote_error(owned.get());
    return owned->message;
}

int as_ms(std::chrono::milliseconds duration) {
    // GDBus timeouts are int milliseconds, so longer durations are capped at G_MAXINT. Example: 30
    // s gives 30000.
    return static_cast<int>(std::min<long long>(duration.count(), G_MAXINT));
}

// The sender part of request and session paths: the unique name without ':' and with
// '.' turned into '_'.
std::string sender_part(GDBusConnection* bus) {
    // Example: ":1.42" becomes "1_42", which is valid as an object path element.
    std::string name = g_dbus_connection_get_unique_name(bus);
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    for (char& c : name)
        if (c == '.') c = '_';
    return name;
}

std::string new_token() {
    // The pid and a process-wide counter keep tokens distinct within this process. The counter is
    // atomic because requests may run on any thread.
    static std::atomic<unsigned> counter{0};
    return fmt::format("murmora_{}_{}", ::getpid(), ++counter);
}

struct Response {
    // The code starts as 2, which check_code treats as an interruption, until the signal sets it.
    std::uint32_t code = 2;
    VariantPtr results;
};

// released is set by the subscription's destroy callback, and unsubscribe waits for it before the
// struct may go away.
struct Waiting {
    std::optional<Response> response;
    bool released = false;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    // Only the first well-typed Response counts; later or malformed signals are ignored.
    if (waiting->response || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    Response response;
    GVariant* results = nullptr;
    // The @ form hands over a reference to the results, which response.results then owns.
    g_variant_get(parameters, "(u@a{sv})", &response.code, &results);
    response.results.reset(results);
    waiting->response = std::move(response);
}

// Makes the portal's Request.Response reach this thread, whichever it is: a context of
// our own, made thread-default while the request runs.
class RequestContext {
public:
    // Pushed as thread default in the constructor and popped in the destructor. Signal
    // subscriptions made meanwhile are dispatched only when this context is iterated.
    RequestContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
    ~RequestContext() { g_main_context_pop_thread_default(context_.get()); }
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;
    GMainContext* get() const { return context_.get(); }

private:
    ContextPtr context_;
};

guint subscribe(GDBusConnection* bus, const std::string& path, Waiting& waiting) {
    // Matches only Response signals sent by the portal on this request path. The destroy callback
    // marks the Waiting as released.
    return g_dbus_connection_signal_subscribe(
        bus, portal_name, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, [](gpointer data) { static_cast<Waiting*>(data)->released = true; });
}

// Drops the subscription and lets its clean-up run before `waiting` goes away.
void unsubscribe(GDBusConnection* bus, guint id, Waiting& waiting, GMainContext* context) {
    g_dbus_connection_signal_unsubscribe(bus, id);
    while (!waiting.released) g_main_context_iteration(context, TRUE);
    // Reset so the same Waiting can be subscribed again when the portal gives another request
    // path.
    waiting.released = false;
}

// Calls a portal method that answers with a Request object, then waits for its Response.
// The subscription is made before the call, so an early answer is not missed.
std::expected<Response, std::string> call_request(GDBusConnection* bus, const char* method, GVariant* parameters,
                                                  const std::string& token, std::chrono::milliseconds call_timeout,
                                                  std::chrono::milliseconds answer_timeout) {
    // Sinking the floating value makes owned_parameters its only owner, so it is freed once at
    // return whatever path is taken.
    g_variant_ref_sink(parameters);
    VariantPtr owned_parameters(parameters);
    RequestContext context;
    Waiting waiting;
    // Example: unique name ":1.42" and token t give
    // /org/freedesktop/portal/desktop/request/1_42/t. Subscribing before the call catches a
    // Response sent before the reply arrives.
    std::string path = fmt::format("{}/request/{}/{}", portal_path, sender_part(bus), token);
    guint subscription = subscribe(bus, path, waiting);

    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, portal_name, portal_path, remote_desktop, method,
                                                 parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                 as_ms(call_timeout), nullptr, &error));
    if (!reply) {
        unsubscribe(bus, subscription, waiting, context.get());
        return std::unexpected(fmt::format("le portail RemoteDesktop a refusé {}: {}", method, error_text(error)));
    }
    const char* handle = nullptr;
    // handle is borrowed from reply and is valid only while reply lives; it is copied into path
    // below.
    g_variant_get(reply.get(), "(&o)", &handle);
    if (path != handle) {
        // A portal that names the request otherwise: follow the path it gave.
        unsubscribe(bus, subscription, waiting, context.get());
        path = handle;
        subscription = subscribe(bus, path, waiting);
    }

    bool timed_out = false;
    // The timer starts only after the method call returns, so the answer timeout does not include
    // the call itself.
    GSource* timer = g_timeout_source_new(static_cast<guint>(as_ms(answer_timeout)));
    g_source_set_callback(
        timer, [](gpointer data) { *static_cast<bool*>(data) = true; return G_SOURCE_REMOVE; }, &timed_out, nullptr);
    g_source_attach(timer, context.get());
    while (!waiting.response && !timed_out) g_main_context_iteration(context.get(), TRUE);
    // The timer is removed whether or not it fired, so it can never write to timed_out after this
    // frame ends.
    g_source_destroy(timer);
    g_source_unref(timer);
    unsubscribe(bus, subscription, waiting, context.get());

    if (!waiting.response)
        return std::unexpected(fmt::format("le portail RemoteDesktop ne répond pas à {} (délai de {} s dépassé)", method,
                                           answer_timeout.count() / 1000.0));
    return std::move(*waiting.response);
}

std::expected<void, std::string> check_code(const Response& response, const char* method) {
    if (response.code == 0) return {};
    if (response.code == 1)
        return std::unexpected(fmt::format("la demande d'accès au clavier a été annulée ({})", method));
    return std::unexpected(fmt::format("le portail RemoteDesktop a interrompu {} (code {})", method, response.code));
}

std::expected<std::uint32_t, std::string> interface_version(GDBusConnection* bus, std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    // The version comes from the standard Properties.Get, which wraps the value in a variant.
    VariantPtr reply(g_dbus_connection_call_sync(bus, portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", remote_desktop, "version"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, as_ms(timeout), nullptr,
                                                 &error));
    if (!reply) return std::unexpected(fmt::format("portail RemoteDesktop injoignable: {}", error_text(error)));
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    VariantPtr owned(value);
    // Any type other than uint32 is refused.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        return std::unexpected(std::string("le portail RemoteDesktop donne une version illisible"));
    return g_variant_get_uint32(value);
}

// Returns a floating vardict that the @a{sv} of the caller's g_variant_new takes over.
GVariant* options_with_token(const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_builder_end(&options);
}

// Two tokens are used: one names the request and one names the session. Call and answer both use
// the request timeout.
std::expected<std::string, std::string> create_session(GDBusConnection* bus, const Timeouts& timeouts) {
    const std::string token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(new_token().c_str()));
    auto response = call_request(bus, "CreateSession", g_variant_new("(a{sv})", &options), token, timeouts.request,
                                 timeouts.request);
    if (!response) return std::unexpected(response.error());
    if (auto ok = check_code(*response, "CreateSession"); !ok) return std::unexpected(ok.error());
    // Portals send the handle as a string, some as an object path.
    VariantPtr handle(g_variant_lookup_value(response->results.get(), "session_handle", nullptr));
    if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                     g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)))
        return std::unexpected(std::string("le portail RemoteDesktop n'a pas donné de session"));
    std::string path = g_variant_get_string(handle.get(), nullptr);
    // A string handle is not checked by D-Bus typing, so its object path syntax is validated here.
    if (!g_variant_is_object_path(path.c_str()))
        return std::unexpected(fmt::format("le portail RemoteDesktop a donné une session invalide ({})", path));
    return path;
}

// Only the keyboard bit is asked for. The answer uses the request timeout.
std::expected<void, std::string> select_keyboard(GDBusConnection* bus, const std::string& session,
                                                 const Timeouts& timeouts) {
    const std::string token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(device_keyboard));
    auto response = call_request(bus, "SelectDevices", g_variant_new("(oa{sv})", session.c_str(), &options), token,
                                 timeouts.request, timeouts.request);
    if (!response) return std::unexpected(response.error());
    return check_code(*response, "SelectDevices");
}

std::expected<void, std::string> start_session(GDBusConnection* bus, const std::string& session,
                                               const Timeouts& timeouts) {
    const std::string token = new_token();
    // The empty string is the parent window. The call itself uses the request timeout, but the
    // answer gets the consent timeout because the desktop may wait for the user.
    auto response = call_request(bus, "Start", g_variant_new("(os@a{sv})", session.c_str(), "", options_with_token(token)),
                                 token, timeouts.request, timeouts.consent);
    if (!response) return std::unexpected(response.error());
    if (auto ok = check_code(*response, "Start"); !ok) return std::unexpected(ok.error());
    std::uint32_t devices = 0;
    // A success that grants no keyboard bit is still a failure.
    if (!g_variant_lookup(response->results.get(), "devices", "u", &devices) || !(devices & device_keyboard))
        return std::unexpected(std::string("le bureau n'a pas accordé l'accès au clavier"));
    return {};
}

// ConnectToEIS returns no Request, so there is no token or signal: the reply holds an index into
// the fd list sent with it.
std::expected<UniqueFd, std::string> connect_to_eis(GDBusConnection* bus, const std::string& session,
                                                    const Timeouts& timeouts) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus, portal_name, portal_path, remote_desktop, "ConnectToEIS",
        g_variant_new("(oa{sv})", session.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        as_ms(timeouts.request), nullptr, &fds, nullptr, &error));
    FdListPtr owned_fds(fds);
    if (!reply) return std::unexpected(fmt::format("le portail RemoteDesktop a refusé ConnectToEIS: {}", error_text(error)));
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // The index is checked against the list length before any fd is taken from it.
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds))
        return std::unexpected(std::string("le portail RemoteDesktop n'a pas donné de socket EIS"));
    // UniqueFd owns the descriptor from g_unix_fd_list_get; the list keeps and frees its own copy.
    UniqueFd fd(g_unix_fd_list_get(fds, index, &error));
    if (!fd.valid()) return std::unexpected(fmt::format("socket EIS inutilisable: {}", error_text(error)));
    // Non-blocking, as Started promises, and close-on-exec so started programs do not inherit the
    // socket.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    return fd;
}

}  // namespace

std::expected<Started, std::string> start(BusPtr bus, const Timeouts& timeouts) {
    auto version = interface_version(bus.get(), timeouts.request);
    if (!version) return std::unexpected(version.error());
    // Version 1 has no ConnectToEIS, so an old portal is refused before any session is opened.
    if (*version < first_version_with_eis)
        return std::unexpected(
            fmt::format("le portail RemoteDesktop ne permet pas l'injection de touches (version {} < 2)", *version));

    auto handle = create_session(bus.get(), timeouts);
    if (!handle) return std::unexpected(handle.error());
    // From here on the session owns the bus, and every failure goes through failed, which closes
    // the session first.
    Session session{std::move(bus), std::move(*handle)};

    auto failed = [&](std::string text) -> std::expected<Started, std::string> {
        close(session);
        return std::unexpected(std::move(text));
    };
    if (auto selected = select_keyboard(session.bus.get(), session.handle, timeouts); !selected)
        return failed(selected.error());
    if (auto granted = start_session(session.bus.get(), session.handle, timeouts); !granted)
        return failed(granted.error());
    auto eis = connect_to_eis(session.bus.get(), session.handle, timeouts);
    if (!eis) return failed(eis.error());
    return Started{std::move(session), std::move(*eis)};
}

void close(Session& session) {
    // Without a bus or a handle there is nothing to close. The handle is cleared afterwards, so
    // calling this again does nothing.
    if (!session.bus || session.handle.empty()) return;
    // Fire and forget: the portal also ends the session when our bus connection goes.
    g_dbus_connection_call(session.bus.get(), portal_name, session.handle.c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    // No reply is awaited, but the flush writes the Close message before the bus connection can be
    // dropped.
    g_dbus_connection_flush_sync(session.bus.get(), nullptr, nullptr);
    session.handle.clear();
}

}  // namespace input::portal
