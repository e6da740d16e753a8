// The part of the single-instance check that a second launch needs: GIO alone, so that the
// program's launcher can hand over before the toolkit and the web engine are loaded.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <string>
#include <vector>

namespace shell::single_instance {

// This process's own argument list, program path first.
std::vector<char*> process_arguments();

// Registers `application` on the session bus. When another process already holds its
// identifier, hands that instance this process's command line and working directory, and
// ends this process with status 0. Fails without a session bus, with the bus's own error.
std::expected<void, std::string> register_or_hand_over(GApplication* application);

}  // namespace shell::single_instance
