// The GNOME list text as gsettings prints it, and the accelerator text a page sends for the
// binding: both read without running any tool.
#include <cstdint>
#include <string_view>

#include "gnome_shortcut.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto paths = gnome_shortcut::parse_keybinding_list(text);
    (void)gnome_shortcut::serialize_keybinding_list(paths);
    (void)gnome_shortcut::to_gnome_binding(text);
    (void)gnome_shortcut::launch_command(text);
    return 0;
}
