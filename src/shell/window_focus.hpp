// Bringing windows up under a window manager that prevents focus stealing (mutter, KWin):
// it raises and focuses a window only for a request that comes with a user time later than
// the user's last action elsewhere, and marks a window that it maps without the focus it
// held back as wanting attention (GNOME Shell: "… is ready").
#pragma once

#include <gtk/gtk.h>

namespace shell {

// Raises and focuses the window, shown or not, for a request the user just made by a way
// that brings no X event of ours along (the tray's menu comes over D-Bus).
void present_to_user(GtkWindow* window);

// Shows the window above the others without taking the keyboard, and without the window
// manager holding a focus back from it. Once mapped, a click gives it the keyboard.
void show_without_focus(GtkWindow* window);

struct WindowEntry;

// Shows a configured window: `show_without_focus` for one without `focus`.
void show_window(WindowEntry& entry);

}  // namespace shell
