// Looking at the program's windows from outside, as a user's desktop sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display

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
// Where a window is, found by its id ("0x..."), a top-level one or not; without its name.
XWindow x_window_with_id(const std::string& id);

// The extents of a window's bounding (drawn) or input shape, as "WxH+X+Y"; the whole
// window when it has no shape of that kind.
std::string shape_extents(const std::string& window_id, bool input);

// Another X client on the display named (DISPLAY when empty), for key grabs of its own.
class OtherXClient {
public:
    explicit OtherXClient(const std::string& display = {});
    ~OtherXClient();
    OtherXClient(const OtherXClient&) = delete;
    OtherXClient& operator=(const OtherXClient&) = delete;

    // True when the server granted the grab of the key with `keysym` under `modifiers`.
    bool grab(unsigned long keysym, unsigned modifiers);

private:
    ::_XDisplay* display_;
};

// The screen of the X server of DISPLAY as it is now, read back over a connection of its own:
// what the user sees, windows and compositing included.
class Screen {
public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    int width() const;
    int height() const;
    // The pixels of a rectangle, which must lie on the screen, row by row, as the server
    // holds them.
    std::vector<unsigned long> pixels(int x, int y, int width, int height) const;
    // The same as 8-bit red, green and blue.
    std::vector<std::uint8_t> rgb(int x, int y, int width, int height) const;

private:
    ::_XDisplay* display_;
};

// A PNG of the whole screen, for review.
void screenshot(const std::string& path);

}  // namespace support
