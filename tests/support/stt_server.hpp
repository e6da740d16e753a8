// A loopback HTTP/1.1 server that stands in for the speech-to-text service in tests. It
// parses each request for real (request line, headers, body, multipart/form-data parts),
// keeps it for the test to inspect, and answers with whatever the test's handler decides:
// a status and body, an endless redirect to itself, no answer at all, or a closed
// connection. It listens on 127.0.0.1 at a port of the system's choosing and serves from
// threads of its own until it is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

struct HttpHeader {
    std::string name;
    std::string value;
};

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::vector<HttpHeader> headers;
    std::string data;
};

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::vector<HttpHeader> headers;
    std::string body;                 // de-chunked
    std::vector<FormPart> parts;      // in body order, when the body is multipart/form-data
    std::string multipart_error;      // why a multipart body could not be read, if it could not

    // The first header of that name (names compare without case).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    const FormPart* part(std::string_view name) const;
    std::vector<std::string> part_names() const;
};

struct HttpReply {
    enum class Kind {
        Flood,           // 200 with `flood_bytes` of body and no length, then close
        Answer,          // status, headers and body
        RedirectToSelf,  // `status` with a Location back to the same target (or `location`), every time
        Silence,         // read the request and never answer
        Close,           // read the request and close the connection
    };
    Kind kind = Kind::Answer;
    int status = 200;
    std::string location;  // where a redirect sends, when not back to the same target
    std::string body;
    std::string content_type = "application/json";
    std::size_t flood_bytes = 0;
    // Announce this Content-Length, send `body` (shorter) and close: a reply cut off mid-body.
    std::optional<std::size_t> declared_length;

    static HttpReply answer(int status, std::string body,
                            std::string content_type = "application/json");
    static HttpReply redirect_to_self(int status = 307);
    static HttpReply redirect_to(int status, std::string location);
    static HttpReply silence();
    static HttpReply close();
    // A body of `bytes` zero bytes, sent as it goes without being held, its end told only
    // by the close: a server that sends more than any client should take.
    static HttpReply flood(std::size_t bytes);
    static HttpReply cut_short(int status, std::string body, std::size_t declared_length);
};

class SttServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    explicit SttServer(Handler handler);
    ~SttServer();
    SttServer(const SttServer&) = delete;
    SttServer& operator=(const SttServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}" followed by `path`.
    std::string url(std::string_view path = {}) const;

    // The requests received so far, in order of arrival.
    std::vector<HttpRequest> requests() const;
    std::vector<HttpRequest> take_requests();

private:
    void accept_loop();
    void serve(int fd);
    void record(const HttpRequest& request);

    Handler handler_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // an eventfd: readable once the server stops
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace support
