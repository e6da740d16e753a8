// The settings, as the file gives them and as the page does. The text of a settings.json:
// whatever the reader takes must survive being written in both forms and read again. The
// same text as the page's `set_settings` argument (any JSON, read as a value): an accepted
// record is saved, and the file then reads back as that record.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "settings.hpp"

namespace {

void read_as_file(std::string_view text) {
    auto record = settings::parse(text);
    if (!record) return;
    if (settings::parse(settings::file_form(*record)) != record) std::abort();
    const auto value = nlohmann::ordered_json::parse(settings::compact_form(*record));
    if (settings::from_json(value) != record) std::abort();
}

void read_as_page_value(std::string_view text) {
    const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    auto record = settings::from_json(value);
    if (!record) return;
    if (!settings::set_settings(*record) || settings::load() != *record) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The saves go to a configuration folder of the target's own.
    static std::string folder = (std::filesystem::temp_directory_path() / "settings-fuzz-XXXXXX").string();
    if (!mkdtemp(folder.data())) std::abort();
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_as_file(text);
    read_as_page_value(text);
    return 0;
}
