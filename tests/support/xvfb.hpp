// A virtual X display of the test's own, so that key grabs made by parallel tests on the
// shared display do not meet. Points DISPLAY at it for the object's life.
#pragma once

#include <memory>
#include <string>

#include "support/session.hpp"

namespace support {

class Xvfb {
public:
    explicit Xvfb(std::string screen = "1280x800x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }  // ":N"

private:
    std::unique_ptr<Daemon> server_;
    std::string display_;
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace support
