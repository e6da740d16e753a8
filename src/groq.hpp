// The speech-to-text client: one multipart POST of a recording to the service's
// OpenAI-compatible audio API, and the text of its reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace groq {

inline constexpr std::string_view SERVICE_BASE_URL = "https://api.groq.com/openai/v1";

// `MURMORA_STT_BASE_URL` when it is set and not empty, else SERVICE_BASE_URL. Plain HTTP is
// accepted to loopback addresses only (a test server): any other is refused when sent to.
std::string base_url();

// A reply is read up to this size; the transcript of the longest recording is a few kB.
inline constexpr std::size_t MAX_REPLY_BYTES = 2 * 1024 * 1024;

// How the upload names the recording: by the container its bytes begin with (MP4, Ogg),
// else as WebM, the recorder's usual format.
struct AudioLabel {
    const char* filename;
    const char* type;
};
AudioLabel audio_label(std::span<const unsigned char> audio);

// How long one exchange may last: to set up the connection, and in all.
struct Timeouts {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds total{120'000};
};

// Sends the recording to "{base_url}/audio/transcriptions" (or ".../audio/translations"
// for Translate) and returns the reply's text, trimmed. Blocks the calling thread for the
// whole exchange. Error texts never contain `key`.
std::expected<std::string, std::string> transcribe(std::string_view base_url, std::string_view key,
                                                   std::vector<unsigned char> audio,
                                                   settings::OutputMode mode,
                                                   std::string_view language,
                                                   Timeouts timeouts = {});

// Reads a finished reply: the trimmed "text" of a 2xx JSON object, or the error text for
// that status and body (not yet masked; a long body is cut to a readable length). On its own so that every status can be checked,
// including those an HTTP/1.1 exchange never ends with.
std::expected<std::string, std::string> read_reply(long status, std::string_view body);

// `text` with each occurrence of `secret`, from the left and without overlaps, replaced by
// "***"; unchanged when `secret` is empty.
std::string redact(std::string_view text, std::string_view secret);

}  // namespace groq
