/*
 * Checks the shell context that build_shell_config produces from an empty argument: product
 * strings, the two windows' sizes and flags, the command access table, the opener and updater
 * settings. It also checks the desktop entry text that shell::autostart::desktop_entry writes for
 * a given executable path. Both ShellConfig tests read one CONTEXT built once at namespace scope,
 * so neither rebuilds it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/autostart.hpp"
#include "shell_config.hpp"

namespace {

// Built during static initialization, before any test runs, so an exception thrown here ends the
// whole test binary instead of failing one test.
const shell::Context CONTEXT = shell_config::build_shell_config({});

TEST(ShellConfig, ProductAndBothWindowsAsConfigured) {
    EXPECT_EQ(CONTEXT.product_name, "Murmora");
    EXPECT_EQ(CONTEXT.version, "0.1.5");
    EXPECT_EQ(CONTEXT.description, "Dictate anywhere, powered by Groq Whisper");
    // ASSERT rather than EXPECT because the next two lines index windows[0] and windows[1], and a
    // shorter list would be read out of bounds.
    ASSERT_EQ(CONTEXT.windows.size(), 2u);
    const auto& settings = CONTEXT.windows[0];
    const auto& overlay = CONTEXT.windows[1];
    EXPECT_EQ(settings.label, "settings");
    EXPECT_EQ(settings.url, "index.html");
    EXPECT_EQ(settings.title, "Murmora");
    // Pairing width and height makes one comparison print both values when it fails.
    EXPECT_EQ(std::pair(settings.width, settings.height), std::pair(520.0, 640.0));
    EXPECT_TRUE(settings.focus && settings.shadow && !settings.transparent && !settings.always_on_top);
    // The color must be present before the -> reads below; only the settings window has one.
    ASSERT_TRUE(settings.background_color);
    EXPECT_EQ(std::tuple(settings.background_color->red, settings.background_color->green,
                         settings.background_color->blue, settings.background_color->alpha),
              std::tuple(10, 13, 22, 255));
    EXPECT_EQ(overlay.label, "overlay");
    EXPECT_EQ(overlay.url, "/?window=overlay");
    EXPECT_EQ(overlay.title, "Murmora Dictation");
    EXPECT_EQ(std::pair(overlay.width, overlay.height), std::pair(260.0, 80.0));
    EXPECT_TRUE(!overlay.focus && !overlay.shadow && overlay.transparent && overlay.always_on_top && overlay.skip_taskbar);
    EXPECT_FALSE(overlay.background_color);
    // Flags both windows share: created but hidden, frameless, fixed in size and not centered. The
    // label streamed after the check tells which window failed.
    for (const auto& w : CONTEXT.windows)
        EXPECT_TRUE(w.create && !w.visible && !w.decorations && !w.resizable && !w.center) << w.label;
    // Raw RGBA pixels, 32 by 32 at 4 bytes each: 32 * 32 * 4 = 4096 bytes.
    EXPECT_EQ(CONTEXT.window_icon_rgba.size(), 32u * 32u * 4u);
}

TEST(ShellConfig, AccessTableGrantsTheSameCommandsToBothWindows) {
    // The exact count catches any added or dropped command, which the spot checks below would
    // miss.
    EXPECT_EQ(CONTEXT.access.commands.size(), 114u);
    // Required in exactly this order, which is the reverse of the order in CONTEXT.windows.
    EXPECT_EQ(CONTEXT.access.windows, (std::vector<std::string>{"overlay", "settings"}));
    // Matches whole command names only: find compares each stored string for equality with the C
    // string.
    auto granted = [](const char* name) {
        const auto& c = CONTEXT.access.commands;
        return std::find(c.begin(), c.end(), name) != c.end();
    };
    for (const char* name : {"event.listen", "event.emit", "window.minimize", "window.close", "window.start_dragging",
                             "window.toggle_maximize", "autostart.enable", "updater.download_and_install",
                             "process.restart", "opener.open_url"})
        EXPECT_TRUE(granted(name)) << name;
    // Commands kept out even where a neighbour in the same group is granted, e.g. process.restart
    // is granted but process.exit is not.
    for (const char* name : {"process.exit", "window.set_size", "window.set_always_on_top", "clipboard.clear",
                             "global_shortcut.unregister_all", "opener.open_path", "webview.create"})
        EXPECT_FALSE(granted(name)) << name;
    // The opener patterns, compared as a whole list, so their order matters too.
    EXPECT_EQ(CONTEXT.access.opener_allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_EQ(CONTEXT.updater.endpoints,
              (std::vector<std::string>{"https://updates.murmora.app/murmora-updates/latest.json"}));
}

// TryExec is a plain string: no quotes and no field codes, only the string escapes.
TEST(AutostartEntry, ExecIsQuotedOnlyWhenThePathNeedsItAndTryExecNamesTheSameFile) {
    // Each case pairs a path with its exact Exec and TryExec lines. A space forces quotes, and a $
    // forces quotes plus a backslash before it. A % is doubled without quotes. TryExec keeps the
    // raw path every time.
    const struct {
        const char* path;
        const char* exec;
        const char* try_exec;
    } cases[] = {
        {"/usr/bin/murmora", "Exec=/usr/bin/murmora\n", "TryExec=/usr/bin/murmora\n"},
        {"/opt/My Apps/murmora", "Exec=\"/opt/My Apps/murmora\"\n", "TryExec=/opt/My Apps/murmora\n"},
        {"/opt/a$b/murmora", "Exec=\"/opt/a\\$b/murmora\"\n", "TryExec=/opt/a$b/murmora\n"},
        {"/opt/100%/murmora", "Exec=/opt/100%%/murmora\n", "TryExec=/opt/100%/murmora\n"},
    };
    for (const auto& c : cases) {
        const std::string entry = shell::autostart::desktop_entry("Murmora", c.path);
        // Every entry must open with the group header and then the Type line, in that order.
        EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
        EXPECT_NE(entry.find(c.exec), std::string::npos) << entry;
        EXPECT_NE(entry.find(c.try_exec), std::string::npos) << entry;
    }
    // The C++ literal "/opt/a\\b" holds one backslash, and the expected "\\\\" is two, so TryExec
    // doubles a backslash.
    const std::string backslash = shell::autostart::desktop_entry("Murmora", "/opt/a\\b/murmora");
    // The leading newline anchors the match to the start of a line.
    EXPECT_NE(backslash.find("\nTryExec=/opt/a\\\\b/murmora\n"), std::string::npos) << backslash;
}

}  // namespace
