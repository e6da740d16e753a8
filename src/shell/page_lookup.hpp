// Finding an embedded page by request path, and its content type.
#pragma once

#include <span>
#include <string_view>

#include "pages.hpp"

namespace shell {

inline constexpr const char* PAGE_ROOT_ORIGIN = "murmora://localhost";

// "", "/" and "/index.html" give the page; any other path must match an entry exactly.
const pages::EmbeddedFile* find_page(std::span<const pages::EmbeddedFile> table, std::string_view path);
std::string_view content_type_for(std::string_view path);

}  // namespace shell
