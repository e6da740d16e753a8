// The private-session helpers other tests build on: they start the real services and
// leave nothing running behind them.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/session.hpp"
#include "support/xvfb.hpp"

namespace {

bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

TEST(Session, RunCaptureFeedsInputAndCollectsBothStreams) {
    auto result = support::run_capture({"sh", "-c", "cat; echo oops >&2; exit 3"},
                                       {{"MURMORA_UNUSED", std::nullopt}}, "hello");
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "hello");
    EXPECT_EQ(result.err, "oops\n");
}

TEST(Session, RunCaptureAppliesEnvironmentChanges) {
    support::ScopedEnv outer("MURMORA_OUTER", "kept");
    auto result = support::run_capture({"sh", "-c", "echo \"$MURMORA_OUTER/$MURMORA_SET\""},
                                       {{"MURMORA_SET", "set"}});
    EXPECT_EQ(result.out, "kept/set\n");
}

TEST(Session, ScopedEnvRestoresPreviousState) {
    unsetenv("MURMORA_SCOPED");
    {
        support::ScopedEnv env("MURMORA_SCOPED", "1");
        EXPECT_STREQ(std::getenv("MURMORA_SCOPED"), "1");
    }
    EXPECT_EQ(std::getenv("MURMORA_SCOPED"), nullptr);
}

TEST(Session, PrivateBusKeyringAndDconfStartAndStop) {
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string outer = before ? before : "";
    {
        support::PrivateBus bus;
        EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        // Nothing is activated on demand: the keyring exists only once started.
        EXPECT_FALSE(bus.has_owner("org.freedesktop.secrets"));
        {
            support::Keyring keyring(bus);
            EXPECT_TRUE(bus.has_owner("org.freedesktop.secrets"));
            support::Dconf dconf(bus);
            EXPECT_TRUE(bus.has_owner("ca.desrt.dconf"));
        }
        EXPECT_TRUE(bus.wait_for_name("org.freedesktop.DBus"));
        // Both services are gone with their objects.
        for (int i = 0; i < 200 && bus.has_owner("org.freedesktop.secrets"); ++i) usleep(10'000);
        EXPECT_FALSE(bus.has_owner("org.freedesktop.secrets"));
        EXPECT_FALSE(bus.has_owner("ca.desrt.dconf"));
    }
    const char* after = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(after ? after : "", outer);
}

TEST(Session, DaemonIsStoppedOnDestruction) {
    int pid = -1;
    {
        support::Daemon daemon({"sleep", "600"});
        pid = daemon.pid();
        EXPECT_TRUE(alive(pid));
    }
    EXPECT_FALSE(alive(pid));
}

TEST(Session, TempDirRemovesReadOnlyContent) {
    std::filesystem::path kept;
    {
        support::TempDir dir;
        kept = dir.path();
        std::filesystem::create_directory(dir / "locked");
        support::write_file(dir / "locked" / "file", "x");
        std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// A server that resets when its last client leaves refuses the clients that come during the
// reset: the window manager a test starts while polling the display would miss it.
TEST(Session, XvfbKeepsItsStateWhenItsLastClientLeaves) {
    support::Xvfb x;
    ASSERT_EQ(support::run_capture({"xprop", "-root", "-f", "MURMORA_MARK", "8s", "-set", "MURMORA_MARK", "kept"})
                  .exit_code,
              0);
    for (int look = 0; look < 5; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(support::run_capture({"xprop", "-root", "MURMORA_MARK"}).out, "MURMORA_MARK(STRING) = \"kept\"\n")
            << "look " << look;
    }
}

}  // namespace
