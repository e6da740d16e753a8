#include "shell/window_focus.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <vector>

namespace shell {

namespace {

// The X server's time now: later than any user action the window manager has seen.
guint32 server_time(GtkWindow* window) {
    gtk_widget_realize(GTK_WIDGET(window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
}

// WM_TAKE_FOCUS among the window's protocols, or not: with it a window manager counts a
// window as focusable even when its hints say it takes no input.
void offer_take_focus(GdkWindow* gdk, bool offer) {
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const ::Window xid = GDK_WINDOW_XID(gdk);
    const Atom take_focus = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gdk), "WM_TAKE_FOCUS");
    Atom* atoms = nullptr;
    int count = 0;
    std::vector<Atom> protocols;
    if (XGetWMProtocols(display, xid, &atoms, &count)) {
        protocols.assign(atoms, atoms + count);
        XFree(atoms);
    }
    std::erase(protocols, take_focus);
    if (offer) protocols.push_back(take_focus);
    XSetWMProtocols(display, xid, protocols.data(), static_cast<int>(protocols.size()));
}

gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_mapped), nullptr);
    gtk_window_set_accept_focus(GTK_WINDOW(widget), TRUE);
    offer_take_focus(gtk_widget_get_window(widget), true);
    return FALSE;
}

}  // namespace

void present_to_user(GtkWindow* window) { gtk_window_present_with_time(window, server_time(window)); }

// The window manager decides at the map: a window that cannot take the focus and whose user
// time is not older than the focused window's is put on top without being focused and
// without a focus held back. So the window maps unfocusable with a user time of now, and
// becomes focusable once the window manager has mapped it (its MapNotify).
void show_without_focus(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    gtk_widget_realize(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!GDK_IS_X11_WINDOW(gdk) || gtk_widget_get_visible(widget)) {
        gtk_widget_show(widget);
        return;
    }
    gtk_window_set_accept_focus(window, FALSE);
    offer_take_focus(gdk, false);
    gdk_x11_window_set_user_time(gdk, server_time(window));
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_mapped), nullptr);
    g_signal_connect(widget, "map-event", G_CALLBACK(on_mapped), nullptr);
    gtk_widget_show(widget);
}

}  // namespace shell
