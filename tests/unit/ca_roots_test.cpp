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

// An authority added on the build machine (listed in its system bundle but not among
// Debian's Mozilla roots) is not trusted by the program.
TEST(CaRoots, LeaveOutAuthoritiesAddedOnTheMachine) {
    const std::filesystem::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    const std::filesystem::path mozilla = "/usr/share/ca-certificates/mozilla";
    if (!std::filesystem::exists(system_bundle) || !std::filesystem::is_directory(mozilla))
        GTEST_SKIP() << "no Debian certificate store here";
    std::set<std::string> public_roots;
    for (const auto& entry : std::filesystem::directory_iterator(mozilla))
        public_roots.merge(certificates(read(entry.path())));
    const auto built_in = certificates(std::string(shell::CA_ROOTS_PEM));
    int local = 0;
    for (const std::string& certificate : certificates(read(system_bundle))) {
        if (public_roots.contains(certificate)) continue;
        ++local;
        EXPECT_FALSE(built_in.contains(certificate)) << "a local authority is built in: " << certificate.substr(0, 64);
    }
    std::cout << local << " local authorities in " << system_bundle << "\n";
}

}  // namespace
