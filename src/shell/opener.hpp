// The URL opener: hands a link to the system's default handler, for the schemes a user's
// browser or mail program handles. Nothing else is opened.
#pragma once

#include <string>

#include "shell/service.hpp"

namespace shell::opener {

Service service();
// Opens http, https, mailto and tel links; anything else is refused with false.
bool open_link(const std::string& uri);

}  // namespace shell::opener
