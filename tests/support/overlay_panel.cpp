/*
 * Reads the overlay's status panel from pixels, either live from the X screen or from a PNG, and
 * judges which state it shows. Both paths end as a PanelPicture, a packed RGB crop of the panel at
 * the top centre. Its checks count non-black pixels over the whole panel, and pixels of one ink
 * inside the status line. screenshot_when_panel_shows polls the live panel, grabs the full frame
 * once it matches, saves it, and reads it back from the file.
 */
#include "support/overlay_panel.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <stdexcept>

#include "recording.hpp"
#include "support/app_fixture.hpp"
#include "support/x11.hpp"

namespace support {

namespace {

constexpr int PANEL_WIDTH = int(recording::PANEL_WIDTH);
constexpr int PANEL_HEIGHT = int(recording::PANEL_HEIGHT);
constexpr int PANEL_TOP = int(recording::PANEL_TOP);
// The status line: the panel's lower part, inside its padding and below the pictogram
// row, whose waveforms and glow are drawn in the error's red.
constexpr int LINE_LEFT = 20, LINE_TOP = PANEL_HEIGHT - 28, LINE_WIDTH = PANEL_WIDTH - 40, LINE_HEIGHT = 20;
// Enough pixels of an ink for a word of the status line, not for a stray one.
constexpr int MIN_INK_PIXELS = 20;
// shows needs at least 90 % of the panel's pixels to be non-black, so a partly painted window
// fails.
constexpr double MIN_PAINTED_SHARE = 0.9;

// With a 1920-pixel screen and a 400-pixel panel, left is 760; a screen narrower than the panel
// gives a negative left.
int panel_left(int screen_width) { return (screen_width - PANEL_WIDTH) / 2; }

// The panel out of a picture of the whole screen; empty when the picture is too small.
PanelPicture panel_of(const std::uint8_t* pixels, int stride, int channels, int width, int height) {
    PanelPicture picture;
    const int left = panel_left(width);
    if (left < 0 || height < PANEL_TOP + PANEL_HEIGHT) return picture;
    picture.width = PANEL_WIDTH;
    picture.height = PANEL_HEIGHT;
    for (int y = PANEL_TOP; y < PANEL_TOP + PANEL_HEIGHT; ++y)
        for (int x = left; x < left + PANEL_WIDTH; ++x) {
            // Only the first three bytes of each pixel are copied, so a pixbuf with alpha gives
            // the same packed RGB as one without.
            const std::uint8_t* p = pixels + std::size_t(y) * stride + std::size_t(x) * channels;
            picture.rgb.insert(picture.rgb.end(), p, p + 3);
        }
    return picture;
}

bool in_ink(PanelInk ink, int r, int g, int b) {
    switch (ink) {
        // Recording ink is near-white, with every channel at least 200. The other two inks need
        // their own channel high and well above the rest.
        case PanelInk::recording: return std::min({r, g, b}) >= 200;
        case PanelInk::transcribing: return b >= 180 && b - r >= 50 && b - g >= 40;
        case PanelInk::error: return r >= 180 && r - g >= 60 && r - b >= 60;
    }
    return false;
}

}  // namespace

int PanelPicture::ink_pixels(PanelInk ink) const {
    int count = 0;
    // A buffer that does not match the size, such as an empty picture's, counts no ink instead of
    // reading out of range.
    if (rgb.size() != std::size_t(width) * height * 3) return count;
    for (int y = LINE_TOP; y < std::min(height, LINE_TOP + LINE_HEIGHT); ++y)
        for (int x = LINE_LEFT; x < std::min(width, LINE_LEFT + LINE_WIDTH); ++x) {
            const auto* p = &rgb[(std::size_t(y) * width + x) * 3];
            count += in_ink(ink, p[0], p[1], p[2]);
        }
    return count;
}

double PanelPicture::painted_share() const {
    if (rgb.empty()) return 0;
    std::size_t painted = 0;
    // A pixel counts as painted when its brightest channel exceeds 8.
    for (std::size_t i = 0; i < rgb.size(); i += 3) painted += std::max({rgb[i], rgb[i + 1], rgb[i + 2]}) > 8;
    return double(painted) / double(rgb.size() / 3);
}

bool PanelPicture::shows(PanelInk ink) const {
    return painted_share() >= MIN_PAINTED_SHARE && ink_pixels(ink) >= MIN_INK_PIXELS;
}

std::string PanelPicture::describe() const {
    return std::to_string(width) + "x" + std::to_string(height) + " panel, " +
           std::to_string(int(painted_share() * 100)) + " % painted; status line pixels in white " +
           std::to_string(ink_pixels(PanelInk::recording)) + ", indigo " +
           std::to_string(ink_pixels(PanelInk::transcribing)) + ", red " + std::to_string(ink_pixels(PanelInk::error));
}

// screen_ is declared before left_, so it is built first and its width is ready here.
OverlayPanel::OverlayPanel() : left_(panel_left(screen_.width())) {}

PanelPicture OverlayPanel::picture() const {
    return {PANEL_WIDTH, PANEL_HEIGHT, screen_.rgb(left_, PANEL_TOP, PANEL_WIDTH, PANEL_HEIGHT)};
}

std::vector<unsigned long> OverlayPanel::status_line() const {
    return screen_.pixels(left_ + LINE_LEFT, PANEL_TOP + LINE_TOP, LINE_WIDTH, LINE_HEIGHT);
}

PanelPicture panel_in_screenshot(const std::string& path) {
    GError* error = nullptr;
    GdkPixbuf* screen = gdk_pixbuf_new_from_file(path.c_str(), &error);
    g_clear_error(&error);
    // An unreadable file gives an empty picture, and the error text is dropped.
    if (!screen) return {};
    const PanelPicture picture =
        panel_of(gdk_pixbuf_read_pixels(screen), gdk_pixbuf_get_rowstride(screen), gdk_pixbuf_get_n_channels(screen),
                 gdk_pixbuf_get_width(screen), gdk_pixbuf_get_height(screen));
    // panel_of has copied the bytes, so the pixbuf can be released first.
    g_object_unref(screen);
    return picture;
}

PanelPicture screenshot_when_panel_shows(PanelInk ink, const std::string& path, std::chrono::milliseconds limit) {
    const OverlayPanel panel;
    const Screen screen;
    const int width = screen.width(), height = screen.height();
    // The frame saved is the one the panel was seen in: a state that lasts a moment (and
    // a loaded machine) cannot slip between the look and the picture.
    std::vector<std::uint8_t> frame;
    const bool seen = wait_until(
        [&] {
            // The cheap panel-sized read filters first. Only a match pays for the full-screen
            // grab, which is then checked on its own.
            if (!panel.picture().shows(ink)) return false;
            frame = screen.rgb(0, 0, width, height);
            return panel_of(frame.data(), width * 3, 3, width, height).shows(ink);
        },
        limit);
    if (!seen) return {};
    // The pixbuf borrows frame's bytes with no destroy callback, so frame must outlive the unref
    // below.
    GdkPixbuf* picture = gdk_pixbuf_new_from_data(frame.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                  nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr);
    g_object_unref(picture);
    // The message is copied before g_clear_error frees it.
    const std::string why = error ? error->message : "";
    g_clear_error(&error);
    if (!saved) throw std::runtime_error("cannot write " + path + ": " + why);
    return panel_in_screenshot(path);
}

}  // namespace support
