// The global-shortcut grabber: passive key grabs on the root window of its own X connection.
//
// Every Xlib call on that connection is made with the table lock held, by the watching
// thread or by a registering thread. So the reply to a grab, and the error that says another
// client holds it, is read by the thread that made the grab, which is how the failure is told
// synchronously without guessing which thread Xlib hands the error to.
#include "shell/global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace shell::global_shortcuts {

namespace {

// --- X errors. The handler is process-wide and shared with the toolkit's own connection:
// errors of a connection under a trap on this thread are recorded, the others go to whoever
// handled errors before us.

struct Trap {
    Display* display;
    unsigned long first_serial;
    int error_code = 0;
};

thread_local Trap* t_trap = nullptr;
std::mutex g_handler_mutex;
int (*g_previous_handler)(Display*, XErrorEvent*) = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
    if (t_trap && t_trap->display == display && error->serial >= t_trap->first_serial) {
        if (t_trap->error_code == 0) t_trap->error_code = error->error_code;
        return 0;
    }
    decltype(g_previous_handler) previous;
    {
        std::lock_guard lock(g_handler_mutex);
        previous = g_previous_handler;
    }
    return previous ? previous(display, error) : 0;
}

// Collects the errors of the requests made on `display` while it lives; the caller holds
// the table lock, so no other thread reads that connection meanwhile.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : trap_{display, NextRequest(display)} {
        {
            // Installed again each time: the toolkit may have put its own in place since.
            std::lock_guard lock(g_handler_mutex);
            auto previous = XSetErrorHandler(on_x_error);
            if (previous != on_x_error) g_previous_handler = previous;
        }
        t_trap = &trap_;
    }
    ~ErrorTrap() { t_trap = nullptr; }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to have answered every request so far.
    int sync() {
        XSync(trap_.display, False);
        return trap_.error_code;
    }

private:
    Trap trap_;
};

// --- The service's state.

struct Registration {
    std::string accelerator;
    unsigned keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
    unsigned num_lock = 0;   // grabbed with and without Caps Lock and Num Lock
    Handler handler;
    std::weak_ptr<AppCore> app;
    bool pressed = false;
};

struct ModifierMasks {
    unsigned alt = Mod1Mask;
    unsigned super = Mod4Mask;
    unsigned num_lock = Mod2Mask;
};

struct Grabber {
    std::string unavailable;  // why there is no display, when there is none

    std::mutex table;  // guards the connection and the registrations
    Display* display = nullptr;
    std::vector<Registration> registrations;

    int wake_fd = -1;
    std::atomic<bool> stopping = false;

    Grabber() = default;
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;
    ~Grabber() {
        if (display) XCloseDisplay(display);
        if (wake_fd >= 0) close(wake_fd);
    }
};

// Tells the watching thread to look at the connection again: a request made by another
// thread may have read events into Xlib's queue, which poll() would not report.
void wake(const Grabber& grabber) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(grabber.wake_fd, &one, sizeof one);
}

// The managed state. The watching thread holds the grabber too, so that it stays whole
// until that thread is done with it.
struct Running {
    std::shared_ptr<Grabber> grabber = std::make_shared<Grabber>();
    std::thread watcher;

    Running() = default;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        if (!watcher.joinable()) return;
        grabber->stopping = true;
        wake(*grabber);
        // The last application handle may go away inside a handler, on the watching thread.
        if (watcher.get_id() == std::this_thread::get_id())
            watcher.detach();
        else
            watcher.join();
    }
};

std::array<unsigned, 4> lock_combinations(unsigned num_lock) {
    return {0u, static_cast<unsigned>(LockMask), num_lock, LockMask | num_lock};
}

// Which modifier bits Alt, Super and Num Lock sit on in the current keymap.
ModifierMasks modifier_masks(Display* display) {
    ModifierMasks masks;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return masks;
    std::optional<unsigned> alt, super, num_lock;
    for (int index = 0; index < 8; ++index) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            const KeyCode code = map->modifiermap[index * map->max_keypermod + k];
            if (!code) continue;
            const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
            const unsigned mask = 1u << index;
            if ((sym == XK_Alt_L || sym == XK_Alt_R) && !alt) alt = mask;
            if ((sym == XK_Super_L || sym == XK_Super_R) && !super) super = mask;
            if (sym == XK_Num_Lock && !num_lock) num_lock = mask;
        }
    }
    XFreeModifiermap(map);
    if (alt) masks.alt = *alt;
    if (super) masks.super = *super;
    if (num_lock) masks.num_lock = *num_lock;
    return masks;
}

// The key code of the physical key, by its XKB name (aliases included), else by its symbol.
unsigned find_keycode(Display* display, const Accelerator& accelerator) {
    unsigned found = 0;
    if (XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd)) {
        if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names) {
            std::string wanted = accelerator.xkb_name;
            const auto same = [](const char* name, const std::string& text) {
                return std::strncmp(name, text.c_str(), XkbKeyNameLength) == 0;
            };
            for (int i = 0; i < xkb->names->num_key_aliases; ++i)
                if (same(xkb->names->key_aliases[i].alias, wanted))
                    wanted.assign(xkb->names->key_aliases[i].real,
                                  strnlen(xkb->names->key_aliases[i].real, XkbKeyNameLength));
            for (int code = xkb->min_key_code; code <= xkb->max_key_code && !found; ++code)
                if (same(xkb->names->keys[code].name, wanted)) found = static_cast<unsigned>(code);
        }
        XkbFreeKeyboard(xkb, 0, True);
    }
    if (!found) found = XKeysymToKeycode(display, accelerator.keysym);
    return found;
}

void ungrab(Display* display, const Registration& registration) {
    const ::Window root = DefaultRootWindow(display);
    for (unsigned extra : lock_combinations(registration.num_lock))
        XUngrabKey(display, static_cast<int>(registration.keycode), registration.modifiers | extra, root);
}

// --- Delivery, on the watching thread, with the table lock held.

void call(const Registration& registration, KeyState state) {
    if (auto core = registration.app.lock()) registration.handler(App(std::move(core)), registration.accelerator, state);
}

void dispatch(Grabber& grabber, XEvent& event) {
    if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const XKeyEvent& key = event.xkey;
    constexpr unsigned modifier_bits = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    for (auto& registration : grabber.registrations) {
        if (registration.keycode != key.keycode) continue;
        if (event.type == KeyPress) {
            if ((key.state & modifier_bits & ~registration.num_lock) != registration.modifiers) continue;
            if (registration.pressed) return;  // key repeat
            registration.pressed = true;
            call(registration, KeyState::Pressed);
            return;
        }
        // The modifiers may be let go first; the release belongs to the press it ends.
        if (!registration.pressed) continue;
        registration.pressed = false;
        call(registration, KeyState::Released);
        return;
    }
}

void watch(const std::shared_ptr<Grabber>& held) {
    Grabber& grabber = *held;
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(grabber.display), POLLIN, 0},
                              pollfd{grabber.wake_fd, POLLIN, 0}};
    while (!grabber.stopping) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto got = read(grabber.wake_fd, &count, sizeof count);
        }
        if (grabber.stopping) return;
        std::lock_guard lock(grabber.table);
        while (XPending(grabber.display)) {
            XEvent event;
            XNextEvent(grabber.display, &event);
            dispatch(grabber, event);
        }
    }
}

std::expected<std::shared_ptr<Grabber>, std::string> grabber_of(const App& app) {
    auto running = app.state<Running>();
    if (!running) return std::unexpected("Raccourcis globaux indisponibles : le service n'est pas démarré.");
    if (!running->grabber->display) return std::unexpected(running->grabber->unavailable);
    return running->grabber;
}

std::expected<void, std::string> start(const App& app) {
    auto running = std::make_shared<Running>();
    Grabber* grabber = running->grabber.get();
    XInitThreads();
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        grabber->unavailable = "Raccourcis globaux indisponibles : pas d'affichage X11 (DISPLAY n'est pas défini).";
    } else if (Display* display = XOpenDisplay(nullptr); !display) {
        grabber->unavailable =
            fmt::format("Raccourcis globaux indisponibles : impossible d'ouvrir l'affichage X11 « {} ».", name);
    } else if (const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); wake_fd < 0) {
        XCloseDisplay(display);
        grabber->unavailable = fmt::format("Raccourcis globaux indisponibles : {}.", std::strerror(errno));
    } else {
        // A held key then repeats its press without releases in between, which the press
        // state of each registration absorbs.
        XkbSetDetectableAutoRepeat(display, True, nullptr);
        grabber->display = display;
        grabber->wake_fd = wake_fd;
        try {
            running->watcher = std::thread(watch, running->grabber);
        } catch (const std::system_error& error) {
            XCloseDisplay(std::exchange(grabber->display, nullptr));
            grabber->unavailable = fmt::format("Raccourcis globaux indisponibles : {}.", error.what());
        }
    }
    app.manage(running);
    return {};
}

}  // namespace

Service service() { return Service{"global-shortcuts", start}; }

std::expected<void, std::string> register_shortcut(const App& app, std::string accelerator, Handler handler) {
    auto grabber = grabber_of(app);
    if (!grabber) return std::unexpected(grabber.error());
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());

    Grabber& g = **grabber;
    std::lock_guard lock(g.table);
    Display* display = g.display;
    const unsigned keycode = find_keycode(display, *parsed);
    if (!keycode) return std::unexpected(fmt::format("La touche « {} » n'existe pas sur ce clavier.", parsed->key));

    const ModifierMasks masks = modifier_masks(display);
    Registration registration{accelerator, keycode, 0, masks.num_lock, std::move(handler), app.core()};
    const Modifiers& m = parsed->modifiers;
    registration.modifiers = (m.ctrl ? ControlMask : 0u) | (m.shift ? ShiftMask : 0u) | (m.alt ? masks.alt : 0u) |
                             (m.super ? masks.super : 0u);
    for (const auto& held : g.registrations)
        if (held.keycode == registration.keycode && held.modifiers == registration.modifiers)
            return std::unexpected(fmt::format("Le raccourci « {} » est déjà enregistré.", accelerator));

    int error = 0;
    {
        ErrorTrap trap(display);
        const ::Window root = DefaultRootWindow(display);
        for (unsigned extra : lock_combinations(masks.num_lock))
            XGrabKey(display, static_cast<int>(keycode), registration.modifiers | extra, root, False, GrabModeAsync,
                     GrabModeAsync);
        error = trap.sync();
        if (error) {
            ungrab(display, registration);
            trap.sync();
        }
    }
    wake(g);
    if (error == BadAccess)
        return std::unexpected(
            fmt::format("Le raccourci « {} » est déjà pris par une autre application.", accelerator));
    if (error) {
        std::array<char, 256> text{};
        XGetErrorText(display, error, text.data(), static_cast<int>(text.size()));
        return std::unexpected(
            fmt::format("Impossible de réserver le raccourci « {} » (erreur X11 : {}).", accelerator, text.data()));
    }
    g.registrations.push_back(std::move(registration));
    return {};
}

std::expected<void, std::string> unregister_all(const App& app) {
    auto grabber = grabber_of(app);
    if (!grabber) return std::unexpected(grabber.error());
    Grabber& g = **grabber;
    std::lock_guard lock(g.table);
    for (const auto& registration : g.registrations) ungrab(g.display, registration);
    g.registrations.clear();
    XSync(g.display, False);
    wake(g);
    return {};
}

}  // namespace shell::global_shortcuts
