// The speech-to-text client against a real HTTP server on loopback: the form of the request
// as the server parses it, and what each kind of reply or failure becomes.
#include "groq.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <curl/curl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/session.hpp"
#include "support/stt_server.hpp"

namespace {

using settings::OutputMode;
using support::HttpReply;
using support::HttpRequest;
using support::SttServer;
using testing::ElementsAre;
using testing::StartsWith;

// A key distinctive enough to be found in headers and error texts, so the Masking cases can check
// that it shows only as "***".
const std::string KEY = "gsk_test_0123456789";
// The error expected when a 200 reply is valid JSON but has no string "text" field at its top
// level: a number value, another field name and a top-level array all give it.
const std::string NO_TEXT = "Réponse Groq sans champ 'text'.";

// Repeats a ramp of all 256 byte values followed by the tricky text until at least `size` bytes
// are held, then cuts to `size`. For example, 100 gives bytes 0 to 99 of the first ramp, and 0
// gives an empty vector because the loop never runs.
std::vector<unsigned char> sample_audio(std::size_t size) {
    // Every byte value, and text that looks like the form's own boundaries and line breaks.
    std::vector<unsigned char> audio;
    const std::string_view tricky = "\r\n--\r\n\r\n------------------------";
    while (audio.size() < size) {
        for (int b = 0; b < 256; ++b) audio.push_back(static_cast<unsigned char>(b));
        audio.insert(audio.end(), tricky.begin(), tricky.end());
    }
    audio.resize(size);
    return audio;
}

// Copies the bytes one for one into a string, the type in which the parsed form part holds its
// data, so the two can be compared.
std::string as_text(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

// The lambda captures the reply by value, so it stays valid after the argument is gone and is
// answered to every request.
SttServer::Handler always(HttpReply reply) {
    return [reply](const HttpRequest&) { return reply; };
}

// Every test talks to its own loopback server directly, whatever proxies the machine has.
class Groq : public testing::Test {
protected:
    // These members are built before each test body runs and destroyed after it ends, so every
    // request made in a test sees the proxy variables cleared.
    support::ScopedEnv no_http_proxy{"http_proxy", std::nullopt};
    support::ScopedEnv no_https_proxy{"https_proxy", std::nullopt};
    support::ScopedEnv no_https_proxy_upper{"HTTPS_PROXY", std::nullopt};
    support::ScopedEnv no_all_proxy{"all_proxy", std::nullopt};
    support::ScopedEnv no_all_proxy_upper{"ALL_PROXY", std::nullopt};
    support::ScopedEnv no_no_proxy{"no_proxy", std::nullopt};
    support::ScopedEnv no_no_proxy_upper{"NO_PROXY", std::nullopt};
    // Clears the base-address override, so base_url() gives the service address unless a test sets
    // the override itself.
    support::ScopedEnv no_base{"MURMORA_STT_BASE_URL", std::nullopt};
};

// The expected request target and model are the values for `mode`. `parts` lists the form's part
// names in the order the server must see them.
struct ModeCase {
    OutputMode mode;
    std::string language;
    std::string target;
    std::string model;
    std::vector<std::string> parts;
};

class GroqRequest : public Groq, public testing::WithParamInterface<ModeCase> {};

TEST_P(GroqRequest, HasTheFormOfItsMode) {
    const ModeCase& c = GetParam();
    // Every request gets the same 200 reply, so the call's success depends only on how the request
    // was built.
    SttServer server(always(HttpReply::answer(200, R"({"text":"bonjour"})")));
    // Spans many rounds of the boundary-like text, so a boundary that collided with the data would
    // show as a multipart error or an altered file.
    const auto audio = sample_audio(100'000);

    // Sets the override for this scope only, so base_url() returns the loopback server's address
    // and the client's use of it is what is tested.
    support::ScopedEnv base("MURMORA_STT_BASE_URL", server.url("/openai/v1"));
    const auto result = groq::transcribe(groq::base_url(), KEY, audio, c.mode, c.language);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "bonjour");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + KEY);
    // Checks that the key is sent once and not repeated in a second Authorization header.
    EXPECT_EQ(r.header_count("Authorization"), 1u);
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_THAT(r.header("Content-Type").value_or(""), StartsWith("multipart/form-data; boundary="));
    // An empty error means the server parsed the whole body as a well-formed multipart form.
    EXPECT_EQ(r.multipart_error, "");
    // The comparison is between vectors, so the order of the parts matters as well as their names.
    EXPECT_EQ(r.part_names(), c.parts);

    const auto* file = r.part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "audio.webm");
    EXPECT_EQ(file->content_type, "audio/webm");
    // This is a plain boolean check rather than EXPECT_EQ, so a failure prints only the message
    // and not two strings of 100 000 bytes.
    EXPECT_TRUE(file->data == as_text(audio)) << "the recording arrived altered";

    const auto* model = r.part("model");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->data, c.model);
    // Text fields carry nothing beyond their name.
    EXPECT_EQ(model->filename, std::nullopt);
    EXPECT_EQ(model->content_type, std::nullopt);
    // The one header is the part's disposition, which carries its name.
    EXPECT_EQ(model->headers.size(), 1u);

    // The language part is checked only when present. Whether it must be present is already
    // settled by the part_names comparison above.
    if (const auto* language = r.part("language")) {
        EXPECT_EQ(language->data, c.language);
        EXPECT_EQ(language->content_type, std::nullopt);
        EXPECT_EQ(language->headers.size(), 1u);
    }
}

// Each case runs HasTheFormOfItsMode once. The target and model change with the mode only, never
// with the language.
INSTANTIATE_TEST_SUITE_P(
    Modes, GroqRequest,
    testing::Values(
        ModeCase{OutputMode::Transcribe, "fr", "/openai/v1/audio/transcriptions",
                 "whisper-large-v3-turbo", {"file", "model", "language"}},
        // An empty language is still sent.
        ModeCase{OutputMode::Transcribe, "", "/openai/v1/audio/transcriptions",
                 "whisper-large-v3-turbo", {"file", "model", "language"}},
        // Translation never sends the language, whatever the settings hold.
        ModeCase{OutputMode::Translate, "de", "/openai/v1/audio/translations", "whisper-large-v3",
                 {"file", "model"}},
        ModeCase{OutputMode::Translate, "", "/openai/v1/audio/translations", "whisper-large-v3",
                 {"file", "model"}}));

// An empty recording is still uploaded, and a reply whose text is empty counts as a success, not
// an error.
TEST_F(Groq, SendsAnEmptyRecordingAsAnEmptyFilePart) {
    SttServer server(always(HttpReply::answer(200, R"({"text":""})")));
    EXPECT_EQ(groq::transcribe(server.url("/openai/v1"), KEY, {}, OutputMode::Transcribe, "fr"), "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_NE(requests[0].part("file"), nullptr);
    EXPECT_EQ(requests[0].part("file")->data, "");
    EXPECT_EQ(requests[0].part("file")->filename, "audio.webm");
}

// The fixture has cleared the override, so the first check sees the built-in address.
TEST_F(Groq, BaseUrlIsTheServiceUnlessTheEnvironmentNamesAnother) {
    EXPECT_EQ(groq::base_url(), "https://api.groq.com/openai/v1");
    {
        // A variable that is set but empty counts as unset.
        support::ScopedEnv empty("MURMORA_STT_BASE_URL", "");
        EXPECT_EQ(groq::base_url(), groq::SERVICE_BASE_URL);
    }
    // Nothing is sent to this address: base_url() only reads the environment.
    support::ScopedEnv set("MURMORA_STT_BASE_URL", "http://127.0.0.1:9/v1");
    EXPECT_EQ(groq::base_url(), "http://127.0.0.1:9/v1");
}

// When `text` holds a value the call must succeed with exactly that text; when it is empty the
// call must fail with exactly `error`.
struct ReplyCase {
    HttpReply reply;
    std::optional<std::string> text;
    std::string error;
};

class GroqReply : public Groq, public testing::WithParamInterface<ReplyCase> {};

TEST_P(GroqReply, BecomesTheTextOrTheErrorText) {
    SttServer server(always(GetParam().reply));
    const auto result =
        groq::transcribe(server.url("/openai/v1"), KEY, sample_audio(1000), OutputMode::Transcribe, "fr");
    if (GetParam().text) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, *GetParam().text);
    } else {
        // On an unexpected success, the streamed value shows what the call returned.
        ASSERT_FALSE(result.has_value()) << "gave " << *result;
        EXPECT_EQ(result.error(), GetParam().error);
    }
}

// Any 2xx status, 299 included, is a success, and the text is trimmed, so " \t " gives "". Any
// other status fails as "Groq <code> <reason>: <body>", even when the body holds a text. An
// unknown code gets "<unknown status code>", and each byte that is not valid UTF-8 becomes one
// U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Statuses, GroqReply,
    testing::Values(
        ReplyCase{HttpReply::answer(200, R"({"text":"  un mot \n"})"), "un mot", ""},
        ReplyCase{HttpReply::answer(299, R"({"text":"ok"})"), "ok", ""},
        ReplyCase{HttpReply::answer(200, R"({"text":" \t "})"), "", ""},
        ReplyCase{HttpReply::answer(400, R"({"text":"ok"})"), std::nullopt,
                  R"(Groq 400 Bad Request: {"text":"ok"})"},
        ReplyCase{HttpReply::answer(401, R"({"error":{"message":"Invalid API Key"}})"), std::nullopt,
                  R"(Groq 401 Unauthorized: {"error":{"message":"Invalid API Key"}})"},
        ReplyCase{HttpReply::answer(599, "busy", "text/plain"), std::nullopt,
                  "Groq 599 <unknown status code>: busy"},
        ReplyCase{HttpReply::answer(502, "a\xff\xfe" "b", "text/plain; charset=latin1"), std::nullopt,
                  "Groq 502 Bad Gateway: a\xef\xbf\xbd\xef\xbf\xbd" "b"}));

// A 200 reply that is not JSON fails with the parser's own message rather than a status text.
INSTANTIATE_TEST_SUITE_P(
    Bodies, GroqReply,
    testing::Values(
        ReplyCase{HttpReply::answer(200, "<html><body>Bad gateway</body></html>", "text/html"),
                  std::nullopt,
                  "syntax error while parsing value - invalid literal; last read: '<' at line 1 "
                  "column 1"},
        ReplyCase{HttpReply::answer(200, R"({"text":42})"), std::nullopt, NO_TEXT},
        ReplyCase{HttpReply::answer(200, R"({"transcript":"x"})"), std::nullopt, NO_TEXT},
        ReplyCase{HttpReply::answer(200, R"([{"text":"x"}])"), std::nullopt, NO_TEXT}));

// The key never shows, wherever the failure puts it.
INSTANTIATE_TEST_SUITE_P(
    Masking, GroqReply,
    testing::Values(
        ReplyCase{HttpReply::answer(401, "bad key " + KEY + " (" + KEY + ")", "text/plain"),
                  std::nullopt, "Groq 401 Unauthorized: bad key *** (***)"},
        ReplyCase{HttpReply::answer(200, "\"" + KEY + "\x01\""), std::nullopt,
                  "syntax error while parsing value - invalid string: control character U+0001 "
                  "(SOH) must be escaped to \\u0001; last read: '\"***<U+0001>' at line 1 column 21"}));

// The key is in the base address itself. The request fails before any reply arrives, and the
// address in the error shows "***" in the key's place.
TEST_F(Groq, MasksTheKeyInTheAddressOfAFailedRequest) {
    const auto base = "http://127.0.0.1:1/" + KEY;
    EXPECT_EQ(groq::transcribe(base, KEY, {}, OutputMode::Transcribe, "fr").error(),
              "error sending request for url (http://127.0.0.1:1/***/audio/transcriptions)");
}

// The server is destroyed at the end of this block, so the address is well formed but nothing
// answers at it.
TEST_F(Groq, ReportsARefusedConnection) {
    std::string base;
    {
        SttServer gone(always(HttpReply::close()));
        base = gone.url("/openai/v1");
    }
    // The translation path appears in the error, which shows that the address is built before the
    // connection fails.
    EXPECT_EQ(groq::transcribe(base, KEY, sample_audio(10), OutputMode::Translate, "").error(),
              "error sending request for url (" + base + "/audio/translations)");
}

// The server accepts the connection, then closes it without a status line; this gives the same
// error as a refused connection.
TEST_F(Groq, ReportsAConnectionClosedWithoutAnswer) {
    SttServer server(always(HttpReply::close()));
    EXPECT_EQ(groq::transcribe(server.url("/v1"), KEY, sample_audio(10), OutputMode::Transcribe, "fr")
                  .error(),
              "error sending request for url (" + server.url("/v1/audio/transcriptions") + ")");
}

// A failure while reading the body gives a decoding error, distinct from the sending error raised
// when no reply arrives.
TEST_F(Groq, ReportsAReplyCutOffInItsBody) {
    SttServer server(always(HttpReply::cut_short(200, R"({"text":"bon)", 1000)));
    EXPECT_EQ(groq::transcribe(server.url("/v1"), KEY, sample_audio(10), OutputMode::Transcribe, "fr")
                  .error(),
              "error decoding response body for url (" + server.url("/v1/audio/transcriptions") + ")");
}

TEST_F(Groq, GivesUpOnAServerThatNeverAnswers) {
    SttServer server(always(HttpReply::silence()));
    // The server never replies. With an 800 ms limit among the time-outs, the call ends in a
    // sending error no sooner than that, instead of waiting on the 5 s value.
    const groq::Timeouts timeouts{std::chrono::seconds(5), std::chrono::milliseconds(800)};
    const auto start = std::chrono::steady_clock::now();
    const auto result = groq::transcribe(server.url("/v1"), KEY, sample_audio(10),
                                         OutputMode::Transcribe, "fr", timeouts);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error(),
              "error sending request for url (" + server.url("/v1/audio/transcriptions") + ")");
    EXPECT_GE(waited, std::chrono::milliseconds(800));  // it was the time-out that ended it
    // Only one request: the client does not retry after the time-out.
    EXPECT_EQ(server.requests().size(), 1u);
}

class GroqRedirectLoop : public Groq, public testing::WithParamInterface<int> {};

// Every reply points back at the same address, so the loop ends only at the client's limit: eleven
// requests, then the redirect error.
TEST_P(GroqRedirectLoop, EndsAfterTenRedirects) {
    SttServer server(always(HttpReply::redirect_to_self(GetParam())));
    const auto audio = sample_audio(5000);
    EXPECT_EQ(groq::transcribe(server.url("/v1"), KEY, audio, OutputMode::Transcribe, "fr").error(),
              "error following redirect for url (" + server.url("/v1/audio/transcriptions") + ")");
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 11u);  // the request and ten redirects
    // 307 and 308 keep the method and send the whole form again; the others turn into GET.
    const bool keeps = GetParam() == 307 || GetParam() == 308;
    EXPECT_EQ(requests.back().method, keeps ? "POST" : "GET");
    if (keeps) {
        ASSERT_NE(requests.back().part("file"), nullptr);
        // For 307 and 308 the eleventh request still carries the whole recording, byte for byte.
        EXPECT_TRUE(requests.back().part("file")->data == as_text(audio));
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, GroqRedirectLoop, testing::Values(301, 302, 303, 307, 308));

TEST_F(Groq, FollowsARedirectWithTheWholeRequest) {
    // The counter is atomic because the handler runs on the server's side. The first request gets
    // a 307, and every later one gets the 200.
    std::atomic<int> seen = 0;
    SttServer server([&](const HttpRequest&) {
        return seen++ == 0 ? HttpReply::redirect_to_self(307)
                           : HttpReply::answer(200, R"({"text":"après"})");
    });
    const auto audio = sample_audio(70'000);
    EXPECT_EQ(groq::transcribe(server.url("/v1"), KEY, audio, OutputMode::Transcribe, "fr"), "après");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // After the redirect to the same server, the key is still sent.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + KEY);
    EXPECT_EQ(requests[1].part_names(), (std::vector<std::string>{"file", "model", "language"}));
    ASSERT_NE(requests[1].part("file"), nullptr);
    EXPECT_TRUE(requests[1].part("file")->data == as_text(audio));
}

// Plain HTTP, to loopback only, goes there directly: a proxy would carry the key and the
// recording in clear to its host. HTTPS keeps the user's proxy: the tunnel is asked of it.
TEST_F(Groq, GoesToLoopbackDirectlyAndElsewhereThroughTheProxy) {
    // The proxy refuses tunnels with a 403, so the HTTPS attempt fails. Any plain-HTTP request
    // sent through it would appear in its request list.
    SttServer proxy(always(HttpReply::answer(403, "no tunnel", "text/plain")));
    SttServer server(always(HttpReply::answer(200, R"({"text":"en direct"})")));
    support::ScopedEnv http_proxy("http_proxy", proxy.url());
    support::ScopedEnv https_proxy("https_proxy", proxy.url());
    EXPECT_EQ(groq::transcribe(server.url("/openai/v1"), KEY, sample_audio(10), OutputMode::Transcribe, "fr"),
              "en direct");
    EXPECT_EQ(server.requests().size(), 1u);
    // The loopback request went straight to the server: none reached the proxy.
    EXPECT_TRUE(proxy.take_requests().empty());

    // The host is never contacted directly; the only trace is a CONNECT to the proxy, with the
    // default HTTPS port 443 added.
    EXPECT_FALSE(groq::transcribe("https://stt.example/openai/v1", KEY, sample_audio(10), OutputMode::Transcribe, "fr"));
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(requests[0].target, "stt.example:443");
}

// A redirect never takes the recording or the key across a network in clear. Any request
// for a host elsewhere reaches the proxy, which would see it.
TEST_F(Groq, FollowsNoRedirectToPlainHttpElsewhere) {
    // The proxy would answer with a valid transcript, so following the redirect through it would
    // turn the expected failure into a success.
    SttServer proxy(always(HttpReply::answer(200, R"({"text":"en clair"})")));
    support::ScopedEnv http_proxy("http_proxy", proxy.url());
    // Keeps the first request to the loopback server direct, so only the redirect target could
    // reach the proxy.
    support::ScopedEnv direct("no_proxy", "127.0.0.1");
    for (const int status : {302, 307}) {
        SttServer server(always(HttpReply::redirect_to(status, "http://stt.example/openai/v1/audio/transcriptions")));
        EXPECT_EQ(groq::transcribe(server.url("/v1"), KEY, sample_audio(100), OutputMode::Transcribe, "fr").error(),
                  "error following redirect for url (http://stt.example/openai/v1/audio/transcriptions)")
            << status;
        // Each server saw only the first request; the redirect was refused, not retried.
        EXPECT_EQ(server.requests().size(), 1u);
    }
    EXPECT_TRUE(proxy.requests().empty());
}

// The upload names the recording by what its bytes are, whatever the recorder produced.
TEST_F(Groq, NamesTheFilePartByTheRecordingsContainer) {
    // Each byte string is paired with the file name and type the upload must carry. Empty and
    // unrecognised recordings fall back to webm.
    const struct {
        std::string bytes;
        const char* filename;
        const char* type;
    } cases[] = {
        {std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01", 9) + "webm", "audio.webm", "audio/webm"},
        {std::string("\0\0\0\x1c" "ftypiso5\0\0\x02\0iso5iso6mp41", 28), "audio.mp4", "audio/mp4"},
        {"OggS\0\x02\0\0\0\0\0\0\0\0", "audio.ogg", "audio/ogg"},
        {"", "audio.webm", "audio/webm"},
        {"unknown bytes", "audio.webm", "audio/webm"},
    };
    SttServer server(always(HttpReply::answer(200, R"({"text":"x"})")));
    for (const auto& c : cases) {
        const std::vector<unsigned char> audio(c.bytes.begin(), c.bytes.end());
        ASSERT_TRUE(groq::transcribe(server.url("/v1"), KEY, audio, OutputMode::Transcribe, "fr")) << c.filename;
        // Takes the requests between cases, so each round sees only its own single request.
        const auto requests = server.take_requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto* file = requests[0].part("file");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->filename, c.filename) << testing::PrintToString(c.bytes);
        EXPECT_EQ(file->content_type, c.type) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(file->data == c.bytes);
    }
}

// What is read of a reply is bounded; an error's status still shows, with its body cut.
TEST_F(Groq, ReadsNoMoreOfAReplyThanATranscriptNeeds) {
    // The text alone is MAX_REPLY_BYTES long, so the whole reply is over the bound. A successful
    // reply over the bound is a decoding error, never a cut transcript.
    const std::string huge_text = R"({"text":")" + std::string(groq::MAX_REPLY_BYTES, 'a') + R"("})";
    SttServer ok(always(HttpReply::answer(200, huge_text)));
    EXPECT_EQ(groq::transcribe(ok.url("/v1"), KEY, sample_audio(10), OutputMode::Transcribe, "fr").error(),
              "error decoding response body for url (" + ok.url("/v1/audio/transcriptions") + ")");
    // An error body three times the bound still gives its status; the error shows the body's first
    // 500 bytes followed by a marker.
    SttServer failing(always(HttpReply::answer(500, std::string(3 * groq::MAX_REPLY_BYTES, 'e'), "text/plain")));
    EXPECT_EQ(groq::transcribe(failing.url("/v1"), KEY, sample_audio(10), OutputMode::Transcribe, "fr").error(),
              "Groq 500 Internal Server Error: " + std::string(500, 'e') + "\xe2\x80\xa6");
}

// None of these four calls may send anything. An address that cannot be parsed gives no URL in its
// error, while the others name the address they would have used.
TEST_F(Groq, RefusesToBuildABadRequest) {
    SttServer server(always(HttpReply::answer(200, R"({"text":"x"})")));
    EXPECT_EQ(groq::transcribe("not an address", KEY, {}, OutputMode::Transcribe, "fr").error(),
              "builder error");
    EXPECT_EQ(groq::transcribe("ftp://127.0.0.1/v1", KEY, {}, OutputMode::Transcribe, "fr").error(),
              "builder error for url (ftp://127.0.0.1/v1/audio/transcriptions)");
    // Plain HTTP is for a test server on this machine only.
    EXPECT_EQ(groq::transcribe("http://stt.example/v1", KEY, {}, OutputMode::Transcribe, "fr").error(),
              "builder error for url (http://stt.example/v1/audio/transcriptions)");
    // A line break in the key would end the header and start another.
    EXPECT_EQ(groq::transcribe(server.url("/v1"), "gsk_a\r\nX-Injected: 1", {},
                               OutputMode::Transcribe, "fr")
                  .error(),
              "builder error for url (" + server.url("/v1/audio/transcriptions") + ")");
    // All the refusals happened before any connection was made.
    EXPECT_TRUE(server.requests().empty());
}

// A TLS server on loopback whose certificate is its own, self-signed for 127.0.0.1.
class TlsServer {
public:
    TlsServer() {
        const auto made = support::run_capture(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1", "-keyout", (dir_ / "key.pem").string(), "-out",
             cert().string()});
        // Throws so that the test fails with openssl's own error text.
        if (made.exit_code != 0) throw std::runtime_error("openssl req: " + made.err);
        server_ = std::make_unique<support::Daemon>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0", "-www",
                                     "-cert", cert().string(), "-key", (dir_ / "key.pem").string()},
            support::Daemon::Options{.pipe_stdout = true, .silence_stderr = true});
        // It announces "ACCEPT 127.0.0.1:{port}" once it listens.
        std::string line = server_->read_line();
        while (!line.starts_with("ACCEPT ")) line = server_->read_line();
        url_ = "https://" + line.substr(7);
    }
    std::filesystem::path cert() const { return dir_ / "cert.pem"; }
    const std::string& url() const { return url_; }

private:
    // Declared before `server_`, so the directory is built first and removed only after the server
    // process is gone.
    support::TempDir dir_;
    std::unique_ptr<support::Daemon> server_;
    std::string url_;
};

// Pointing the default store variables at the certificate shows that the client ignores them and
// trusts only its built-in roots.
TEST_F(Groq, RejectsACertificateOutsideTheBuiltInRoots) {
    TlsServer server;
    // OpenSSL's own default store would trust it through these; the client must not.
    support::ScopedEnv cert_file("SSL_CERT_FILE", server.cert().string());
    support::ScopedEnv cert_dir("SSL_CERT_DIR", server.cert().parent_path().string());

    // The server itself is sound: a client that trusts its certificate completes the exchange.
    {
        // The deleter frees the handle even when the ASSERT below returns early.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        curl_easy_setopt(curl.get(), CURLOPT_URL, (server.url() + "/").c_str());
        // Trusts exactly this certificate, so success proves the server and its certificate work.
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, server.cert().c_str());
        // Discards the body but reports every byte as taken, since a shorter count would make curl
        // abort. The unary + turns the lambda into the plain function pointer that
        // curl_easy_setopt needs.
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                         +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
        // With -www the server answers a GET with a status page, so the whole exchange completes.
        ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    }

    // The same server, reached by the client under test, fails as a sending error.
    EXPECT_EQ(groq::transcribe(server.url() + "/v1", KEY, {}, OutputMode::Transcribe, "fr").error(),
              "error sending request for url (" + server.url() + "/v1/audio/transcriptions)");
}

}  // namespace
