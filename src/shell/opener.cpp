/*
 * Gives the shell an "opener" service whose start does nothing, and a link opener that passes only
 * allowed URIs to GIO's default handler.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>

#include <array>
#include <string_view>

namespace shell::opener {

Service service() {
    return {"opener", [](const App&) -> std::expected<void, std::string> { return {}; }};
}

bool open_link(const std::string& uri) {
    constexpr std::array<std::string_view, 4> schemes{"http://", "https://", "mailto:", "tel:"};
    bool allowed = false;
    for (auto scheme : schemes) allowed = allowed || std::string_view(uri).starts_with(scheme);
    if (!allowed) return false;
    return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

}  // namespace shell::opener
