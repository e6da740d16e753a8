// What the next start makes of the release noted as installed before a restart.
#include "shell/update_outcome.hpp"

#include <gtest/gtest.h>

#include "support/session.hpp"

namespace {

using shell::updater::note_installed;
using shell::updater::read_outcome;

TEST(UpdateOutcome, AReleaseThatDidNotTakeStaysRefusedUntilAnotherTakes) {
    const support::TempDir dir("murmora-update-outcome");
    const auto records = dir / "app";
    // Before any release has been noted as installed, there is nothing to refuse and no notice,
    // whatever version is running.
    const auto nothing = read_outcome(records, "0.1.5");
    EXPECT_EQ(nothing.refused, std::nullopt);
    EXPECT_EQ(nothing.notice, std::nullopt);

    ASSERT_TRUE(note_installed(records, "0.2.0"));
    // The start after noting 0.2.0 still runs 0.1.5, so the update did not take: 0.2.0 becomes
    // refused, with a notice on this start only.
    const auto found_out = read_outcome(records, "0.1.5");
    EXPECT_EQ(found_out.refused, "0.2.0");
    EXPECT_EQ(found_out.notice,
              "the update to 0.2.0 was installed, but the program that started after it is 0.1.5: 0.2.0 is not "
              "installed again");
    // The next start keeps refusing it, without saying so again.
    const auto next_start = read_outcome(records, "0.1.5");
    EXPECT_EQ(next_start.refused, "0.2.0");
    EXPECT_EQ(next_start.notice, std::nullopt);

    ASSERT_TRUE(note_installed(records, "0.2.1"));
    const auto took = read_outcome(records, "0.2.1");
    EXPECT_EQ(took.refused, std::nullopt);
    EXPECT_EQ(took.notice, std::nullopt);
    EXPECT_EQ(read_outcome(records, "0.2.1").refused, std::nullopt);
}

TEST(UpdateOutcome, ANoteThatCannotBeWrittenSaysWhere) {
    const support::TempDir dir("murmora-update-outcome");
    // A plain file stands where the records directory should be, so writing update-installed under
    // it fails and the error gives that full path.
    support::write_file(dir / "file", "");
    EXPECT_EQ(note_installed(dir / "file", "0.2.0").error(), "cannot write " + (dir / "file" / "update-installed").string());
}

}  // namespace
