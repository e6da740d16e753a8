/*
 * Checks the input keymap helpers. keymap_from_names, keymap_from_text and keymap_from_fd each
 * compile an XKB keymap or give an error text. find_char locates the key and layout for a
 * character, trying the given group first. control_key gives a Control key's evdev code. The tests
 * cover several layouts, keymaps sent through a descriptor with an announced size, a file cut
 * while it is read, and compiling under locales whose decimal point is not '.'.
 */
#include "input/keymap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/session.hpp"

namespace {

// layout, variant and options go to keymap_from_names. group is the current group passed to both
// lookups. The last three fields are the expected evdev code and layout index for 'v' and the
// expected Control code.
struct Case {
    const char* layout;
    const char* variant;
    const char* options;
    std::uint32_t group;
    std::uint32_t v_evdev;
    std::uint32_t v_layout;
    std::uint32_t control_evdev;
};

class KeymapLookup : public testing::TestWithParam<Case> {};

TEST_P(KeymapLookup, FindsVAndControl) {
    const auto& c = GetParam();
    // The result has an error() text and get() gives the raw xkb_keymap pointer.
    auto keymap = input::keymap_from_names(c.layout, c.variant, c.options);
    ASSERT_TRUE(keymap) << keymap.error();
    auto v = input::find_char(keymap->get(), U'v', c.group);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->evdev, c.v_evdev);
    EXPECT_EQ(v->layout, c.v_layout);
    EXPECT_EQ(input::control_key(keymap->get(), c.group), c.control_evdev);
}

// Dvorak moves 'v' to 52, and ctrl:swapcaps moves Control to 58. With "ru,us" the 'v' is found in
// layout 1 whatever the group, and the out-of-range group 5 still finds it in layout 0.
INSTANTIATE_TEST_SUITE_P(
    Layouts, KeymapLookup,
    testing::Values(Case{"us", "", "", 0, 47, 0, 29}, Case{"de", "", "", 0, 47, 0, 29},
                    Case{"fr", "", "", 0, 47, 0, 29}, Case{"us", "dvorak", "", 0, 52, 0, 29},
                    Case{"us", "", "ctrl:swapcaps", 0, 47, 0, 58},
                    // Russian first: no "v" in layout 0, found in the second layout.
                    Case{"ru,us", "", "", 0, 47, 1, 29},
                    // The current group is the US layout: found there directly.
                    Case{"ru,us", "", "", 1, 47, 1, 29},
                    // A group beyond the keymap's layouts falls back to the others.
                    Case{"us", "", "", 5, 47, 0, 29}));

// Group 0 is US, which has no 'м'. The search then finds it in layout 1 on the same key 47.
TEST(Keymap, CurrentGroupIsPreferred) {
    // "м" is on the same key as "v" in the Russian layout.
    auto keymap = input::keymap_from_names("us,ru");
    ASSERT_TRUE(keymap);
    auto em = input::find_char(keymap->get(), U'м', 0);
    ASSERT_TRUE(em);
    EXPECT_EQ(em->evdev, 47u);
    EXPECT_EQ(em->layout, 1u);
}

// 'ж' is in no layout of a US-only keymap, so find_char gives nothing.
TEST(Keymap, CharacterMissingFromEveryLayout) {
    auto keymap = input::keymap_from_names("us");
    ASSERT_TRUE(keymap);
    EXPECT_FALSE(input::find_char(keymap->get(), U'ж', 0));
}

// Writes the text into an anonymous memory file and compiles it with the announced size. EXPECT is
// used because ASSERT cannot return a value. On failure a default Keymap is returned, which
// callers reject with ASSERT_TRUE.
input::Keymap compile_through_fd(const std::string& text) {
    int fd = memfd_create("keymap-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The offset is at the end now: the keymap must be read from offset 0 all the same.
    auto keymap = input::keymap_from_fd(fd, static_cast<std::uint32_t>(text.size()));
    ::close(fd);
    EXPECT_TRUE(keymap) << keymap.error();
    return keymap ? std::move(*keymap) : input::Keymap{};
}

// xkb_keymap_get_as_string returns a malloc'd string that the caller owns. The unique_ptr frees it
// after it is copied into the returned std::string.
std::string as_text(xkb_keymap* keymap) {
    std::unique_ptr<char, decltype(&free)> text(xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1), &free);
    return text.get();
}

// The serialized Dvorak keymap is sent bare, with one trailing NUL and with seven. The announced
// size counts the NULs, and each form must still give 'v' on 52.
TEST(Keymap, ReadsKeymapSentThroughDescriptor) {
    auto dvorak = input::keymap_from_names("us", "dvorak");
    ASSERT_TRUE(dvorak);
    const std::string text = as_text(dvorak->get());
    for (const std::string& sent : {text, text + std::string(1, '\0'), text + std::string(7, '\0')}) {
        auto keymap = compile_through_fd(sent);
        ASSERT_TRUE(keymap);
        auto v = input::find_char(keymap.get(), U'v', 0);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->evdev, 52u);
    }
}

// What a broken or hostile server may send instead of a keymap file.
TEST(Keymap, RefusesADescriptorThatDoesNotHoldTheAnnouncedKeymap) {
    // The file holds only the 4 bytes "xkb_".
    int fd = memfd_create("keymap-test", MFD_CLOEXEC);
    ASSERT_EQ(::write(fd, "xkb_", 4), 4);
    EXPECT_EQ(input::keymap_from_fd(fd, 65536).error(),
              "disposition du clavier incohérente: 65536 octets annoncés, le fichier envoyé en a 4");
    // 9 << 20 is 9437184 bytes. File and announcement now agree, so the refusal is for size alone.
    ASSERT_EQ(::ftruncate(fd, 9 << 20), 0);
    EXPECT_EQ(input::keymap_from_fd(fd, 9 << 20).error(), "disposition du clavier trop grande (9437184 octets)");
    ::close(fd);
    // A pipe has no file size, so the reader sees 0 bytes.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_EQ(input::keymap_from_fd(pipe_fds[0], 100).error(),
              "disposition du clavier incohérente: 100 octets annoncés, le fichier envoyé en a 0");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// A server that still holds the keymap's file may cut it while the client reads it.
TEST(Keymap, AKeymapFileCutWhileReadIsRefusedOrRead) {
    auto us = input::keymap_from_names("us");
    ASSERT_TRUE(us);
    const std::string text = as_text(us->get());
    const int fd = memfd_create("keymap-test", MFD_CLOEXEC);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::atomic<bool> done{false};
    // Truncates to 0 and rewrites in a loop, so each read may find the file empty, partial or
    // whole.
    std::thread server([&] {
        while (!done) {
            (void)::ftruncate(fd, 0);
            (void)::pwrite(fd, text.data(), text.size(), 0);
        }
    });
    int read = 0;
    // Each of the 200 reads must either fail with one of the two messages or yield the complete US
    // keymap.
    for (int i = 0; i < 200; ++i) {
        auto keymap = input::keymap_from_fd(fd, static_cast<std::uint32_t>(text.size()));
        if (!keymap) {
            EXPECT_THAT(keymap.error(), testing::AnyOf(testing::StartsWith("disposition du clavier incohérente: "),
                                                       "la disposition du clavier envoyée par le serveur est illisible"));
            continue;
        }
        ++read;
        auto v = input::find_char(keymap->get(), U'v', 0);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->evdev, 47u);
    }
    // The writer is stopped and joined before the descriptor is closed, so it never writes to a
    // closed fd.
    done = true;
    server.join();
    ::close(fd);
    // The count is printed, not asserted, because it depends on thread scheduling.
    std::printf("%d of 200 keymaps read whole while their file was cut\n", read);
}

// The user's locale, made with localedef in a folder of the test's own ("C" is built in).
class KeymapUnderLocale : public testing::TestWithParam<std::string> {};

// Builds the named locale with localedef into a temporary folder, sets it for the whole process,
// and compiles a fixture with decimal numbers both from text and through a descriptor. Both must
// match the C locale's results, and compiling must leave the process's decimal point as it was.
TEST_P(KeymapUnderLocale, ReadsNumbersAsTheCLocaleDoes) {
    const std::string& name = GetParam();
    support::TempDir locales("murmora-locales");
    if (name != "C") {
        auto made = support::run_capture(
            {"localedef", "-i", name.substr(0, name.find('.')), "-f", "UTF-8", (locales / name).string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    support::ScopedEnv path("LOCPATH", locales.path().string());
    ASSERT_TRUE(std::setlocale(LC_ALL, name.c_str())) << name;
    // Read before compiling, to compare with the value read after both compilations.
    const std::string decimal_point = std::localeconv()->decimal_point;

    const std::string text =
        support::read_file(std::filesystem::path(MURMORA_SOURCE_DIR) / "tests/fixtures/keymap/decimal-geometry.xkb");
    auto keymap = input::keymap_from_text(text);
    auto sent = compile_through_fd(text);
    // The process keeps the user's locale.
    const std::string decimal_point_after = std::localeconv()->decimal_point;
    // Restored before any ASSERT can return early, so later tests never run under this locale.
    std::setlocale(LC_ALL, "C");

    ASSERT_TRUE(keymap) << keymap.error();
    ASSERT_TRUE(sent);
    for (xkb_keymap* compiled : {keymap->get(), sent.get()}) {
        auto v = input::find_char(compiled, U'v', 0);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->evdev, 47u);
        EXPECT_EQ(input::control_key(compiled, 0), 29u);
    }
    EXPECT_EQ(decimal_point_after, decimal_point);
}

// Test names may not hold '.' or '-', so each is cut to the part before '.', such as "C" or
// "tr_TR".
INSTANTIATE_TEST_SUITE_P(Locales, KeymapUnderLocale,
                         testing::Values("C", "fr_FR.UTF-8", "tr_TR.UTF-8", "de_DE.UTF-8"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param.substr(0, info.param.find('.'));
                         });

// An unfinished keymap text fails, and so does an empty file announced as 0 bytes.
TEST(Keymap, RejectsWhatIsNotAKeymap) {
    EXPECT_FALSE(input::keymap_from_text("xkb_keymap { nonsense"));
    int fd = memfd_create("keymap-test", MFD_CLOEXEC);
    EXPECT_FALSE(input::keymap_from_fd(fd, 0));
    ::close(fd);
}

}  // namespace
