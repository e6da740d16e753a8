/* Preloaded into a program under measurement: each time one of its web views has finished
 * loading a page, appends the wall-clock time in nanoseconds to the file named by
 * PAGE_LOAD_PROBE_FILE. Measures the program and the bare floor alike. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static char *probe_file;

__attribute__((constructor)) static void probe_init(void) {
  const char *path = getenv("PAGE_LOAD_PROBE_FILE");
  if (path) probe_file = strdup(path);
  /* The web engine's own processes are not probed. */
  unsetenv("LD_PRELOAD");
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view; (void)data;
  if (event != WEBKIT_LOAD_FINISHED || !probe_file) return;
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  char line[32];
  int n = snprintf(line, sizeof line, "%lld\n", (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
  int fd = open(probe_file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) != n) perror("page load probe");
  close(fd);
}

/* The program may load the engine privately, out of reach of RTLD_NEXT: ask the engine itself. */
void webkit_web_view_load_uri(WebKitWebView *view, const gchar *uri) {
  static void (*real)(WebKitWebView *, const gchar *);
  if (!real) {
    void *engine = dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    real = engine ? (void (*)(WebKitWebView *, const gchar *))dlsym(engine, "webkit_web_view_load_uri") : NULL;
    if (!real) abort();
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  real(view, uri);
}
