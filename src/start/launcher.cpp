#include "start/launcher.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "shell/single_instance_check.hpp"

namespace start {

namespace {

// Looked up through the program's run path: the build folder, or ../lib/murmora once installed.
constexpr const char* WINDOWED_LIBRARY = "libmurmora-app.so";
constexpr const char* ENTRY = "murmora_run";

}  // namespace

void launch() {
    GApplication* application = g_application_new(MURMORA_APPLICATION_ID, G_APPLICATION_HANDLES_COMMAND_LINE);
    // Registered, this is the first instance: the shell takes the application over as the
    // default one, kept for the whole run. Without a bus the shell's own single-instance
    // start reports the failure.
    if (shell::single_instance::register_or_hand_over(application))
        g_application_set_default(application);
    else
        g_object_unref(application);

    void* library = dlopen(WINDOWED_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    auto entry = library ? reinterpret_cast<void (*)()>(dlsym(library, ENTRY)) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "error while running murmora: %s\n", dlerror());
        std::exit(101);
    }
    entry();
    std::exit(101);
}

}  // namespace start
