// The transcription of one recording: key, settings, decoding, the request, and the outcome
// told to the overlay page; a text is then pasted into the focused application.

#include "base64.hpp"
#include "credentials.hpp"
#include "diagnostics.hpp"
#include "groq.hpp"
#include "mp4_repeats.hpp"
#include "paste.hpp"
#include "recording.hpp"
#include "settings.hpp"

namespace recording {

std::unexpected<std::string> fail(const shell::App& app, std::string message) {
    end_dictation(app, "transcription-error", message);
    return std::unexpected(std::move(message));
}

std::expected<void, std::string> submit_audio(const shell::App& app, const std::string& audio_base64) {
    diagnostics::timing("submit_audio");
    const auto key = credentials::get_groq_key();
    if (!key) return fail(app, key.error());
    if (!*key) return fail(app, "Aucune clé API Groq. Ouvrez les réglages.");
    const settings::Settings record = settings::load();
    auto audio = base64::decode(audio_base64);
    if (!audio) return fail(app, audio.error());
    mp4::drop_repeated_boxes(*audio);
    diagnostics::timing("decoded");
    auto text = groq::transcribe(groq::base_url(), **key, std::move(*audio), record.mode, record.language);
    if (!text) return fail(app, text.error());
    diagnostics::timing("transcribed");

    // Hidden before it ends, as a cancelled one is.
    hide_overlay(app);
    end_dictation(app, "transcription-done", *text);
    if (text->empty()) return {};
    if (auto pasted = paste::paste_text(app, *text); !pasted) {
        diagnostics::print_line("[submit] paste failed: " + pasted.error());
        tell_overlay(app, "transcription-error", pasted.error());
        return std::unexpected(pasted.error());
    }
    return {};
}

}  // namespace recording
