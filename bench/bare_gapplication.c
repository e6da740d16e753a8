/* The floor of a hand-over: a GApplication that does nothing but hand a second launch's
 * command line to its first instance, which holds itself until killed. */
#include <gio/gio.h>

static int on_command_line(GApplication *app, GApplicationCommandLine *command_line, gpointer data) {
  (void)data;
  if (!g_application_command_line_get_is_remote(command_line)) g_application_hold(app);
  return 0;
}

int main(int argc, char **argv) {
  GApplication *app = g_application_new("app.murmora.bench.BareHandOver", G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), NULL);
  int status = g_application_run(app, argc, argv);
  g_object_unref(app);
  return status;
}
