// What the shell runs with: the build-time configuration, the embedded pages, the window
// icon and the access table. Assembled once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pages.hpp"

namespace shell {

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowConfig {
    std::string label;
    std::string url;  // relative to the page scheme's root
    std::string title;
    double width = 800;
    double height = 600;
    bool create = true;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool center = false;
    bool focus = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    std::optional<Rgba> background_color;
};

// Which shell commands the pages may call; the program's own commands never pass here.
struct AccessTable {
    std::vector<std::string> commands;  // "service.command"
    std::vector<std::string> windows;   // window labels the grants hold for
    std::vector<std::string> opener_allow;  // URL patterns, '*' matches any text
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    UpdaterConfig updater;
    AccessTable access;
    std::span<const pages::EmbeddedFile> pages;
    // 32x32 RGBA, the icon of every window and of the tray; empty when none.
    std::span<const std::uint8_t> window_icon_rgba;
};

// The scheme that serves the embedded pages, and the root every window URL is relative to.
inline constexpr const char* PAGE_SCHEME = "murmora";
inline constexpr const char* PAGE_ROOT = "murmora://localhost/";

}  // namespace shell
