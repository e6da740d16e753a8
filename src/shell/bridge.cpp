// The IPC bridge: calls from the pages (script messages with a reply) and events to them
// (scripts run in the page). Only the program's own pages are answered.
#include <fmt/format.h>

#include <sys/random.h>

#include <atomic>
#include <iostream>
#include <stdexcept>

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

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<BridgeData*>(data);
    auto core = bridge->core.lock();
    if (!core) return FALSE;
    WindowEntry* entry = core->find(bridge->label);
    // A page from anywhere else gets no answer at all.
    if (!entry || !is_own_page(entry->webview)) return FALSE;
    g_autofree char* text = jsc_value_to_json(message, 0);
    const Json parsed = text ? Json::parse(text, nullptr, false) : Json();
    // Nor does another frame of the page (an iframe it made, say): it can post, but only the
    // bridge script of the main frame knows the token.
    if (!parsed.is_object() || parsed.value("token", Json()) != bridge->frame_token) return FALSE;

    auto state = std::make_shared<ResponderState>();
    state->core = core;
    state->reply = webkit_script_message_reply_ref(reply);
    Call call{"", Json::object(), bridge->label, App(core), Responder(state)};
    if (!parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        call.respond.reject("malformed call");
        return TRUE;
    }
    call.name = parsed["cmd"].get<std::string>();
    if (auto args = parsed.find("args"); args != parsed.end() && args->is_object()) call.args = *args;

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

void install_bridge(const std::shared_ptr<AppCore>& core, WindowEntry& entry, WebKitUserContentManager* manager) {
    auto* data = new BridgeData{core, entry.config.label, new_frame_token()};
    std::string source = BRIDGE_SCRIPT;
    source.replace(source.find(BRIDGE_TOKEN_MARK), BRIDGE_TOKEN_MARK.size(), data->frame_token);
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
