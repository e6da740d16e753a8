// The page scheme: answers every request of the web views from the embedded table, under
// the content security policy. Nothing is read from disk.
#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <string>

#include "shell/core.hpp"
#include "shell/page_lookup.hpp"

namespace shell {

namespace {

// Streams the Brotli data through a 64 KiB buffer, appending each filled part, and loops while the
// decoder asks for more output room; a 150 KiB page takes three passes (64, 64, then 22).
std::string decompress(std::span<const unsigned char> packed) {
    std::string out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t available_in = packed.size();
    const uint8_t* next_in = packed.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[1 << 16];
        size_t available_out = sizeof buffer;
        uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // sizeof buffer - available_out is the number of bytes written in this pass.
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    return out;
}

void finish(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
            const char* content_type, const std::string& csp) {
    // The body moves to the heap and from here belongs to the GBytes: its free function deletes
    // the string when the last reference to the bytes goes, so the data outlives this call.
    auto* owned = new std::string(std::move(body));
    const auto size = static_cast<gint64>(owned->size());
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The memory stream holds its own reference to the bytes, so ours can be dropped now.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    // Every answer, the 404 included, carries the context's content security policy and names only
    // the page origin as allowed for cross-origin reads.
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", PAGE_ROOT_ORIGIN);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Our own references go once the request has been finished with the response.
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_page_scheme(const std::shared_ptr<AppCore>& core, WebKitWebContext* context) {
    // The handler holds the core weakly through this heap cell, which the destroy notify passed
    // with it deletes; once the core is gone, a request returns without an answer.
    auto* weak = new std::weak_ptr<AppCore>(core);
    webkit_web_context_register_uri_scheme(
        context, PAGE_SCHEME,
        [](WebKitURISchemeRequest* request, gpointer data) {
            auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
            if (!core) return;
            const std::string path = webkit_uri_scheme_request_get_path(request);
            const std::string& csp = core->context.content_security_policy;
            const pages::EmbeddedFile* file = find_page(core->context.pages, path);
            if (!file) {
                finish(request, 404, "Not Found", "not found: " + path, "text/plain; charset=utf-8", csp);
                return;
            }
            // content_type_for returns views of string literals, so data() is NUL-terminated.
            finish(request, 200, "OK", decompress(file->brotli), content_type_for(file->path).data(), csp);
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marks the scheme as secure and as CORS-enabled on the context's security manager, so its
    // pages count as secure and may take part in CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
}

}  // namespace shell
