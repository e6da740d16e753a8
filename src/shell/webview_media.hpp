// Media capture in the program's web views: what the pages need to record the microphone,
// and the answers to their permission requests.
#pragma once

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitPermissionRequest WebKitPermissionRequest;

#include <functional>
#include <string>

#include "shell/app.hpp"

namespace shell {

// Runs `fn` on the platform web view of a window, on the main thread, before returning.
bool with_webview(const App& app, const std::string& label, const std::function<void(WebKitWebView*)>& fn);

void enable_webview_media(WebKitWebView* view);
// Audio capture and device listing are allowed; everything else is denied. Always handled.
bool grant_permission_request(WebKitWebView* view, WebKitPermissionRequest* request);

}  // namespace shell
