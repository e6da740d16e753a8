// The strict base64 decoder, on the recording text a page hands over: an accepted text is
// canonical, so its length fixes the number of bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = base64::decode(text);
    if (!bytes) return 0;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    if (text.size() % 4 != 0 || bytes->size() != text.size() / 4 * 3 - padding) std::abort();
    return 0;
}
