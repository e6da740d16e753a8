// The application handle: the one door from the program's modules to windows, events,
// managed state and the shell's services. No GTK or WebKit type appears here, so the
// modules that use it build and test without knowing the toolkit.
//
// Copies are cheap (one shared pointer) and usable from any thread. Window requests made
// off the main thread are queued to it in order and not waited for; the monitor query is
// the one call that waits for the main thread's answer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::ordered_json;

struct AppCore;  // defined by the shell's sources

// A monitor as the window system reports it: full size in physical pixels, and where it
// begins on the desktop, in logical pixels.
struct Monitor {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
    double x = 0;
    double y = 0;
};

struct Event {
    std::string name;
    Json payload;
};
using Listener = std::function<void(const Event&)>;

class App;

// A window found by its label. Holds the application, so it may outlive the lookup.
class Window {
public:
    Window(std::shared_ptr<AppCore> core, std::string label);
    const std::string& label() const { return label_; }

    // Answered by the main thread; waits when called from another thread.
    std::expected<std::optional<Monitor>, std::string> current_monitor() const;
    // Whether the desktop composites windows (a transparent window is really transparent).
    bool is_composited() const;

    std::expected<void, std::string> set_size(double width, double height) const;
    std::expected<void, std::string> set_position(double x, double y) const;
    // Limits where the window takes pointer input, or where it is drawn at all, in logical
    // pixels of the window; nullopt gives the whole window back.
    struct Rect { double x, y, width, height; };
    std::expected<void, std::string> set_input_region(std::optional<Rect> region) const;
    std::expected<void, std::string> set_visible_region(std::optional<Rect> region) const;
    std::expected<void, std::string> show() const;
    std::expected<void, std::string> hide() const;
    std::expected<void, std::string> set_focus() const;
    std::expected<void, std::string> close() const;
    std::expected<void, std::string> minimize() const;
    std::expected<bool, std::string> is_visible() const;

private:
    std::shared_ptr<AppCore> core_;
    std::string label_;
};

class App {
public:
    explicit App(std::shared_ptr<AppCore> core);

    std::optional<Window> window(std::string_view label) const;

    // Events. Backend listeners run inside the emit, on the emitting thread; pages get
    // theirs through the main thread. `emit` reaches every listener. `emit_to` names the
    // window the event is meant for, yet the pages listen with no target filter, so it
    // reaches the same listeners; that window's page, while it does not listen to the event
    // yet (it is still loading), keeps it until it does.
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) const;
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             const Json& payload) const;
    // Subscribes a backend listener to an event from any source, for the rest of the run.
    void listen_any(std::string event, Listener listener) const;

    // Managed state: one value per type, found again from any thread.
    template <class T>
    void manage(std::shared_ptr<T> value) const {
        manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(typeid(T)));
    }

    // Runs `fn` on the main thread: inline when already there, else queued (post) or
    // queued and waited for (invoke).
    void post(std::function<void()> fn) const;
    void invoke(const std::function<void()>& fn) const;
    bool on_main_thread() const;

    // Ends the event loop; the process exits with `status`.
    void exit(int status) const;

    const std::shared_ptr<AppCore>& core() const { return core_; }

private:
    void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_erased(std::type_index type) const;

    std::shared_ptr<AppCore> core_;
};

}  // namespace shell
