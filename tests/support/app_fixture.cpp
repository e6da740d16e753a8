/*
 * Starts the shell for a test and lets the test thread work with it across threads. The
 * constructor builds the AppCore and App, then starts a thread that initialises GTK, creates the
 * windows, optionally runs the setup hook and runs a GLib main loop. A promise carries either the
 * first error or an empty string back, so the constructor returns only with the loop running, or
 * else throws after joining the thread. wait_loaded and eval do their webview work on that loop
 * through the App. The destructor posts a quit to the loop and joins the thread.
 */
#include "support/app_fixture.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include "lib.hpp"
#include "pages.hpp"
#include "recording.hpp"
#include "shell/core.hpp"
#include "shell/program_file.hpp"
#include "shell_config.hpp"
#include "support/session.hpp"

namespace support {

struct ShellHarness::Loop {
    // The pages' website data in folders of the test's own, never the user's.
    TempDir web_data{"murmora-web-data"};
    // Declared after web_data, so the folder is made before these variables point into it.
    ScopedEnv data_home{"XDG_DATA_HOME", (web_data / "data").string()};
    ScopedEnv cache_home{"XDG_CACHE_HOME", (web_data / "cache").string()};
    std::thread thread;
    // Stays null unless every setup step succeeds; the destructor hands it to g_main_loop_quit.
    GMainLoop* main_loop = nullptr;
};

// done is checked before the deadline, so a condition that already holds returns true even with a
// zero limit; after that it is polled every 5 ms until the deadline has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

ShellHarness::ShellHarness(ShellHarnessOptions options) : loop_(std::make_unique<Loop>()) {
    shell::program_file::remember();  // as the program's start does
    auto core = std::make_shared<shell::AppCore>();
    core->context = shell_config::build_shell_config(pages::embedded_pages());
    core->invoke = lib::invoke_handler;
    core->argument_caps = lib::argument_caps();
    core->on_window_event = lib::on_window_event;
    app_ = std::make_unique<shell::App>(core);
    app_->manage(std::make_shared<recording::RecordingState>());

    std::promise<std::string> started;
    auto ready = started.get_future();
    // started is captured by reference, which holds because the constructor blocks on ready.get();
    // each path in the lambda sets the value exactly once.
    loop_->thread = std::thread([this, core, options, &started] {
        if (!gtk_init_check(nullptr, nullptr)) return started.set_value("cannot open the display");
        core->main_thread = std::this_thread::get_id();
        if (auto created = shell::create_windows(core); !created) return started.set_value(created.error());
        if (options.run_setup_hook)
            if (auto done = lib::setup_hook(*app_); !done) return started.set_value(done.error());
        // Made only after the setup steps succeed, so on any error the thread ends without running
        // a loop.
        loop_->main_loop = g_main_loop_new(nullptr, FALSE);
        started.set_value("");
        g_main_loop_run(loop_->main_loop);
    });
    // The thread is joined before throwing because the destructor does not run for a throwing
    // constructor, and destroying a joinable std::thread calls std::terminate.
    if (const std::string error = ready.get(); !error.empty()) {
        loop_->thread.join();
        throw std::runtime_error("shell harness: " + error);
    }
}

ShellHarness::~ShellHarness() {
    GMainLoop* main_loop = loop_->main_loop;
    app_->post([main_loop] { g_main_loop_quit(main_loop); });
    loop_->thread.join();
}

bool ShellHarness::wait_loaded(const std::string& label, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            bool loaded = false;
            app_->invoke([&] {
                // A page counts as loaded once it has stopped loading and has a URI; an unknown
                // label stays false, so polling goes on until the limit.
                if (shell::WindowEntry* entry = app_->core()->find(label))
                    loaded = !webkit_web_view_is_loading(entry->webview) && webkit_web_view_get_uri(entry->webview);
            });
            return loaded;
        },
        limit);
}

std::expected<nlohmann::json, std::string> ShellHarness::eval(const std::string& label, const std::string& body,
                                                              std::chrono::milliseconds limit) {
    using Result = std::expected<nlohmann::json, std::string>;
    // Shared because the posted task and the WebKit callback may outlive this call after a
    // time-out; the last owner frees the promise.
    auto result = std::make_shared<std::promise<Result>>();
    auto future = result->get_future();
    app_->post([this, label, body, result] {
        shell::WindowEntry* entry = app_->core()->find(label);
        if (!entry) return result->set_value(std::unexpected("no window " + label));
        // The result travels back as JSON text, so any value the page makes comes through.
        const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})() ?? null);";
        // The awaited result of the body, with undefined or null turned into null, is stringified;
        // for a body `return 1 + 1` the text is "2", which parses to JSON 2.
        webkit_web_view_call_async_javascript_function(
            entry->webview, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* async, gpointer data) {
                // data is a heap copy of the shared_ptr made for this call, which keeps the
                // promise alive until the callback deletes it.
                auto* promise = static_cast<std::shared_ptr<std::promise<Result>>*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, &error);
                if (!value) {
                    (*promise)->set_value(std::unexpected(error ? error->message : "no result"));
                    if (error) g_error_free(error);
                } else {
                    // Parsing with exceptions turned off means text that is not JSON gives a
                    // discarded value instead of throwing inside the callback.
                    g_autofree char* text = jsc_value_to_string(value);
                    (*promise)->set_value(nlohmann::json::parse(text ? text : "null", nullptr, false));
                    g_object_unref(value);
                }
                delete promise;
            },
            new std::shared_ptr<std::promise<Result>>(result));
    });
    // After a time-out the callback may still run later and set the value on the shared promise,
    // which it still owns.
    if (future.wait_for(limit) != std::future_status::ready) return std::unexpected("time-out");
    return future.get();
}

}  // namespace support
