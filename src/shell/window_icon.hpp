// The default window icon, also the tray's: 32x32 RGBA pixels stored in the program.
#pragma once

#include <cstdint>
#include <span>

namespace shell {

std::span<const std::uint8_t> window_icon_rgba();

}  // namespace shell
