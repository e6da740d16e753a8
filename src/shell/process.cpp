#include "shell/process.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "shell/program_file.hpp"
#include "shell/single_instance.hpp"

namespace shell::process {

Service service() {
    return {"process", [](const App&) -> std::expected<void, std::string> { return {}; }};
}

std::string restart() {
    const auto file = program_file::path();
    if (!file) return file.error();
    std::vector<char*> argv = single_instance::process_arguments();
    argv.push_back(nullptr);
    std::cout.flush();
    std::cerr.flush();
    // Every descriptor of ours closes on exec, the session bus connection with it, so the
    // new image takes the single-instance name afresh. The file, not the running image:
    // after an upgrade that is the new version.
    execv(file->c_str(), argv.data());
    return fmt::format("cannot start {}: {}", file->string(), std::strerror(errno));
}

}  // namespace shell::process
