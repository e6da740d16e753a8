/*
 * Reads minisign public keys and signatures from the base64-wrapped form of their files and checks
 * them with libsodium. Each parser decodes the outer base64, splits the result into lines and
 * checks the line count and comment prefixes. It then decodes the binary line, checks its exact
 * length and copies the fixed-size fields with copy_to. verify compares the key ids, checks the
 * signature over the data or its BLAKE2b hash, and then checks the global signature over the
 * signature and trusted comment.
 */
#include "shell/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace shell::minisign {

namespace {

// Prefixes that the first and third lines must start with; the trusted comment's text is whatever
// follows TRUSTED.
constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";

// Uses standard padded base64 with no ignored characters. The buffer of 3 bytes per 4 characters,
// plus 3, fits any input. The end-pointer check refuses text that has anything left after the
// decodable part, such as a trailing blank.
std::optional<std::string> decode(std::string_view text) {
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// The file's lines without their line ends ("\n" or "\r\n"); a last line end is optional
// and empty lines after the content are ignored.
std::vector<std::string_view> lines_of(std::string_view text) {
    // For example, "a\r\nb\n\n" splits into "a", "b" and "", and the trailing empty line is
    // dropped, leaving two lines. Empty lines in the middle are kept, so they count toward the
    // totals the parsers check.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Copies exactly N bytes from the front of bytes, so the caller must check the length first; the
// parsers do so with the exact sizes 42, 74 and 64.
template <size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

}  // namespace

// Prints the bytes from last to first, so an id stored as 01 02 03 04 05 06 07 08 shows as
// "0807060504030201".
std::string key_id_text(const KeyId& id) {
    std::string text;
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) text += fmt::format("{:02X}", *byte);
    return text;
}

// The outer base64 holds the two-line file, and its second line decodes to 42 bytes: "Ed" (2), key
// id (8) and key (32). Any other line count, size or algorithm tag is refused with its own
// message.
std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded) {
    const auto file = decode(encoded);
    if (!file) return std::unexpected(std::string("the public key is not valid base64"));
    const auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED))
        return std::unexpected(std::string("the public key is not a minisign public key file"));
    const auto bytes = decode(lines[1]);
    if (!bytes) return std::unexpected(std::string("the public key's key line is not valid base64"));
    if (bytes->size() != 42)
        return std::unexpected(fmt::format("the public key has {} bytes instead of 42", bytes->size()));
    if (!bytes->starts_with("Ed")) return std::unexpected(std::string("the public key is not an Ed25519 key"));
    PublicKey key;
    copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_to(key.key, std::string_view(*bytes).substr(10));
    return key;
}

// The file has four lines in fixed order, and the second decodes to 74 bytes: tag (2), key id (8)
// and signature (64). "ED" marks a signature over the data's hash and "Ed" one over the data
// itself; any other tag is refused.
std::expected<Signature, std::string> parse_signature(std::string_view encoded) {
    const auto file = decode(encoded);
    if (!file) return std::unexpected(std::string("the signature is not valid base64"));
    const auto lines = lines_of(*file);
    if (lines.size() != 4)
        return std::unexpected(fmt::format("the signature file has {} lines instead of 4", lines.size()));
    if (!lines[0].starts_with(UNTRUSTED))
        return std::unexpected(std::string("the signature file does not start with an untrusted comment"));
    if (!lines[2].starts_with(TRUSTED))
        return std::unexpected(std::string("the signature file's third line is not a trusted comment"));

    const auto bytes = decode(lines[1]);
    if (!bytes) return std::unexpected(std::string("the signature line is not valid base64"));
    if (bytes->size() != 74)
        return std::unexpected(fmt::format("the signature has {} bytes instead of 74", bytes->size()));
    Signature signature;
    if (bytes->starts_with("ED")) signature.prehashed = true;
    else if (!bytes->starts_with("Ed"))
        return std::unexpected(std::string("the signature's algorithm is not supported (only Ed25519)"));
    copy_to(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_to(signature.signature, std::string_view(*bytes).substr(10));

    // Kept without the prefix and without a line end; this is the text the global signature
    // covers.
    signature.trusted_comment = lines[2].substr(TRUSTED.size());
    const auto global = decode(lines[3]);
    if (!global) return std::unexpected(std::string("the global signature is not valid base64"));
    if (global->size() != 64)
        return std::unexpected(fmt::format("the global signature has {} bytes instead of 64", global->size()));
    copy_to(signature.global_signature, *global);
    return signature;
}

// Stops at the first check that fails, so a key mismatch is reported before any signature is
// computed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const unsigned char> data) {
    // sodium_init may be called repeatedly; only a negative result means libsodium cannot be used.
    if (sodium_init() < 0) return std::unexpected(std::string("the signature library cannot start"));
    if (signature.key_id != key.key_id)
        return std::unexpected(fmt::format("the file was signed with key {}, not with the trusted key {}",
                                           key_id_text(signature.key_id), key_id_text(key.key_id)));
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    std::span<const unsigned char> message = data;
    // For a prehashed signature, the signed message is the 64-byte unkeyed BLAKE2b hash of the
    // data rather than the data.
    if (signature.prehashed) {
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        message = hash;
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0)
        return std::unexpected(std::string("the signature does not match the file"));

    // The global signature covers the 64 signature bytes followed directly by the trusted
    // comment's text, so changing either one makes this check fail.
    std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("the trusted comment does not match its signature"));
    return {};
}

}  // namespace shell::minisign
