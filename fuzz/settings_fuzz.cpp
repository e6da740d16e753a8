// The settings reader, on the text of a settings.json: whatever it reads must survive being
// written in both forms and read again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = settings::parse(text);
    if (!record) return 0;
    if (settings::parse(settings::file_form(*record)) != record) std::abort();
    const auto value = nlohmann::ordered_json::parse(settings::compact_form(*record));
    if (settings::from_json(value) != record) std::abort();
    return 0;
}
