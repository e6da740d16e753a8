// The web pages embedded in the program: every file of the built pages, Brotli-compressed,
// keyed by its absolute path ("/index.html").
#pragma once

#include <span>
#include <string_view>

namespace pages {

struct EmbeddedFile {
    std::string_view path;
    std::span<const unsigned char> brotli;
};

// Sorted by path.
std::span<const EmbeddedFile> embedded_pages();

}  // namespace pages
