// The IPC bridge: calls from the pages (script messages with a reply) and events to them
// (scripts run in the page). Only the program's own pages are answered.
#include <fmt/format.h>

#include <sys/random.h>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "shell/bridge_script.hpp"
#include "shell/core.hpp"
#include "shell/page_lookup.hpp"

namespace shell {

namespace {

// Answers are built in one context for the whole run, on the main thread: making and
// dropping a JavaScript context per answer tears down a whole engine each time.
JSCContext* reply_context() {
    static JSCContext* context = jsc_context_new();
    return context;
}

}  // namespace

struct ResponderState {
    std::shared_ptr<AppCore> core;
    WebKitScriptMessageReply* reply = nullptr;
    std::atomic<bool> settled = false;

    // A call nobody settled still gets an answer: the page must never wait forever.
    ~ResponderState() {
        if (!settled.exchange(true)) send(false, Json("call dropped without an answer"));
        else release();
    }

    void send(bool ok, Json value) {
        auto* reply_ref = reply;
        reply = nullptr;
        post_main(core, [reply_ref, ok, value = std::move(value)] {
            if (ok) {
                const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
                JSCValue* js = jsc_value_new_from_json(reply_context(), text.c_str());
                webkit_script_message_reply_return_value(reply_ref, js);
                g_object_unref(js);
            } else {
                webkit_script_message_reply_return_error_message(reply_ref, value.get<std::string>().c_str());
            }
            webkit_script_message_reply_unref(reply_ref);
        });
    }

    void release() {
        if (!reply) return;
        auto* reply_ref = reply;
        reply = nullptr;
        post_main(core, [reply_ref] { webkit_script_message_reply_unref(reply_ref); });
    }
};

Responder::Responder(std::shared_ptr<ResponderState> state) : state_(std::move(state)) {}

void Responder::resolve(const Json& answer) const {
    if (!state_->settled.exchange(true)) state_->send(true, answer);
}

void Responder::reject(const std::string& error) const {
    if (state_->settled.exchange(true)) return;
    // The page gets the text as UTF-8; bytes that are not would turn the rejection into
    // something else on the way.
    g_autofree char* text = g_utf8_make_valid(error.data(), static_cast<gssize>(error.size()));
    state_->send(false, Json(std::string(text)));
}

std::string command_not_found(std::string_view name) { return fmt::format("command {} not found", name); }

std::string invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string beyond_cap(const ArgumentCap& cap, std::string_view length) {
    std::string reason = cap.reason;
    if (const auto mark = reason.find("{}"); mark != std::string::npos) reason.replace(mark, 2, length);
    return invalid_argument(cap.command, cap.path.front(), reason);
}

std::expected<Json, std::string> arg_value(const Call& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end())
        return std::unexpected(invalid_argument(call.name, key, fmt::format("command {} missing required key {}", call.name, key)));
    return *it;
}

std::expected<std::string, std::string> arg_string(const Call& call, std::string_view key) {
    auto value = arg_value(call, key);
    if (!value) return std::unexpected(value.error());
    if (!value->is_string())
        return std::unexpected(
            invalid_argument(call.name, key, fmt::format("invalid type: {}, expected a string", value->type_name())));
    return value->get<std::string>();
}

namespace {

struct BridgeData {
    std::weak_ptr<AppCore> core;
    std::string label;
    std::string frame_token;  // known to the bridge script in the view's main frame only
};

std::string new_frame_token() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        throw std::runtime_error("no random bytes for the bridge");
    std::string token;
    for (const unsigned char b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

bool is_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(PAGE_ROOT);
}

// Far beyond any command's name; a longer one is refused without being copied.
constexpr std::size_t MAX_NAME_CHARS = 256;

// Lengths of the texts inside the page's message, measured in the message's own JavaScript
// context, so that nothing is copied out of it.
class Measure {
public:
    explicit Measure(JSCValue* message)
        : message_(message),
          context_(jsc_value_get_context(message)),
          measure_(jsc_context_evaluate(context_, R"JS((value, path) => {
            for (const key of path) {
              if (value === null || typeof value !== 'object' || !Object.prototype.hasOwnProperty.call(value, key))
                return -1;
              value = value[key];
            }
            return typeof value === 'string' ? value.length : -2;
          })JS", -1)) {}
    ~Measure() { g_clear_object(&measure_); }
    Measure(const Measure&) = delete;
    Measure& operator=(const Measure&) = delete;

    // The length of the text at a path of keys: -1 when the path leads nowhere, -2 when it
    // leads to something that is not a text.
    gint64 text_length(const std::vector<std::string>& path) const {
        if (!measure_) return -1;
        std::vector<const char*> keys;
        for (const auto& key : path) keys.push_back(key.c_str());
        keys.push_back(nullptr);
        g_autoptr(JSCValue) js_path = jsc_value_new_array_from_strv(context_, keys.data());
        g_autoptr(JSCValue) length =
            jsc_value_function_call(measure_, JSC_TYPE_VALUE, message_, JSC_TYPE_VALUE, js_path, G_TYPE_NONE);
        jsc_context_clear_exception(context_);
        return length && jsc_value_is_number(length) ? static_cast<gint64>(jsc_value_to_double(length)) : -1;
    }

private:
    JSCValue* message_;
    JSCContext* context_;
    JSCValue* measure_;
};

std::string text_at(JSCValue* message, const char* key) {
    g_autoptr(JSCValue) value = jsc_value_object_get_property(message, key);
    g_autofree char* text = jsc_value_to_string(value);
    return text ? text : "";
}

std::string refused_arguments(std::string_view command, std::string_view why) {
    return fmt::format("invalid args for command `{}`: {}", command, why);
}

// Why a call is refused, and the bound it broke, if that is why.
struct Refusal {
    std::string text;
    const ArgumentCap* cap = nullptr;
    explicit Refusal(std::string why) : text(std::move(why)) {}
    Refusal(const ArgumentCap& broken, std::size_t length) : text(beyond_cap(broken, std::to_string(length))), cap(&broken) {}
};

// The bound the page's side found broken: it posts the call without its arguments and says
// which text was how long ({"path": [...], "length": n}).
std::expected<void, Refusal> broken_on_the_page(JSCValue* message, const AppCore& core, const std::string& command) {
    g_autoptr(JSCValue) beyond = jsc_value_object_get_property(message, "beyond");
    g_autofree char* text = jsc_value_to_json(beyond, 0);
    jsc_context_clear_exception(jsc_value_get_context(message));
    const Json said = text ? Json::parse(text, nullptr, false) : Json();
    const Json path = said.is_object() ? said.value("path", Json()) : Json();
    const Json length = said.is_object() ? said.value("length", Json()) : Json();
    for (const ArgumentCap& cap : core.argument_caps)
        if (cap.command == command && path == Json(cap.path) && length.is_number_unsigned() &&
            length.get<std::size_t>() > cap.max_chars)
            return std::unexpected(Refusal(cap, length.get<std::size_t>()));
    return std::unexpected(Refusal("call refused: it names no bound it breaks"));
}

// Reads the call out of the page's message, or says why it is refused. Every bound is
// checked before the arguments are turned into JSON text.
std::expected<void, Refusal> read_call(JSCValue* message, const BridgeData& bridge, const AppCore& core, Call& call) {
    // Another frame of the page (an iframe it made, say) can post too, but only the bridge
    // script of the main frame knows the token.
    const Measure measure(message);
    const gint64 token_length = measure.text_length({"token"});
    if (token_length != static_cast<gint64>(bridge.frame_token.size()) || text_at(message, "token") != bridge.frame_token)
        return std::unexpected(Refusal("call refused: it does not carry the page's token"));
    const gint64 name_length = measure.text_length({"cmd"});
    if (name_length < 0) return std::unexpected(Refusal("call refused: its command name is not a text"));
    if (static_cast<std::size_t>(name_length) > MAX_NAME_CHARS)
        return std::unexpected(Refusal(fmt::format("call refused: a command name of {} characters", name_length)));
    call.name = text_at(message, "cmd");
    if (measure.text_length({"beyond"}) != -1) return broken_on_the_page(message, core, call.name);

    for (const ArgumentCap& cap : core.argument_caps) {
        if (cap.command != call.name) continue;
        std::vector<std::string> path{"args"};
        path.insert(path.end(), cap.path.begin(), cap.path.end());
        const gint64 length = measure.text_length(path);
        if (length > 0 && static_cast<std::size_t>(length) > cap.max_chars)
            return std::unexpected(Refusal(cap, static_cast<std::size_t>(length)));
    }

    g_autoptr(JSCValue) args = jsc_value_object_get_property(message, "args");
    if (!jsc_value_is_object(args)) return {};
    g_autofree char* text = jsc_value_to_json(args, 0);
    jsc_context_clear_exception(jsc_value_get_context(message));
    if (!text) return std::unexpected(Refusal(refused_arguments(call.name, "they cannot be read as JSON")));
    // The page's JSON holds every lone surrogate as an escape, which is not Unicode text.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return std::unexpected(
            Refusal(refused_arguments(call.name, "a text in them is not valid Unicode (a lone surrogate)")));
    if (parsed.is_object()) call.args = std::move(parsed);
    return {};
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<BridgeData*>(data);
    auto core = bridge->core.lock();
    if (!core) return FALSE;
    WindowEntry* entry = core->find(bridge->label);
    // A page from anywhere else gets no answer at all.
    if (!entry || !is_own_page(entry->webview)) return FALSE;

    auto state = std::make_shared<ResponderState>();
    state->core = core;
    state->reply = webkit_script_message_reply_ref(reply);
    Call call{"", Json::object(), bridge->label, App(core), Responder(state)};
    if (auto read = read_call(message, *bridge, *core, call); !read) {
        const Refusal& refusal = read.error();
        if (refusal.cap && refusal.cap->refuse) refusal.cap->refuse(call, refusal.text);
        else call.respond.reject(refusal.text);
        return TRUE;
    }

    // Shell commands carry their service's name ("event.listen"); the program's never do.
    if (call.name.find('.') != std::string::npos) {
        handle_shell_command(core, call);
    } else if (!core->invoke || !core->invoke(call)) {
        call.respond.reject(command_not_found(call.name));
    }
    return TRUE;
}

// A new document starts with no subscriptions: its scripts subscribe again.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* bridge = static_cast<BridgeData*>(data);
    auto core = bridge->core.lock();
    if (!core || event != WEBKIT_LOAD_STARTED) return;
    if (WindowEntry* entry = core->find(bridge->label)) entry->listened.clear();
}

}  // namespace

void run_script(WindowEntry& entry, const std::string& script) {
    webkit_web_view_evaluate_javascript(entry.webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// The bounds as the page's side of the bridge checks them.
std::string caps_for_page(const std::vector<ArgumentCap>& caps) {
    Json list = Json::array();
    for (const ArgumentCap& cap : caps) list.push_back({{"cmd", cap.command}, {"path", cap.path}, {"max", cap.max_chars}});
    return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void install_bridge(const std::shared_ptr<AppCore>& core, WindowEntry& entry, WebKitUserContentManager* manager) {
    auto* data = new BridgeData{core, entry.config.label, new_frame_token()};
    std::string source = BRIDGE_SCRIPT;
    source.replace(source.find(BRIDGE_TOKEN_MARK), BRIDGE_TOKEN_MARK.size(), data->frame_token);
    source.replace(source.find(BRIDGE_CAPS_MARK), BRIDGE_CAPS_MARK.size(), caps_for_page(core->argument_caps));
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "murmora", nullptr);

    g_signal_connect_data(manager, "script-message-with-reply-received::murmora", G_CALLBACK(on_message), data,
                          [](gpointer d, GClosure*) { delete static_cast<BridgeData*>(d); }, GConnectFlags{});
    auto* load_data = new BridgeData{core, entry.config.label};
    g_signal_connect_data(entry.webview, "load-changed", G_CALLBACK(on_load_changed), load_data,
                          [](gpointer d, GClosure*) { delete static_cast<BridgeData*>(d); }, GConnectFlags{});
}

}  // namespace shell
