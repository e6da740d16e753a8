/*
 * Runs code against a window's web view on the main thread, and readies a web view for recording
 * the microphone: media streams and media sources on, playback without a user gesture, capture
 * kept live without the keyboard focus, and each permission request answered by
 * grant_permission_request. with_webview tells whether the label led to a window that still has a
 * web view.
 */
#include "shell/webview_media.hpp"

#include "shell/core.hpp"

namespace shell {

bool with_webview(const App& app, const std::string& label, const std::function<void(WebKitWebView*)>& fn) {
    bool found = false;
    // `found` is set inside the lambda and read after invoke returns, which holds only because the
    // lambda has run by then; a destroyed window has a null webview, so it gives false.
    app.invoke([&] {
        if (WindowEntry* entry = app.core()->find(label); entry && entry->webview) {
            found = true;
            fn(entry->webview);
        }
    });
    return found;
}

void enable_webview_media(WebKitWebView* view) {
    if (WebKitSettings* settings = webkit_web_view_get_settings(view)) {
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_enable_mediasource(settings, TRUE);
        webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        // WebKit mutes capture in a page whose window lacks the keyboard focus, and the
        // overlay records without ever taking it.
        WebKitFeatureList* features = webkit_settings_get_all_features();
        // The feature is looked up by its identifier among all that WebKit knows; if this WebKit
        // has no such feature, nothing is changed.
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* feature = webkit_feature_list_get(features, i);
            if (g_strcmp0(webkit_feature_get_identifier(feature), "GetUserMediaRequiresFocus") == 0)
                webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
        webkit_feature_list_unref(features);
    }
    // The handler returns TRUE, which stops WebKit from applying its own default answer to the
    // request.
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* r, gpointer) -> gboolean {
                         return grant_permission_request(v, r);
                     }),
                     nullptr);
}

bool grant_permission_request(WebKitWebView*, WebKitPermissionRequest* request) {
    bool allow = false;
    // A microphone-only request is allowed; microphone with camera, or any screen or window
    // capture, is denied.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        allow = webkit_user_media_permission_is_for_audio_device(media) &&
                !webkit_user_media_permission_is_for_video_device(media) &&
                !webkit_user_media_permission_is_for_display_device(media);
    } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        allow = true;
    }
    if (allow) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    return true;
}

}  // namespace shell
