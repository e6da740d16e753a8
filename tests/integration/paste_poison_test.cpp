// The poisoned mark of the connection cache. The mark is permanent for the process, so
// this program holds only this test.
#include "paste.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/clipboard.hpp"
#include "support/paste_desktop.hpp"

using namespace std::chrono_literals;

namespace {

TEST(PastePoison, AHolderLeavingByAnExceptionPoisonsTheCacheForGood) {
    support::PasteDesktop desktop;
    const shell::App& app = desktop.app();

    try {
        paste::CacheLock lock;
        throw std::runtime_error("fault inside the lock");
    } catch (const std::runtime_error&) {
    }
    {
        paste::CacheLock lock;
        EXPECT_TRUE(paste::CACHED_INPUT.poisoned);
    }

    testing::internal::CaptureStderr();
    paste::prewarm();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[paste] prewarm: cache mutex poisoned: poisoned lock: another task failed inside\n");

    auto simulated = paste::simulate_paste();
    ASSERT_FALSE(simulated);
    EXPECT_EQ(simulated.error(), "cache mutex: poisoned lock: another task failed inside");

    ASSERT_TRUE(shell::clipboard::write_text(app, "précédent"));
    auto pasted = paste::paste_text(app, "transcription");
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error(), "cache mutex: poisoned lock: another task failed inside");
    EXPECT_EQ(shell::clipboard::read_text(app).value_or(""), "transcription");

    // Nothing was opened or sent, and the mark stays.
    EXPECT_TRUE(desktop.portal.calls().empty());
    EXPECT_EQ(desktop.eis.client_count(), 0);
    EXPECT_FALSE(paste::simulate_paste());
}

}  // namespace
