// The GNOME keybinding against the real gsettings tool and dconf on a private session bus,
// and against fake tools where a failure is needed.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "gnome_shortcut.hpp"
#include "shell/program_file.hpp"
#include "support/bus_environment.hpp"
#include "support/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace gnome_shortcut;
using Calls = std::vector<std::vector<std::string>>;

// Started again from a copy of this executable (ExecutableChoice below): install with the
// executable found the usual way, print the outcome and leave before any test runs.
[[maybe_unused]] const int install_as_child = [] {
    // The lambda runs during static initialization, before gtest. When the accelerator variable is
    // set, this process acts as the child of ExecutableIsFoundTheUsualWay instead of running
    // tests.
    if (const char* accelerator = std::getenv("MURMORA_TEST_INSTALL_ACCELERATOR")) {
        shell::program_file::remember();  // as the program's start does
        if (std::getenv("MURMORA_TEST_UPGRADE_FIRST")) {
            // An upgrade renames a new file over the running one, as dpkg does.
            const fs::path self = fs::read_symlink("/proc/self/exe");
            fs::copy_file(self, self.string() + ".new");
            // The rename replaces the directory entry while the process keeps running from the old
            // image. That is how /proc/self/exe comes to point at a deleted file.
            fs::rename(self.string() + ".new", self);
        }
        // Only the accelerator is given, so the executable must come from what remember() found.
        auto installed = install_gnome_shortcut(accelerator);
        // The parent reads stdout and expects exactly "installed"; anything else is the error
        // text.
        std::fputs(installed ? "installed" : installed.error().c_str(), stdout);
        // The exit code is 0 either way; the outcome travels only through stdout.
        std::exit(0);
    }
    return 0;
}();

// gtest takes ownership of the environment object and sets it up before any test. It provides the
// private session bus that dconf uses.
[[maybe_unused]] const auto* const bus_environment =
    testing::AddGlobalTestEnvironment(new support::BusEnvironment);

const std::string LIST = std::string(LIST_SCHEMA);
// "schema:path" is the form gsettings takes for a schema used at a given path.
const std::string ENTRY = std::string(ENTRY_SCHEMA) + ":" + std::string(ENTRY_PATH);
// A one-element GVariant string array, as gsettings prints it, holding only this program's entry
// path.
const std::string OUR_LIST = "['" + std::string(ENTRY_PATH) + "']";

std::string real_gsettings() {
    // g_find_program_in_path returns a newly allocated path or null. It is freed here, and null
    // becomes an empty string, which SetUp refuses.
    char* found = g_find_program_in_path("gsettings");
    std::string path = found ? found : "";
    g_free(found);
    return path;
}

// A string value as gsettings prints it, decoded.
std::string decode_string(const std::string& printed) {
    // The gsettings output is parsed as a GVariant string: for example, printed "'a b'" gives "a
    // b". Anything else becomes a marker that carries the raw text, so a mismatch shows what was
    // printed.
    GVariant* value = g_variant_parse(G_VARIANT_TYPE_STRING, printed.c_str(), nullptr, nullptr, nullptr);
    if (!value) return "<not a string: " + printed + ">";
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

class GnomeShortcut : public testing::Test {
protected:
    void SetUp() override {
        // Without a real gsettings every test stops here. The bin and empty directories are
        // created inside the per-test tools directory.
        ASSERT_FALSE(gsettings.empty()) << "gsettings is not installed";
        fs::create_directory(bin);
        fs::create_directory(empty_bin);
    }

    // Reads and writes GNOME's settings past the code under test.
    std::string get(const std::string& target, const std::string& key) {
        // This runs gsettings by the absolute path found at construction, not through PATH, so the
        // recording wrapper never logs these checks. Trailing newlines are stripped.
        auto result = support::run_capture({gsettings, "get", target, key});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
        return result.out;
    }
    void set(const std::string& target, const std::string& key, const std::string& value) {
        auto result = support::run_capture({gsettings, "set", target, key, value});
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }

    // Puts a gsettings on PATH that notes its arguments, then runs the real one (or, given
    // a script body, runs that instead).
    void record_calls(std::string_view body = {}) {
        // Each argument is written followed by the \037 separator, and each call ends with a
        // newline, appended to the log. For example, "get X k" logs "get\037X\037k\037".
        std::string script = "#!/bin/sh\nfor arg in \"$@\"; do printf '%s\\037' \"$arg\"; done >> '" +
                             log.string() + "'\nprintf '\\n' >> '" + log.string() + "'\n";
        // The wrapper runs the real tool by its absolute path, so it never finds itself on PATH.
        script += body.empty() ? "exec '" + gsettings + "' \"$@\"\n" : std::string(body);
        support::write_script(bin / "gsettings", script);
        // bin is placed before the original PATH, so the code under test finds the wrapper first.
        // The ScopedEnv restores PATH when the fixture ends.
        path = std::make_unique<support::ScopedEnv>("PATH", bin.string() + ":" + original_path);
    }

    // If no call was logged, the file does not exist, the stream fails and the result is empty.
    Calls calls() {
        Calls out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> args;
            std::size_t start = 0;
            // Every argument ends with \037, so splitting at each separator leaves no empty
            // trailing argument.
            for (std::size_t end; (end = line.find('\037', start)) != std::string::npos; start = end + 1)
                args.push_back(line.substr(start, end - start));
            out.push_back(std::move(args));
        }
        return out;
    }

    // PATH holds only an empty directory, so no gsettings or gnome-control-center can be found.
    void without_tools() { path = std::make_unique<support::ScopedEnv>("PATH", empty_bin.string()); }

    // These two are computed when the fixture is built, before any test changes PATH.
    std::string gsettings = real_gsettings();
    std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The tests expect each fixture's dconf database to start empty on the shared private bus.
    support::Dconf dconf{support::BusEnvironment::bus()};
    support::TempDir tools{"murmora-tools"};
    fs::path bin = tools / "bin";
    fs::path empty_bin = tools / "empty";
    fs::path log = tools / "calls.log";
    // path is declared last, so it is destroyed first and PATH is restored before the tool
    // directories are removed.
    std::unique_ptr<support::ScopedEnv> path;
};

TEST_F(GnomeShortcut, FreshDatabaseHasAnEmptyList) {
    // "@as []" is how gsettings prints an empty typed string array.
    EXPECT_EQ(get(LIST, "custom-keybindings"), "@as []");
    auto list = read_keybinding_list();
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(list->empty());
    // With the entry not in the list, the status reports no shortcut.
    EXPECT_EQ(gnome_shortcut_status(), std::nullopt);
}

TEST_F(GnomeShortcut, InstallIntoAnEmptyListWritesTheEntryAndItsThreeKeys) {
    record_calls();
    ASSERT_TRUE(install_gnome_shortcut("Ctrl+Alt+Space", "/opt/murmora/murmora"));
    // One read, then the list with our path appended, then the three keys. "Ctrl+Alt+Space" is
    // written as GNOME's "<Control><Alt>space".
    EXPECT_EQ(calls(), (Calls{{"get", LIST, "custom-keybindings"},
                              {"set", LIST, "custom-keybindings", OUR_LIST},
                              {"set", ENTRY, "name", "Murmora — Toggle dictation"},
                              {"set", ENTRY, "command", "/opt/murmora/murmora --toggle"},
                              {"set", ENTRY, "binding", "<Control><Alt>space"}}));
    EXPECT_EQ(get(LIST, "custom-keybindings"), OUR_LIST);
    EXPECT_EQ(decode_string(get(ENTRY, "name")), "Murmora — Toggle dictation");
    EXPECT_EQ(decode_string(get(ENTRY, "command")), "/opt/murmora/murmora --toggle");
    EXPECT_EQ(decode_string(get(ENTRY, "binding")), "<Control><Alt>space");
    EXPECT_EQ(gnome_shortcut_status(), "<Control><Alt>space");
}

TEST_F(GnomeShortcut, InstallKeepsTheUsersEntriesInOrder) {
    set(LIST, "custom-keybindings", "['/user/b/', '/user/a/']");
    ASSERT_TRUE(install_gnome_shortcut("Super+F5", "/opt/murmora/murmora"));
    // The entry is appended after the user's entries, which keep their order.
    EXPECT_EQ(get(LIST, "custom-keybindings"), "['/user/b/', '/user/a/', '" + std::string(ENTRY_PATH) + "']");
    EXPECT_EQ(gnome_shortcut_status(), "<Super>F5");
}

TEST_F(GnomeShortcut, InstallingAgainWritesOnlyTheThreeKeys) {
    ASSERT_TRUE(install_gnome_shortcut("Ctrl+Alt+Space", "/opt/murmora/murmora"));
    record_calls();
    ASSERT_TRUE(install_gnome_shortcut("Alt+Up", "/opt/murmora/murmora"));
    // The entry is already listed, so after the read the list is not written again; only the three
    // keys change.
    EXPECT_EQ(calls(), (Calls{{"get", LIST, "custom-keybindings"},
                              {"set", ENTRY, "name", "Murmora — Toggle dictation"},
                              {"set", ENTRY, "command", "/opt/murmora/murmora --toggle"},
                              {"set", ENTRY, "binding", "<Alt>Up"}}));
    EXPECT_EQ(get(LIST, "custom-keybindings"), OUR_LIST);
    EXPECT_EQ(gnome_shortcut_status(), "<Alt>Up");
}

TEST_F(GnomeShortcut, InvalidAcceleratorRunsNoTool) {
    record_calls();
    // A shortcut without a main key, and the empty text, are refused before any tool runs. The log
    // is never created, so calls() is empty.
    for (const char* accelerator : {"Ctrl+Alt", ""}) {
        auto installed = install_gnome_shortcut(accelerator);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "Combinaison invalide (touche principale manquante).");
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(get(LIST, "custom-keybindings"), "@as []");
}

TEST_F(GnomeShortcut, RemovingTheOnlyEntryWritesAnEmptyListAndKeepsTheKeys) {
    ASSERT_TRUE(install_gnome_shortcut("Ctrl+Alt+Space", "/opt/murmora/murmora"));
    record_calls();
    ASSERT_TRUE(remove_gnome_shortcut());
    // Removal rewrites the list without our path but leaves the entry's keys in dconf.
    EXPECT_EQ(calls(), (Calls{{"get", LIST, "custom-keybindings"},
                              {"set", LIST, "custom-keybindings", "@as []"}}));
    EXPECT_EQ(get(LIST, "custom-keybindings"), "@as []");
    EXPECT_EQ(decode_string(get(ENTRY, "binding")), "<Control><Alt>space");
    EXPECT_EQ(gnome_shortcut_status(), std::nullopt);  // keys alone do not count
}

TEST_F(GnomeShortcut, RemovingKeepsTheOthersInOrder) {
    set(LIST, "custom-keybindings", "['/user/a/', '" + std::string(ENTRY_PATH) + "', '/user/b/']");
    ASSERT_TRUE(remove_gnome_shortcut());
    EXPECT_EQ(get(LIST, "custom-keybindings"), "['/user/a/', '/user/b/']");
}

TEST_F(GnomeShortcut, RemovingWhenNotListedWritesTheListBack) {
    set(LIST, "custom-keybindings", "['/user/a/',\"/user/b/\"]");
    record_calls();
    ASSERT_TRUE(remove_gnome_shortcut());
    EXPECT_EQ(calls().back(), (std::vector<std::string>{"set", LIST, "custom-keybindings",
                                                        "['/user/a/', '/user/b/']"}));
    EXPECT_EQ(get(LIST, "custom-keybindings"), "['/user/a/', '/user/b/']");
}

TEST_F(GnomeShortcut, StatusIsNoneForAnEmptyBinding) {
    ASSERT_TRUE(install_gnome_shortcut("Ctrl+Alt+Space", "/opt/murmora/murmora"));
    set(ENTRY, "binding", "''");
    EXPECT_EQ(gnome_shortcut_status(), std::nullopt);
}

TEST_F(GnomeShortcut, GsettingsTargetsTheSchemaOrTheSchemaAtAPath) {
    // With a path, the helpers target "schema:path"; with an empty path, the schema alone. Values
    // go through as GVariant text the caller has already quoted.
    ASSERT_TRUE(gsettings_set(ENTRY_SCHEMA, ENTRY_PATH, "name", "'quoted by the caller'"));
    EXPECT_EQ(gsettings_get(ENTRY_SCHEMA, ENTRY_PATH, "name"), "'quoted by the caller'");
    ASSERT_TRUE(gsettings_set(LIST_SCHEMA, "", "custom-keybindings", "['/x/']"));
    EXPECT_EQ(gsettings_get(LIST_SCHEMA, "", "custom-keybindings"), "['/x/']");
    auto refused = gsettings_get(LIST_SCHEMA, "", "no-such-key");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());  // gsettings' own complaint, trimmed
    // The error is gsettings' stderr with trailing whitespace removed.
    EXPECT_NE(refused.error().back(), '\n');
}

TEST_F(GnomeShortcut, MissingGsettingsFailsInstallAndRemoveAndGivesNoStatus) {
    without_tools();
    for (auto result : {install_gnome_shortcut("Ctrl+Alt+Space"), remove_gnome_shortcut()}) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("gsettings introuvable: ")) << result.error();
        // After the prefix comes the reason text, so the message is longer than the prefix alone.
        EXPECT_GT(result.error().size(), std::string("gsettings introuvable: ").size());
    }
    EXPECT_EQ(gnome_shortcut_status(), std::nullopt);
}

// One fake tool behaviour: name becomes the test's suffix, script is its body, and error is the
// message the code must report.
struct FailureCase {
    std::string name;
    std::string script;  // the fake tool's body
    std::string error;
};

class GnomeShortcutFailingTool : public GnomeShortcut, public testing::WithParamInterface<FailureCase> {};

TEST_P(GnomeShortcutFailingTool, PassesOnItsTrimmedErrorOutput) {
    // The wrapper still logs its arguments, then runs this body instead of the real gsettings.
    record_calls(GetParam().script);
    auto installed = install_gnome_shortcut("Ctrl+Alt+Space", "/opt/murmora/murmora");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), GetParam().error);
    auto removed = remove_gnome_shortcut();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), GetParam().error);
    // A failing tool also leaves the status empty.
    EXPECT_EQ(gnome_shortcut_status(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GnomeShortcutFailingTool,
    testing::Values(FailureCase{"SilentFailure", "exit 1\n", ""},
                    FailureCase{"Complaint", "printf '  \\n gsettings: nope \\t\\n' >&2\nexit 2\n", "gsettings: nope"},
                    FailureCase{"KilledWithoutAWord", "kill -9 $$\n", ""},
                    FailureCase{"InvalidBytes", "printf 'bad \\377 byte\\n' >&2\nexit 1\n", "bad \uFFFD byte"}),
    [](const auto& test) { return test.param.name; });

TEST_F(GnomeShortcut, AFailureHalfWayLeavesTheEarlierWrites) {
    // The fake answers "get" with an empty list and fails only when the third argument, the key,
    // is "command". The calls are therefore get, set list, set name and set command.
    record_calls("case \"$3\" in command) echo 'command refused' >&2; exit 1;; esac\n"
                 "[ \"$1\" = get ] && echo '@as []'\nexit 0\n");
    auto installed = install_gnome_shortcut("Ctrl+Alt+Space", "/opt/murmora/murmora");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "command refused");
    auto made = calls();
    ASSERT_EQ(made.size(), 4u);  // the binding is never written
    // The fourth call's third argument is the key that was refused.
    EXPECT_EQ(made[3][2], "command");
}

TEST_F(GnomeShortcut, ToolRunsWithAnEmptyInputAndItsOutputIsMadeValid) {
    record_calls("if read -r line; then printf 'read: %s' \"$line\"; else printf ' \\377ok\\n'; fi\n");
    EXPECT_EQ(gsettings_get(LIST_SCHEMA, "", "custom-keybindings"), "\uFFFDok");
}

// The executable's path reaches GNOME as a command line that splits back into it.
class GnomeShortcutCommand : public GnomeShortcut, public testing::WithParamInterface<std::string> {};

TEST_P(GnomeShortcutCommand, StoredCommandSplitsIntoTheExecutable) {
    // The path need not exist; only the command text built from it is checked.
    std::string executable = (tools / GetParam() / "murmora").string();
    ASSERT_TRUE(install_gnome_shortcut("Ctrl+Alt+Space", executable));
    std::string command = decode_string(get(ENTRY, "command"));
    EXPECT_EQ(command, launch_command(executable));
    int argc = 0;
    char** argv = nullptr;
    // Splitting the stored command with GLib's shell rules must give exactly the executable and
    // "--toggle".
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) << command;
    ASSERT_EQ(argc, 2) << command;
    EXPECT_EQ(argv[0], executable);
    EXPECT_STREQ(argv[1], "--toggle");
    // g_shell_parse_argv allocates argv, which g_strfreev frees.
    g_strfreev(argv);
    EXPECT_EQ(gnome_shortcut_status(), "<Control><Alt>space");
}

INSTANTIATE_TEST_SUITE_P(Table, GnomeShortcutCommand,
                         testing::Values("plain", "with space", "it's", "double\"quote",
                                         "back\\slash", "dollar$HOME"));

// Also once an upgrade replaced the running file: the command names the file, never the
// kernel's "(deleted)" link to the old image.
TEST_F(GnomeShortcut, ExecutableIsFoundTheUsualWay) {
    // A copy of this test program in a folder whose name needs quoting, run as a child.
    fs::path folder = tools / "with space";
    fs::create_directory(folder);
    fs::path copy = folder / "murmora-test";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    // The copy needs its execute bit to run as the child.
    fs::permissions(copy, fs::perms::owner_all);
    // An installed /usr/bin/murmora is preferred. Otherwise the copy's path is quoted, for example
    // "'/tmp/…/with space/murmora-test' --toggle".
    const std::string expected = fs::exists("/usr/bin/murmora") ? "/usr/bin/murmora --toggle"
                                                                : "'" + copy.string() + "' --toggle";
    // The same child install runs twice, the second time after replacing its own file as an
    // upgrade would.
    for (const bool upgraded : {false, true}) {
        support::EnvChanges env{{"MURMORA_TEST_INSTALL_ACCELERATOR", "Ctrl+Alt+Space"}};
        if (upgraded) env.emplace_back("MURMORA_TEST_UPGRADE_FIRST", "1");
        // The child's static initializer sees the variable, installs, prints and exits before any
        // test runs.
        auto child = support::run_capture({copy.string()}, env);
        ASSERT_EQ(child.out, "installed") << child.err;
        EXPECT_EQ(decode_string(get(ENTRY, "command")), expected) << (upgraded ? "after an upgrade" : "");
    }
}

// Children of this process that are zombies, or still running under `name`.
std::vector<std::string> children_named_or_dead(std::string_view name) {
    std::vector<std::string> found;
    // Only direct children of this process count, whether zombies or still running under the given
    // name.
    for (const auto& process : support::processes())
        if (process.parent == getpid() && (process.state == 'Z' || process.name == name))
            found.push_back(process.name + " " + process.state);
    return found;
}

TEST_F(GnomeShortcut, KeyboardSettingsOpenWithoutBeingWaitedFor) {
    fs::path out = tools / "control-center.args";
    // The fake writes its arguments to a temporary file and renames it, so the polling loop only
    // ever sees the file complete.
    support::write_script(bin / "gnome-control-center",
                          "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + ".tmp'\n"
                          "mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
    support::ScopedEnv env_path("PATH", bin.string() + ":" + original_path);
    ASSERT_TRUE(open_keyboard_settings());
    // The loop polls up to 500 times 10 ms, five seconds in all, for the fake to run.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(support::read_file(out), "keyboard\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After a further 100 ms, no child may be left as a zombie or still running as
    // "gnome-control-c", the tool's name cut to the 15 characters Linux keeps for a process name.
    EXPECT_EQ(children_named_or_dead("gnome-control-c"), std::vector<std::string>{});
}

// A tool that cannot be started is told by the system's text for it, nothing more.
TEST_F(GnomeShortcut, AToolThatCannotStartGivesTheSystemsText) {
    for (const char* tool : {"gsettings", "gnome-control-center"}) {
        // The fake tools are written without any execute bit.
        std::ofstream(bin / tool) << "#!/bin/sh\n";
        fs::permissions(bin / tool, fs::perms::owner_read | fs::perms::owner_write);
    }
    // A directory without the tools gives ENOENT; the non-executable tools give EACCES.
    const std::pair<fs::path, int> cases[] = {{empty_bin, ENOENT}, {bin, EACCES}};
    for (const auto& [dir, code] : cases) {
        support::ScopedEnv env_path("PATH", dir.string());
        // This is the system's own text for the error code, which the messages must end with.
        const std::string text = std::system_category().message(code);
        EXPECT_EQ(install_gnome_shortcut("Ctrl+Alt+Space").error(), "gsettings introuvable: " + text);
        EXPECT_EQ(open_keyboard_settings().error(), "Impossible d'ouvrir les paramètres clavier: " + text);
    }
}

TEST_F(GnomeShortcut, KeyboardSettingsMissingGiveTheirText) {
    without_tools();
    auto opened = open_keyboard_settings();
    ASSERT_FALSE(opened);
    // Only the prefix is fixed; the system's reason follows it, so the message is longer than the
    // prefix.
    EXPECT_TRUE(opened.error().starts_with("Impossible d'ouvrir les paramètres clavier: ")) << opened.error();
    EXPECT_GT(opened.error().size(), std::string("Impossible d'ouvrir les paramètres clavier: ").size());
}

}  // namespace
