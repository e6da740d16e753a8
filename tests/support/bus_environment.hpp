// One private session bus for a whole test process. GLib makes the process's session-bus
// connection once, at first use, so tests that use it in-process (libsecret, GSettings,
// GDBus) must share one bus. Register in the test file:
//
//   const auto* const bus_environment =
//       testing::AddGlobalTestEnvironment(new support::BusEnvironment);
//
// and reach the bus with support::BusEnvironment::bus().
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "support/session.hpp"

namespace support {

class BusEnvironment : public testing::Environment {
public:
    void SetUp() override { instance() = std::make_unique<PrivateBus>(); }
    void TearDown() override { instance().reset(); }

    static PrivateBus& bus() { return *instance(); }

private:
    static std::unique_ptr<PrivateBus>& instance() {
        static std::unique_ptr<PrivateBus> bus;
        return bus;
    }
};

}  // namespace support
