// The windowed library's one exported symbol, which the launcher looks up by name.
#include "lib.hpp"
#include "shell/program_file.hpp"

extern "C" __attribute__((visibility("default"))) void murmora_run() {
    // Before anything else, while the path still names the file being run.
    shell::program_file::remember();
    lib::run();
}
