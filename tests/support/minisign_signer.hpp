// Minisign key pairs and signature files made in tests with libsodium, in the same text
// forms the minisign tool writes, to check the updater's verifier against.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

struct SigningKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
};

// A fresh Ed25519 key pair under the given key id.
SigningKey make_signing_key(std::array<std::uint8_t, 8> key_id);

std::string base64(std::string_view bytes);

// The public key file's text, and its base64 (the form the configuration holds).
std::string public_key_file(const SigningKey& key);
std::string encoded_public_key(const SigningKey& key);

// A release's trusted comment, as the release is signed: the package's file name and
// the version it is offered as.
std::string release_comment(std::string_view file, std::string_view version);

// The ".minisig" text for `data`: prehashed ("ED") or not ("Ed"), with that trusted comment.
std::string signature_file(const SigningKey& key, std::string_view data, bool prehashed = true,
                           std::string_view trusted_comment = "timestamp:1700000000\tfile:update.deb");

}  // namespace support
