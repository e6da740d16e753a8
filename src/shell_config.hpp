// The shell's context, assembled once at start-up from the configuration baked into the
// program, with the embedded pages, the window icon and the access table.
#pragma once

#include <span>

#include "pages.hpp"
#include "shell/context.hpp"

namespace shell_config {

shell::Context build_shell_config(std::span<const pages::EmbeddedFile> pages);

}  // namespace shell_config
