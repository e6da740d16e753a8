// The program's IPC commands: each name with its arguments and the operation it runs.
#include <iostream>
#include <string_view>

#include "lib.hpp"
#include "recording.hpp"
#include "settings.hpp"

namespace lib {

namespace {

using shell::Call;

void settle(const Call& call, const std::expected<void, std::string>& result) {
    if (result) call.respond.resolve(nullptr);
    else call.respond.reject(result.error());
}

void overlay_log(const Call& call) {
    auto msg = shell::arg_string(call, "msg");
    if (!msg) return call.respond.reject(msg.error());
    std::cerr << "[overlay] " << *msg << "\n" << std::flush;
    call.respond.resolve(nullptr);
}

void set_settings(const Call& call) {
    auto record = shell::arg_with(call, "settings", settings::from_json);
    if (!record) return call.respond.reject(record.error());
    settle(call, settings::set_settings(*record));
}

}  // namespace

bool invoke_handler(const Call& call) {
    const std::string_view name = call.name;
    if (name == "overlay_log") overlay_log(call);
    else if (name == "get_settings") call.respond.resolve(settings::to_json(settings::load()));
    else if (name == "set_settings") set_settings(call);
    else if (name == "overlay_ready") {
        recording::OVERLAY_READY.store(true);
        call.respond.resolve(nullptr);
    } else if (name == "toggle_dictation") {
        recording::toggle_dictation(call.app);
        call.respond.resolve(nullptr);
    } else if (name == "cancel_dictation") {
        recording::cancel_dictation(call.app);
        call.respond.resolve(nullptr);
    } else return false;
    return true;
}

}  // namespace lib
