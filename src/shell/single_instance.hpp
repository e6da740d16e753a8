// One instance per desktop session, over the session D-Bus, keyed by the application
// identifier. A second launch hands its arguments and working directory to the running
// instance and ends with status 0 before any window exists.
//
// Without a session bus there is no way to find a running instance, and the program's
// other parts (tray, secret store, input portal) need the bus too: the service then fails
// to start, and so does the program, with the bus's own error text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/service.hpp"
#include "shell/single_instance_check.hpp"

namespace shell::single_instance {

using Callback = std::function<void(const App&, const std::vector<std::string>& args, const std::string& cwd)>;

Service service(Callback on_second_launch);

// Called by the shell in the running instance for every second launch.
void hand_over(const App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace shell::single_instance
