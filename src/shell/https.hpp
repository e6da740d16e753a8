// Plain GET requests for the shell's services, checked against the certificate roots built
// into the program (the system's own store is never consulted). Redirects are followed by
// hand, at most 10, so that every address on the way passes the same policy as the first.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace shell::https {

// Where a request may go: HTTPS anywhere; plain HTTP only to this machine's loopback
// addresses, and only when `loopback_http` is set (a test server standing in for a real one).
struct Policy {
    bool loopback_http = false;
};

struct Limits {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds total{30'000};
    // A transfer that moves nothing for this long is given up, whatever `total` allows.
    std::chrono::milliseconds stall{30'000};
    std::size_t max_bytes = 0;  // 0: no limit
};

struct Response {
    long status = 0;
    std::string body;
    std::string url;  // where the answer came from, after redirects
};

inline constexpr long MAX_REDIRECTS = 10;

// Why `url` may not be fetched under `policy`, or nothing.
std::expected<void, std::string> check_url(std::string_view url, Policy policy);

// Loopback addresses are reached directly, never through a proxy: plain HTTP, allowed only
// there, would otherwise carry what it sends in clear to the proxy's host. Other addresses
// keep the user's proxy, and the hosts the user exempts from it.
bool loopback_without_proxy(CURL* handle);

// Any status is a response; only a failed transfer is an error. Blocks the calling thread.
std::expected<Response, std::string> get(const std::string& url, Policy policy, Limits limits);
// The same with the body written to the file `fd` as it arrives, from the file's start
// (it is emptied at each redirect), instead of into `Response::body`.
std::expected<Response, std::string> get(const std::string& url, Policy policy, Limits limits, int fd);

}  // namespace shell::https
