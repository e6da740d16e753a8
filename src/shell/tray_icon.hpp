// The tray icon: an icon in the desktop's notification area with a menu, shown through the
// desktop's indicator library (loaded when the icon is built). Every call may be made from
// any thread: the work is carried to the main thread and waited for, and done at once when
// already there. Menu-event handlers run on the main thread, for user activations only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/app.hpp"

namespace shell::tray_icon {

struct ItemCore;  // the toolkit's menu item, defined by the shell's sources
struct MenuCore;

// Handles: copies share the one item.
struct CheckItem {
    std::shared_ptr<ItemCore> core;
};
struct PlainItem {
    std::shared_ptr<ItemCore> core;
};
struct Separator {
    std::shared_ptr<ItemCore> core;
};
using MenuItem = std::variant<CheckItem, PlainItem, Separator>;

struct Menu {
    std::shared_ptr<MenuCore> core;
};

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

using MenuEventHandler = std::function<void(const App&, const std::string& item_id)>;

std::expected<CheckItem, std::string> check_item(const App& app, std::string id, std::string label, bool enabled,
                                                 bool checked);
std::expected<PlainItem, std::string> plain_item(const App& app, std::string id, std::string label, bool enabled);
std::expected<Separator, std::string> separator(const App& app);

// An item belongs to one menu.
std::expected<Menu, std::string> menu(const App& app, const std::vector<MenuItem>& items);

// Puts the icon in the notification area. The shell keeps it until the process ends.
std::expected<void, std::string> build(const App& app, const Menu& menu, MenuEventHandler on_menu_event,
                                       std::optional<Icon> icon);

// Sets the mark without it counting as a menu event.
std::expected<void, std::string> set_checked(const App& app, const CheckItem& item, bool checked);

// The configuration's default window icon, when it has one.
std::optional<Icon> default_window_icon(const App& app);

}  // namespace shell::tray_icon
