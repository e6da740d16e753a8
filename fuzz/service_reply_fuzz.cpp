// The speech-to-text service's reply: the first two bytes choose the HTTP status, the rest is
// the body.
#include <cstdint>
#include <string_view>

#include "groq.hpp"

// The reply reader never opens a connection, so it needs no certificate roots.
namespace shell {
extern const std::string_view CA_ROOTS_PEM;
const std::string_view CA_ROOTS_PEM;
}  // namespace shell

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const long status = 100 + (data[0] | data[1] << 8) % 500;
    (void)groq::read_reply(status, std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    return 0;
}
