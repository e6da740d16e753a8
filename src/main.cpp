#include "lib.hpp"
#include "shell/program_file.hpp"

int main() {
    // Before anything else, while the path still names the file being run.
    shell::program_file::remember();
    lib::run();
}
