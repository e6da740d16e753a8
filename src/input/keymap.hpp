// Keymaps for emulated input: which evdev code gives a keysym in the desktop's layout.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace input {

struct KeymapUnref {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
using Keymap = std::unique_ptr<xkb_keymap, KeymapUnref>;

// The evdev code for Control when the keymap has no Control_L.
inline constexpr std::uint32_t evdev_left_control = 29;

// A keymap as sent by an EIS server: `size` bytes of XKB text behind `fd`, copied from
// offset 0 (the fd's file offset means nothing here). Anything but a file of at least
// `size` bytes is refused, and so is a size no keymap comes near. Keymaps are compiled the
// same under every locale.
std::expected<Keymap, std::string> keymap_from_fd(int fd, std::uint32_t size);
std::expected<Keymap, std::string> keymap_from_text(std::string_view text);
// Compiled from rules, model, layout, variant and options; empty names take the defaults.
std::expected<Keymap, std::string> keymap_from_names(const std::string& layout, const std::string& variant = {},
                                                     const std::string& options = {});

struct KeyChoice {
    std::uint32_t evdev = 0;
    std::uint32_t layout = 0;  // the layout (group) where the keysym was found
};

// The key that gives `keysym` without modifiers, in layout `group` first, then in the others.
std::optional<KeyChoice> find_key(xkb_keymap* keymap, xkb_keysym_t keysym, std::uint32_t group);
std::optional<KeyChoice> find_char(xkb_keymap* keymap, char32_t character, std::uint32_t group);
std::uint32_t control_key(xkb_keymap* keymap, std::uint32_t group);

}  // namespace input
