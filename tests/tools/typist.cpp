// The application a user types into, for tests on a desktop: an ordinary X window that
// takes the keyboard focus like any editor and reports what reaches it, one line each,
// flushed at once:
//     window 0x<id>          once it is mapped
//     key <keysym name>      for every key press it receives
// Like the windows of every toolkit, it tells the window manager the time of the user's last
// key or click in it (_NET_WM_USER_TIME), which focus-stealing prevention compares with.
// Usage: typist TITLE   (on $DISPLAY; runs until killed)
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: typist TITLE\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "typist: no display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 100, 200, 600, 400, 0,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, window, argv[1]);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display, window, &hints);
    XSelectInput(display, window, KeyPressMask | ButtonPressMask | StructureNotifyMask);
    const Atom user_time = XInternAtom(display, "_NET_WM_USER_TIME", False);
    const auto note_user_time = [&](Time time) {
        const unsigned long value = time;
        XChangeProperty(display, window, user_time, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        XFlush(display);
    };
    XMapWindow(display, window);
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            std::printf("window 0x%lx\n", window);
        } else if (event.type == ButtonPress) {
            note_user_time(event.xbutton.time);
        } else if (event.type == KeyPress) {
            note_user_time(event.xkey.time);
            const KeySym keysym = XLookupKeysym(&event.xkey, 0);
            const char* name = XKeysymToString(keysym);
            std::printf("key %s\n", name ? name : "?");
        }
        std::fflush(stdout);
    }
}
