// The settings store: the JSON forms, the strict reader, the file's place and the saves.
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "settings.hpp"
#include "support/session.hpp"

namespace {

namespace fs = std::filesystem;
using settings::OutputMode;
using settings::Settings;

// The exact bytes of file_form(Settings{}): two-space indent, ": " between key and value, and no
// line break after the closing brace. It also shows which values Settings{} holds.
constexpr std::string_view DEFAULT_FILE =
    "{\n"
    "  \"shortcut\": \"Ctrl+Alt+Space\",\n"
    "  \"mode\": \"transcribe\",\n"
    "  \"language\": \"fr\",\n"
    "  \"mic_device_id\": null,\n"
    "  \"autostart\": true\n"
    "}";

// Builds a record from its five values, in member order.
Settings record(std::string shortcut, OutputMode mode, std::string language,
                std::optional<std::string> mic, bool autostart) {
    return Settings{std::move(shortcut), mode, std::move(language), std::move(mic), autostart};
}

// Differs from the defaults only in its mode.
const Settings TRANSLATE = record("Ctrl+Alt+Space", OutputMode::Translate, "fr", std::nullopt, true);
// Differs from the defaults in every member, so a reader that mixes up or drops a field cannot
// still match it.
const Settings CUSTOM = record("Super+F5", OutputMode::Translate, "de", "mic-1", false);

// ---------------------------------------------------------------- writing

TEST(SettingsWrite, DefaultFileFormIsSevenLinesWithoutFinalBreak) {
    EXPECT_EQ(settings::file_form(Settings{}), DEFAULT_FILE);
}

// The compact form has no whitespace and writes its members in record order.
TEST(SettingsWrite, CompactFormHasNoWhitespace) {
    EXPECT_EQ(settings::compact_form(CUSTOM),
              R"({"shortcut":"Super+F5","mode":"translate","language":"de",)"
              R"("mic_device_id":"mic-1","autostart":false})");
}

struct EscapeCase {
    std::string text;
    std::string written;  // between the quotes
};

class SettingsEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(SettingsEscape, WritesExactlyTheseBytes) {
    Settings value;
    value.language = GetParam().text;
    std::string expected = "\"language\":\"" + GetParam().written + "\"";
    EXPECT_NE(settings::compact_form(value).find(expected), std::string::npos)
        << settings::compact_form(value);
}

// Each text must come back unchanged through both writers and both readers.
TEST_P(SettingsEscape, SurvivesWritingAndReading) {
    Settings value;
    value.shortcut = value.language = GetParam().text;
    value.mic_device_id = GetParam().text;
    EXPECT_EQ(settings::parse(settings::file_form(value)), value);
    EXPECT_EQ(settings::from_json(nlohmann::ordered_json::parse(settings::compact_form(value))), value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsEscape,
    testing::Values(EscapeCase{"say \"hi\"", R"(say \"hi\")"},
                    EscapeCase{"back\\slash", R"(back\\slash)"},
                    EscapeCase{"\b\f\n\r\t", R"(\b\f\n\r\t)"},
                    EscapeCase{std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
                    EscapeCase{"\x0b\x1b", R"(\u000b\u001b)"},
                    EscapeCase{"a/b", "a/b"},
                    EscapeCase{"del\x7f", "del\x7f"},
                    EscapeCase{"élan ü 日本 😀", "élan ü 日本 😀"},
                    EscapeCase{"", ""}));

// to_json must keep record order, which an unordered JSON object would not. An absent microphone
// becomes null, and the mode becomes its lowercase name.
TEST(SettingsWrite, JsonValueHasFiveMembersInRecordOrder) {
    auto value = settings::to_json(Settings{});
    ASSERT_TRUE(value.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"shortcut", "mode", "language", "mic_device_id",
                                              "autostart"}));
    EXPECT_TRUE(value["mic_device_id"].is_null());
    EXPECT_EQ(value["mode"], "transcribe");
}

// Covers the defaults, CUSTOM and a record mixing quote, backslash, control, DEL, slash, non-ASCII
// and empty texts, so that the library dump and the own writer must escape alike.
TEST(SettingsWrite, JsonValueDumpsAsTheCompactForm) {
    // The shell answers get_settings by dumping this value; it must give the same bytes.
    for (const auto& value : {Settings{}, CUSTOM,
                              record("\"\\\x01\x7f/é", OutputMode::Transcribe, "\t", "", true)})
        EXPECT_EQ(settings::to_json(value).dump(), settings::compact_form(value));
}

// ---------------------------------------------------------------- reading text

struct ReadCase {
    std::string name;
    std::string text;
    std::optional<Settings> record;        // when the text reads
    std::vector<std::string> error_parts;  // otherwise, what the message must hold
};

class SettingsParse : public testing::TestWithParam<ReadCase> {};

// A case that must fail only needs each listed fragment somewhere in the message. An empty list
// only requires that reading fails.
TEST_P(SettingsParse, ReadsOrFails) {
    const auto& c = GetParam();
    auto result = settings::parse(c.text);
    if (c.record) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, *c.record);
    } else {
        ASSERT_FALSE(result.has_value()) << "read a record from: " << c.text;
        for (const auto& part : c.error_parts) EXPECT_NE(result.error().find(part), std::string::npos) << result.error();
    }
}

// Every required member except mode, so that with_mode can build a whole object with the mode last
// and in any form.
const std::string FULL_MEMBERS =
    R"("shortcut":"Ctrl+Alt+Space","language":"fr","mic_device_id":null,"autostart":true)";

std::string with_mode(std::string_view mode) {
    return "{" + FULL_MEMBERS + ",\"mode\":" + std::string(mode) + "}";
}

// The strict reader requires every member except mic_device_id and names the first one missing in
// record order. The mode may be a lowercase string or a one-member object with a null value.
// Unknown members are skipped but must still be valid JSON, while a known member given twice fails
// even with equal values. A five-element array in record order is also accepted.
std::vector<ReadCase> read_cases() {
    // Around the value only space, tab, LF and CR count as whitespace, so a byte order mark, a
    // vertical tab, a no-break space or a comment fails. Invalid UTF-8 fails anywhere, even inside
    // an unknown member. An object holding 127 nested arrays, 128 levels in all, reads, and one
    // level more fails. Numbers beyond 64-bit integers read, but 1e400 overflows.
    std::vector<ReadCase> cases = {
        {"DefaultFile", std::string(DEFAULT_FILE), Settings{}, {}},
        {"Compact", settings::compact_form(CUSTOM), CUSTOM, {}},
        {"MembersInAnyOrder",
         R"({"autostart":false,"mic_device_id":"mic-1","language":"de","mode":"translate","shortcut":"Super+F5"})",
         CUSTOM, {}},
        {"Empty", "", std::nullopt, {}},
        {"OnlyWhitespace", " \n\t\r ", std::nullopt, {}},
        {"Null", "null", std::nullopt, {"struct Settings"}},
        {"String", R"("settings")", std::nullopt, {"struct Settings", "settings"}},
        {"Number", "42", std::nullopt, {"struct Settings"}},
        {"Boolean", "true", std::nullopt, {"struct Settings"}},
        {"OnlyModeIsNotMerged", R"({"mode":"translate"})", std::nullopt, {"missing field `shortcut`"}},
        {"EmptyObject", "{}", std::nullopt, {"missing field `shortcut`"}},
        {"MissingMode", R"({"shortcut":"a","language":"fr","autostart":true})", std::nullopt,
         {"missing field `mode`"}},
        {"MissingLanguage", R"({"shortcut":"a","mode":"translate","autostart":true})", std::nullopt,
         {"missing field `language`"}},
        {"MissingAutostart", R"({"shortcut":"a","mode":"translate","language":"fr"})", std::nullopt,
         {"missing field `autostart`"}},
        {"FirstMissingInRecordOrder", R"({"mode":"translate","autostart":true})", std::nullopt,
         {"missing field `shortcut`"}},
        {"MissingMicIsNone", R"({"shortcut":"a","mode":"translate","language":"fr","autostart":true})",
         record("a", OutputMode::Translate, "fr", std::nullopt, true), {}},
        {"EmptyMicIsEmptyText",
         R"({"shortcut":"","mode":"transcribe","language":"","mic_device_id":"","autostart":true})",
         record("", OutputMode::Transcribe, "", "", true), {}},
        {"AutostartAsString",
         R"({"shortcut":"a","mode":"transcribe","language":"fr","autostart":"true"})", std::nullopt,
         {"invalid type", "a boolean"}},
        {"LanguageAsNumber", R"({"shortcut":"a","mode":"transcribe","language":5,"autostart":true})",
         std::nullopt, {"invalid type", "5", "a string"}},
        {"ShortcutAsNull", R"({"shortcut":null,"mode":"transcribe","language":"fr","autostart":true})",
         std::nullopt, {"invalid type: null"}},
        {"MicAsNumber",
         R"({"shortcut":"a","mode":"transcribe","language":"fr","mic_device_id":1,"autostart":true})",
         std::nullopt, {"invalid type"}},
        {"ModeTranslate", with_mode(R"("translate")"), TRANSLATE, {}},
        {"ModeCapitalised", with_mode(R"("Translate")"), std::nullopt,
         {"`Translate`", "`transcribe`", "`translate`"}},
        {"ModeUpperCase", with_mode(R"("TRANSCRIBE")"), std::nullopt, {"`TRANSCRIBE`", "`transcribe`"}},
        {"ModeUnknown", with_mode(R"("dictate")"), std::nullopt, {"`dictate`"}},
        {"ModeObject", with_mode(R"({"translate":null})"), TRANSLATE, {}},
        {"ModeObjectWithBlanks", with_mode("{ \"translate\" :\n null }"), TRANSLATE, {}},
        {"ModeObjectSecondMember", with_mode(R"({"translate":null,"x":1})"), std::nullopt, {"one member"}},
        {"ModeObjectEmpty", with_mode("{}"), std::nullopt, {"enum OutputMode"}},
        {"ModeObjectValueNotNull", with_mode(R"({"translate":1})"), std::nullopt, {"invalid type"}},
        {"ModeObjectUnknownName", with_mode(R"({"Translate":null})"), std::nullopt, {"`Translate`"}},
        {"ModeNull", with_mode("null"), std::nullopt, {"invalid type: null", "enum OutputMode"}},
        {"ModeNumber", with_mode("0"), std::nullopt, {"enum OutputMode"}},
        {"ExtraMemberIgnored",
         R"({"theme":{"dark":[1,2.5e-3,true,null,"x"]},)" + FULL_MEMBERS + R"(,"mode":"transcribe"})",
         Settings{}, {}},
        {"ExtraMemberMustBeValidJson", R"({"theme":[1,],)" + FULL_MEMBERS + R"(,"mode":"transcribe"})",
         std::nullopt, {"unexpected ']'"}},
        {"UnknownKeyTwiceIsFine", R"({"x":1,"x":2,)" + FULL_MEMBERS + R"(,"mode":"transcribe"})",
         Settings{}, {}},
        {"KeysCompareWithCase", R"({"Shortcut":"a","mode":"transcribe","language":"fr","autostart":true})",
         std::nullopt, {"missing field `shortcut`"}},
        {"KeysCompareAfterUnescaping",
         R"({"short\u0063ut":"a","mode":"transcribe","language":"fr","autostart":true})",
         record("a", OutputMode::Transcribe, "fr", std::nullopt, true), {}},
        {"DuplicateEqualValues", R"({"mode":"transcribe","mode":"transcribe",)" + FULL_MEMBERS + "}",
         std::nullopt, {"duplicate field `mode`"}},
        {"DuplicateRaisedBeforeItsValue", R"({"shortcut":"a","shortcut":5})", std::nullopt,
         {"duplicate field `shortcut`"}},
        {"DuplicateMicNull", R"({"mic_device_id":null,"mic_device_id":null})", std::nullopt,
         {"duplicate field `mic_device_id`"}},
        {"DuplicateAfterAllFields", with_mode(R"("transcribe","autostart":false)"),
         std::nullopt, {"duplicate field `autostart`"}},
        {"TrailingCommaInObject", "{" + FULL_MEMBERS + ",\"mode\":\"transcribe\",}", std::nullopt,
         {"unexpected '}'"}},
        {"TextAfterValue", std::string(DEFAULT_FILE) + "x", std::nullopt, {"expected end of input"}},
        {"SecondValueAfterValue", std::string(DEFAULT_FILE) + "{}", std::nullopt, {"expected end of input"}},
        {"WhitespaceAfterValue", std::string(DEFAULT_FILE) + " \n\t\r\n", Settings{}, {}},
        {"WhitespaceBeforeValue", "\r\n\t " + std::string(DEFAULT_FILE), Settings{}, {}},
        {"ByteOrderMark", "\xEF\xBB\xBF" + std::string(DEFAULT_FILE), std::nullopt, {}},
        {"VerticalTabIsNoWhitespace", "\v" + std::string(DEFAULT_FILE), std::nullopt, {}},
        {"NoBreakSpaceIsNoWhitespace", "\xC2\xA0" + std::string(DEFAULT_FILE), std::nullopt, {}},
        {"LineComment", "// settings\n" + std::string(DEFAULT_FILE), std::nullopt, {}},
        {"BlockComment", "{/* x */" + FULL_MEMBERS + ",\"mode\":\"transcribe\"}", std::nullopt, {}},
        {"InvalidUtf8InValue", with_mode("\"transcribe\"").replace(13, 0, "\xFF"), std::nullopt, {"UTF-8"}},
        {"InvalidUtf8InUnknownMember", "{\"x\":\"\xC3(\"," + FULL_MEMBERS + ",\"mode\":\"transcribe\"}",
         std::nullopt, {}},
        {"OverlongUtf8", "{\"x\":\"\xC0\xAF\"," + FULL_MEMBERS + ",\"mode\":\"transcribe\"}", std::nullopt,
         {"UTF-8"}},
        {"EncodedSurrogate", "{\"x\":\"\xED\xA0\x80\"," + FULL_MEMBERS + ",\"mode\":\"transcribe\"}",
         std::nullopt, {"UTF-8"}},
        {"EscapedLetters", R"({"shortcut":"\u00e9\ud83d\ude00\/","mode":"transcribe","language":"fr","autostart":true})",
         record("é😀/", OutputMode::Transcribe, "fr", std::nullopt, true), {}},
        {"LoneSurrogateEscape", R"({"shortcut":"\ud83d","mode":"transcribe","language":"fr","autostart":true})",
         std::nullopt, {"surrogate"}},
        {"UnknownEscape", R"({"shortcut":"\x41","mode":"transcribe","language":"fr","autostart":true})",
         std::nullopt, {"after backslash"}},
        {"RawControlInString", "{\"shortcut\":\"a\tb\",\"mode\":\"transcribe\",\"language\":\"fr\",\"autostart\":true}",
         std::nullopt, {"control character"}},
        {"SingleQuotes", "{'shortcut':'a'}", std::nullopt, {"object key"}},
        {"LeadingZero", R"({"x":01,)" + FULL_MEMBERS + R"(,"mode":"transcribe"})", std::nullopt, {}},
        {"BareDecimalPoint", R"({"x":1.,)" + FULL_MEMBERS + R"(,"mode":"transcribe"})", std::nullopt, {}},
        {"NumberForms", R"({"x":[-0,0.5,-12.5e+3,1E9,7],)" + FULL_MEMBERS + R"(,"mode":"transcribe"})",
         Settings{}, {}},
        {"Truncated", std::string(DEFAULT_FILE.substr(0, 40)), std::nullopt, {"missing closing quote"}},
        {"MissingColon", R"({"shortcut" "a"})", std::nullopt, {"expected ':'"}},
        {"DeepNesting", "{\"x\":" + std::string(100000, '['), std::nullopt, {"recursion limit"}},
        {"NulAfterValue", std::string(DEFAULT_FILE) + std::string("\0x", 2), std::nullopt, {}},
        {"NulInString", "{\"x\":\"a" + std::string(1, '\0') + "\"," + FULL_MEMBERS + ",\"mode\":\"transcribe\"}",
         std::nullopt, {}},
        {"NestingAtTheLimit",
         "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "," + FULL_MEMBERS + ",\"mode\":\"transcribe\"}",
         Settings{}, {}},
        {"NestingBeyondTheLimit",
         "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "," + FULL_MEMBERS + ",\"mode\":\"transcribe\"}",
         std::nullopt, {"recursion limit"}},
        {"LargeNumbers", R"({"x":[123456789012345678901234567890,-9223372036854775809,1e308],)" + FULL_MEMBERS +
                             R"(,"mode":"transcribe"})",
         Settings{}, {}},
        // Beyond the range of a double: the parser's limit, which RFC 8259 leaves to readers.
        {"NumberBeyondDoubleRange", R"({"x":1e400,)" + FULL_MEMBERS + R"(,"mode":"transcribe"})", std::nullopt,
         {"number overflow"}},
        {"RepeatedKeysInsideAnUnknownMember",
         R"({"theme":{"a":1,"a":2,"mode":1,"mode":2},)" + FULL_MEMBERS + R"(,"mode":"transcribe"})", Settings{}, {}},
        {"ModeObjectSameMemberTwice", with_mode(R"({"translate":null,"translate":null})"), std::nullopt,
         {"enum OutputMode"}},
        {"ArrayForm", R"(["Super+F5","translate","de","mic-1",false])", CUSTOM, {}},
        {"ArrayFormModeObjectSameMemberTwice", R"(["a",{"translate":null,"translate":null},"fr",null,true])",
         std::nullopt, {"enum OutputMode"}},
        {"ArrayFormRepeatedKeysElsewhere", R"(["a",{"translate":null},"fr",null,true,{"a":1,"a":2}])", std::nullopt,
         {"invalid length 6"}},
        {"ArrayFormMicNull", R"([ "a", {"transcribe":null}, "fr", null, true ])",
         record("a", OutputMode::Transcribe, "fr", std::nullopt, true), {}},
        {"ArrayFourElements", R"(["a","translate","de",null])", std::nullopt,
         {"invalid length 4", "struct Settings with 5 elements"}},
        {"ArrayEmpty", "[]", std::nullopt, {"invalid length 0", "struct Settings with 5 elements"}},
        {"ArraySixElements", R"(["a","translate","de",null,true,1])", std::nullopt, {"6"}},
        {"ArrayTrailingComma", R"(["a","translate","de",null,true,])", std::nullopt, {"unexpected ']'"}},
        {"ArrayWrongElementType", R"(["a","translate","de",null,"yes"])", std::nullopt,
         {"invalid type", "a boolean"}},
    };
    return cases;
}

// The fourth argument names each instance after its case, so the case names must be unique and
// valid as gtest names.
INSTANTIATE_TEST_SUITE_P(Table, SettingsParse, testing::ValuesIn(read_cases()),
                         [](const auto& test) { return test.param.name; });

TEST(SettingsParse, SyntaxErrorsTellWhereTheReadingStopped) {
    auto result = settings::parse("{\n  \"shortcut\": x\n}");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("line 2"), std::string::npos) << result.error();
}

// ---------------------------------------------------------------- reading a parsed value

class SettingsFromJson : public testing::TestWithParam<ReadCase> {};

// Same table shape, but the text is first turned into an ordered_json value by the library, so
// only rules on the value can be checked here. Texts that fail the syntax cannot appear, because
// that parse would throw.
TEST_P(SettingsFromJson, ReadsOrFails) {
    const auto& c = GetParam();
    auto result = settings::from_json(nlohmann::ordered_json::parse(c.text));
    if (c.record) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, *c.record);
    } else {
        ASSERT_FALSE(result.has_value()) << "read a record from: " << c.text;
        for (const auto& part : c.error_parts) EXPECT_NE(result.error().find(part), std::string::npos) << result.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFromJson,
    testing::Values(
        ReadCase{"Defaults", std::string(DEFAULT_FILE), Settings{}, {}},
        ReadCase{"Custom", settings::compact_form(CUSTOM), CUSTOM, {}},
        ReadCase{"ModeInCapitals", with_mode(R"("TRANSCRIBE")"), std::nullopt,
                 {"`TRANSCRIBE`", "`transcribe`", "`translate`"}},
        ReadCase{"MissingShortcut", R"({"mode":"transcribe","language":"fr","autostart":true})",
                 std::nullopt, {"missing field `shortcut`"}},
        ReadCase{"Null", "null", std::nullopt, {"struct Settings"}},
        ReadCase{"Text", R"("x")", std::nullopt, {"struct Settings"}},
        ReadCase{"WrongType", R"({"shortcut":"a","mode":"transcribe","language":"fr","autostart":1})",
                 std::nullopt, {"invalid type", "a boolean"}},
        ReadCase{"MicNull", R"({"shortcut":"a","mode":"transcribe","language":"fr","mic_device_id":null,"autostart":true})",
                 record("a", OutputMode::Transcribe, "fr", std::nullopt, true), {}},
        ReadCase{"ExtraMember", R"({"zzz":[{}],"shortcut":"a","mode":"translate","language":"fr","autostart":true})",
                 record("a", OutputMode::Translate, "fr", std::nullopt, true), {}},
        ReadCase{"ModeObject", with_mode(R"({"translate":null})"), TRANSLATE, {}},
        ReadCase{"ModeObjectTwoMembers", with_mode(R"({"translate":null,"transcribe":null})"),
                 std::nullopt, {"enum OutputMode"}},
        ReadCase{"ModeObjectEmpty", with_mode("{}"), std::nullopt, {"enum OutputMode"}},
        ReadCase{"ModeObjectNotNull", with_mode(R"({"translate":"x"})"), std::nullopt, {"invalid type"}},
        ReadCase{"ArrayForm", R"(["Super+F5","translate","de","mic-1",false])", CUSTOM, {}},
        ReadCase{"ArrayFour", R"(["a","translate","de",null])", std::nullopt,
                 {"invalid length 4", "struct Settings with 5 elements"}},
        ReadCase{"ArraySix", R"(["a","translate","de",null,true,1])", std::nullopt,
                 {"invalid length 6", "struct Settings with 5 elements"}}),
    [](const auto& test) { return test.param.name; });

// ---------------------------------------------------------------- the file's place

// Runs `body` in a child process and returns the text it produced, or how the child died.
// Whatever the body throws becomes its text, so that the child never goes on with the tests.
std::string in_child(const std::function<std::string()>& body) {
    // The pipe carries the child's text back to the parent.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe failed";
    pid_t pid = fork();
    // In the child: run the body, write its text and end with _exit. _exit runs no atexit handlers
    // and flushes no stdio buffers, so the forked copy of the test runner never reports or goes
    // on.
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string out;
        try {
            out = body();
        } catch (const std::exception& error) {
            out = error.what();
        }
        // A single write, whose result is ignored.
        ssize_t ignored = write(pipe_fds[1], out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    // The parent must close its write end, or read would never see end of file once the child is
    // gone.
    close(pipe_fds[1]);
    std::string out;
    char buffer[512];
    // Reads until end of file or an error, so the whole text is gathered whatever its size.
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, for example the alarm set in load_in_child, is reported as
    // "killed by" plus the signal's description. Otherwise its text is returned, even when empty.
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return out;
}

// The body as another user. Root ignores file modes, so the permission cases must really
// run without root's rights.
std::string as_user(uid_t uid, const std::function<std::string()>& body) {
    // Drops the supplementary groups, then the group, then the user, in that order, because once
    // the user is no longer root the group calls would be refused. The uid value doubles as the
    // gid. If any step fails, the body does not run.
    return in_child([&] {
        return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 ? body()
                                                                                  : "cannot change user";
    });
}

constexpr uid_t NOBODY = 65534;

// As root: the body runs as "nobody"; as anyone else, the modes already apply.
std::string unprivileged(const std::function<std::string()>& body) {
    // geteuid checks the effective user, since that user's rights are the ones the file modes are
    // checked against.
    return geteuid() == 0 ? as_user(NOBODY, body) : body();
}

// Turns the save's result into plain text, so it can come back through the pipe from a child.
std::string save_outcome(const Settings& value) {
    auto saved = settings::save(value);
    return saved ? "saved" : saved.error();
}

// Each test gets a fresh folder, and XDG_CONFIG_HOME points below it for the test's lifetime.
// SetUp leaves the folder at mode 0755.
class SettingsFile : public testing::Test {
protected:
    // Under /tmp and open to all, so that an unprivileged child can reach it.
    support::TempDir dir{"murmora-settings", "/tmp"};
    // The members depend on each other in declaration order: the folder, then the paths below it,
    // then the environment that points at config.
    fs::path config = dir / "config";
    fs::path folder = config / "murmora";
    fs::path file = folder / "settings.json";
    support::ScopedEnv xdg{"XDG_CONFIG_HOME", config.string()};

    void SetUp() override { fs::permissions(dir.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write); }
};

struct PathCase {
    std::string name;
    std::optional<std::string> xdg;   // relative to the temporary folder when it starts with '@'
    std::optional<std::string> home;
    std::string expected;             // likewise
};

class SettingsPath : public testing::TestWithParam<PathCase> {};

// Each case makes its own temporary folder, expands the '@' prefixes against it, sets or unsets
// both variables and compares the path config_path gives.
TEST_P(SettingsPath, FollowsTheEnvironment) {
    support::TempDir dir;
    auto expand = [&](const std::string& text) {
        return text.starts_with('@') ? (dir.path() / text.substr(1)).string() : text;
    };
    const auto& c = GetParam();
    support::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg ? std::optional(expand(*c.xdg)) : std::nullopt);
    support::ScopedEnv home("HOME", c.home ? std::optional(expand(*c.home)) : std::nullopt);
    EXPECT_EQ(settings::config_path(), fs::path(expand(c.expected)));
}

// The home folder that the account database holds for the real user. The path falls back to it
// when HOME is empty or unset.
std::string account_home() { return getpwuid(getuid())->pw_dir; }

// XDG_CONFIG_HOME counts only when it is non-empty and absolute. Otherwise the path is
// HOME/.config, and then the account's home when HOME is empty or unset.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsPath,
    testing::Values(
        PathCase{"XdgAbsolute", "@xdg", "@home", "@xdg/murmora/settings.json"},
        PathCase{"XdgRelativeIgnored", "relative/config", "@home", "@home/.config/murmora/settings.json"},
        PathCase{"XdgEmptyIgnored", "", "@home", "@home/.config/murmora/settings.json"},
        PathCase{"XdgUnset", std::nullopt, "@home", "@home/.config/murmora/settings.json"},
        PathCase{"HomeEmptyTakesAccount", std::nullopt, "", account_home() + "/.config/murmora/settings.json"},
        PathCase{"HomeUnsetTakesAccount", "rel", std::nullopt, account_home() + "/.config/murmora/settings.json"}),
    [](const auto& test) { return test.param.name; });

// With no absolute XDG folder, no HOME and no account entry, config_path gives nothing. load then
// gives the defaults, and save fails with "no config dir".
TEST(SettingsNoConfigDir, ReadsDefaultsAndRefusesToSave) {
    // A user without a home folder in the account database and no HOME: only root can
    // become one here, in a child.
    constexpr uid_t HOMELESS = 54321;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an account";
    // Without this check, an existing account with that uid would give a home folder and the case
    // would not be tested.
    ASSERT_EQ(getpwuid(HOMELESS), nullptr) << "uid 54321 has an account here";
    support::ScopedEnv xdg("XDG_CONFIG_HOME", "not/absolute");
    support::ScopedEnv home("HOME", std::nullopt);
    std::string out = as_user(HOMELESS, [] {
        std::string text = settings::config_path() ? "has a path;" : "no path;";
        text += settings::load() == Settings{} ? "defaults;" : "not defaults;";
        return text + save_outcome(CUSTOM);
    });
    EXPECT_EQ(out, "no path;defaults;no config dir");
}

// ---------------------------------------------------------------- loading and saving

TEST_F(SettingsFile, BeforeAnySaveReadsDefaultsAndCreatesNothing) {
    // Loading must not create the folder or any file.
    EXPECT_EQ(settings::load(), Settings{});
    EXPECT_FALSE(fs::exists(config));
}

// set_settings writes the file as save does, so the bytes must equal the default form.
TEST_F(SettingsFile, SavingDefaultsWritesTheExactFileForm) {
    ASSERT_TRUE(settings::set_settings(Settings{}));
    std::string text = support::read_file(file);
    EXPECT_EQ(text, DEFAULT_FILE);
    // Six line breaks make seven lines with no break at the end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // seven lines, no final break
    EXPECT_EQ(settings::load(), Settings{});
}

// Three missing folder levels are created. The second, shorter save replaces the whole file,
// leaving no tail of the longer CUSTOM form.
TEST_F(SettingsFile, SaveCreatesMissingParentsAndOverwritesWhole) {
    support::ScopedEnv deep("XDG_CONFIG_HOME", (dir / "a" / "b" / "c").string());
    ASSERT_TRUE(settings::save(CUSTOM));
    ASSERT_TRUE(settings::save(Settings{}));
    EXPECT_EQ(support::read_file(dir / "a" / "b" / "c" / "murmora" / "settings.json"), DEFAULT_FILE);
}

TEST_F(SettingsFile, TextsSurviveSaveAndLoad) {
    auto value = record("Ctrl+\"\\\t", OutputMode::Translate, "élan\n日本", "\x01/\x7f", false);
    ASSERT_TRUE(settings::save(value));
    EXPECT_EQ(settings::load(), value);
}

struct LoadCase {
    std::string name;
    std::string content;
    Settings expected;
};

// load never fails. An empty, null, duplicate, half-written, invalid UTF-8 or BOM-prefixed file
// gives the defaults, while the array form still reads.
class SettingsLoad : public SettingsFile, public testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoad, ReadsTheFile) {
    fs::create_directories(folder);
    support::write_file(file, GetParam().content);
    EXPECT_EQ(settings::load(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsLoad,
    testing::Values(LoadCase{"Stored", settings::file_form(CUSTOM), CUSTOM},
                    LoadCase{"Empty", "", Settings{}},
                    LoadCase{"Whitespace", "  \n ", Settings{}},
                    LoadCase{"Null", "null", Settings{}},
                    LoadCase{"OnlyMode", R"({"mode":"translate"})", Settings{}},
                    LoadCase{"Duplicate", settings::compact_form(CUSTOM).replace(1, 0, R"("autostart":false,)"), Settings{}},
                    LoadCase{"Bom", "\xEF\xBB\xBF" + settings::file_form(CUSTOM), Settings{}},
                    LoadCase{"InvalidUtf8", settings::file_form(CUSTOM).replace(17, 0, "\xFE"), Settings{}},
                    LoadCase{"Array", R"(["Super+F5","translate","de","mic-1",false])", CUSTOM},
                    LoadCase{"Half", settings::file_form(CUSTOM).substr(0, 50), Settings{}}),
    [](const auto& test) { return test.param.name; });

// A folder standing where the file should be is read as no settings, so the defaults come back.
TEST_F(SettingsFile, FolderInPlaceOfTheFileReadsDefaults) {
    fs::create_directories(file);
    EXPECT_EQ(settings::load(), Settings{});
}

// The object form of the mode loads. The next save writes the plain string form and leaves out the
// unknown member.
TEST_F(SettingsFile, NextSaveDropsUnknownMembersAndWritesPlainForms) {
    fs::create_directories(folder);
    support::write_file(file, R"({"extra":1,"shortcut":"a","mode":{"translate":null},"language":"fr","autostart":true})");
    auto loaded = settings::load();
    EXPECT_EQ(loaded.mode, OutputMode::Translate);
    ASSERT_TRUE(settings::save(loaded));
    EXPECT_EQ(support::read_file(file), settings::file_form(record("a", OutputMode::Translate, "fr", std::nullopt, true)));
    EXPECT_EQ(support::read_file(file).find("extra"), std::string::npos);
}

// A plain file stands where the config folder must be created, so creating the folders fails with
// ENOTDIR. The error is the system's own text, and the file keeps its content.
TEST_F(SettingsFile, FolderCreationFailureGivesTheSystemText) {
    support::write_file(config, "a file where the folder should be");
    auto saved = settings::save(CUSTOM);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::system_category().message(ENOTDIR));
    EXPECT_EQ(support::read_file(config), "a file where the folder should be");
}

// The folder is 0555 and the file 0666, so no new file can be made beside it. The save must still
// succeed by rewriting the file itself.
TEST_F(SettingsFile, ReadOnlyFolderWithWritableFileStillSaves) {
    fs::create_directories(folder);
    support::write_file(file, settings::file_form(Settings{}));
    fs::permissions(file, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(unprivileged([] { return save_outcome(CUSTOM); }), "saved");
    EXPECT_EQ(support::read_file(file), settings::file_form(CUSTOM));
}

// With the folder read-only and no file to rewrite, the save fails with EACCES and creates
// nothing.
TEST_F(SettingsFile, ReadOnlyFolderWithoutTheFileRefusesWithTheSystemText) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(unprivileged([] { return save_outcome(CUSTOM); }),
              std::system_category().message(EACCES));
    EXPECT_FALSE(fs::exists(file));
}

// The folder is writable but the file is 0444. The save must refuse with EACCES instead of
// replacing the read-only file.
TEST_F(SettingsFile, ReadOnlyFileRefusesAndStaysUnchanged) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    std::string before = settings::file_form(TRANSLATE);
    support::write_file(file, before);
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(unprivileged([] { return save_outcome(CUSTOM); }),
              std::system_category().message(EACCES));
    EXPECT_EQ(support::read_file(file), before);
}

// A second thread loads while 2000 saves alternate between two records. Each load must give one of
// them, never the defaults that a partly written file would produce.
TEST_F(SettingsFile, ReadsInThisProcessNeverSeeAHalfWrittenFile) {
    ASSERT_TRUE(settings::save(CUSTOM));
    std::atomic<bool> done = false;
    std::atomic<int> bad = 0, reads = 0;
    std::thread reader([&] {
        while (!done) {
            auto value = settings::load();
            if (value != CUSTOM && value != TRANSLATE) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(settings::save(i % 2 ? CUSTOM : TRANSLATE));
    done = true;
    reader.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(bad, 0);
}

// ---------------------------------------------------------------- saves that fail or are cut short

// A tmpfs of a few pages mounted over a fresh folder, unmounted on destruction.
class SmallDisk {
public:
    // Mounts a 64 KiB tmpfs over a fresh folder, which needs root. On failure, the errno text is
    // kept for the skip message.
    SmallDisk() {
        if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0) mounted_ = true;
        else error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        // MNT_DETACH lets the unmount succeed even while something still uses the mount.
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const fs::path& path() const { return dir_.path(); }

    // Writes until the disk is full.
    void fill() const {
        std::ofstream filler(dir_ / "filler", std::ios::binary);
        std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) filler.flush();
    }

private:
    support::TempDir dir_{"murmora-small-disk"};
    bool mounted_ = false;
    std::string error_;
};

// Once the disk is full, a larger save fails with ENOSPC. The stored file keeps every byte of
// CUSTOM, load still gives it, and no temporary file is left in the folder.
TEST(SettingsFullDisk, FailedSaveKeepsTheStoredRecord) {
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.error();
    support::ScopedEnv xdg("XDG_CONFIG_HOME", disk.path().string());
    ASSERT_TRUE(settings::save(CUSTOM));
    disk.fill();
    Settings bigger = CUSTOM;
    // 10000 characters make the new form bigger than any space the filler could have left.
    bigger.language = std::string(10000, 'l');
    auto saved = settings::save(bigger);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::system_category().message(ENOSPC));
    const std::string stored = support::read_file(disk.path() / "murmora" / "settings.json");
    EXPECT_TRUE(stored == settings::file_form(CUSTOM)) << "the file holds " << stored.size() << " bytes";
    EXPECT_EQ(settings::load(), CUSTOM);
    EXPECT_EQ(std::distance(fs::directory_iterator(disk.path() / "murmora"), {}), 1) << "a temporary file stayed";
}

struct KillCase {
    std::string name;
    bool read_only_folder;  // the file rewritten in place, as the only way a save can go
};

class SettingsKill : public SettingsFile, public testing::WithParamInterface<KillCase> {};

// Each round forks a child that saves in an endless loop and kills it with SIGKILL after a random
// wait. Whatever is on disk afterwards must parse to one of the two records.
TEST_P(SettingsKill, KillDuringSavesLeavesAWholeRecord) {
    ASSERT_TRUE(settings::save(CUSTOM));
    const bool read_only = GetParam().read_only_folder;
    // The read-only case makes the file writable by all and the folder 0555, so the unprivileged
    // saver can only rewrite the file in place. The first save shows that this path works before
    // the kills begin.
    if (read_only) {
        fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::add);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        ASSERT_EQ(unprivileged([] { return save_outcome(CUSTOM); }), "saved");
    }
    // The fixed seed makes the kill moments repeat from run to run.
    std::mt19937 random(7);
    for (int round = 0; round < 60; ++round) {
        pid_t saver = fork();
        if (saver == 0) {
            // As root in the read-only case, the saver becomes nobody, so the folder's mode really
            // applies. If that fails, it exits at once and the round checks the file as it stood.
            if (read_only && geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
                _exit(1);
            // The loop never ends by itself; only the kill stops it.
            for (int i = 0;; ++i) (void)settings::save(i % 2 ? CUSTOM : TRANSLATE);
        }
        ASSERT_GT(saver, 0);
        // Waits between 500 and 3499 microseconds, so the kill can land at any point in a save.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 3000));
        kill(saver, SIGKILL);
        waitpid(saver, nullptr, 0);
        const std::string text = support::read_file(file);
        auto stored = settings::parse(text);
        ASSERT_TRUE(stored == CUSTOM || stored == TRANSLATE)
            << "round " << round << ": " << (stored ? "another record" : stored.error()) << " in "
            << text.size() << " bytes";
    }
    // What the kills left behind goes at the next start.
    settings::remove_leftovers();
    // Only settings.json may stay after the leftovers are removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << "a temporary file stayed";
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsKill,
                         testing::Values(KillCase{"WritableFolder", false}, KillCase{"ReadOnlyFolder", true}),
                         [](const auto& test) { return test.param.name; });

// Only names of the form ".settings.json." plus exactly eight lowercase hex digits are removed.
// Uppercase, seven or nine digits, other suffixes, a missing dot and other base names stay. A link
// with a matching name also stays, and its target is left untouched.
TEST_F(SettingsFile, RemovingLeftoversTakesOnlyTheTemporaryFilesOfSaves) {
    fs::create_directories(folder);
    fs::create_directories(dir / "elsewhere");
    support::write_file(file, settings::file_form(CUSTOM));
    // Their content is a cut-off record, as a killed save would leave it.
    for (const char* name : {".settings.json.0c0ffee0", ".settings.json.00000000"})
        support::write_file(folder / name, "{\n  \"shortcut\"");
    const std::vector<std::string> kept = {".settings.json.0C0FFEE0", ".settings.json.0c0ffee",
                                           ".settings.json.0c0ffee00", ".settings.json.notes",
                                           "settings.json.0c0ffee0", ".other.json.0c0ffee0", "settings.json"};
    for (const auto& name : kept)
        if (name != "settings.json") support::write_file(folder / name, "someone else's");
    support::write_file(dir / "elsewhere" / "file", "linked");
    fs::create_symlink(dir / "elsewhere" / "file", folder / ".settings.json.deadbeef");

    settings::remove_leftovers();
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::ranges::sort(found);
    std::vector<std::string> expected = kept;
    expected.push_back(".settings.json.deadbeef");
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(support::read_file(dir / "elsewhere" / "file"), "linked");
    EXPECT_EQ(settings::load(), CUSTOM);
}

// A save through a symbolic link writes the link's target and keeps the link and the target's mode
// 0600. It leaves no temporary file in either folder. The relative target resolves from the
// murmora folder up to the temporary folder.
TEST_F(SettingsFile, SaveThroughASymbolicLinkKeepsTheLinkAndTheFilesMode) {
    fs::create_directories(folder);
    fs::create_directories(dir / "dotfiles");
    support::write_file(dir / "dotfiles" / "murmora.json", settings::file_form(TRANSLATE));
    fs::permissions(dir / "dotfiles" / "murmora.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("../../dotfiles/murmora.json", file);
    ASSERT_TRUE(settings::save(CUSTOM));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(support::read_file(dir / "dotfiles" / "murmora.json"), settings::file_form(CUSTOM));
    EXPECT_EQ(fs::status(dir / "dotfiles" / "murmora.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dotfiles"), {}), 1) << "a temporary file stayed";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << "a temporary file stayed";
}

// ---------------------------------------------------------------- what is not a settings file

struct OddTargetCase {
    std::string name;
    // Puts something that is not a regular file at `file`, or where a link there leads.
    std::function<void(const fs::path& file, const fs::path& dir)> make;
};

class SettingsOddTarget : public SettingsFile, public testing::WithParamInterface<OddTargetCase> {};

// An ASSERT or GTEST_SKIP inside make only returns from the lambda, so the test checks for a skip
// or a fatal failure before going on.
TEST_P(SettingsOddTarget, SaveRefusesAndLeavesItAsItIs) {
    fs::create_directories(folder);
    GetParam().make(file, dir.path());
    if (IsSkipped() || HasFatalFailure()) return;
    // Records both the type of the entry itself and the type of what it leads to, so that
    // replacing either one would be seen.
    const auto before = std::pair{fs::symlink_status(file).type(), fs::status(file).type()};
    EXPECT_EQ(save_outcome(CUSTOM), "not a settings file");
    EXPECT_EQ(std::pair(fs::symlink_status(file).type(), fs::status(file).type()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << "a temporary file stayed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsOddTarget,
    testing::Values(
        OddTargetCase{"Fifo", [](const fs::path& file, const fs::path&) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
        OddTargetCase{"LinkToFifo",
                      [](const fs::path& file, const fs::path& dir) {
                          ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
                          fs::create_symlink(dir / "pipe", file);
                      }},
        OddTargetCase{"LinkToDeviceNode",
                      [](const fs::path& file, const fs::path& dir) {
                          // A node of its own for the null device: a save that went wrong
                          // must not replace the system's.
                          if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                              GTEST_SKIP() << "cannot make a device node here (needs root): " << std::strerror(errno);
                          fs::create_symlink(dir / "null", file);
                      }},
        OddTargetCase{"Folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }}),
    [](const auto& test) { return test.param.name; });

// `settings::load` in a child with bounded time and memory, so that a read that blocks or
// grows without end fails the test instead of stalling or exhausting the machine.
std::string load_in_child() {
    // alarm ends a blocked child with SIGALRM after 10 s. The 1 GiB address-space limit makes
    // endless growth fail an allocation, and the exception text then replaces "defaults".
    return in_child([] {
        alarm(10);
        rlimit memory{1ul << 30, 1ul << 30};
        setrlimit(RLIMIT_AS, &memory);
        return settings::load() == Settings{} ? "defaults" : "a record";
    });
}

struct OddFileCase {
    std::string name;
    std::function<void(const fs::path&)> make;
};

class SettingsOddFile : public SettingsFile, public testing::WithParamInterface<OddFileCase> {};

// A FIFO with no writer, an endless device and an oversized file must each give the defaults
// promptly, without hanging or running out of memory.
TEST_P(SettingsOddFile, GivesTheDefaultsAtOnce) {
    fs::create_directories(folder);
    GetParam().make(file);
    EXPECT_EQ(load_in_child(), "defaults");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsOddFile,
    testing::Values(OddFileCase{"Fifo", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
                    OddFileCase{"LinkToDevZero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
                    OddFileCase{"HugeFile",
                                [](const fs::path& path) {
                                    // Valid JSON followed by 2 MiB of spaces must still give the
                                    // defaults, so size alone rules the file out.
                                    support::write_file(path, settings::file_form(CUSTOM) + std::string(2 << 20, ' '));
                                }}),
    [](const auto& test) { return test.param.name; });

}  // namespace
