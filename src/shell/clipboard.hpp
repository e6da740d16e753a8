// The desktop clipboard (text only). Callable from any thread: the GTK work is done on the
// main thread and the caller waits for it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace shell::clipboard {

// Fails when the clipboard is empty or holds no text form.
std::expected<std::string, std::string> read_text(const App& app);
std::expected<void, std::string> write_text(const App& app, std::string_view text);

}  // namespace shell::clipboard
