// The overlay's status panel as the desktop shows it, read back from the X server's screen
// or from a screenshot, to tell which state the page has painted. In both of the overlay's
// forms (the panel alone without compositing, the monitor-sized window with it) the panel
// is at the top centre of the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/x11.hpp"

namespace support {

// The status line's ink in each state: white "Dictée…" while recording, indigo
// "Transcription…" while transcribing, red for a message that ends the dictation.
enum class PanelInk { recording, transcribing, error };

// The panel's pixels, RGB, row by row.
struct PanelPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;

    // How many pixels of the status line are in `ink`.
    int ink_pixels(PanelInk ink) const;
    // The share of the panel's pixels that are not black (a window the toolkit never
    // painted is black here).
    double painted_share() const;
    // Whether it shows a painted panel whose status line is in `ink`.
    bool shows(PanelInk ink) const;
    // The figures above, for a failure message.
    std::string describe() const;
};

// The panel on the X server of DISPLAY, as it is on screen now.
class OverlayPanel {
public:
    OverlayPanel();

    PanelPicture picture() const;
    // The status line's raw pixels, to see the moment it changes.
    std::vector<unsigned long> status_line() const;

private:
    Screen screen_;
    int left_;
};

// The panel in a screenshot of the whole screen (a PNG); empty when it cannot be read.
PanelPicture panel_in_screenshot(const std::string& path);

// Waits until the panel shows `ink`, saves that frame of the whole screen to `path` as a
// PNG, and returns the panel as the saved picture holds it (empty when the panel never
// showed `ink`).
PanelPicture screenshot_when_panel_shows(PanelInk ink, const std::string& path,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace support
