/*
 * Inspects the X display from outside, the way a desktop sees the program's windows. The window
 * lookups run xwininfo and parse its text: x_windows scans the root's children for exact name
 * matches and hands each id to x_window_with_id for mapping state and absolute geometry.
 * shape_extents, OtherXClient and Screen instead open Xlib connections of their own on DISPLAY,
 * apart from the program under test. Screen reads root-window pixels through each_pixel, and rgb
 * scales each channel with channel.
 */
#include "support/x11.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <bit>
#include <climits>
#include <sstream>
#include <stdexcept>

#include "support/session.hpp"

namespace support {

namespace {

// One colour channel of an X pixel, from the image's mask for it.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    // A zero mask has no bits to scale from, so that channel reads as 0.
    if (!mask) return 0;
    // The shift moves the channel down to bit 0, and mask >> shift is its largest value, so the
    // result spans 0..255. With a 5-bit red mask 0xF800, a value of 16 gives 16 * 255 / 31 = 131
    // and 31 gives 255; an 8-bit mask maps one to one.
    const int shift = std::countr_zero(mask);
    return std::uint8_t(((pixel & mask) >> shift) * 255 / (mask >> shift));
}

// Reads a rectangle of the root window and hands each pixel to `fn`, row by row.
template <class Fn>
void each_pixel(Display* display, int x, int y, int width, int height, Fn fn) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
    // When XGetImage returns null, fn is never called and the caller's vector stays empty.
    if (!image) return;
    for (int j = 0; j < image->height; ++j)
        for (int i = 0; i < image->width; ++i) fn(*image, XGetPixel(image, i, j));
    XDestroyImage(image);
}

// Reads the integer after `label` in xwininfo's text: std::stoi skips the blank after the colon
// and stops at the first non-digit. A missing label gives 0.
int field(const std::string& text, const std::string& label) {
    auto at = text.find(label);
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + label.size()));
}

}  // namespace

std::vector<XWindow> x_windows(const std::string& name) {
    std::vector<XWindow> found;
    const RunResult tree = run_capture({"xwininfo", "-root", "-children"});
    std::istringstream lines(tree.out);
    for (std::string line; std::getline(lines, line);) {
        const auto quote = line.find('"');
        if (quote == std::string::npos || line.find("0x") == std::string::npos) continue;
        const auto end = line.find('"', quote + 1);
        // The name is the text between the first two quotes, compared whole, so "typist" does not
        // match "typist 2".
        if (line.substr(quote + 1, end - quote - 1) != name) continue;
        // The id runs from "0x" to the next blank, e.g. "0x1200003" from a line starting
        // `0x1200003 "typist":`. Each match then takes a second xwininfo run for its geometry.
        XWindow window = x_window_with_id(line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x")));
        window.name = name;
        found.push_back(window);
    }
    return found;
}

XWindow x_window_with_id(const std::string& id) {
    XWindow window;
    window.id = id;
    const std::string info = run_capture({"xwininfo", "-id", window.id}).out;
    window.mapped = info.find("Map State: IsViewable") != std::string::npos;
    window.x = field(info, "Absolute upper-left X:");
    window.y = field(info, "Absolute upper-left Y:");
    window.width = field(info, "Width:");
    window.height = field(info, "Height:");
    return window;
}

std::optional<XWindow> x_window(const std::string& name) {
    auto windows = x_windows(name);
    if (windows.empty()) return std::nullopt;
    return windows.front();
}

std::string shape_extents(const std::string& window_id, bool input) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return "no display";
    const ::Window window = std::stoul(window_id, nullptr, 16);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, window, input ? ShapeInput : ShapeBounding, &count, &ordering);
    // The extents are the union of all rectangles. For example, 10x10+0+0 and 10x10+20+5 give
    // "30x15+0+0".
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
    for (int i = 0; i < count; ++i) {
        left = std::min<int>(left, rects[i].x);
        top = std::min<int>(top, rects[i].y);
        right = std::max<int>(right, rects[i].x + rects[i].width);
        bottom = std::max<int>(bottom, rects[i].y + rects[i].height);
    }
    if (rects) XFree(rects);
    XCloseDisplay(display);
    // No rectangles means the shape is empty, for instance an input shape that lets every click
    // through.
    if (count == 0) return "empty";
    std::ostringstream out;
    out << right - left << "x" << bottom - top << "+" << left << "+" << top;
    return out.str();
}

OtherXClient::OtherXClient(const std::string& display)
    : display_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
    if (!display_) throw std::runtime_error("no X display " + display);
}

OtherXClient::~OtherXClient() { XCloseDisplay(display_); }

bool OtherXClient::grab(unsigned long keysym, unsigned modifiers) {
    // A refused grab comes back as an X error, caught here rather than ending the process.
    static int error_code;
    error_code = 0;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
        error_code = e->error_code;
        return 0;
    });
    XGrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_), False,
             GrabModeAsync, GrabModeAsync);
    // XSync waits until the server has handled the grab, so a refusal reaches the handler before
    // the previous handler is restored.
    XSync(display_, False);
    XSetErrorHandler(previous);
    return error_code == 0;
}

Screen::Screen() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display");
}

Screen::~Screen() { XCloseDisplay(display_); }

int Screen::width() const { return DisplayWidth(display_, DefaultScreen(display_)); }

int Screen::height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

std::vector<unsigned long> Screen::pixels(int x, int y, int width, int height) const {
    std::vector<unsigned long> out;
    each_pixel(display_, x, y, width, height, [&](const XImage&, unsigned long pixel) { out.push_back(pixel); });
    return out;
}

std::vector<std::uint8_t> Screen::rgb(int x, int y, int width, int height) const {
    std::vector<std::uint8_t> out;
    each_pixel(display_, x, y, width, height, [&](const XImage& image, unsigned long pixel) {
        // Three bytes per pixel, in red, green, blue order, so a full w x h image yields 3 * w * h
        // bytes.
        for (const unsigned long mask : {image.red_mask, image.green_mask, image.blue_mask})
            out.push_back(channel(pixel, mask));
    });
    return out;
}

void screenshot(const std::string& path) { run_capture({"import", "-window", "root", path}); }

}  // namespace support
