// The release manifest as the updater reads it against the running version, the answer
// the pages get, and what the updater runs to install a package.
#include <gtest/gtest.h>

#include "shell/updater.hpp"

namespace {

using shell::Json;
using shell::updater::read_manifest;

// One platform entry with a URL and a signature, reused under whichever platform key a test needs.
const std::string ENTRY = R"({"url": "https://example.test/m.deb", "signature": "c2ln"})";

// A platforms object that holds only the package key of this build.
const std::string DEB_ONLY = R"({"linux-x86_64-deb": )" + ENTRY + "}";

// Wraps a version and a platforms object in a full manifest with fixed notes and date, so each
// test varies only what it checks. The version is pasted in unescaped, so it must not contain
// quotes.
std::string manifest(const std::string& version, const std::string& platforms = DEB_ONLY) {
    return R"({"version": ")" + version + R"(", "notes": "Fixes", "pub_date": "2025-01-31T12:00:00Z", "platforms": )" +
           platforms + "}";
}

TEST(UpdateManifest, PlatformKeysOfThisBuild) {
    // The package key comes first, matching the preference that
    // ThePackageEntryComesBeforeThePlainOne checks.
    EXPECT_EQ(shell::updater::platform_keys(), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
}

TEST(UpdateManifest, NothingNewerIsNoUpdate) {
    // Equal, older and tagged forms of the running version all mean no update. Under semantic
    // versioning 0.1.5-rc.1 ranks below 0.1.5, and the +build.7 metadata is ignored, so that
    // version equals 0.1.5.
    for (const char* version : {"0.1.5", "0.1.4", "0.0.9", "0.1.5-rc.1", "0.1.5+build.7"}) {
        const auto update = read_manifest(manifest(version), "0.1.5");
        // The result holds an optional update: the outer check is whether reading succeeded, and
        // the inner one is whether an update exists.
        ASSERT_TRUE(update) << version << ": " << update.error();
        EXPECT_FALSE(*update) << version;
    }
    // A manifest with nothing newer need not carry this platform at all.
    const auto update = read_manifest(manifest("0.1.5", "{}"), "0.1.5");
    ASSERT_TRUE(update) << update.error();
    EXPECT_FALSE(*update);
}

TEST(UpdateManifest, NewerVersionIsAnUpdate) {
    const auto update = read_manifest(manifest("0.1.6"), "0.1.5");
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(*update);
    EXPECT_EQ((*update)->url, "https://example.test/m.deb");
    EXPECT_EQ((*update)->signature, "c2ln");
    // An https URL leaves loopback_http unset.
    EXPECT_FALSE((*update)->loopback_http);
    // The shape the pages get: pub_date comes out as date and notes as body, next to both
    // versions.
    EXPECT_EQ(shell::updater::to_json(**update), Json::parse(R"({"version": "0.1.6", "currentVersion": "0.1.5",
        "date": "2025-01-31T12:00:00Z", "body": "Fixes"})"));
}

TEST(UpdateManifest, NotesAndDateMayBeLeftOut) {
    // A pre-release of 1.0.0 still outranks 0.1.5. Null notes and a missing pub_date both come out
    // as JSON null, and only the plain key is present, so that entry is the one used.
    const std::string text =
        R"({"version": "1.0.0-rc.1", "notes": null, "platforms": {"linux-x86_64": )" + ENTRY + "}}";
    const auto update = read_manifest(text, "0.1.5");
    // The message is built only on failure: "no update" when reading succeeded with nothing newer,
    // otherwise the error text.
    ASSERT_TRUE(update && *update) << (update ? "no update" : update.error());
    EXPECT_EQ(shell::updater::to_json(**update),
              Json::parse(R"({"version": "1.0.0-rc.1", "currentVersion": "0.1.5", "date": null, "body": null})"));
}

TEST(UpdateManifest, ThePackageEntryComesBeforeThePlainOne) {
    // The package entry wins although the plain one is written first, and the aarch64 entry is
    // never picked on this x86_64 build.
    const auto update = read_manifest(
        manifest("0.2.0", R"({"linux-x86_64": {"url": "https://example.test/plain", "signature": "cA=="},
                             "linux-x86_64-deb": {"url": "https://example.test/deb", "signature": "ZA=="},
                             "linux-aarch64-deb": {"url": "https://example.test/arm", "signature": "YQ=="}})"),
        "0.1.5");
    ASSERT_TRUE(update && *update);
    EXPECT_EQ((*update)->url, "https://example.test/deb");
    EXPECT_EQ((*update)->signature, "ZA==");
}

// One rejected manifest: the test name, the manifest text and the exact error read_manifest must
// return.
struct Bad {
    std::string name;
    std::string text;
    std::string error;
};
// gtest prints a parameter through this overload, so a failure names the case instead of dumping
// its fields.
void PrintTo(const Bad& b, std::ostream* out) { *out << b.name; }

class RejectsManifest : public testing::TestWithParam<Bad> {};

TEST_P(RejectsManifest, WithAClearText) {
    // The running version 0.1.5 is valid, so every error here comes from the manifest.
    const auto update = read_manifest(GetParam().text, "0.1.5");
    ASSERT_FALSE(update) << "accepted " << GetParam().text;
    // The full message is compared, so its wording counts as part of the behaviour.
    EXPECT_EQ(update.error(), GetParam().error);
}

// The last argument names each test after Bad::name, so the names must be unique identifiers. The
// cases also fix the order of checks. With a newer version and an empty platforms object, a wrong
// type for notes or pub_date is reported before any missing platform. A number that overflows
// anywhere fails the whole parse.
INSTANTIATE_TEST_SUITE_P(
    UpdateManifest, RejectsManifest,
    testing::Values(
        Bad{"NotJson", "<html>Not found</html>",
            "the update manifest is not valid JSON: parse error at line 1, column 1: syntax error while parsing value "
            "- invalid literal; last read: '<'"},
        Bad{"Empty", "",
            "the update manifest is not valid JSON: parse error at line 1, column 1: syntax error while parsing value "
            "- unexpected end of input; expected '[', '{', or a literal"},
        // Numbers beyond double range, where nothing reads them and inside an entry.
        Bad{"HugeNumberInAMemberNobodyReads", R"({"version": "0.1.6", "x": {"id": 1e999}, "platforms": {}})",
            "the update manifest is not valid JSON: number overflow parsing '1e999'"},
        Bad{"HugeNegativeNumberInAnEntry",
            manifest("0.1.6", R"({"linux-x86_64-deb": {"url": "https://e.test/a", "size": -2e400}})"),
            "the update manifest is not valid JSON: number overflow parsing '-2e400'"},
        Bad{"NotAnObject", R"(["0.1.6"])", "the update manifest is not a JSON object"},
        Bad{"NoVersion", R"({"platforms": {}})", "the update manifest has no \"version\" text"},
        Bad{"VersionNumber", R"({"version": 16})", "the update manifest has no \"version\" text"},
        Bad{"VersionNotSemantic", manifest("0.1"),
            "the update manifest's version \"0.1\" is not a semantic version: it is not of the form major.minor.patch"},
        Bad{"NoPlatforms", R"({"version": "0.1.6"})", "the update manifest has no \"platforms\" object"},
        Bad{"MissingPlatform", manifest("0.1.6", R"({"windows-x86_64": )" + ENTRY + "}"),
            "the update manifest has no download for linux-x86_64-deb or linux-x86_64"},
        Bad{"PlatformNotObject", manifest("0.1.6", R"({"linux-x86_64-deb": "https://example.test/m.deb"})"),
            "the update manifest's \"linux-x86_64-deb\" is not an object"},
        Bad{"NoUrl", manifest("0.1.6", R"({"linux-x86_64-deb": {"signature": "c2ln"}})"),
            "the update manifest's \"linux-x86_64-deb\" has no \"url\""},
        Bad{"EmptySignature", manifest("0.1.6", R"({"linux-x86_64": {"url": "https://e.test/a", "signature": ""}})"),
            "the update manifest's \"linux-x86_64\" has no \"signature\""},
        Bad{"NotesNotText", R"({"version": "0.1.6", "notes": ["a"], "platforms": {}})",
            "the update manifest's \"notes\" is not text"},
        Bad{"DateNotText", R"({"version": "0.1.6", "pub_date": 1700000000, "platforms": {}})",
            "the update manifest's \"pub_date\" is not text"}),
    [](const testing::TestParamInfo<Bad>& p) { return p.param.name; });

TEST(UpdateManifest, RunningVersionMustBeSemantic) {
    // The running version is checked too, and a non-semantic one is an error rather than a quiet
    // no-update.
    EXPECT_EQ(read_manifest(manifest("0.1.6"), "dev").error(),
              "the running version \"dev\" is not a semantic version: it is not of the form major.minor.patch");
}

TEST(UpdateInstaller, CommandByUserAndOverride) {
    using shell::updater::installer_command;
    using List = std::vector<std::string>;
    // With false the command wraps dpkg in pkexec, and with true dpkg runs directly. Both use
    // absolute program paths.
    EXPECT_EQ(installer_command("/tmp/u.deb", false, std::nullopt),
              (List{"/usr/bin/pkexec", "/usr/bin/dpkg", "-i", "/tmp/u.deb"}));
    EXPECT_EQ(installer_command("/tmp/u.deb", true, std::nullopt), (List{"/usr/bin/dpkg", "-i", "/tmp/u.deb"}));
    // An override replaces the whole command and receives only the package path. Each path stays
    // one list element, not split at spaces or ';'.
    EXPECT_EQ(installer_command("/tmp/a b;c.deb", true, "/opt/fake installer"),
              (List{"/opt/fake installer", "/tmp/a b;c.deb"}));
}

}  // namespace
