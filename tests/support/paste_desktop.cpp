#include "support/paste_desktop.hpp"

#include "paste.hpp"

namespace support {

PasteDesktop::PasteDesktop() = default;

// The cached connection would outlive the portal and the bus otherwise.
PasteDesktop::~PasteDesktop() { empty_input_cache(); }

void empty_input_cache() {
    paste::CacheLock lock;
    if (paste::CACHED_INPUT.connection) input::close(*paste::CACHED_INPUT.connection);
    paste::CACHED_INPUT.connection.reset();
}

bool input_cached() {
    paste::CacheLock lock;
    return paste::CACHED_INPUT.connection.has_value();
}

}  // namespace support
