// Minisign public keys and signatures, read from the text of their files and checked with
// libsodium's Ed25519.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of "Ed", an
// 8-byte key id and the 32-byte Ed25519 key. A signature file (".minisig") is four:
//   untrusted comment: ...
//   base64 of the algorithm ("Ed": the file itself is signed; "ED": its BLAKE2b-512 hash
//     is), the signer's key id and the 64-byte signature
//   trusted comment: ...
//   base64 of the 64-byte global signature over the signature and the trusted comment's
//     text, so that the comment cannot be changed either
// Where these travel inside other text (the program's configuration, a release manifest),
// each whole file is base64-encoded once more; the functions here take that outer form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// `encoded` is the base64 of the public key file's text.
std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded);
// `encoded` is the base64 of the signature file's text.
std::expected<Signature, std::string> parse_signature(std::string_view encoded);

// Succeeds only when the key ids match, the signature holds for `data` and the global
// signature holds for the trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const unsigned char> data);

// The key id as minisign shows it: 16 upper-case hexadecimal digits of the id read as a
// little-endian number.
std::string key_id_text(const KeyId& id);

}  // namespace shell::minisign
