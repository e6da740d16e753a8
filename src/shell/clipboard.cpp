/*
 * Reads and writes the desktop clipboard's text from any thread by moving the GTK work onto the
 * main thread. read_text either asks GTK synchronously when already on the main thread, or posts
 * an asynchronous request there and blocks on a promise that the GTK callback fulfils. write_text
 * sets the text through app.invoke and reports whether a clipboard was found.
 */
#include "shell/clipboard.hpp"

#include <future>

#include "shell/core.hpp"

namespace shell::clipboard {

Service service() {
    return {"clipboard", [](const App&) -> std::expected<void, std::string> { return {}; }};
}

std::expected<std::string, std::string> read_text(const App& app) {
    // The answer comes through the main loop, so the request is made there and the caller
    // waits for the callback, never for the loop itself.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    auto request = [answer] {
        GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_request_text(
            board,
            [](GtkClipboard*, const gchar* text, gpointer data) {
                // The heap shared_ptr handed to GTK keeps the promise alive until this callback
                // runs; deleting it here drops only that share, while the waiting caller still
                // holds the future.
                auto* promise = static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
                (*promise)->set_value(text ? std::optional<std::string>(text) : std::nullopt);
                delete promise;
            },
            new std::shared_ptr<std::promise<std::optional<std::string>>>(answer));
    };
    // Waiting on the future here would hang, since the callback needs the main loop;
    // gtk_clipboard_wait_for_text runs the loop itself until the answer comes.
    if (app.on_main_thread()) {
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!text) return std::unexpected("the clipboard holds no text");
        std::string copy(text);
        g_free(text);
        return copy;
    }
    app.post(request);
    auto text = future.get();
    if (!text) return std::unexpected("the clipboard holds no text");
    return *text;
}

std::expected<void, std::string> write_text(const App& app, std::string_view text) {
    std::string copy(text);
    bool written = false;
    // The lambda captures copy and written by reference, which holds only because invoke returns
    // after it has run.
    app.invoke([&] {
        GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!board) return;
        gtk_clipboard_set_text(board, copy.data(), static_cast<gint>(copy.size()));
        written = true;
    });
    if (!written) return std::unexpected("the clipboard is not available");
    return {};
}

}  // namespace shell::clipboard
