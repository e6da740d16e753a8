// The Debian package as the README's command makes it (tools/package_deb.sh on this build),
// read with dpkg-deb, resolved by apt and checked by lintian; its copyright file names what
// the build really put into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "pages.hpp"
#include "shell_config.hpp"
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

// The paragraphs of a machine-readable copyright file, each as its fields; the lines that
// continue a field are joined to it.
std::vector<std::map<std::string, std::string>> copyright_paragraphs(const std::string& text) {
    std::vector<std::map<std::string, std::string>> paragraphs(1);
    std::string last;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!paragraphs.back().empty()) paragraphs.emplace_back();
        } else if (line.starts_with(" ")) {
            paragraphs.back()[last] += "\n" + line.substr(1);
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            last = line.substr(0, colon);
            const auto value = line.find_first_not_of(' ', colon + 1);
            paragraphs.back()[last] = value == std::string::npos ? "" : line.substr(value);
        }
    }
    if (paragraphs.back().empty()) paragraphs.pop_back();
    return paragraphs;
}

struct Piece {
    std::string name;     // as the copyright file must name it
    std::string licence;  // Debian's short name
    std::string source;   // where the test found it
};

// Whether a Files paragraph names the piece as a whole word (in its Files, Copyright or
// Comment field) and its License field names the piece's licence among its terms, the
// licence's text given there or in a paragraph of its own.
bool lists(const std::vector<std::map<std::string, std::string>>& paragraphs, const Piece& piece) {
    const std::string escaped = std::regex_replace(piece.name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    const std::regex word("(^|[^A-Za-z0-9_@-])" + escaped + "($|[^A-Za-z0-9_-])");
    auto terms = [](std::string field) {
        field = field.substr(0, field.find('\n'));
        for (const std::string separator : {" and ", " or "})
            for (std::size_t at; (at = field.find(separator)) != std::string::npos;) field.replace(at, separator.size(), "\t");
        std::vector<std::string> found;
        std::istringstream in(field);
        for (std::string term; std::getline(in, term, '\t');) found.push_back(term);
        return found;
    };
    auto field = [](const std::map<std::string, std::string>& p, const char* name) {
        return p.contains(name) ? p.at(name) : std::string();
    };
    const bool text_apart = std::ranges::any_of(paragraphs, [&](const auto& p) {
        return !p.contains("Files") && field(p, "License").starts_with(piece.licence + "\n");
    });
    return std::ranges::any_of(paragraphs, [&](const auto& p) {
        const std::string names = field(p, "Files") + "\n" + field(p, "Copyright") + "\n" + field(p, "Comment");
        const std::string licence = field(p, "License");
        const auto named = terms(licence);
        return p.contains("Files") && std::regex_search(names, word) &&
               std::ranges::find(named, piece.licence) != named.end() &&
               (text_apart || licence.find('\n') != std::string::npos);
    });
}

// The npm packages of the pages' bundle: those the pages depend on at run time, which the
// lock file marks as not for development only.
std::vector<Piece> bundled_npm_packages() {
    // SPDX names where Debian's short names differ.
    const std::map<std::string, std::string> debian_names = {{"MIT", "Expat"}, {"BSD-3-Clause", "BSD-3-clause"},
                                                             {"BSD-2-Clause", "BSD-2-clause"}};
    const auto lock = nlohmann::json::parse(support::read_file(fs::path(MURMORA_SOURCE_DIR) / "ui/package-lock.json"));
    std::vector<Piece> pieces;
    for (const auto& [path, entry] : lock.at("packages").items()) {
        if (path.empty() || entry.value("dev", false)) continue;
        const std::string spdx = entry.value("license", "(none)");
        pieces.push_back({path.substr(path.rfind("node_modules/") + 13),
                          debian_names.contains(spdx) ? debian_names.at(spdx) : spdx, "ui/package-lock.json"});
    }
    return pieces;
}

// The pictures of the built pages that carry a notice of their own ("<!--! Font Awesome Free
// 6.7.2 by @fontawesome ... (Icons: CC BY 4.0, ...) -->").
std::vector<Piece> noticed_pictures() {
    const std::regex notice(R"(<!--! (.+?) [0-9.]+ by .*?Icons: ([^,)]+))");
    std::vector<Piece> pieces;
    for (const auto& file : fs::recursive_directory_iterator(fs::path(MURMORA_SOURCE_DIR) / "ui/dist")) {
        if (file.path().extension() != ".svg") continue;
        std::smatch match;
        const std::string text = support::read_file(file.path());
        if (!std::regex_search(text, match, notice)) continue;
        pieces.push_back({match[1], std::regex_replace(match[2].str(), std::regex(" "), "-"), file.path().string()});
    }
    return pieces;
}

// The libraries whose code is compiled into the program: the outer names (namespaces,
// classes) of the symbols the built library defines, but the compiler's own and the
// program's, each with the licence of
// the Debian package whose headers declare it (the "Files: *" paragraph of its copyright).
std::vector<Piece> compiled_in_libraries() {
    std::set<std::string> own = {"std", "__gnu_cxx", "__cxxabiv1"};
    const std::regex declared(R"((?:namespace|class|struct) ([A-Za-z_][A-Za-z0-9_]*))");
    for (const auto& file : fs::recursive_directory_iterator(fs::path(MURMORA_SOURCE_DIR) / "src")) {
        const std::string text = support::read_file(file.path());
        for (std::sregex_iterator it(text.begin(), text.end(), declared), end; it != end; ++it) own.insert((*it)[1]);
    }
    const fs::path library = fs::path(MURMORA_BINARY).parent_path() / "libmurmora-app.so";
    const auto symbols = support::run_capture({"nm", "--demangle", "--defined-only", library.string()});
    if (symbols.exit_code != 0) throw std::runtime_error("nm: " + symbols.err);
    const std::regex outer(R"(([A-Za-z_][A-Za-z0-9_]*)::)");
    std::set<std::string> namespaces;
    std::istringstream lines(symbols.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, outer) && !own.contains(match[1])) namespaces.insert(match[1]);
    }
    std::vector<Piece> pieces;
    for (const auto& name : namespaces) {
        const std::string headers = "/usr/include/" + name;
        const auto owner = support::run_capture({"dpkg-query", "--search", headers});
        std::string licence = "(headers not found in " + headers + ")";
        if (owner.exit_code == 0) {
            std::string package = owner.out.substr(0, owner.out.find_first_of(":\n"));
            for (const auto& p : copyright_paragraphs(support::read_file("/usr/share/doc/" + package + "/copyright")))
                if (p.contains("Files") && p.at("Files") == "*") licence = p.at("License").substr(0, p.at("License").find('\n'));
        }
        pieces.push_back({name, licence, library.string()});
    }
    return pieces;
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

// Every piece of others' work the build puts into the package, found where the build takes
// it from: the npm packages of the pages' bundle, the pictures with their own notice, and the
// libraries whose code is compiled into the program.
TEST(Package, ItsCopyrightListsEveryPieceTheBuildPutsInItWithItsLicence) {
    support::TempDir dir("murmora-package");
    support::unpack(PACKAGE, dir.path());
    const auto paragraphs = copyright_paragraphs(support::read_file(dir / "usr/share/doc/murmora/copyright"));
    const auto npm = bundled_npm_packages();
    const auto pictures = noticed_pictures();
    const auto libraries = compiled_in_libraries();
    EXPECT_FALSE(npm.empty());
    EXPECT_FALSE(pictures.empty());
    EXPECT_FALSE(libraries.empty());
    for (const auto& pieces : {npm, pictures, libraries})
        for (const auto& piece : pieces)
            EXPECT_TRUE(lists(paragraphs, piece))
                << piece.name << " (" << piece.licence << ", in " << piece.source << ") is not in the copyright file";
}

// The update at each start, and the administrator's prompt of the installer it runs, are no
// surprise: the page names the update server and the installer.
TEST(Package, ItsManualPageTellsOfTheUpdateAtStartAndItsPrompt) {
    support::TempDir dir("murmora-package");
    support::unpack(PACKAGE, dir.path());
    const auto page = support::run_capture({"man", "--local-file", (dir / "usr/share/man/man1/murmora.1.gz").string()},
                                           {{"MANWIDTH", "1000"}});
    ASSERT_EQ(page.exit_code, 0) << page.err;
    std::vector<std::string> told = {field("Recommends"), "administrator", "start"};
    for (const auto& endpoint : shell_config::build_shell_config(pages::embedded_pages()).updater.endpoints)
        told.push_back(endpoint.substr(endpoint.find("://") + 3, endpoint.find('/', endpoint.find("://") + 3) -
                                                                      endpoint.find("://") - 3));
    for (const auto& text : told) EXPECT_NE(page.out.find(text), std::string::npos) << text << " missing from:\n" << page.out;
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
