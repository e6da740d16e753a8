// The public web roots that servers' certificates are checked against, as PEM text,
// generated from the build machine's certificate bundle when the program is built: the
// system's own store is never consulted.
#pragma once

#include <string_view>

namespace shell {

extern const std::string_view CA_ROOTS_PEM;

}  // namespace shell
