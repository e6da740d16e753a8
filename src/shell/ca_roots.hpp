// The public web roots that servers' certificates are checked against, as PEM text,
// generated from the build machine's certificate bundle when the program is built: the
// system's own store is never consulted.
#pragma once

#include <curl/curl.h>

#include <string_view>

namespace shell {

extern const std::string_view CA_ROOTS_PEM;

// Makes a transfer check servers, and an HTTPS proxy, against these roots alone.
bool trust_only_built_in_roots(CURL* handle);

}  // namespace shell
