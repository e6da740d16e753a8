// The strict base64 decoder, on the recording text a page hands over: an accepted text is
// canonical, so its length fixes the number of bytes. The decoded recording then goes
// through the repair of repeated MP4 boxes: never longer, and a second repair changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base64.hpp"
#include "mp4_repeats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = base64::decode(text);
    if (!bytes) return 0;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    if (text.size() % 4 != 0 || bytes->size() != text.size() / 4 * 3 - padding) std::abort();

    auto repaired = *bytes;
    mp4::drop_repeated_boxes(repaired);
    if (repaired.size() > bytes->size()) std::abort();
    auto again = repaired;
    mp4::drop_repeated_boxes(again);
    if (again != repaired) std::abort();
    return 0;
}
