// The windowed library's one exported symbol, which the launcher looks up by name.
#include "lib.hpp"

extern "C" __attribute__((visibility("default"))) void murmora_run() { lib::run(); }
