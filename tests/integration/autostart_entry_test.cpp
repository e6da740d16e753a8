// The autostart entry names the program's file as found at start-up: still right after a
// package upgrade renamed a new file over it (the kernel's link to the running image then
// reads "... (deleted)"), and refused rather than written when the file is gone. Once the
// program is uninstalled, a desktop's autostart skips the entry.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "pages.hpp"
#include "shell/autostart.hpp"
#include "shell/core.hpp"
#include "shell/program_file.hpp"
#include "shell_config.hpp"
#include "support/session.hpp"

namespace {

namespace fs = std::filesystem;

class AutostartEntry : public testing::Test {
protected:
    AutostartEntry() {
        auto core = std::make_shared<shell::AppCore>();
        core->context = shell_config::build_shell_config(pages::embedded_pages());
        app_ = std::make_unique<shell::App>(core);
        fs::create_directories(program_.parent_path());
        support::write_script(program_, "#!/bin/sh\n");
        shell::program_file::remember(program_);
    }
    // What a package upgrade does: the new file beside the old, then renamed over it.
    void upgrade() {
        support::write_script(dir_ / "murmora.new", "#!/bin/sh\necho new\n");
        fs::rename(dir_ / "murmora.new", program_);
    }

    support::TempDir dir_{"murmora-autostart"};
    support::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    fs::path program_ = dir_ / "bin dir" / "murmora";
    fs::path entry_ = dir_ / "config" / "autostart" / "murmora.desktop";
    std::unique_ptr<shell::App> app_;
};

TEST_F(AutostartEntry, NamesTheProgramFileAlsoAfterAnUpgradeReplacedIt) {
    upgrade();
    const auto enabled = shell::autostart::enable(*app_);
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_NE(support::read_file(entry_).find("\nExec=\"" + program_.string() + "\"\n"), std::string::npos)
        << support::read_file(entry_);
}

TEST_F(AutostartEntry, AProgramFileThatIsGoneIsAnErrorAndNoEntry) {
    fs::remove(program_);
    const auto enabled = shell::autostart::enable(*app_);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), "the program's file " + program_.string() + " no longer exists");
    EXPECT_FALSE(fs::exists(entry_));
}

// Read back as desktops read it (GLib's key file and shell quoting), TryExec names the file
// that Exec starts, so that a desktop which only looks at TryExec skips the entry once the
// program is uninstalled; GIO's reader skips it then too.
TEST_F(AutostartEntry, TryExecNamesTheFileExecStarts) {
    const auto enabled = shell::autostart::enable(*app_);
    ASSERT_TRUE(enabled) << enabled.error();
    g_autoptr(GKeyFile) entry = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(entry, entry_.c_str(), G_KEY_FILE_NONE, nullptr));
    g_autofree char* try_exec = g_key_file_get_string(entry, "Desktop Entry", "TryExec", nullptr);
    g_autofree char* exec = g_key_file_get_string(entry, "Desktop Entry", "Exec", nullptr);
    ASSERT_TRUE(try_exec && exec) << support::read_file(entry_);
    g_auto(GStrv) argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
    EXPECT_EQ(std::string(try_exec), program_.string());
    EXPECT_EQ(std::string(argv[0]), program_.string());

    auto loads = [&] {
        g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry_.c_str());
        return info != nullptr;
    };
    EXPECT_TRUE(loads());
    fs::remove(program_);
    EXPECT_FALSE(loads());
}

}  // namespace
