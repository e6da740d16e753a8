// With a compositing manager the overlay covers its monitor from the desktop origin, and
// takes the pointer only on its panel so clicks elsewhere reach the windows below.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/overlay_placement.hpp"

TEST(OverlayWindow, WithCompositingItCoversTheMonitorAndTakesInputOnThePanel) {
    std::filesystem::create_directories(MURMORA_SOURCE_DIR "/test-output");
    const auto placement = support::place_overlay_once(true, MURMORA_SOURCE_DIR "/test-output/overlay-composited.png");
    EXPECT_TRUE(placement.shown_at_toggle);
    EXPECT_TRUE(placement.picture.shows(support::PanelInk::recording)) << placement.picture.describe();
    EXPECT_EQ(placement.window.width, 1920);
    EXPECT_EQ(placement.window.height, 1080);
    EXPECT_EQ(placement.window.x, 0);
    EXPECT_EQ(placement.window.y, 0);
    EXPECT_EQ(placement.drawn, "1920x1080+0+0");
    EXPECT_EQ(placement.input, "230x74+845+24");
}
