// A shell service: a named piece of the shell started, in the order added, while the shell
// is built (before the event loop and before any window exists). A failing start stops
// the build with the service's error text.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "shell/app.hpp"

namespace shell {

struct Service {
    std::string name;
    std::function<std::expected<void, std::string>(const App&)> start;
};

}  // namespace shell
