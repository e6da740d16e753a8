// Where a toggle puts the overlay window on a desktop with or without a compositing
// manager, seen from the X server. Starts its own display, so one call per test process.
#pragma once

#include <string>

#include "support/overlay_panel.hpp"
#include "support/x11.hpp"

namespace support {

struct OverlayPlacement {
    bool shown_at_toggle = false;
    XWindow window;                // as the X server has it after the toggle
    std::string drawn;             // extents of the bounding shape, "WxH+X+Y"
    std::string input;             // extents of the input shape
    PanelPicture picture;          // the panel in the screenshot, taken once it shows the recording
};

OverlayPlacement place_overlay_once(bool composited, const std::string& screenshot_path);

}  // namespace support
