/*
 * Makes sure WebKit finds a full-length device id salt for one origin. keep_device_id_salt scans
 * the salt directory and reads each regular file with read_record as a GVariant dictionary. Files
 * recording the wanted origin as both origin and parent origin are kept when their name is 48 hex
 * digits and deleted otherwise. When none is kept, write_salt creates a new file with a random
 * 48-digit name and a fresh record.
 */
#include "shell/device_id_salt.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <chrono>
#include <cstdint>

namespace shell {

namespace {

namespace fs = std::filesystem;

// 48 hex digits: 24 random bytes at two digits each.
constexpr std::size_t SALT_LENGTH = 48;

bool loadable_name(const std::string& name) {
    return name.size() == SALT_LENGTH &&
           std::ranges::all_of(name, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The record WebKit keeps in a salt file: a GVariant dictionary of the origin, the top
// origin and the time of last use.
struct SaltRecord {
    std::string origin;
    std::string parent_origin;
};

std::optional<SaltRecord> read_record(const fs::path& file) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return std::nullopt;
    GBytes* bytes = g_bytes_new_take(contents, length);
    GVariant* record = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("a{sv}"), bytes, FALSE));
    g_bytes_unref(bytes);
    const char* origin = nullptr;
    const char* parent = nullptr;
    std::optional<SaltRecord> read;
    // The "&s" strings point into the record, so they are copied into SaltRecord before the record
    // is released. A file that lacks either key yields no record and is left alone.
    if (g_variant_lookup(record, "origin", "&s", &origin) && g_variant_lookup(record, "parentOrigin", "&s", &parent))
        read = SaltRecord{origin, parent};
    g_variant_unref(record);
    return read;
}

std::expected<void, std::string> write_salt(const fs::path& dir, const std::string& origin) {
    // Each byte is formatted as two upper-case digits, so zero bytes still count: 0x0A gives "0A",
    // and the name is always 48 characters long.
    std::array<std::uint8_t, SALT_LENGTH / 2> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
        return std::unexpected("no random bytes for the device id salt");
    std::string name;
    for (const std::uint8_t byte : random) name += fmt::format("{:02X}", byte);

    // lastTimeUsed is stored as seconds since the epoch, as a double.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "origin", g_variant_new_string(origin.c_str()));
    g_variant_builder_add(&builder, "{sv}", "parentOrigin", g_variant_new_string(origin.c_str()));
    g_variant_builder_add(&builder, "{sv}", "lastTimeUsed", g_variant_new_double(now));
    GVariant* record = g_variant_ref_sink(g_variant_builder_end(&builder));
    GError* error = nullptr;
    const bool written = g_file_set_contents((dir / name).c_str(), static_cast<const gchar*>(g_variant_get_data(record)),
                                             static_cast<gssize>(g_variant_get_size(record)), &error);
    g_variant_unref(record);
    if (written) return {};
    std::string message = fmt::format("cannot write the device id salt in {}: {}", dir.string(), error->message);
    g_error_free(error);
    return std::unexpected(message);
}

}  // namespace

std::expected<void, std::string> keep_device_id_salt(const fs::path& data_dir, std::string_view origin) {
    const fs::path dir = data_dir / "deviceidhashsalts" / "1";
    const std::string wanted(origin);
    bool kept = false;
    try {
        fs::create_directories(dir);
        // Every loadable salt for the origin is kept, even when there are several. Files of other
        // origins, unreadable files and non-regular entries are never touched.
        for (const auto& entry : fs::directory_iterator(dir)) {
            const auto record = entry.is_regular_file() ? read_record(entry.path()) : std::nullopt;
            if (!record || record->origin != wanted || record->parent_origin != wanted) continue;
            if (loadable_name(entry.path().filename().string()))
                kept = true;
            else
                fs::remove(entry.path());
        }
    } catch (const fs::filesystem_error& e) {
        // Creating the directory, listing it or removing a file can throw; the error is reported
        // with the salt directory, and no salt is written.
        return std::unexpected(fmt::format("device id salts in {}: {}", dir.string(), e.code().message()));
    }
    if (kept) return {};
    // A new salt is written only when no loadable one survived the scan, so an existing salt, and
    // the ids derived from it, carry over from run to run.
    return write_salt(dir, wanted);
}

}  // namespace shell
