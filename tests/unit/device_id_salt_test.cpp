// The salt files are written and read in the form WebKit keeps them: a GVariant dictionary
// in a file named after the salt.
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <set>

#include "shell/device_id_salt.hpp"
#include "support/session.hpp"

namespace {

namespace fs = std::filesystem;

// The origin passed to keep_device_id_salt and expected in the records it writes, as both origin
// and parentOrigin.
constexpr const char* ORIGIN = "murmora_localhost_0";

// Writes the raw serialized bytes of an a{sv} dictionary, the layout the first test reads back.
// ref_sink takes ownership of the floating variant so the unref below frees it.
void write_record(const fs::path& file, const std::string& origin) {
    GVariant* record = g_variant_ref_sink(g_variant_new_parsed(
        "{'origin': <%s>, 'parentOrigin': <%s>, 'lastTimeUsed': <1.7e9>}", origin.c_str(), origin.c_str()));
    ASSERT_TRUE(g_file_set_contents(file.c_str(), static_cast<const gchar*>(g_variant_get_data(record)),
                                    static_cast<gssize>(g_variant_get_size(record)), nullptr));
    g_variant_unref(record);
}

// Only file names are collected: a salt is identified by the name of its file.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) found.insert(entry.path().filename().string());
    return found;
}

TEST(DeviceIdSalt, AFreshFolderGetsOneFullLengthSaltThatLaterStartsKeep) {
    support::TempDir data{"murmora-salt"};
    const fs::path dir = data.path() / "deviceidhashsalts" / "1";
    ASSERT_TRUE(shell::keep_device_id_salt(data.path(), ORIGIN).has_value());
    const auto first = names(dir);
    ASSERT_EQ(first.size(), 1u);
    const std::string salt = *first.begin();
    // A fresh salt name is 48 upper-case hexadecimal characters.
    EXPECT_EQ(salt.size(), 48u);
    EXPECT_EQ(salt.find_first_not_of("0123456789ABCDEF"), std::string::npos) << salt;

    gchar* contents = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents((dir / salt).c_str(), &contents, &length, nullptr));
    // The variant takes ownership of contents and frees it with g_free when the record is
    // unreffed, so contents is not freed on its own.
    GVariant* record = g_variant_ref_sink(
        g_variant_new_from_data(G_VARIANT_TYPE("a{sv}"), contents, length, FALSE, g_free, contents));
    const char* origin = nullptr;
    const char* parent = nullptr;
    double used = 0;
    // "&s" borrows the string from the record, so origin and parent stay valid only until the
    // unref below.
    EXPECT_TRUE(g_variant_lookup(record, "origin", "&s", &origin));
    EXPECT_TRUE(g_variant_lookup(record, "parentOrigin", "&s", &parent));
    EXPECT_TRUE(g_variant_lookup(record, "lastTimeUsed", "d", &used));
    EXPECT_STREQ(origin, ORIGIN);
    EXPECT_STREQ(parent, ORIGIN);
    EXPECT_GT(used, 1.7e9);
    g_variant_unref(record);

    // A second call, with a full-length salt for the origin already present, must leave the folder
    // exactly as it was.
    ASSERT_TRUE(shell::keep_device_id_salt(data.path(), ORIGIN).has_value());
    EXPECT_EQ(names(dir), first);
}

TEST(DeviceIdSalt, OnlyTheOriginsSaltsThatWebKitWouldDropAreRemoved) {
    support::TempDir data{"murmora-salt"};
    const fs::path dir = data.path() / "deviceidhashsalts" / "1";
    fs::create_directories(dir);
    const std::string full(48, 'A');
    const std::string short_salt(47, 'B');
    const std::string other_origin(46, 'C');
    write_record(dir / full, ORIGIN);
    write_record(dir / short_salt, ORIGIN);
    write_record(dir / other_origin, "https_example.org_0");
    support::write_file(dir / "notes", "not a salt");

    ASSERT_TRUE(shell::keep_device_id_salt(data.path(), ORIGIN).has_value());
    // The origin's 47-character salt is removed. The full salt, the other origin's 46-character
    // salt and the non-salt file stay, and no new salt is added because a full one exists.
    EXPECT_EQ(names(dir), (std::set<std::string>{full, other_origin, "notes"}));
}

TEST(DeviceIdSalt, AFolderThatCannotBeWrittenIsAnError) {
    support::TempDir data{"murmora-salt"};
    // A plain file sits where the salts folder must be created, so creation fails and the error
    // text must name that path.
    support::write_file(data.path() / "deviceidhashsalts", "a file where the folder goes");
    const auto kept = shell::keep_device_id_salt(data.path(), ORIGIN);
    ASSERT_FALSE(kept.has_value());
    EXPECT_NE(kept.error().find("deviceidhashsalts"), std::string::npos) << kept.error();
}

}  // namespace
