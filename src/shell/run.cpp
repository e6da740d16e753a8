#include "shell/run.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "shell/core.hpp"
#include "shell/single_instance.hpp"

namespace shell {

namespace {

struct Startup {
    std::shared_ptr<AppCore> core;
    SetupHook setup;
    bool started = false;
    std::string error;
};

// The first launch's own command line: the loop is ready, so the windows come to life,
// hidden, and the setup hook runs in the same main-thread turn.
void start(Startup& startup) {
    startup.started = true;
    auto& core = startup.core;
    g_application_hold(core->application);
    if (auto created = create_windows(core); !created) {
        startup.error = created.error();
        g_application_quit(core->application);
        return;
    }
    if (startup.setup) {
        if (auto done = startup.setup(App(core)); !done) {
            startup.error = fmt::format("setup hook failed: {}", done.error());
            g_application_quit(core->application);
        }
    }
}

gint on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto& startup = *static_cast<Startup*>(data);
    if (!g_application_command_line_get_is_remote(command_line)) {
        // A first launch ignores its own arguments.
        if (!startup.started) start(startup);
        return 0;
    }
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const char* cwd = g_application_command_line_get_cwd(command_line);
    single_instance::hand_over(App(startup.core), args, cwd ? cwd : "");
    return 0;
}

// GTK 3 on Wayland cannot show a window that leaves the keyboard where it is, and the
// compositor ignores keep-above and positions there. Through Xwayland the window manager
// honours all three, so the windows use GDK's X11 backend wherever an X display is at hand,
// unless the user chose a backend with GDK_BACKEND.
void prefer_x11_backend() {
    if (!g_getenv("GDK_BACKEND")) gdk_set_allowed_backends("x11,wayland");
}

}  // namespace

void spawn_task(std::function<void()> task) { std::thread(std::move(task)).detach(); }

std::expected<void, std::string> run(Builder builder, Context context) {
    auto core = std::make_shared<AppCore>();
    core->context = std::move(context);
    core->main_thread = std::this_thread::get_id();
    core->invoke = std::move(builder.invoke);
    core->argument_caps = std::move(builder.argument_caps);
    core->on_window_event = std::move(builder.on_window_event);
    const App app(core);

    if (!g_application_id_is_valid(core->context.identifier.c_str()))
        return std::unexpected(fmt::format("invalid application identifier: {}", core->context.identifier));
    // The launcher leaves its registered application as the default one; take it over.
    GApplication* registered = g_application_get_default();
    core->application = registered && core->context.identifier == g_application_get_application_id(registered)
                            ? G_APPLICATION(g_object_ref(registered))
                            : g_application_new(core->context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_set_application_name(core->context.product_name.c_str());

    for (const auto& manage : builder.managed) manage(app);
    for (const auto& service : builder.services)
        if (auto started = service.start(app); !started)
            return std::unexpected(fmt::format("{}: {}", service.name, started.error()));
    // Only the running instance gets here: from now on it needs the display.
    prefer_x11_backend();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // The windows' X class is the identifier, the name of the desktop entry: so the desktop
    // ties them to the entry (its icon and name in the dock and Alt+Tab). After the toolkit's
    // start, which sets a class of its own.
    gdk_set_program_class(core->context.identifier.c_str());

    Startup startup{core, std::move(builder.setup)};
    g_signal_connect(core->application, "command-line", G_CALLBACK(on_command_line), &startup);
    std::vector<char*> argv = single_instance::process_arguments();
    g_application_run(core->application, static_cast<int>(argv.size()), argv.data());
    if (!startup.error.empty()) return std::unexpected(startup.error);
    std::exit(core->exit_status);
}

}  // namespace shell
