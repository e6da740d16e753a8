#include "shell/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "shell/single_instance.hpp"

namespace shell::process {

Service service() {
    return {"process", [](const App&) -> std::expected<void, std::string> { return {}; }};
}

std::string restart() {
    std::vector<char*> argv = single_instance::process_arguments();
    argv.push_back(nullptr);
    std::cout.flush();
    std::cerr.flush();
    // Every descriptor of ours closes on exec, the session bus connection with it, so the
    // new image takes the single-instance name afresh.
    execv("/proc/self/exe", argv.data());
    return std::strerror(errno);
}

}  // namespace shell::process
