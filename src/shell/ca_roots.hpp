// The public web roots that servers' certificates are checked against, as PEM text: the
// repository's certs/public-web-roots.pem, built in. The system's own store is never
// consulted, neither when the program runs nor when it is built.
#pragma once

#include <curl/curl.h>

#include <string_view>

namespace shell {

extern const std::string_view CA_ROOTS_PEM;

// Makes a transfer check servers, and an HTTPS proxy, against these roots alone.
bool trust_only_built_in_roots(CURL* handle);

}  // namespace shell
