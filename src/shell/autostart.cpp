#include "shell/autostart.hpp"

#include <fmt/format.h>
#include <glib.h>


#include "shell/core.hpp"
#include "shell/program_file.hpp"

namespace shell::autostart {

namespace fs = std::filesystem;

namespace {

// Exec values follow the desktop entry rules: a path with reserved characters is quoted,
// and inside quotes the quote, backtick, dollar and backslash are escaped.
std::string exec_argument(const std::string& path) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    if (path.find_first_of(reserved) == std::string::npos) return path;
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// A plain string value of a desktop entry, such as TryExec's, escapes these.
std::string string_value(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\t': escaped += "\\t"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string program_name(const App& app) {
    std::string name = app.core()->context.product_name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

Service service() {
    return {"autostart", [](const App&) -> std::expected<void, std::string> { return {}; }};
}

std::string desktop_entry(const std::string& name, const std::string& executable) {
    // Percent signs would be read as field codes.
    std::string exec = exec_argument(executable);
    for (size_t at = 0; (at = exec.find('%', at)) != std::string::npos; at += 2) exec.insert(at, "%");
    // TryExec names the same file: once the program is uninstalled the desktop skips the entry
    // instead of failing to start it at every login.
    return fmt::format(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nComment={} startup script\nTryExec={}\n"
        "Exec={}\nStartupNotify=false\nTerminal=false\n",
        name, name, string_value(executable), exec);
}

std::expected<fs::path, std::string> entry_path(const App& app) {
    return fs::path(g_get_user_config_dir()) / "autostart" / (program_name(app) + ".desktop");
}

std::expected<void, std::string> enable(const App& app) {
    auto path = entry_path(app);
    if (!path) return std::unexpected(path.error());
    const auto executable = program_file::path();
    if (!executable) return std::unexpected(executable.error());
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return std::unexpected(error.message());
    // Through a temporary file renamed over the entry: a full disk or a crash never leaves an
    // empty or cut entry, which would read as switched on.
    const std::string text = desktop_entry(app.core()->context.product_name, executable->string());
    GError* failure = nullptr;
    if (g_file_set_contents(path->c_str(), text.data(), static_cast<gssize>(text.size()), &failure)) return {};
    std::string message = fmt::format("cannot write {}: {}", path->string(), failure->message);
    g_error_free(failure);
    return std::unexpected(message);
}

std::expected<void, std::string> disable(const App& app) {
    auto path = entry_path(app);
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    fs::remove(*path, error);
    if (error) return std::unexpected(error.message());
    return {};
}

std::expected<bool, std::string> is_enabled(const App& app) {
    auto path = entry_path(app);
    if (!path) return std::unexpected(path.error());
    return fs::exists(*path);
}

}  // namespace shell::autostart
