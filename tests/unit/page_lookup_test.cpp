/*
 * Checks how a request path is looked up in a table of embedded files and how a path's extension
 * chooses the content type. An empty path or "/" gives the index page, and any other path must
 * equal a table entry byte for byte or the lookup gives null. Extensions the code does not know
 * fall back to a binary type.
 */
#include <gtest/gtest.h>

#include <array>

#include "shell/page_lookup.hpp"

namespace {

// Three entries whose contents are empty, because only their paths take part in the lookup.
const std::array<pages::EmbeddedFile, 3> TABLE{{
    {"/assets/index-abc.js", {}},
    {"/icons/key.svg", {}},
    {"/index.html", {}},
}};

TEST(PageLookup, RootAndIndexGiveThePageAndOtherPathsMatchExactly) {
    // Each case pairs a requested path with the table path it must find, or with null when nothing
    // may match. Changed case, a trailing slash, a missing leading slash and a dot segment all
    // miss.
    const struct {
        const char* path;
        const char* found;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/icons/key.svg", "/icons/key.svg"},
        {"/assets/index-abc.js", "/assets/index-abc.js"},
        {"/icons/KEY.svg", nullptr},
        {"/icons/key.svg/", nullptr},
        {"icons/key.svg", nullptr},
        {"/missing.png", nullptr},
        {"/../index.html", nullptr},
    };
    for (const auto& c : cases) {
        const pages::EmbeddedFile* file = shell::find_page(TABLE, c.path);
        if (c.found) {
            // ASSERT stops the case here, so a null result is never dereferenced on the next line.
            ASSERT_NE(file, nullptr) << c.path;
            EXPECT_EQ(file->path, c.found) << c.path;
        } else {
            EXPECT_EQ(file, nullptr) << c.path;
        }
    }
}

TEST(PageLookup, ContentTypeFollowsTheExtension) {
    EXPECT_EQ(shell::content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(shell::content_type_for("/assets/index-x.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(shell::content_type_for("/assets/index-x.css"), "text/css; charset=utf-8");
    EXPECT_EQ(shell::content_type_for("/assets/inter-latin-400-normal-x.woff2"), "font/woff2");
    EXPECT_EQ(shell::content_type_for("/assets/inter-latin-400-normal-x.woff"), "font/woff");
    EXPECT_EQ(shell::content_type_for("/icons/key.svg"), "image/svg+xml");
    EXPECT_EQ(shell::content_type_for("/murmora-logo-horizontal.png"), "image/png");
    EXPECT_EQ(shell::content_type_for("/README"), "application/octet-stream");
}

}  // namespace
