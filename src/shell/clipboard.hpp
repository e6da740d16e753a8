// The desktop clipboard (text only). Callable from any thread: the GTK work is done on the
// main thread and the caller waits for it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/service.hpp"

namespace shell::clipboard {

// The desktop's clipboard needs no start of its own; the record keeps the services' order.
Service service();

// Fails when the clipboard is empty or holds no text form.
std::expected<std::string, std::string> read_text(const App& app);
std::expected<void, std::string> write_text(const App& app, std::string_view text);

}  // namespace shell::clipboard
