// Reading and checking minisign keys and signatures: signatures made here with libsodium,
// files written by the minisign tool itself, and every way a key or signature can be wrong.
#include "shell/minisign.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>

#include "pages.hpp"
#include "shell_config.hpp"
#include "support/minisign_signer.hpp"
#include "support/session.hpp"

namespace {

using namespace std::string_literals;

using shell::minisign::parse_public_key;
using shell::minisign::parse_signature;
using shell::minisign::verify;

// Key ids shown as text come out last byte first: ID_A prints as EFCDAB8967452301 and ID_B as
// 1032547698BADCFE.
constexpr std::array<std::uint8_t, 8> ID_A = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr std::array<std::uint8_t, 8> ID_B = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
// The s suffix keeps the bytes after the zero, so verification must use the full length.
const std::string DATA = "the package\0with a zero byte and more"s;

// A byte view over the same characters, with no copy.
std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Parses both and verifies; the first error on the way, or "" for a good signature.
std::string outcome(const std::string& encoded_key, const std::string& encoded_signature, std::string_view data) {
    // Key errors win over signature errors, and both win over the verification result.
    const auto key = parse_public_key(encoded_key);
    if (!key) return key.error();
    const auto signature = parse_signature(encoded_signature);
    if (!signature) return signature.error();
    const auto verified = verify(*key, *signature, bytes_of(data));
    return verified ? "" : verified.error();
}

// Replaces line `index` (0-based) of a file's text.
std::string with_line(const std::string& file, size_t index, const std::string& line) {
    // Splits on '\n'. A final newline adds no empty line, and when find gives npos the substr
    // takes the rest. "a\nb\n" and "a\nb" both give {"a","b"}. A '\r' stays inside its line. at()
    // throws if index is past the last line. Every line is written back with '\n', so the result
    // always ends with one.
    std::vector<std::string> lines;
    for (size_t start = 0; start < file.size();) {
        const size_t end = file.find('\n', start);
        lines.push_back(file.substr(start, end - start));
        start = end == std::string::npos ? file.size() : end + 1;
    }
    lines.at(index) = line;
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// The signature line's bytes, changed and written back.
std::string with_signature_bytes(const std::string& file, const std::function<void(std::string&)>& change) {
    // The second line (index 1) holds the signature's bytes. They are decoded into a buffer of at
    // most 74 bytes, trimmed to the decoded length, changed, and written back as base64.
    const auto start = file.find('\n') + 1;
    const auto line = file.substr(start, file.find('\n', start) - start);
    std::string bytes(74, '\0');
    size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), line.data(), line.size(), nullptr,
                      &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    bytes.resize(length);
    change(bytes);
    return with_line(file, 1, support::base64(bytes));
}

struct Keys {
    support::SigningKey a = support::make_signing_key(ID_A);
    support::SigningKey b = support::make_signing_key(ID_B);
    // Its id equals a's, so the id check passes and only the signature itself can fail.
    support::SigningKey a_again = support::make_signing_key(ID_A);  // same id, other key
};

struct Case {
    std::string name;
    std::function<std::string(const Keys&)> key;        // the encoded public key
    std::function<std::string(const Keys&)> signature;  // the signature file's text
    // data defaults to DATA and error to "", so the short cases expect success on the original
    // bytes.
    std::string data = DATA;
    std::string error;  // "" for success
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const auto KEY_A = [](const Keys& k) { return support::encoded_public_key(k.a); };
// parse_public_key takes a whole public key file in base64, so a file's text is encoded before
// use.
std::function<std::string(const Keys&)> key_file(std::function<std::string(const Keys&)> file) {
    return [file](const Keys& k) { return support::base64(file(k)); };
}

class Verifies : public testing::TestWithParam<Case> {
protected:
    // Static, so the three keys are made once and shared by every case.
    static inline Keys keys;
};

TEST_P(Verifies, AsTheTableSays) {
    const Case& c = GetParam();
    // parse_signature also takes the whole signature file in base64.
    EXPECT_EQ(outcome(c.key(keys), support::base64(c.signature(keys)), c.data), c.error);
}

const std::string TAMPERED = [] {
    std::string data = DATA;
    // Flips the lowest bit of one byte, keeping the length, so only the content differs.
    data[3] ^= 0x01;
    return data;
}();

INSTANTIATE_TEST_SUITE_P(
    Minisign, Verifies,
    testing::Values(
        Case{"PrehashedGood", KEY_A, [](const Keys& k) { return support::signature_file(k.a, DATA, true); }},
        Case{"LegacyGood", KEY_A, [](const Keys& k) { return support::signature_file(k.a, DATA, false); }},
        Case{"EmptyFileGood", KEY_A, [](const Keys& k) { return support::signature_file(k.a, "", true); }, ""},
        Case{"WindowsLineEnds", KEY_A,
             [](const Keys& k) {
                 std::string file = support::signature_file(k.a, DATA);
                 // Adds '\r' before each '\n'. Stepping by 2 skips the inserted '\r' and the '\n'
                 // it precedes.
                 for (size_t at = 0; (at = file.find('\n', at)) != std::string::npos; at += 2) file.insert(at, "\r");
                 return file;
             }},
        Case{"NoLastLineEnd", KEY_A,
             [](const Keys& k) {
                 std::string file = support::signature_file(k.a, DATA);
                 // Drops the final '\n'.
                 file.pop_back();
                 return file;
             }},
        Case{"WrongKeyId", KEY_A, [](const Keys& k) { return support::signature_file(k.b, DATA); },
             DATA, "the file was signed with key 1032547698BADCFE, not with the trusted key EFCDAB8967452301"},
        Case{"SameIdOtherKey", KEY_A, [](const Keys& k) { return support::signature_file(k.a_again, DATA); },
             DATA, "the signature does not match the file"},
        Case{"TamperedFilePrehashed", KEY_A, [](const Keys& k) { return support::signature_file(k.a, DATA, true); },
             TAMPERED, "the signature does not match the file"},
        Case{"TamperedFileLegacy", KEY_A, [](const Keys& k) { return support::signature_file(k.a, DATA, false); },
             TAMPERED, "the signature does not match the file"},
        Case{"TruncatedFile", KEY_A, [](const Keys& k) { return support::signature_file(k.a, DATA); },
             DATA.substr(0, DATA.size() - 1), "the signature does not match the file"},
        Case{"LegacySignatureRelabelledPrehashed", KEY_A,
             [](const Keys& k) {
                 const std::string legacy = support::signature_file(k.a, DATA, false);
                 // Changes the algorithm bytes from "Ed" (legacy) to "ED" (prehashed). The data is
                 // then hashed before checking, so the old signature no longer matches.
                 return with_signature_bytes(legacy, [](std::string& b) { b[1] = 'D'; });
             },
             DATA, "the signature does not match the file"},
        Case{"TamperedTrustedComment", KEY_A,
             [](const Keys& k) {
                 // The third line is changed after signing. The global signature covers the
                 // trusted comment, so the error blames the comment.
                 return with_line(support::signature_file(k.a, DATA, true, "timestamp:1\tfile:a.deb"), 2,
                                  "trusted comment: timestamp:2\tfile:a.deb");
             },
             DATA, "the trusted comment does not match its signature"},
        Case{"TamperedGlobalSignature", KEY_A,
             [](const Keys& k) {
                 // The right length of 64 bytes, with the wrong content.
                 return with_line(support::signature_file(k.a, DATA), 3, support::base64(std::string(64, 'x')));
             },
             DATA, "the trusted comment does not match its signature"},
        Case{"UnknownAlgorithm", KEY_A,
             [](const Keys& k) {
                 // An unknown second algorithm byte is refused before any cryptographic check.
                 return with_signature_bytes(support::signature_file(k.a, DATA), [](std::string& b) { b[1] = 'x'; });
             },
             DATA, "the signature's algorithm is not supported (only Ed25519)"},
        Case{"ShortSignatureLine", KEY_A,
             [](const Keys& k) {
                 return with_signature_bytes(support::signature_file(k.a, DATA), [](std::string& b) { b.pop_back(); });
             },
             DATA, "the signature has 73 bytes instead of 74"},
        Case{"SignatureLineNotBase64", KEY_A,
             [](const Keys& k) { return with_line(support::signature_file(k.a, DATA), 1, "RUQ*notbase64"); }, DATA,
             "the signature line is not valid base64"},
        Case{"GlobalSignatureNotBase64", KEY_A,
             [](const Keys& k) { return with_line(support::signature_file(k.a, DATA), 3, "Zm9v YmFy"); }, DATA,
             "the global signature is not valid base64"},
        Case{"GlobalSignatureShort", KEY_A,
             [](const Keys& k) {
                 return with_line(support::signature_file(k.a, DATA), 3, support::base64(std::string(63, 'x')));
             },
             DATA, "the global signature has 63 bytes instead of 64"},
        Case{"NoUntrustedComment", KEY_A,
             [](const Keys& k) { return with_line(support::signature_file(k.a, DATA), 0, "comment: x"); }, DATA,
             "the signature file does not start with an untrusted comment"},
        Case{"NoTrustedComment", KEY_A,
             [](const Keys& k) { return with_line(support::signature_file(k.a, DATA), 2, "untrusted comment: x"); },
             DATA, "the signature file's third line is not a trusted comment"},
        Case{"ThreeLines", KEY_A,
             [](const Keys& k) {
                 const std::string file = support::signature_file(k.a, DATA);
                 // The last character is the final '\n', so searching back from size-2 finds the
                 // newline before the fourth line. That keeps three lines with their ends.
                 return file.substr(0, file.rfind('\n', file.size() - 2) + 1);
             },
             DATA, "the signature file has 3 lines instead of 4"},
        Case{"ExtraLine", KEY_A, [](const Keys& k) { return support::signature_file(k.a, DATA) + "more\n"; }, DATA,
             "the signature file has 5 lines instead of 4"},
        Case{"KeyNotBase64", [](const Keys&) { return std::string("not base64!"); },
             [](const Keys& k) { return support::signature_file(k.a, DATA); }, DATA,
             "the public key is not valid base64"},
        Case{"KeyOnlyTheKeyLine", key_file([](const Keys& k) {
                 const std::string file = support::public_key_file(k.a);
                 // Keeps only the key line, dropping the untrusted comment above it.
                 return file.substr(file.find('\n') + 1);
             }),
             [](const Keys& k) { return support::signature_file(k.a, DATA); }, DATA,
             "the public key is not a minisign public key file"},
        Case{"KeyLineNotBase64", key_file([](const Keys&) { return std::string("untrusted comment: k\nRWQ@@@@\n"); }),
             [](const Keys& k) { return support::signature_file(k.a, DATA); }, DATA,
             "the public key's key line is not valid base64"},
        Case{"KeyTooShort", key_file([](const Keys& k) {
                 // "Ed", the 8-byte id and the 32-byte Ed25519 key make 42 bytes. Leaving out the
                 // key's last byte gives 41.
                 const std::string bytes = "Ed" + std::string(k.a.key_id.begin(), k.a.key_id.end()) +
                                           std::string(k.a.public_key.begin(), k.a.public_key.end() - 1);
                 return "untrusted comment: k\n" + support::base64(bytes) + "\n";
             }),
             [](const Keys& k) { return support::signature_file(k.a, DATA); }, DATA,
             "the public key has 41 bytes instead of 42"},
        Case{"KeyTooLong", key_file([](const Keys& k) {
                 const std::string bytes = "Ed" + std::string(k.a.key_id.begin(), k.a.key_id.end()) +
                                           std::string(k.a.public_key.begin(), k.a.public_key.end()) + "!";
                 return "untrusted comment: k\n" + support::base64(bytes) + "\n";
             }),
             [](const Keys& k) { return support::signature_file(k.a, DATA); }, DATA,
             "the public key has 43 bytes instead of 42"},
        Case{"KeyOfOtherAlgorithm", key_file([](const Keys& k) {
                 // Right length and layout, but the algorithm bytes "EC" are not "Ed".
                 const std::string bytes = "EC" + std::string(k.a.key_id.begin(), k.a.key_id.end()) +
                                           std::string(k.a.public_key.begin(), k.a.public_key.end());
                 return "untrusted comment: k\n" + support::base64(bytes) + "\n";
             }),
             [](const Keys& k) { return support::signature_file(k.a, DATA); }, DATA,
             "the public key is not an Ed25519 key"}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(Minisign, SignatureNotBase64) {
    // An '=' in the middle makes the base64 invalid. The empty text decodes to nothing, so 0 lines
    // are reported.
    EXPECT_EQ(parse_signature("dW50cnVzdGVk=IGNvbW1lbnQ").error(), "the signature is not valid base64");
    EXPECT_EQ(parse_signature("").error(), "the signature file has 0 lines instead of 4");
}

// Files written by the minisign tool (its key's secret half was thrown away).
std::string fixture(std::string_view name) {
    // Fixtures are read from the source tree, found through MURMORA_SOURCE_DIR.
    return support::read_file(std::filesystem::path(MURMORA_SOURCE_DIR) / "tests/fixtures/minisign" / name);
}

TEST(Minisign, ChecksWhatTheMinisignToolWrites) {
    const auto key = parse_public_key(support::base64(fixture("key.pub")));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(shell::minisign::key_id_text(key->key_id), "96B8D9E9E76722CC");
    const std::string payload = fixture("payload.bin");
    for (const char* name : {"payload.bin.minisig", "payload.bin.legacy.minisig"}) {
        SCOPED_TRACE(name);
        const auto signature = parse_signature(support::base64(fixture(name)));
        ASSERT_TRUE(signature) << signature.error();
        // Only the non-legacy file is prehashed.
        EXPECT_EQ(signature->prehashed, std::string_view(name) == "payload.bin.minisig");
        EXPECT_TRUE(verify(*key, *signature, bytes_of(payload)));
        // One appended byte must make both kinds of signature fail.
        EXPECT_FALSE(verify(*key, *signature, bytes_of(payload + "x")));
    }
    const auto signature = parse_signature(support::base64(fixture("payload.bin.minisig")));
    // The comment is held without its "trusted comment: " prefix.
    EXPECT_EQ(signature->trusted_comment, "fixture made by minisign 0.11");
}

TEST(Minisign, TheProgramsUpdateKeyIsAMinisignKey) {
    // The updater's key embedded in the program must be a 152-character encoded key file that
    // parses, with the expected id.
    const auto context = shell_config::build_shell_config(pages::embedded_pages());
    EXPECT_EQ(context.updater.pubkey.size(), 152u);
    const auto key = parse_public_key(context.updater.pubkey);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(shell::minisign::key_id_text(key->key_id), "5FFF8AD0C7FD24DF");
}

}  // namespace
