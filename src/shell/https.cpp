/*
 * Fetches one address at a time with libcurl's blocking interface, under a scheme policy and
 * limits on time, stalls and size. get configures a single handle once, then loops over the
 * redirect chain by hand. Each address is checked by check_url, the body flows through
 * Transfer::on_body into a string or a file, and a 3xx with a target restarts the loop on the new
 * address. Proxy settings are adjusted so that loopback hosts are reached directly.
 */
#include "shell/https.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "shell/ca_roots.hpp"

namespace shell::https {

namespace {

// Lets one unique_ptr type free each of the three libcurl resources used here, choosing the
// matching cleanup call by the pointer type.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(char* s) const { curl_free(s); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Gives an empty string when libcurl cannot supply the part, so callers compare against a scheme
// or host without a separate error path; libcurl's copy is freed once the std::string is built
// from it.
std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
    return CurlPtr<char>(text).get();
}

bool is_loopback(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// State shared with libcurl's write callback for one request; get resets body and received before
// each address of a redirect chain.
struct Transfer {
    std::string body;
    int fd = -1;  // where the body goes instead, when set
    std::size_t received = 0;
    std::size_t max_bytes = 0;
    bool too_large = false;
    int write_error = 0;

    // Returning anything but length makes libcurl abort the transfer; the flags set here let get
    // tell a size overrun or a file error apart from network failures. With max_bytes 100 and 90
    // already received, a 20-byte chunk is refused.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) {
        auto* self = static_cast<Transfer*>(arg);
        const std::size_t length = size * count;
        if (self->max_bytes && self->received + length > self->max_bytes) {
            self->too_large = true;
            return 0;
        }
        if (self->fd < 0) self->body.append(data, length);
        // With a file, nothing is kept in memory: each chunk is written at its offset from the
        // body's start, and partial writes and EINTR are retried until the whole chunk is stored.
        for (std::size_t written = 0; self->fd >= 0 && written < length;) {
            const ssize_t n = pwrite(self->fd, data + written, length - written,
                                     static_cast<off_t>(self->received + written));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                self->write_error = errno;
                return 0;
            }
            written += static_cast<std::size_t>(n);
        }
        // received counts accepted bytes, so it serves both as the running size for the limit and
        // as the file offset of the next chunk.
        self->received += length;
        return length;
    }
};

}  // namespace

// The user's exemptions come from no_proxy, or from NO_PROXY when that is unset or empty, and the
// loopback hosts are appended to them. A lone "*" already exempts every host, so it is passed on
// unchanged rather than joined into a list.
bool loopback_without_proxy(CURL* handle) {
    const char* exempt = std::getenv("no_proxy");
    if (!exempt || !*exempt) exempt = std::getenv("NO_PROXY");
    std::string hosts = "localhost,127.0.0.0/8,::1";
    if (exempt && std::string_view(exempt) == "*") hosts = exempt;
    else if (exempt && *exempt) hosts = fmt::format("{},{}", exempt, hosts);
    return curl_easy_setopt(handle, CURLOPT_NOPROXY, hosts.c_str()) == CURLE_OK;
}

// The scheme decides: https passes for any host, and http passes only with loopback_http and a
// loopback host. Anything else, including text libcurl cannot parse, is refused with a message
// naming the address.
std::expected<void, std::string> check_url(std::string_view text, Policy policy) {
    CurlPtr<CURLU> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return std::unexpected(fmt::format("{} is not a valid address", text));
    const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (scheme == "https") return {};
    if (scheme == "http" && policy.loopback_http && is_loopback(url_part(url.get(), CURLUPART_HOST))) return {};
    return std::unexpected(fmt::format("{} does not use HTTPS", text));
}

std::expected<Response, std::string> get(const std::string& url, Policy policy, Limits limits) {
    return get(url, policy, limits, -1);
}

std::expected<Response, std::string> get(const std::string& first_url, Policy policy, Limits limits, int fd) {
    static std::once_flag initialised;
    // libcurl's global initialisation must not run concurrently, so it runs once for the process
    // before any handle is made.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("cannot start an HTTPS request"));
    CURL* h = curl.get();

    Transfer transfer{.fd = fd, .max_bytes = limits.max_bytes};
    char error_text[CURL_ERROR_SIZE] = "";
    // If any option is refused, the request is not attempted. libcurl does not follow redirects
    // itself, so that each address passes check_url. The stall limit becomes whole seconds rounded
    // up (1500 ms gives 2 s) below 1 byte per second, and NOSIGNAL keeps libcurl from using
    // signals for timeouts. A max_bytes of 0 leaves both size checks off.
    const bool configured =
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, policy.loopback_http ? "http,https" : "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        trust_only_built_in_roots(h) &&  // the built-in roots only, proxy included
        loopback_without_proxy(h) &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((limits.stall.count() + 999) / 1000)) ==
            CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        // An announced length beyond the limit is refused before any of the body comes.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes)) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
    if (!configured) return std::unexpected(std::string("cannot set up an HTTPS request"));

    // Each pass fetches one address. redirects counts the hops already taken, so with
    // MAX_REDIRECTS at 10 at most 11 requests are made.
    std::string url = first_url;
    for (long redirects = 0;; ++redirects) {
        if (auto allowed = check_url(url, policy); !allowed) return std::unexpected(allowed.error());
        // The handle is reused across addresses, so a redirect response's body and the file
        // content written so far are dropped. The error buffer is cleared so that an older message
        // cannot be reported.
        transfer.body.clear();
        transfer.received = 0;
        if (fd >= 0 && ftruncate(fd, 0) != 0)
            return std::unexpected(fmt::format("cannot store what {} sends: {}", url, std::strerror(errno)));
        error_text[0] = '\0';
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // The size and file flags are checked before libcurl's own text, because the callback's
        // refusal would otherwise show only as a generic write error.
        if (const CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
            if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
                return std::unexpected(fmt::format("{} sent more than {} bytes", url, limits.max_bytes));
            if (transfer.write_error)
                return std::unexpected(
                    fmt::format("cannot store what {} sends: {}", url, std::strerror(transfer.write_error)));
            return std::unexpected(
                fmt::format("cannot fetch {}: {}", url, error_text[0] ? error_text : curl_easy_strerror(code)));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        const char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        // Any status outside 3xx, or a 3xx without a target, ends the chain as a normal response.
        // REDIRECT_URL gives the target already resolved against the current address.
        if (status < 300 || status > 399 || !next) return Response{status, std::move(transfer.body), url};
        if (redirects == MAX_REDIRECTS)
            return std::unexpected(fmt::format("{} redirects more than {} times", first_url, MAX_REDIRECTS));
        url = next;
    }
}

}  // namespace shell::https
