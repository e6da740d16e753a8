// Looking at the program's windows from outside, as a user's desktop sees them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace support {

struct XWindow {
    std::string id;
    std::string name;
    bool mapped = false;
    int x = 0, y = 0, width = 0, height = 0;
};

// Every top-level window whose name is exactly `name`, as xwininfo reports it.
std::vector<XWindow> x_windows(const std::string& name);
std::optional<XWindow> x_window(const std::string& name);

// The extents of a window's bounding (drawn) or input shape, as "WxH+X+Y"; the whole
// window when it has no shape of that kind.
std::string shape_extents(const std::string& window_id, bool input);

// A PNG of the whole screen, for review.
void screenshot(const std::string& path);

}  // namespace support
