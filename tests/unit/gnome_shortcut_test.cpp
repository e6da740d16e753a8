// The pure parts of the GNOME keybinding: accelerator conversion, the list text, and the
// command GNOME runs.
#include <glib.h>

#include <gtest/gtest.h>

#include <clocale>

#include "gnome_shortcut.hpp"
#include "support/session.hpp"

namespace {

using gnome_shortcut::launch_command;
using gnome_shortcut::parse_keybinding_list;
using gnome_shortcut::serialize_keybinding_list;
using gnome_shortcut::to_gnome_binding;
using List = std::vector<std::string>;

// One row of the accelerator table: the text a user types, and the GNOME binding expected, or none
// when conversion must fail.
struct BindingCase {
    std::string accelerator;
    std::optional<std::string> binding;  // none: the missing-main-key error
};

class GnomeBinding : public testing::TestWithParam<BindingCase> {};

TEST_P(GnomeBinding, ConvertsTheAccelerator) {
    auto result = to_gnome_binding(GetParam().accelerator);
    if (GetParam().binding) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, *GetParam().binding);
    } else {
        ASSERT_FALSE(result) << *result;
        // Every failing row expects the same missing-main-key message, whatever left the main key
        // absent.
        EXPECT_EQ(result.error(), "Combinaison invalide (touche principale manquante).");
    }
}

// The rows show these rules. The last non-modifier key wins, and a lower-case "ctrl" is not a
// modifier. Blanks, tabs and no-break spaces around parts are trimmed. Option maps to Alt, Meta
// and Cmd/Command map to Super, and repeated modifiers repeat. One-character keys are lower-cased,
// Space becomes space, while other longer names such as SPACE, Fx and Minus keep their case.
INSTANTIATE_TEST_SUITE_P(
    Table, GnomeBinding,
    testing::Values(BindingCase{"Ctrl+Alt+Space", "<Control><Alt>space"},
                    BindingCase{"Ctrl+Shift+A", "<Control><Shift>a"},
                    BindingCase{"Super+F5", "<Super>F5"},
                    BindingCase{"Alt+Up", "<Alt>Up"},
                    BindingCase{"Ctrl+A+B", "<Control>b"},
                    BindingCase{"ctrl+a", "a"},
                    BindingCase{"Ctrl + A", "<Control>a"},
                    BindingCase{" Ctrl\t+\u00a0A ", "<Control>a"},
                    BindingCase{"Ctrl+Ctrl+A", "<Control><Control>a"},
                    BindingCase{"Ctrl+Alt", std::nullopt},
                    BindingCase{"", std::nullopt},
                    BindingCase{"+ +", std::nullopt},
                    BindingCase{"Control+Option+Meta+X", "<Control><Alt><Super>x"},
                    BindingCase{"Cmd+Command+Shift+Tab", "<Super><Super><Shift>Tab"},
                    BindingCase{"F12", "F12"},
                    BindingCase{"Shift+F", "<Shift>f"},
                    BindingCase{"Alt+Fx", "<Alt>Fx"},
                    BindingCase{"PageUp", "PageUp"},
                    BindingCase{"Ctrl+Backspace", "<Control>Backspace"},
                    BindingCase{"Ctrl+5", "<Control>5"},
                    BindingCase{"Alt+É", "<Alt>é"},
                    BindingCase{"Ctrl+NumpadAdd", "<Control>NumpadAdd"},
                    BindingCase{"Ctrl+Minus", "<Control>Minus"},
                    BindingCase{"Ctrl+space", "<Control>space"},
                    BindingCase{"Alt+SPACE", "<Alt>SPACE"},
                    BindingCase{"Ctrl+Alt+Super+Shift+Delete", "<Control><Alt><Super><Shift>Delete"}));

// Lower-casing by the process locale would turn "I" into a dotless "ı" under Turkish.
TEST(GnomeBindingLocale, OneCharacterKeysAreLowerCasedTheSameInEveryLocale) {
    support::TempDir locales("murmora-locales");
    // localedef builds the Turkish locale into a temporary folder and LOCPATH points the C library
    // at it, so no system-wide locale is needed.
    const auto made = support::run_capture(
        {"localedef", "-i", "tr_TR", "-f", "UTF-8", (locales.path() / "tr_TR.UTF-8").string()});
    ASSERT_EQ(made.exit_code, 0) << "localedef (package locales): " << made.err;
    support::ScopedEnv path("LOCPATH", locales.path().string());
    ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr);
    char* by_locale = g_utf8_strdown("I", -1);
    EXPECT_STREQ(by_locale, "\u0131") << "the Turkish locale is not in effect";
    g_free(by_locale);
    const std::pair<const char*, const char*> cases[] = {
        {"Ctrl+I", "<Control>i"}, {"Alt+\u0130", "<Alt>i\u0307"}, {"Ctrl+Shift+\u03a3", "<Control><Shift>\u03c3"}};
    for (const auto& [accelerator, binding] : cases) EXPECT_EQ(to_gnome_binding(accelerator), binding) << accelerator;
    // Restores the C locale so later tests in the same process do not run under Turkish rules.
    std::setlocale(LC_ALL, "C");
}

struct ParseCase {
    std::string printed;
    List paths;
};

class GnomeListParse : public testing::TestWithParam<ParseCase> {};

TEST_P(GnomeListParse, ReadsThePrintedList) {
    EXPECT_EQ(parse_keybinding_list(GetParam().printed), GetParam().paths);
}

// The parser accepts lists with or without the @as prefix (even repeated), empty text, nested
// brackets, loose spacing, empty entries and a trailing comma, dropping empty strings. Single
// quotes, tripled ones included, are stripped, while double-quoted items keep their quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, GnomeListParse,
    testing::Values(ParseCase{"@as []", {}},
                    ParseCase{"[]", {}},
                    ParseCase{"", {}},
                    ParseCase{"@as@as []", {}},
                    ParseCase{"['/a/']", {"/a/"}},
                    ParseCase{"['/a/', '/b/']", {"/a/", "/b/"}},
                    ParseCase{"[ '/a/' ,'/b/',  '/c/' ]", {"/a/", "/b/", "/c/"}},
                    ParseCase{"[['/a/']]", {"/a/"}},
                    ParseCase{"['/a/', '', '/b/',]", {"/a/", "/b/"}},
                    ParseCase{"[\"/a/\"]", {"\"/a/\""}},  // double quotes stay
                    ParseCase{"['''/a/''']", {"/a/"}},
                    ParseCase{"@as ['/a/']", {"/a/"}}));

struct WriteCase {
    List paths;
    std::string text;
};

class GnomeListWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(GnomeListWrite, WritesTheListText) {
    // Each written text must also parse back to the same paths, so writing and reading agree.
    EXPECT_EQ(serialize_keybinding_list(GetParam().paths), GetParam().text);
    EXPECT_EQ(parse_keybinding_list(GetParam().text), GetParam().paths);
}

// An empty list is written as "@as []", because a bare [] carries no element type in GVariant
// text.
INSTANTIATE_TEST_SUITE_P(
    Table, GnomeListWrite,
    testing::Values(WriteCase{{}, "@as []"},
                    WriteCase{{"/a/"}, "['/a/']"},
                    WriteCase{{"/a/", "/b/"}, "['/a/', '/b/']"},
                    WriteCase{{std::string(gnome_shortcut::ENTRY_PATH)},
                              "['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/murmora/']"}));

struct CommandCase {
    std::string executable;
    std::string command;
};

class GnomeCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(GnomeCommand, IsQuotedOnlyWhereACommandLineNeedsIt) {
    std::string command = launch_command(GetParam().executable);
    EXPECT_EQ(command, GetParam().command);
    // GNOME splits the command line this way before running it.
    int argc = 0;
    char** argv = nullptr;
    // The command must split under shell quoting rules into exactly two words: the executable
    // unchanged and --toggle.
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) << command;
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(argv[0], GetParam().executable);
    EXPECT_STREQ(argv[1], "--toggle");
    g_strfreev(argv);
}

// Plain paths, including non-ASCII letters, stay unquoted. A space, quote, backslash or tab makes
// the path single-quoted, with an embedded single quote written as '\''.
INSTANTIATE_TEST_SUITE_P(
    Table, GnomeCommand,
    testing::Values(CommandCase{"/usr/bin/murmora", "/usr/bin/murmora --toggle"},
                    CommandCase{"murmora", "murmora --toggle"},
                    CommandCase{"/opt/Murmora-0.1.5/bin/murmora.AppImage",
                                "/opt/Murmora-0.1.5/bin/murmora.AppImage --toggle"},
                    CommandCase{"/home/zoé/Téléchargements/murmora", "/home/zoé/Téléchargements/murmora --toggle"},
                    CommandCase{"/home/me/My Apps/murmora", "'/home/me/My Apps/murmora' --toggle"},
                    CommandCase{"/home/me/it's/murmora", "'/home/me/it'\\''s/murmora' --toggle"},
                    CommandCase{"/home/me/a\"b/murmora", "'/home/me/a\"b/murmora' --toggle"},
                    CommandCase{"/home/me/back\\slash/murmora", "'/home/me/back\\slash/murmora' --toggle"},
                    CommandCase{"/home/me/tab\there/murmora", "'/home/me/tab\there/murmora' --toggle"}));

}  // namespace
