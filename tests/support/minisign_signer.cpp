/*
 * Builds minisign keys and signature files with libsodium, in the text the minisign tool writes.
 * make_signing_key must run first because it starts libsodium. Its key feeds public_key_file and
 * signature_file, which lay out binary records and base64 them. A signature file holds two Ed25519
 * signatures: one over the data (or its BLAKE2b hash), and a global one over that signature
 * followed by the trusted comment.
 */
#include "support/minisign_signer.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace support {

namespace {

std::string as_text(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Writes the key id as uppercase hex from its last byte to its first, so {0x01, ..., 0xAB} starts
// with "AB" and ends with "01".
std::string hex_id(const std::array<std::uint8_t, 8>& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text += digits[*byte >> 4];
        text += digits[*byte & 15];
    }
    return text;
}

}  // namespace

SigningKey make_signing_key(std::array<std::uint8_t, 8> key_id) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    SigningKey key{.key_id = key_id};
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    return key;
}

std::string base64(std::string_view bytes) {
    // The encoded length leaves room for a terminating NUL, which lets the buffer be returned
    // below as a C string.
    std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return out.data();
}

std::string public_key_file(const SigningKey& key) {
    // The binary key record is the two algorithm bytes, the 8-byte key id and the 32-byte public
    // key: 42 bytes.
    const std::string bytes = "Ed" + as_text(key.key_id.data(), 8) + as_text(key.public_key.data(), 32);
    return "untrusted comment: minisign public key " + hex_id(key.key_id) + "\n" + base64(bytes) + "\n";
}

// This is base64 of the whole file text, comment line included, not of the 42-byte record alone.
std::string encoded_public_key(const SigningKey& key) { return base64(public_key_file(key)); }

std::string release_comment(std::string_view file, std::string_view version) {
    return "timestamp:1700000000\tfile:" + std::string(file) + "\tversion:" + std::string(version);
}

std::string signature_file(const SigningKey& key, std::string_view data, bool prehashed,
                           std::string_view trusted_comment) {
    std::string message(data);
    if (prehashed) {
        // crypto_generichash is BLAKE2b; at its largest output of 64 bytes, the signature covers
        // this hash instead of the data, which "ED" marks.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        message = as_text(hash, sizeof hash);
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         key.secret_key.data());
    // Because the global signature covers the data signature plus the trusted comment, a changed
    // comment fails even when the data signature holds.
    const std::string signed_comment = as_text(signature, sizeof signature) + std::string(trusted_comment);
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), key.secret_key.data());
    const std::string line = std::string(prehashed ? "ED" : "Ed") + as_text(key.key_id.data(), 8) +
                             as_text(signature, sizeof signature);
    return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + base64(as_text(global, sizeof global)) + "\n";
}

}  // namespace support
