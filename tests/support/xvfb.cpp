#include "support/xvfb.hpp"

#include <stdexcept>

namespace support {

Xvfb::Xvfb(std::string screen) {
    Daemon::Options options;
    options.pipe_stdout = true;
    options.silence_stderr = true;
    // The server picks a free display and writes its number once it accepts clients. It
    // never resets: a reset when the last client leaves refuses whoever connects meanwhile.
    server_ = std::make_unique<Daemon>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                 std::move(screen)},
        std::move(options));
    const std::string number = server_->read_line();
    if (number.empty()) throw std::runtime_error("Xvfb gave no display number");
    display_ = ":" + number;
    env_ = std::make_unique<ScopedEnv>("DISPLAY", display_);
}

Xvfb::~Xvfb() = default;

}  // namespace support
