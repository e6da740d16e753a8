#include "groq.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/ca_roots.hpp"
#include "shell/https.hpp"
#include "unicode.hpp"

namespace groq {
namespace {

struct CurlFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_mime* m) const { curl_mime_free(m); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(char* s) const { curl_free(s); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

const std::string NO_TEXT = "Réponse Groq sans champ 'text'.";

std::string_view reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Length of the sequence and the range its second byte must fall in.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) length = 2;
        else if (b == 0xe0) length = 3, low = 0xa0;
        else if (b == 0xed) length = 3, high = 0x9f;
        else if (b >= 0xe1 && b <= 0xef) length = 3;
        else if (b == 0xf0) length = 4, low = 0x90;
        else if (b == 0xf4) length = 4, high = 0x8f;
        else if (b >= 0xf1 && b <= 0xf3) length = 4;
        std::size_t good = length == 0 ? 0 : 1;
        if (good && i + 1 < n && s[i + 1] >= low && s[i + 1] <= high) {
            good = 2;
            while (good < length && i + good < n && s[i + good] >= 0x80 && s[i + good] <= 0xbf)
                ++good;
        }
        if (length != 0 && good == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xef\xbf\xbd";
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

// How much of an error body a message shows, in characters: enough to read the service's
// own explanation, not a page that freezes whoever displays it.
constexpr std::size_t SHOWN_BODY_CHARACTERS = 500;

// `text` (valid UTF-8) cut after SHOWN_BODY_CHARACTERS characters, never inside one.
std::string shown_body(const std::string& text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        if (characters++ == SHOWN_BODY_CHARACTERS) return text.substr(0, i) + "…";
    }
    return text;
}

bool is_json_number(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// A number beyond the range of a double (1e999) is valid JSON that the reader refuses. No
// number counts in a reply, so each one is replaced by a 0 padded to the same length: the
// text is still read, and any real fault keeps its position.
std::string without_huge_numbers(std::string text) {
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        if (c != '-' && (c < '0' || c > '9')) continue;
        std::size_t end = i;
        while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
            ++end;
        const std::string_view token(text.data() + i, end - i);
        const bool after_delimiter = i == 0 || std::string_view("[{:, \t\r\n").find(text[i - 1]) != std::string_view::npos;
        double value;
        if (after_delimiter && is_json_number(token) &&
            std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc::result_out_of_range)
            text.replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
        i = end - 1;
    }
    return text;
}

// The JSON reader's message in the form "<description> at line L column C".
std::string json_error_text(const nlohmann::json::exception& error) {
    std::string_view what = error.what();
    if (const auto bracket = what.find("] "); what.starts_with("[json.exception") &&
                                              bracket != std::string_view::npos)
        what.remove_prefix(bracket + 2);
    constexpr std::string_view at = "parse error at line ";
    if (what.starts_with(at)) {
        const auto comma = what.find(", column ");
        const auto colon = what.find(": ", comma);
        if (comma != std::string_view::npos && colon != std::string_view::npos) {
            const auto line = what.substr(at.size(), comma - at.size());
            const auto column = what.substr(comma + 9, colon - comma - 9);
            return fmt::format("{} at line {} column {}", what.substr(colon + 2), line, column);
        }
    }
    if (const auto colon = what.find(": "); colon != std::string_view::npos)
        what.remove_prefix(colon + 2);
    const auto* parse_error = dynamic_cast<const nlohmann::json::parse_error*>(&error);
    return fmt::format("{} at line 1 column {}", what, parse_error ? parse_error->byte : 1);
}

// A header value must not carry control characters: a line break would end the header.
bool fits_in_header(std::string_view value) {
    for (const unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The address parsed and written out again, or nullopt when it is not an absolute URL.
std::optional<std::string> normalized_url(const std::string& text, std::string& scheme) {
    CurlPtr<CURLU> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::nullopt;
    scheme = CurlPtr<char>(part).get();
    if (curl_url_get(url.get(), CURLUPART_URL, &part, CURLU_NO_DEFAULT_PORT) != CURLUE_OK)
        return std::nullopt;
    return std::string(CurlPtr<char>(part).get());
}

// The recording is streamed into the request from its own buffer rather than copied into
// the form; a redirect that keeps the method (307, 308) rewinds it.
struct AudioSource {
    const std::vector<unsigned char>& bytes;
    std::size_t offset = 0;

    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* arg) {
        auto* self = static_cast<AudioSource*>(arg);
        const std::size_t n = std::min(size * count, self->bytes.size() - self->offset);
        std::copy_n(self->bytes.data() + self->offset, n, buffer);
        self->offset += n;
        return n;
    }
    static int seek(void* arg, curl_off_t offset, int origin) {
        auto* self = static_cast<AudioSource*>(arg);
        if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > self->bytes.size())
            return CURL_SEEKFUNC_CANTSEEK;
        self->offset = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// What arrives of the reply. `complete_headers` is set once the headers of the reply that
// counts are in (not those of a 1xx or of a redirect being followed): a failure after that
// is one of reading the body.
struct Reply {
    std::string body;
    long status = 0;
    bool location = false;
    bool complete_headers = false;
    bool too_large = false;  // the body went beyond MAX_REPLY_BYTES: the transfer stopped there

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* arg) {
        auto* self = static_cast<Reply*>(arg);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new response: an earlier one was informational or a redirect being followed.
            self->body.clear();
            self->location = false;
            self->complete_headers = false;
            const auto space = line.find(' ');
            self->status = space == std::string_view::npos
                               ? 0
                               : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        } else if (line.size() >= 9 && curl_strnequal(line.data(), "location:", 9)) {
            self->location = true;
        } else if (line == "\r\n" || line == "\n") {
            const bool redirect = self->status >= 300 && self->status < 400 && self->location;
            self->complete_headers = self->status >= 200 && !redirect;
        }
        return size * count;
    }
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) {
        auto* self = static_cast<Reply*>(arg);
        const std::size_t room = MAX_REPLY_BYTES - self->body.size();
        if (size * count > room) {
            self->body.append(data, room);
            self->too_large = true;
            return 0;
        }
        self->body.append(data, size * count);
        return size * count;
    }
};

// Plain HTTP only to this machine (a test server standing in for the service): the
// recording and the key never cross a network in clear, not even after a redirect.
bool allowed_address(const char* url) {
    return url && shell::https::check_url(url, {.loopback_http = true}).has_value();
}

// Checked before each request of the exchange is sent, redirects included.
struct Hops {
    CURL* handle = nullptr;
    bool refused = false;

    static int before_request(void* arg, char*, char*, int, int) {
        auto* self = static_cast<Hops*>(arg);
        const char* url = nullptr;
        curl_easy_getinfo(self->handle, CURLINFO_EFFECTIVE_URL, &url);
        self->refused = !allowed_address(url);
        return self->refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
    }
};

std::string transfer_error(CURLcode code, const Reply& reply, const Hops& hops, long redirects) {
    if (hops.refused) return redirects > 0 ? "error following redirect" : "builder error";
    if (reply.complete_headers) return "error decoding response body";
    switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
        return "error following redirect";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        // The address itself was checked before sending, so this is where a redirect led.
        return redirects > 0 ? "error following redirect" : "builder error";
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_SEND_FAIL_REWIND:
        return "request or response body error";
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_PARTIAL_FILE:
        return "error decoding response body";
    default:
        return "error sending request";
    }
}

std::string for_url(std::string_view phrase, std::string_view url) {
    return fmt::format("{} for url ({})", phrase, url);
}

std::expected<std::string, std::string> exchange(const std::string& address, std::string_view key,
                                                 const std::vector<unsigned char>& audio,
                                                 settings::OutputMode mode,
                                                 std::string_view language, Timeouts timeouts) {
    const bool translate = mode == settings::OutputMode::Translate;
    const std::string endpoint = translate ? "audio/translations" : "audio/transcriptions";
    const char* model = translate ? "whisper-large-v3" : "whisper-large-v3-turbo";

    std::string scheme;
    const auto parsed = normalized_url(fmt::format("{}/{}", address, endpoint), scheme);
    if (!parsed) return std::unexpected(std::string("builder error"));
    const std::string& url = *parsed;
    if (scheme != "http" && scheme != "https") return std::unexpected(for_url("builder error", url));
    if (!allowed_address(url.c_str())) return std::unexpected(for_url("builder error", url));
    // Redirects may leave HTTPS only where the exchange began without it, on loopback.
    const char* redirect_protocols = scheme == "https" ? "https" : "http,https";
    if (!fits_in_header(key)) return std::unexpected(for_url("builder error", url));

    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return std::unexpected(for_url("builder error", url));
    CURL* h = curl.get();

    AudioSource source{audio};
    const AudioLabel label = audio_label(audio);
    CurlPtr<curl_mime> form(curl_mime_init(h));
    if (!form) return std::unexpected(for_url("builder error", url));
    curl_mimepart* part = curl_mime_addpart(form.get());
    bool built = part && curl_mime_name(part, "file") == CURLE_OK &&
                 curl_mime_data_cb(part, static_cast<curl_off_t>(audio.size()), &AudioSource::read,
                                   &AudioSource::seek, nullptr, &source) == CURLE_OK &&
                 curl_mime_filename(part, label.filename) == CURLE_OK &&
                 curl_mime_type(part, label.type) == CURLE_OK;
    const auto add_text = [&](const char* name, std::string_view value) {
        curl_mimepart* p = curl_mime_addpart(form.get());
        return p && curl_mime_name(p, name) == CURLE_OK &&
               curl_mime_data(p, value.empty() ? "" : value.data(), value.size()) == CURLE_OK;
    };
    built = built && add_text("model", model);
    if (!translate) built = built && add_text("language", language);
    if (!built) return std::unexpected(for_url("builder error", url));

    const std::string authorization = fmt::format("Authorization: Bearer {}", key);
    curl_slist* list = curl_slist_append(nullptr, authorization.c_str());
    CurlPtr<curl_slist> headers(list);
    // No "Expect: 100-continue" round trip before the upload: the reply is wanted soon.
    list = list ? curl_slist_append(list, "Expect:") : nullptr;
    if (!list) return std::unexpected(for_url("builder error", url));


    Reply reply;
    Hops hops{h};
    const bool configured =
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Hops::before_request) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &hops) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
        shell::trust_only_built_in_roots(h) &&  // the built-in roots only, proxy included
        shell::https::loopback_without_proxy(h) &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Reply::on_header) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Reply::on_body) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply) == CURLE_OK;
    if (!configured) return std::unexpected(for_url("builder error", url));

    const CURLcode code = curl_easy_perform(h);
    // An error body too long to keep whole still tells its status.
    if (code == CURLE_WRITE_ERROR && reply.too_large && (reply.status < 200 || reply.status > 299))
        return read_reply(reply.status, reply.body);
    if (code != CURLE_OK) {
        const char* effective = nullptr;
        long redirects = 0;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
        return std::unexpected(
            for_url(transfer_error(code, reply, hops, redirects), effective ? effective : url.c_str()));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return read_reply(status, reply.body);
}

}  // namespace

AudioLabel audio_label(std::span<const unsigned char> audio) {
    const auto starts_with = [&](std::size_t at, std::string_view magic) {
        return audio.size() >= at + magic.size() && std::equal(magic.begin(), magic.end(), audio.begin() + at);
    };
    if (starts_with(4, "ftyp")) return {"audio.mp4", "audio/mp4"};
    if (starts_with(0, "OggS")) return {"audio.ogg", "audio/ogg"};
    return {"audio.webm", "audio/webm"};
}

std::string base_url() {
    const char* value = std::getenv("MURMORA_STT_BASE_URL");
    return value && *value ? value : std::string(SERVICE_BASE_URL);
}

std::expected<std::string, std::string> read_reply(long status, std::string_view body) {
    const std::string text = lossy_utf8(body);
    if (status < 200 || status > 299)
        return std::unexpected(fmt::format("Groq {} {}: {}", status, reason_phrase(status), shown_body(text)));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(without_huge_numbers(text));
    } catch (const nlohmann::json::exception& error) {
        // Whatever the reader refuses is a body that does not parse, never a crash.
        return std::unexpected(json_error_text(error));
    }
    const auto member = value.is_object() ? value.find("text") : value.end();
    if (member == value.end() || !member->is_string()) return std::unexpected(NO_TEXT);
    return std::string(unicode::trim(member->get_ref<const std::string&>()));
}

std::expected<std::string, std::string> transcribe(std::string_view base_url, std::string_view key,
                                                   std::vector<unsigned char> audio,
                                                   settings::OutputMode mode,
                                                   std::string_view language, Timeouts timeouts) {
    auto result = exchange(std::string(base_url), key, audio, mode, language, timeouts);
    if (!result && result.error() != NO_TEXT)
        return std::unexpected(redact(result.error(), key));
    return result;
}

std::string redact(std::string_view text, std::string_view secret) {
    if (secret.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(secret, from)) != std::string_view::npos;
         from = at + secret.size()) {
        out.append(text, from, at - from);
        out += "***";
    }
    out.append(text, from);
    return out;
}

}  // namespace groq
