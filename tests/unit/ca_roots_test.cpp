// The certificate roots built into the program: the repository's fixed set of public web
// roots, never what the build machine's own store happens to hold.
#include "shell/ca_roots.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/session.hpp"

namespace {

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The base64 body of each certificate, without line breaks: the same certificate gives the
// same text whatever file holds it.
std::set<std::string> certificates(const std::string& pem) {
    static const std::regex block("-----BEGIN CERTIFICATE-----([^-]*)-----END CERTIFICATE-----");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(pem.begin(), pem.end(), block); it != std::sregex_iterator(); ++it) {
        std::string body = (*it)[1];
        std::erase_if(body, [](char c) { return c == '\n' || c == '\r'; });
        found.insert(body);
    }
    return found;
}

const std::filesystem::path REPOSITORY_ROOTS = std::filesystem::path(MURMORA_SOURCE_DIR) / "certs/public-web-roots.pem";

TEST(CaRoots, AreTheRepositorysSetWithTheCountOfItsHeader) {
    const std::string file = read(REPOSITORY_ROOTS);
    ASSERT_FALSE(file.empty()) << REPOSITORY_ROOTS;
    EXPECT_EQ(shell::CA_ROOTS_PEM, file);
    std::smatch header;
    ASSERT_TRUE(std::regex_search(file, header, std::regex("^# ([0-9]+) public web root authorities")));
    const auto roots = certificates(file);
    EXPECT_EQ(roots.size(), std::stoul(header[1]));
    EXPECT_GT(roots.size(), 100u);
}

// A self-signed authority named `name`, made in `file`.
std::string make_authority(const std::filesystem::path& file, const std::string& name) {
    std::filesystem::create_directories(file.parent_path());
    const auto made = support::run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", file.string() + ".key",
                                            "-subj", "/CN=" + name, "-days", "1", "-out", file.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return read(file);
}

// An authority added on a machine (in its own folder and its system bundle, beside
// Debian's Mozilla roots) is left out when the roots are refreshed from that machine, and
// none that this machine added is built in.
TEST(CaRoots, LeaveOutAuthoritiesAddedOnTheMachine) {
    const support::TempDir machine("murmora-ca-roots");
    const std::string mozilla_root =
        make_authority(machine / "usr/share/ca-certificates/mozilla/Test_Public_Root.crt", "Test Public Root");
    const std::string added =
        make_authority(machine / "usr/local/share/ca-certificates/test-added.crt", "Test Added Authority");
    std::filesystem::create_directories(machine / "etc/ssl/certs");
    std::filesystem::create_directories(machine / "var/lib/dpkg");
    support::write_file(machine / "etc/ssl/certs/ca-certificates.crt", mozilla_root + added);
    support::write_file(machine / "var/lib/dpkg/status",
                        "Package: ca-certificates\nStatus: install ok installed\nArchitecture: all\n"
                        "Version: 20230311\nDescription: roots\n");
    const std::filesystem::path out = machine / "public-web-roots.pem";
    const auto refreshed = support::run_capture(
        {"bash", MURMORA_SOURCE_DIR "/tools/refresh_ca_roots.sh", machine.path().string(), out.string()});
    ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err;
    const std::string written = read(out);
    EXPECT_TRUE(written.starts_with("# 1 public web root authorities, from Debian's Mozilla bundle\n"
                                    "# (ca-certificates 20230311, "))
        << written.substr(0, 200);
    ASSERT_EQ(certificates(added).size(), 1u);
    EXPECT_FALSE(certificates(written).contains(*certificates(added).begin())) << "the added authority is kept";
    EXPECT_EQ(certificates(written), certificates(mozilla_root));

    const std::filesystem::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    const std::filesystem::path mozilla = "/usr/share/ca-certificates/mozilla";
    if (!std::filesystem::exists(system_bundle) || !std::filesystem::is_directory(mozilla)) return;
    std::set<std::string> public_roots;
    for (const auto& entry : std::filesystem::directory_iterator(mozilla))
        public_roots.merge(certificates(read(entry.path())));
    const auto built_in = certificates(std::string(shell::CA_ROOTS_PEM));
    for (const std::string& certificate : certificates(read(system_bundle)))
        if (!public_roots.contains(certificate))
            EXPECT_FALSE(built_in.contains(certificate)) << "a local authority is built in: " << certificate.substr(0, 64);
}

}  // namespace
