// Reading the release manifest: what it offers this build, checked against the running
// version. On its own, free of the toolkit, so that it can be tested and fuzzed alone.
#include <fmt/format.h>

#include "shell/semver.hpp"
#include "shell/updater.hpp"

namespace shell::updater {

namespace {

#if defined(__x86_64__)
// The architecture part of the platform keys the manifest is searched for. On any other
// architecture the build stops at the #error instead of guessing a name.
constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view ARCH = "aarch64";
#elif defined(__i386__)
constexpr std::string_view ARCH = "i686";
#elif defined(__arm__)
constexpr std::string_view ARCH = "armv7";
#else
#error "no update platform name for this architecture"
#endif

// A text member that may be absent or null; anything else there is a fault of the manifest.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
    // Absent and null both give an empty optional, so "notes": null is accepted. A number, object
    // or array under the key fails the whole read, not just that field.
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) return std::nullopt;
    if (!member->is_string()) return std::unexpected(fmt::format("the update manifest's \"{}\" is not text", key));
    return member->get<std::string>();
}

}  // namespace

// The most specific key comes first: with ARCH x86_64 and a PACKAGE_TYPE of p, the keys are
// "linux-x86_64-p" then "linux-x86_64". read_manifest names keys[0] and keys[1] in its error, so
// the list must hold at least two.
std::vector<std::string> platform_keys() {
    return {fmt::format("linux-{}-{}", ARCH, PACKAGE_TYPE), fmt::format("linux-{}", ARCH)};
}

// The version is judged before anything else is read. A manifest whose release is not newer
// therefore yields an empty optional even when its notes, date or platforms are malformed. Only a
// newer release needs a usable download entry.
std::expected<std::optional<Update>, std::string> read_manifest(std::string_view text,
                                                                std::string_view current_version) {
    Json manifest;
    try {
        manifest = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {  // also out_of_range: a number beyond double range
        std::string_view what = error.what();
        // Drops everything up to and including the first "] " in the parser's message and keeps
        // the description. A message without one is kept whole.
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
        return std::unexpected(fmt::format("the update manifest is not valid JSON: {}", what));
    }
    if (!manifest.is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
    const auto version_member = manifest.find("version");
    if (version_member == manifest.end() || !version_member->is_string())
        return std::unexpected(std::string("the update manifest has no \"version\" text"));
    const std::string version_text = version_member->get<std::string>();
    const auto offered = semver::parse(version_text);
    if (!offered)
        return std::unexpected(fmt::format("the update manifest's version \"{}\" is not a semantic version: {}",
                                           version_text, offered.error()));
    const auto running = semver::parse(current_version);
    if (!running)
        return std::unexpected(fmt::format("the running version \"{}\" is not a semantic version: {}", current_version,
                                           running.error()));
    // Equal counts as not newer: running 1.2.0 against an offered 1.2.0 compares to 0 and returns
    // no update, not an error.
    if (semver::compare(*offered, *running) <= 0) return std::nullopt;

    Update update{.version = version_text, .current_version = std::string(current_version)};
    auto notes = optional_text(manifest, "notes");
    if (!notes) return std::unexpected(notes.error());
    auto date = optional_text(manifest, "pub_date");
    if (!date) return std::unexpected(date.error());
    update.body = *notes;
    update.date = *date;

    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return std::unexpected(std::string("the update manifest has no \"platforms\" object"));
    const auto keys = platform_keys();
    // entry starts at end so that, when no key matches, the check below sees end. The first key
    // present wins even if its value is not an object; that case is reported, with no fallback to
    // the next key.
    auto entry = platforms->end();
    std::string key;
    for (const std::string& candidate : keys)
        if ((entry = platforms->find(candidate)) != platforms->end()) {
            key = candidate;
            break;
        }
    if (entry == platforms->end())
        return std::unexpected(fmt::format("the update manifest has no download for {} or {}", keys[0], keys[1]));
    if (!entry->is_object()) return std::unexpected(fmt::format("the update manifest's \"{}\" is not an object", key));
    const auto url = entry->find("url");
    // is_string is tested before get_ref, which throws on another type. An empty url or signature
    // is refused the same as an absent one.
    if (url == entry->end() || !url->is_string() || url->get_ref<const std::string&>().empty())
        return std::unexpected(fmt::format("the update manifest's \"{}\" has no \"url\"", key));
    const auto signature = entry->find("signature");
    if (signature == entry->end() || !signature->is_string() || signature->get_ref<const std::string&>().empty())
        return std::unexpected(fmt::format("the update manifest's \"{}\" has no \"signature\"", key));
    update.url = url->get<std::string>();
    update.signature = signature->get<std::string>();
    return update;
}

}  // namespace shell::updater
