// Events to the pages: made into scripts on the sending thread, handed out on the main
// thread in the order they were sent, and kept for a page that does not listen yet.
#include <fmt/format.h>

#include "shell/core.hpp"

namespace shell {

namespace {

// A page that never listens to what is sent to it keeps only the latest few.
constexpr std::size_t MAX_KEPT_EVENTS = 32;

std::string dispatch_script(const std::string& event, const Json& payload) {
    return fmt::format("window.__MURMORA__&&window.__MURMORA__.__dispatch({},{});",
                       Json(event).dump(-1, ' ', false, Json::error_handler_t::replace),
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void hand_out(WindowEntry& entry, const PageEvent& event, const std::string& target) {
    if (entry.config.label == target && (!entry.kept.empty() || !entry.listened.contains(event.name))) {
        entry.kept.push_back(event);
        if (entry.kept.size() > MAX_KEPT_EVENTS) entry.kept.pop_front();
        deliver_kept(entry);
    } else if (entry.listened.contains(event.name)) {
        // Only pages that subscribed hear it; evaluating scripts in the others is waste.
        run_script(entry, event.script);
    }
}

// Main thread. Whoever comes first hands out everything sent before it: an event sent from
// the main thread itself thus never overtakes one another thread sent earlier.
void hand_out_sent(AppCore& core) {
    for (;;) {
        AppCore::Outgoing next;
        {
            std::lock_guard lock(core.outgoing_mutex);
            if (core.outgoing.empty()) return;
            next = std::move(core.outgoing.front());
            core.outgoing.pop_front();
        }
        for (auto& entry : core.windows)
            if (entry->webview) hand_out(*entry, next.event, next.target);
    }
}

}  // namespace

void deliver_to_pages(const std::shared_ptr<AppCore>& core, const std::string& event, const Json& payload,
                      std::string_view target) {
    // The script is made here, off the main thread, once for every page.
    AppCore::Outgoing sent{PageEvent{event, dispatch_script(event, payload)}, std::string(target)};
    {
        std::lock_guard lock(core->outgoing_mutex);
        core->outgoing.push_back(std::move(sent));
    }
    post_main(core, [core] { hand_out_sent(*core); });
}

void deliver_kept(WindowEntry& entry) {
    while (!entry.kept.empty() && entry.listened.contains(entry.kept.front().name)) {
        run_script(entry, entry.kept.front().script);
        entry.kept.pop_front();
    }
}

}  // namespace shell
