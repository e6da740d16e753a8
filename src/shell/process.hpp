// Process control: the running program replaced by a fresh start of its own executable
// (after an update), or ended with a status.
#pragma once

#include <string>

#include "shell/service.hpp"

namespace shell::process {

Service service();

// Runs the program's file (found at start-up) again in this process, with its arguments; returns only
// with the reason it could not.
std::string restart();

}  // namespace shell::process
