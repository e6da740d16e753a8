/*
 * Wraps the single-instance check as a shell service that stores the second-launch callback as
 * managed state, then registers on the session bus. hand_over later passes each second launch's
 * arguments and directory to that callback.
 */
#include "shell/single_instance.hpp"

#include "shell/core.hpp"

namespace shell::single_instance {

namespace {

struct State {
    Callback callback;
};

}  // namespace

Service service(Callback on_second_launch) {
    return {"single instance", [callback = std::move(on_second_launch)](const App& app) -> std::expected<void, std::string> {
                app.manage(std::make_shared<State>(State{callback}));
                if (auto registered = register_or_hand_over(app.core()->application); !registered)
                    return std::unexpected(registered.error());
                return {};
            }};
}

void hand_over(const App& app, const std::vector<std::string>& args, const std::string& cwd) {
    // Without the state, or with an empty callback, the launch is dropped.
    if (auto state = app.state<State>(); state && state->callback) state->callback(app, args, cwd);
}

}  // namespace shell::single_instance
