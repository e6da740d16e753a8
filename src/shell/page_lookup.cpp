/*
 * Finds an embedded file by request path with a binary search over the page table, and picks a
 * response content type from the path's ending.
 */
#include "shell/page_lookup.hpp"

#include <algorithm>
#include <utility>

namespace shell {

const pages::EmbeddedFile* find_page(std::span<const pages::EmbeddedFile> table, std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    // lower_bound needs the table sorted by path in ascending order; the entry it lands on is then
    // checked for an exact match.
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const pages::EmbeddedFile& file, std::string_view p) { return file.path < p; });
    return it != table.end() && it->path == path ? &*it : nullptr;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
    };
    // The first suffix that matches wins, case-sensitively: "/app.js" gives text/javascript, while
    // "/logo.PNG" falls through to the octet-stream default.
    for (const auto& [extension, type] : types)
        if (path.ends_with(extension)) return type;
    return "application/octet-stream";
}

}  // namespace shell
