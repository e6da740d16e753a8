// What the update server sends: the release manifest, read against a running version, with
// the minisign signature it carries; and, on the same text, the minisign key and signature
// readers and the semantic versions they all rest on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/minisign.hpp"
#include "shell/semver.hpp"
#include "shell/updater.hpp"

namespace {

void check_signature(std::string_view encoded, std::string_view data) {
    auto signature = shell::minisign::parse_signature(encoded);
    if (!signature) return;
    // A key of its own id, so that the check goes as far as the signatures themselves.
    shell::minisign::PublicKey key{.key_id = signature->key_id};
    const auto bytes = reinterpret_cast<const unsigned char*>(data.data());
    (void)shell::minisign::verify(key, *signature, {bytes, data.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto update = shell::updater::read_manifest(text, "0.1.5"); update && *update)
        check_signature((*update)->signature, text);
    (void)shell::minisign::parse_public_key(text);
    check_signature(text, text);
    if (auto version = shell::semver::parse(text)) {
        if (shell::semver::compare(*version, *version) != 0) std::abort();
        auto running = shell::semver::parse("0.1.5");
        if ((shell::semver::compare(*version, *running) < 0) != (shell::semver::compare(*running, *version) > 0))
            std::abort();
    }
    return 0;
}
