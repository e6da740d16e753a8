// The stand-alone fake portal as black-box tests use it: started as a child on a private
// bus, it prints "ready" and logs the key events that reach its EIS server.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "input/connection.hpp"
#include "support/session.hpp"

using namespace std::chrono_literals;

namespace {

// Reads the whole file and splits it on newlines. A final line without a newline is still counted,
// and an empty file gives no lines.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(support::read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(FakePortalTool, LogsTheKeysOfAPaste) {
    support::PrivateBus bus;
    support::TempDir dir;
    const auto log = dir / "keys.log";
    // The fake portal runs as a child on the private bus with the dvorak layout. Reading "ready"
    // first ensures it is listening before input::open.
    support::Daemon portal({std::string(MURMORA_TEST_TOOLS_DIR) + "/fake_portal", "--log", log.string(), "--layout",
                            "us(dvorak)"},
                           support::Daemon::Options{.pipe_stdout = true});
    ASSERT_EQ(portal.read_line(), "ready");

    auto connection = input::open(input::Settings{});
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(input::send_key(*connection, input::Control{}, input::Direction::press));
    ASSERT_TRUE(input::send_key(*connection, U'v', input::Direction::click));
    ASSERT_TRUE(input::send_key(*connection, input::Control{}, input::Direction::release));
    input::close(*connection);

    std::vector<std::string> lines;
    // The portal logs on its own schedule, so the test polls up to 200 times, 10 ms apart, about 2
    // s in all, for the four lines.
    for (int i = 0; i < 200 && lines.size() < 4; ++i) {
        std::this_thread::sleep_for(10ms);
        lines = lines_of(log);
    }
    ASSERT_EQ(lines.size(), 4u);
    // Under us(dvorak) the 'v' click must log code 52 pressed then released, between the Control
    // press and release. Only each line's prefix is checked.
    const char* expected[] = {"key 29 1 ", "key 52 1 ", "key 52 0 ", "key 29 0 "};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
}

}  // namespace
