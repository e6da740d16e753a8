// The tray of the real program, read and clicked over its D-Bus interfaces as a desktop
// panel does, in a desktop of the test's own.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "shell/window_icon.hpp"
#include "support/app_fixture.hpp"
#include "support/desktop_program.hpp"

// Last: Xlib's macros clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using support::DesktopProgram;
using support::TrayItem;
using support::TrayMenuEntry;

// Toggle states of the two mode entries as the menu reports them: 1 for checked and 0 for
// unchecked, so {1, 0} means transcribe is the marked mode. The defaulted equality lets EXPECT_EQ
// and the polling below compare both states at once.
struct Marks {
    int transcribe;
    int translate;
    bool operator==(const Marks&) const = default;
    // Found by googletest through argument lookup, so a failed comparison prints both states by
    // name rather than the struct's raw bytes.
    friend void PrintTo(const Marks& m, std::ostream* os) {
        *os << "{transcribe " << m.transcribe << ", translate " << m.translate << "}";
    }
};

// Looks up each entry by its label on every call, so the states are the ones the watcher holds
// now. Renaming an entry breaks every test that reads the marks.
Marks marks(DesktopProgram& program, const TrayItem& item) {
    return {program.watcher().entry(item, "Transcrire").toggle_state,
            program.watcher().entry(item, "Traduire (EN)").toggle_state};
}

// The marks settle within a main-loop turn of the program; poll until they read `want`.
bool marks_become(DesktopProgram& program, const TrayItem& item, Marks want) {
    return support::wait_until([&] { return marks(program, item) == want; }, 10s);
}

// A whole record, as the program writes it.
std::string settings_json(const std::string& shortcut, const std::string& mode) {
    // ordered_json keeps the keys in the order given, so the file has the program's field order.
    // mic_device_id is written as a JSON null.
    return nlohmann::ordered_json{{"shortcut", shortcut}, {"mode", mode}, {"language", "fr"},
                                  {"mic_device_id", nullptr}, {"autostart", false}}
        .dump();
}

constexpr Marks TRANSCRIBE{1, 0};
constexpr Marks TRANSLATE{0, 1};

// Throws if the file is missing, is not JSON or has no mode, and that fails the calling test.
std::string stored_mode(const DesktopProgram& program) {
    return nlohmann::json::parse(support::read_file(program.settings_path())).at("mode");
}

// Resolves the entry's current id from its label and clicks that id, as a panel sends an event for
// the id the menu gave it.
void click(DesktopProgram& program, const TrayItem& item, const std::string& label) {
    program.watcher().click(item, program.watcher().entry(item, label).id);
}

// Another X client, asking for a grab: refused while the program holds the combination.
bool grab_is_free(const std::string& display, KeySym sym, unsigned modifiers) {
    // Opens a connection of its own, so the grab comes from a client other than the program.
    Display* x = XOpenDisplay(display.c_str());
    if (!x) throw std::runtime_error("no display " + display);
    // Static because Xlib takes a plain function pointer, so the handler is a captureless lambda
    // that can reach only static storage. It is reset before each call so that an earlier refusal
    // does not carry over.
    static int error_code;
    error_code = 0;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
        error_code = e->error_code;
        return 0;
    });
    // The server refuses a grab of a key that another client already holds on the root window with
    // the same modifiers. That error comes back asynchronously.
    XGrabKey(x, XKeysymToKeycode(x, sym), modifiers, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
    // Waits for the server's answer, so the handler has run before it is restored. Without this
    // step the refusal would arrive after the check and the combination would look free.
    XSync(x, False);
    XSetErrorHandler(previous);
    XCloseDisplay(x);
    // Zero means the grab was granted. Closing the connection just above releases it again, so the
    // check does not keep the key.
    return error_code == 0;
}

bool settings_window_visible(const std::string& display) {
    // xdotool exits with 0 only when it finds a window. The anchored pattern matches only a window
    // titled exactly Murmora, and --onlyvisible leaves out a hidden one.
    const auto found =
        support::run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Murmora$"}, {{"DISPLAY", display}});
    return found.exit_code == 0 && !found.out.empty();
}

TEST(Tray, TheMenuHasItsFiveItemsInOrder) {
    DesktopProgram program;
    program.start();
    const TrayItem item = program.tray();
    const auto menu = program.watcher().menu(item);
    ASSERT_EQ(menu.size(), 5u);
    // Entries without a toggle report a toggle state of -1. Only the two modes carry checkmarks,
    // and transcribe is the one marked when the program starts with no settings file.
    const struct {
        std::string type, label, toggle_type;
        int toggle_state;
    } expected[] = {
        {"standard", "Transcrire", "checkmark", 1}, {"standard", "Traduire (EN)", "checkmark", 0},
        {"separator", "", "", -1},                 {"standard", "Réglages", "", -1},
        {"standard", "Quitter", "", -1},
    };
    for (std::size_t i = 0; i < menu.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(menu[i].type, expected[i].type);
        EXPECT_EQ(menu[i].label, expected[i].label);
        EXPECT_EQ(menu[i].toggle_type, expected[i].toggle_type);
        EXPECT_EQ(menu[i].toggle_state, expected[i].toggle_state);
        EXPECT_TRUE(menu[i].enabled);
        EXPECT_TRUE(menu[i].visible);
    }
    EXPECT_EQ(program.watcher().item_property(item, "Status"), "Active");
}

TEST(Tray, TheInitialMarkFollowsTheStoredMode) {
    // A missing file and a file that is not JSON both fall back to transcribe, like a stored
    // record that names it.
    const struct {
        const char* name;
        std::optional<std::string> file;
        Marks marks;
    } cases[] = {
        {"no file", std::nullopt, TRANSCRIBE},
        {"translate", settings_json("Ctrl+Alt+Space", "translate"), TRANSLATE},
        {"transcribe", settings_json("Ctrl+Alt+Space", "transcribe"), TRANSCRIBE},
        {"unreadable", "{not json", TRANSCRIBE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh program, so each start reads only the file written for that case.
        DesktopProgram program;
        if (c.file) program.write_settings(*c.file);
        program.start();
        const TrayItem item = program.tray();
        EXPECT_EQ(marks(program, item), c.marks);
    }
}

TEST(Tray, TheIconIsTheDefaultWindowIcon) {
    DesktopProgram program;
    program.start();
    const TrayItem item = program.tray();
    const auto folder = program.watcher().item_property(item, "IconThemePath");
    const auto name = program.watcher().item_property(item, "IconName");
    ASSERT_TRUE(folder && name);
    // The item gives a folder and an icon name, and the picture is the PNG file of that name in
    // that folder.
    const std::string path = *folder + "/" + *name + ".png";
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_TRUE(image) << path << ": " << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(image), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(image), 32);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
    // Expected pixels in row-major order, four bytes (RGBA) per pixel, so each row is 32 * 4 = 128
    // bytes.
    const auto want = shell::window_icon_rgba();
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    int different = 0;
    // Rows of the loaded image may be padded, so each row starts at y * stride, while the expected
    // data has no padding. Counting every differing byte, rather than stopping at the first, shows
    // in a failure how far apart the two pictures are.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32 * 4; ++x) different += pixels[y * stride + x] != want[y * 32 * 4 + x];
    EXPECT_EQ(different, 0);
    g_object_unref(image);
    // The picture is the program's own, in its private runtime folder.
    EXPECT_EQ(std::filesystem::path(*folder).parent_path().filename(), "runtime");
}

// Saving the mode must rewrite only the mode. The shortcut written behind the program's back
// survives the save, and the grab moves from Ctrl+Alt+Space to Ctrl+Shift+F7.
TEST(Tray, TranslateIsStoredMarkedAndAnnounced) {
    DesktopProgram program;
    program.write_settings(settings_json("Ctrl+Alt+Space", "transcribe"));
    program.start();
    const TrayItem item = program.tray();
    // The shortcut is registered before the tray is built.
    ASSERT_FALSE(grab_is_free(program.display(), XK_space, ControlMask | Mod1Mask));
    // Changed behind the program's back: only the "settings-changed" listener, which
    // re-registers the stored shortcut, can make it take effect.
    program.write_settings(settings_json("Ctrl+Shift+F7", "transcribe"));

    click(program, item, "Traduire (EN)");
    EXPECT_TRUE(marks_become(program, item, TRANSLATE)) << ::testing::PrintToString(marks(program, item));
    EXPECT_EQ(stored_mode(program), "translate");
    const auto stored = nlohmann::json::parse(support::read_file(program.settings_path()));
    EXPECT_EQ(stored.at("shortcut"), "Ctrl+Shift+F7");
    // Polls for the new grab because the shortcut is registered only after the event. The old
    // combination is checked once, after the new one is held.
    EXPECT_TRUE(support::wait_until([&] { return !grab_is_free(program.display(), XK_F7, ControlMask | ShiftMask); },
                                    10s));
    EXPECT_TRUE(grab_is_free(program.display(), XK_space, ControlMask | Mod1Mask));

    click(program, item, "Transcrire");
    EXPECT_TRUE(marks_become(program, item, TRANSCRIBE)) << ::testing::PrintToString(marks(program, item));
    EXPECT_EQ(stored_mode(program), "transcribe");
}

TEST(Tray, ChoosingTheCheckedModeKeepsItCheckedAndStoresIt) {
    DesktopProgram program;
    program.start();
    const TrayItem item = program.tray();
    // Starts with no settings file, so this click is the first save.
    ASSERT_FALSE(std::filesystem::exists(program.settings_path()));
    click(program, item, "Transcrire");
    // The file appears only once the click's save has run, so its existence shows that the click
    // was handled.
    EXPECT_TRUE(support::wait_until([&] { return std::filesystem::exists(program.settings_path()); }, 10s));
    EXPECT_EQ(stored_mode(program), "transcribe");
    // Give the program the time to have settled, then look again.
    std::this_thread::sleep_for(300ms);
    // Clicking the entry that is already checked must not leave it unchecked once the program has
    // answered.
    EXPECT_EQ(marks(program, item), TRANSCRIBE);
}

TEST(Tray, AFailedSaveLeavesTheMarksOnTheStoredMode) {
    DesktopProgram program;
    // A folder where the file should be: nothing can be read or written there.
    std::filesystem::create_directories(program.settings_path());
    program.start();
    const TrayItem item = program.tray();
    click(program, item, "Traduire (EN)");
    std::this_thread::sleep_for(500ms);
    // Because the start found no readable record, it fell back to transcribe. The failed save of
    // translate must not move the marks, and the program must survive the error.
    EXPECT_EQ(marks(program, item), TRANSCRIBE);
    EXPECT_TRUE(program.running());
    // The folder is still in place, so the save did not remove it in order to write the file.
    EXPECT_TRUE(std::filesystem::is_directory(program.settings_path()));
}

TEST(Tray, SettingsShowsTheSettingsWindow) {
    DesktopProgram program;
    program.start();
    const TrayItem item = program.tray();
    EXPECT_FALSE(settings_window_visible(program.display()));
    click(program, item, "Réglages");
    EXPECT_TRUE(support::wait_until([&] { return settings_window_visible(program.display()); }, 10s));
    // Again while it is shown: it stays, and the program goes on.
    click(program, item, "Réglages");
    std::this_thread::sleep_for(300ms);
    // Showing a window that is already shown must neither hide it nor end the program.
    EXPECT_TRUE(settings_window_visible(program.display()));
    EXPECT_TRUE(program.running());
}

TEST(Tray, QuitEndsTheProgramWithStatusZero) {
    DesktopProgram program;
    program.start();
    const TrayItem item = program.tray();
    click(program, item, "Quitter");
    // Prints what the program wrote to standard error when the status is not zero.
    EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
}

TEST(Tray, WithoutTheIndicatorLibraryTheStartFailsWithItsText) {
    // Both library files hidden from the program in a mount namespace of its own.
    const char* hide =
        "for lib in libayatana-appindicator3.so.1 libappindicator3.so.1; do "
        "  for dir in /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib /lib; do "
        "    [ -e $dir/$lib ] && mount --bind /dev/null $dir/$lib; "
        "  done; "
        "done; exec \"$@\"";
    // When a mount namespace cannot be created here, the test is skipped rather than failed.
    if (support::run_capture({"unshare", "--mount", "true"}).exit_code != 0)
        GTEST_SKIP() << "no mount namespaces here";
    DesktopProgram program;
    // The literal sh after the script becomes $0 of sh -c. exec "$@" then replaces the shell with
    // whatever command follows, so the program runs with the bind mounts already in place.
    program.start({"unshare", "--mount", "sh", "-c", hide, "sh"});
    const auto status = program.wait_exit(30s);
    // An empty status means the program was still running after 30 s instead of failing its start.
    ASSERT_TRUE(status.has_value()) << "still running; it said: " << program.stderr_text();
    EXPECT_NE(*status, 0);
    // The message is in French, and the check looks for it anywhere in standard error.
    EXPECT_NE(program.stderr_text().find("bibliothèque d'indicateur introuvable"), std::string::npos)
        << program.stderr_text();
}

}  // namespace
