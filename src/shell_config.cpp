#include "shell_config.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#include "shell/window_icon.hpp"

namespace shell_config {

extern const std::string_view CONFIG_JSON;

namespace {

using nlohmann::json;

// Every key must be present; "backgroundColor" must be there too, and anything but an array means
// no colour.
shell::WindowConfig window_config(const json& w) {
    shell::WindowConfig config;
    config.label = w.at("label");
    config.url = w.at("url");
    config.title = w.at("title");
    config.width = w.at("width");
    config.height = w.at("height");
    config.create = w.at("create");
    config.visible = w.at("visible");
    config.decorations = w.at("decorations");
    config.resizable = w.at("resizable");
    config.center = w.at("center");
    config.focus = w.at("focus");
    config.transparent = w.at("transparent");
    config.always_on_top = w.at("alwaysOnTop");
    config.skip_taskbar = w.at("skipTaskbar");
    config.shadow = w.at("shadow");
    if (const json& c = w.at("backgroundColor"); c.is_array())
        config.background_color = shell::Rgba{c[0], c[1], c[2], c[3]};
    return config;
}

// One line: directives joined by "; ", sources by single spaces, in the file's order.
std::string content_security_policy(const nlohmann::ordered_json& csp) {
    // For example {"default-src": ["'self'"], "img-src": ["'self'", "data:"]} gives "default-src
    // 'self'; img-src 'self' data:"; a directive with an empty list appears as its name alone.
    std::string policy;
    for (const auto& [directive, sources] : csp.items()) {
        if (!policy.empty()) policy += "; ";
        policy += directive;
        for (const auto& source : sources) policy += " " + source.get<std::string>();
    }
    return policy;
}

}  // namespace

// The configuration is part of the program and checked by its tests, so a fault in it is
// a build fault: nlohmann's exception then ends the start with its text.
shell::Context build_shell_config(std::span<const pages::EmbeddedFile> pages) {
    const auto config = nlohmann::ordered_json::parse(CONFIG_JSON);
    shell::Context context;
    context.product_name = config.at("productName");
    context.version = config.at("version");
    context.identifier = config.at("identifier");
    context.description = config.at("description");
    for (const auto& w : config.at("windows")) context.windows.push_back(window_config(w));
    context.content_security_policy = content_security_policy(config.at("security").at("csp"));
    context.updater.endpoints = config.at("updater").at("endpoints").get<std::vector<std::string>>();
    context.updater.pubkey = config.at("updater").at("pubkey");
    const auto& capabilities = config.at("capabilities");
    context.access.windows = capabilities.at("windows").get<std::vector<std::string>>();
    // Each grant becomes "service.command": {"updater": ["check", "install"]} gives
    // "updater.check" and "updater.install".
    for (const auto& [service, commands] : capabilities.at("grants").items())
        for (const auto& command : commands) context.access.commands.push_back(service + "." + command.get<std::string>());
    for (const auto& allow : capabilities.at("openerScope").at("allow"))
        context.access.opener_allow.push_back(allow.at("url"));
    context.pages = pages;
    context.window_icon_rgba = shell::window_icon_rgba();
    return context;
}

}  // namespace shell_config
