/*
 * Implements the loopback test server. An acceptor thread polls the listening socket alongside an
 * eventfd, and each accepted connection gets its own thread. That thread reads requests one after
 * another through a Reader, records each one under the mutex, and writes whatever reply the
 * handler returns. A request is parsed head first, then its body by chunked or Content-Length
 * framing, then into multipart parts when its content type asks for it. Destruction writes to the
 * eventfd, which wakes the acceptor and any reader blocked in poll, and then joins the threads.
 */
#include "support/stt_server.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace support {
namespace {

// Equal only for strings of the same length whose bytes match after tolower; the cast to unsigned
// char keeps bytes above 127 out of tolower's undefined negative range.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Strips spaces and tabs from both ends, and gives an empty view for blank or empty input: for " a
// b " the first non-blank is at 1 and the last at 3, giving "a b".
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "name: value" lines up to the blank line; false on a malformed line.
bool parse_header_lines(std::string_view block, std::vector<HttpHeader>& headers) {
    // Each pass cuts one CRLF-ended line, and a last line without CRLF is taken whole. Empty lines
    // are skipped rather than ending the block, so callers pass only the header block. The name
    // keeps its case and spacing, and only the value is trimmed.
    while (!block.empty()) {
        const auto end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
        if (line.empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
    return true;
}

// Linear scan returning the first match, so a repeated header yields its first value; header_count
// is how duplicates are seen.
std::optional<std::string> find_header(const std::vector<HttpHeader>& headers,
                                       std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

// Parameters of a header value such as `form-data; name="file"; filename="a.webm"`:
// the leading value, then name/value pairs with quoted strings unescaped.
struct HeaderValue {
    std::string value;
    std::vector<std::pair<std::string, std::string>> params;
    // The first parameter of that name, compared without case.
    std::optional<std::string> param(std::string_view name) const {
        for (const auto& [k, v] : params)
            if (iequals(k, name)) return v;
        return std::nullopt;
    }
};

// Takes the leading value before the first ';', then one parameter per pass. Quoted values run to
// the next unescaped quote, a backslash taking the following character literally, and text after
// the closing quote up to ';' is dropped; unquoted values are trimmed. For example, form-data;
// name="file"; filename="a\"b" gives form-data, name=file and filename=a"b.
HeaderValue parse_header_value(std::string_view s) {
    HeaderValue out;
    std::size_t i = s.find(';');
    out.value = std::string(trim(s.substr(0, i)));
    while (i != std::string_view::npos && i < s.size()) {
        ++i;  // past ';'
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        const std::size_t eq = s.find_first_of("=;", i);
        // A segment with no '=' before the next ';' is skipped; when neither is found, i becomes
        // npos and the loop ends.
        if (eq == std::string_view::npos || s[eq] == ';') {
            i = eq;
            continue;
        }
        std::string name(trim(s.substr(i, eq - i)));
        std::string value;
        i = eq + 1;
        if (i < s.size() && s[i] == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i];
            }
            // i sits on the closing quote, or at the end when the quote is missing, in which case
            // find returns npos and parsing stops.
            i = s.find(';', i);
        } else {
            const std::size_t end = s.find(';', i);
            value = std::string(trim(s.substr(i, end - i)));
            i = end;
        }
        out.params.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// Splits a multipart body (RFC 2046) into its parts; an error text when it is malformed.
std::string parse_multipart(std::string_view body, std::string_view boundary,
                            std::vector<FormPart>& parts) {
    // Returns an empty string on success, else a reason; parts found before an error stay in
    // `parts`. The body may start with the delimiter itself, or with a preamble ended by CRLF
    // before it.
    const std::string delimiter = "--" + std::string(boundary);
    std::size_t pos;
    if (body.starts_with(delimiter)) {
        pos = delimiter.size();
    } else {
        pos = body.find("\r\n" + delimiter);
        if (pos == std::string_view::npos) return "no first boundary";
        pos += 2 + delimiter.size();
    }
    const std::string next_delimiter = "\r\n" + delimiter;
    for (;;) {
        // Checked before padding is skipped, so "--" must follow the delimiter directly to close
        // the body.
        if (body.substr(pos, 2) == "--") return {};  // closing delimiter
        // Transport padding may follow a delimiter before its line break.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") return "no line break after a boundary";
        pos += 2;
        // The search starts back at the CRLF just consumed, so a part with no headers (a blank
        // line right after the boundary) gives headers_end == pos - 2, and header parsing is
        // skipped.
        const std::size_t headers_end = body.find("\r\n\r\n", pos - 2);
        if (headers_end == std::string_view::npos) return "part headers not ended";
        FormPart part;
        if (headers_end >= pos &&
            !parse_header_lines(body.substr(pos, headers_end - pos), part.headers))
            return "malformed part header";
        const std::size_t content = headers_end + 4;
        const std::size_t end = body.find(next_delimiter, content);
        if (end == std::string_view::npos) return "part not ended by a boundary";
        // The CRLF before the next delimiter belongs to that delimiter, not to the data.
        part.data = std::string(body.substr(content, end - content));
        if (const auto disposition = find_header(part.headers, "Content-Disposition")) {
            const HeaderValue v = parse_header_value(*disposition);
            part.name = v.param("name").value_or("");
            part.filename = v.param("filename");
        }
        part.content_type = find_header(part.headers, "Content-Type");
        parts.push_back(std::move(part));
        pos = end + next_delimiter.size();
    }
}

const char* reason_of(int status) {
    // The server's own phrases are deliberately not the standard ones: the client under test
    // must not echo them.
    return status == 100 ? "Continue" : "Test Reason";
}

// Reads from a socket, giving up when the server stops.
class Reader {
public:
    // buffer keeps received bytes that are not yet consumed; read_request takes requests off its
    // front, so bytes of a following request on the same connection stay there for the next call.
    Reader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

    // Appends what arrives next; false at end of stream, on error or when stopping.
    bool more() {
        // Nothing ever reads the eventfd, so once written it stays readable for every poller, and
        // a stop wins over pending data.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents) return false;
            char chunk[64 * 1024];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    // Waits until the peer closes or the server stops, discarding whatever arrives.
    void drain() {
        while (more()) buffer.clear();
    }

    std::string buffer;

private:
    int fd_;
    int stop_fd_;
};

// Loops over partial sends. MSG_NOSIGNAL turns a send to a closed peer into an error return
// instead of a SIGPIPE to the test process; an error or a zero-byte send gives false.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Fails only when no digits lead or the value overflows; trailing text is ignored, so "1a;ext" in
// base 16 reads as 26, while a leading space or sign fails.
std::optional<std::size_t> parse_size(std::string_view s, int base) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc{} || end == s.data()) return std::nullopt;
    return value;
}

// Closed covers both the peer closing and the server stopping; Malformed gets a 400 reply from
// serve.
enum class ReadResult { Ok, Closed, Malformed };

// Reads one request from `reader`, answering "Expect: 100-continue" before the body.
ReadResult read_request(Reader& reader, int fd, HttpRequest& request) {
    std::size_t head_end;
    while ((head_end = reader.buffer.find("\r\n\r\n")) == std::string::npos) {
        // A head without its blank line within 1 MiB is refused rather than buffered without
        // bound.
        if (reader.buffer.size() > 1024 * 1024) return ReadResult::Malformed;
        if (!reader.more()) return ReadResult::Closed;
    }
    const std::string head = reader.buffer.substr(0, head_end);
    reader.buffer.erase(0, head_end + 4);

    const auto line_end = head.find("\r\n");
    const std::string_view line = std::string_view(head).substr(0, line_end);
    // The method ends at the first space and the version starts after the last one, so the target
    // is everything between them.
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1."))
        return ReadResult::Malformed;
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // With no CRLF, the head is the request line alone and has no headers.
    if (line_end != std::string::npos &&
        !parse_header_lines(std::string_view(head).substr(line_end + 2), request.headers))
        return ReadResult::Malformed;

    const auto expect = request.header("Expect");
    // The interim reply goes out only when no body bytes arrived with the head, so a client that
    // sent its body without waiting gets none; a failed send here shows up at the next read.
    if (expect && iequals(*expect, "100-continue") && reader.buffer.empty())
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

    const auto encoding = request.header("Transfer-Encoding");
    if (encoding && iequals(*encoding, "chunked")) {
        for (;;) {
            std::size_t size_end;
            // Waits for the whole chunk and its CRLF: for "5\r\nhello\r\n", size_end is 1 and 10
            // bytes are needed, then 5 bytes are appended from offset 3 and 10 are erased.
            while ((size_end = reader.buffer.find("\r\n")) == std::string::npos)
                if (!reader.more()) return ReadResult::Closed;
            const auto size = parse_size(reader.buffer.substr(0, size_end), 16);
            if (!size) return ReadResult::Malformed;
            while (reader.buffer.size() < size_end + 2 + *size + 2)
                if (!reader.more()) return ReadResult::Closed;
            // For "0\r\n\r\n", size_end is 1, and the wait above already ensured the 5 bytes
            // erased here.
            if (*size == 0) {
                // No trailers are expected; take the final line break.
                reader.buffer.erase(0, size_end + 4);
                break;
            }
            request.body.append(reader.buffer, size_end + 2, *size);
            reader.buffer.erase(0, size_end + 2 + *size + 2);
        }
    } else if (const auto length_text = request.header("Content-Length")) {
        const auto length = parse_size(*length_text, 10);
        if (!length) return ReadResult::Malformed;
        while (reader.buffer.size() < *length)
            if (!reader.more()) return ReadResult::Closed;
        request.body = reader.buffer.substr(0, *length);
        reader.buffer.erase(0, *length);
    }

    // A multipart type with a missing or empty boundary records "no boundary" and leaves parts
    // empty.
    if (const auto type = request.header("Content-Type")) {
        const HeaderValue v = parse_header_value(*type);
        if (iequals(v.value, "multipart/form-data")) {
            const auto boundary = v.param("boundary");
            request.multipart_error = boundary && !boundary->empty()
                                          ? parse_multipart(request.body, *boundary, request.parts)
                                          : "no boundary";
        }
    }
    return ReadResult::Ok;
}

// Each line in `extra` must end in CRLF; the final CRLF ends the head. status_head(400, 0,
// "Connection: close\r\n") gives "HTTP/1.1 400 Test Reason\r\nContent-Length: 0\r\nConnection:
// close\r\n\r\n".
std::string status_head(int status, std::size_t length, std::string_view extra) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}\r\n", status, reason_of(status),
                       length, extra);
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

// Counts every header with that name, compared without case.
std::size_t HttpRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(headers, [&](const HttpHeader& h) { return iequals(h.name, name); }));
}

// Part names compare with case, and the first match wins; nullptr when there is none.
const FormPart* HttpRequest::part(std::string_view name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

std::vector<std::string> HttpRequest::part_names() const {
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    return names;
}

HttpReply HttpReply::answer(int status, std::string body, std::string content_type) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

HttpReply HttpReply::redirect_to_self(int status) {
    HttpReply r;
    r.kind = Kind::RedirectToSelf;
    r.status = status;
    return r;
}

HttpReply HttpReply::redirect_to(int status, std::string location) {
    // Built on redirect_to_self so that the kind is set; a non-empty location then replaces the
    // request target in the Location header.
    HttpReply r = redirect_to_self(status);
    r.location = std::move(location);
    return r;
}

HttpReply HttpReply::silence() {
    HttpReply r;
    r.kind = Kind::Silence;
    return r;
}

HttpReply HttpReply::close() {
    HttpReply r;
    r.kind = Kind::Close;
    return r;
}

HttpReply HttpReply::flood(std::size_t bytes) {
    HttpReply r;
    r.kind = Kind::Flood;
    r.flood_bytes = bytes;
    return r;
}

// Because declared_length is set, serve closes the connection right after the shorter body.
HttpReply HttpReply::cut_short(int status, std::string body, std::size_t declared_length) {
    HttpReply r = answer(status, std::move(body));
    r.declared_length = declared_length;
    return r;
}

// Binding port 0 lets the kernel pick a free port, which getsockname then reads back. The acceptor
// starts last, once port_ is known.
SttServer::SttServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (listen_fd_ < 0 || stop_fd_ < 0) throw std::runtime_error("stt server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // Saved before the close calls, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        ::close(stop_fd_);
        throw std::runtime_error("stt server: cannot listen: " + why);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

SttServer::~SttServer() {
    const std::uint64_t one = 1;
    // The write's result is ignored; any non-zero counter leaves the eventfd readable.
    [[maybe_unused]] const auto n = write(stop_fd_, &one, sizeof one);
    acceptor_.join();
    // No new connection threads start once the acceptor has ended.
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string SttServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<HttpRequest> SttServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<HttpRequest> SttServer::take_requests() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
}

void SttServer::record(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

// The vector of connection threads only grows here, and the destructor reads it only after joining
// this thread.
void SttServer::accept_loop() {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        // A failed accept is skipped, and the loop goes back to polling.
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

// Serves one keep-alive connection. Each request is recorded before the handler runs, so a test
// sees it even when the reply is silence or a close. Closed ends the connection without a reply,
// and Malformed ends it after a 400.
void SttServer::serve(int fd) {
    Reader reader(fd, stop_fd_);
    for (;;) {
        HttpRequest request;
        const ReadResult result = read_request(reader, fd, request);
        if (result == ReadResult::Closed) return;
        if (result == ReadResult::Malformed) {
            send_all(fd, status_head(400, 0, "Connection: close\r\n"));
            return;
        }
        record(request);
        const HttpReply reply = handler_(request);
        switch (reply.kind) {
        case HttpReply::Kind::Silence:
            // Keeps the connection open without answering until the client closes or the server
            // stops, discarding anything more the client sends.
            reader.drain();
            return;
        case HttpReply::Kind::Close:
            return;
        // With no Content-Length, only the close tells the end of the body. It goes out in 64 KiB
        // zero blocks, so flood(100000) sends 65536 and then 34464 bytes.
        case HttpReply::Kind::Flood: {
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n"))
                return;
            const std::string block(1 << 16, '\0');
            for (std::size_t sent = 0; sent < reply.flood_bytes; sent += block.size())
                if (!send_all(fd, std::string_view(block).substr(0, std::min(block.size(), reply.flood_bytes - sent))))
                    return;
            return;
        }
        // An empty body with Content-Length 0, and the connection stays open for the client's next
        // request.
        case HttpReply::Kind::RedirectToSelf:
            if (!send_all(fd, status_head(reply.status, 0,
                                          fmt::format("Location: {}\r\n", reply.location.empty() ? request.target
                                                                                    : reply.location))))
                return;
            break;
        case HttpReply::Kind::Answer: {
            // declared_length replaces the real length, and returning after the short body closes
            // the connection: cut_short(200, "{}", 100) announces 100 bytes, sends 2, then closes.
            const std::size_t length = reply.declared_length.value_or(reply.body.size());
            const std::string head = status_head(
                reply.status, length, fmt::format("Content-Type: {}\r\n", reply.content_type));
            if (!send_all(fd, head + reply.body) || reply.declared_length) return;
            break;
        }
        }
        // A client's "Connection: close" ends the loop after the reply.
        const auto connection = request.header("Connection");
        if (connection && iequals(*connection, "close")) return;
    }
}

}  // namespace support
