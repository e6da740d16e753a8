// Without a compositing manager a transparent window is painted black: the overlay shrinks
// to the panel at the top centre of the monitor, and only the panel is drawn.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/overlay_placement.hpp"

TEST(OverlayWindow, WithoutCompositingItCoversOnlyThePanel) {
    std::filesystem::create_directories(MURMORA_SOURCE_DIR "/test-output");
    const auto placement = support::place_overlay_once(false, MURMORA_SOURCE_DIR "/test-output/overlay-plain-x11.png");
    EXPECT_TRUE(placement.shown_at_toggle);
    EXPECT_TRUE(placement.picture.shows(support::PanelInk::recording)) << placement.picture.describe();
    EXPECT_EQ(placement.window.width, 230);
    EXPECT_EQ(placement.window.height, 98);
    EXPECT_EQ(placement.window.x, (1920 - 230) / 2);
    EXPECT_EQ(placement.window.y, 0);
    // The bounding shape leaves out the 24 pixels above the panel.
    EXPECT_EQ(placement.drawn, "230x74+0+24");
    EXPECT_EQ(placement.input, "230x74+0+24");
}
