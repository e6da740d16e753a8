// The Debian package as the README's command makes it (tools/package_deb.sh on this build),
// read with dpkg-deb, resolved by apt and checked by lintian.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "support/debian_root.hpp"
#include "support/session.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path PACKAGE =
    fs::path(MURMORA_TEST_PACKAGES_DIR) / "release" / ("murmora_" MURMORA_RELEASE_VERSION "_amd64.deb");

std::string field(const std::string& name) {
    const auto result = support::run_capture({"dpkg-deb", "-f", PACKAGE.string(), name});
    if (result.exit_code != 0) throw std::runtime_error("dpkg-deb -f: " + result.err);
    std::string value = result.out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// The names in a relation field, without versions ("libc6 (>= 2.34), pkexec" gives both).
std::vector<std::string> package_names(const std::string& relations) {
    std::vector<std::string> names;
    std::istringstream in(relations);
    for (std::string item; std::getline(in, item, ',');) {
        const auto begin = item.find_first_not_of(" \n");
        names.push_back(item.substr(begin, item.find_first_of(" (", begin) - begin));
    }
    return names;
}

// The desktop entry's keys.
std::map<std::string, std::string> desktop_keys(const fs::path& file) {
    std::map<std::string, std::string> keys;
    std::istringstream in(support::read_file(file));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    return keys;
}

// Width and height from a PNG's header.
std::pair<int, int> png_size(const fs::path& file) {
    const std::string bytes = support::read_file(file);
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    return {be32(16), be32(20)};
}

TEST(Package, HoldsTheProgramItsDesktopEntryIconsAndDocumentsUnderUsr) {
    const std::map<std::string, std::string> expected = {
        {"./usr/bin/murmora", "-rwxr-xr-x"},
        {"./usr/lib/murmora/libmurmora-app.so", "-rw-r--r--"},
        {"./usr/share/applications/app.murmora.Murmora.desktop", "-rw-r--r--"},
        {"./usr/share/icons/hicolor/32x32/apps/app.murmora.Murmora.png", "-rw-r--r--"},
        {"./usr/share/icons/hicolor/128x128/apps/app.murmora.Murmora.png", "-rw-r--r--"},
        {"./usr/share/icons/hicolor/scalable/apps/app.murmora.Murmora.svg", "-rw-r--r--"},
        {"./usr/share/man/man1/murmora.1.gz", "-rw-r--r--"},
        {"./usr/share/doc/murmora/copyright", "-rw-r--r--"},
        {"./usr/share/doc/murmora/changelog.gz", "-rw-r--r--"},
    };
    const auto listing = support::run_capture({"dpkg-deb", "-c", PACKAGE.string()});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    std::map<std::string, std::string> files;
    std::istringstream in(listing.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string mode, owner, size, date, time, path;
        words >> mode >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << path;
        EXPECT_TRUE(path == "./" || path.starts_with("./usr/")) << path;
        EXPECT_FALSE(path.starts_with("./usr/local")) << path;
        if (!mode.starts_with("d")) files[path] = mode;
    }
    EXPECT_EQ(files, expected);

    support::TempDir dir("murmora-package");
    support::unpack(PACKAGE, dir.path());
    const auto entry = desktop_keys(dir / "usr/share/applications/app.murmora.Murmora.desktop");
    EXPECT_EQ(entry.at("Type"), "Application");
    EXPECT_EQ(entry.at("Name"), "Murmora");
    EXPECT_EQ(entry.at("Comment"),
              "Dictez partout : la parole transcrite par Groq Whisper et collée dans l'application active");
    EXPECT_EQ(entry.at("Exec"), "murmora");
    EXPECT_EQ(entry.at("Icon"), "app.murmora.Murmora");
    EXPECT_EQ(png_size(dir / "usr/share/icons/hicolor/32x32/apps/app.murmora.Murmora.png"), std::pair(32, 32));
    EXPECT_EQ(png_size(dir / "usr/share/icons/hicolor/128x128/apps/app.murmora.Murmora.png"), std::pair(128, 128));
}

TEST(Package, ControlFieldsNameTheReleaseAndWhatTheProgramLoadsAtRunTime) {
    EXPECT_EQ(field("Package"), "murmora");
    EXPECT_EQ(field("Version"), MURMORA_RELEASE_VERSION);
    EXPECT_EQ(field("Architecture"), "amd64");
    EXPECT_EQ(field("Recommends"), "pkexec");

    const auto depends = package_names(field("Depends"));
    const auto holds = [&](const std::string& name) {
        return std::find(depends.begin(), depends.end(), name) != depends.end();
    };
    // Linked (found by dpkg-shlibdeps), then loaded at run time.
    for (const char* name : {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libsodium23",
                             "libayatana-appindicator3-1", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
                             "gstreamer1.0-plugins-bad", "gstreamer1.0-libav", "gstreamer1.0-pulseaudio",
                             "libglib2.0-bin"})
        EXPECT_TRUE(holds(name)) << name << " missing from " << field("Depends");
    // What only the tests need.
    for (const char* name : {"xvfb", "xdotool", "pulseaudio", "gnome-keyring", "dconf-service", "espeak-ng",
                             "libgtest-dev", "pkexec"})
        EXPECT_FALSE(holds(name)) << name;
}

TEST(Package, ItsDependenciesResolveOnThisSystem) {
    const auto simulated = support::run_capture({"apt-get", "install", "--simulate", PACKAGE.string()},
                                                {{"DEBIAN_FRONTEND", "noninteractive"}});
    ASSERT_EQ(simulated.exit_code, 0) << simulated.out << simulated.err;
    EXPECT_NE(simulated.out.find("Inst murmora (" MURMORA_RELEASE_VERSION " "), std::string::npos) << simulated.out;
    EXPECT_NE(simulated.out.find("Conf murmora (" MURMORA_RELEASE_VERSION " "), std::string::npos) << simulated.out;
}

TEST(Package, LintianReportsNoErrorAndNoWarning) {
    const auto checked = support::run_capture({"lintian", "--fail-on", "error,warning", PACKAGE.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

}  // namespace
