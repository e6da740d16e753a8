// Pieces of a user's desktop for end-to-end tests: a microphone that plays what the test
// gives it (PulseAudio with a virtual source), and the X clipboard as other programs see it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/session.hpp"

namespace support {

// PulseAudio of the test's own: a null sink "vmic" whose monitor is remapped into a real
// source "virtmic", the default source. A monitor alone is not listed as a microphone.
// Each name in `more` adds another such source (behind a sink "<name>-sink"), listed
// after the default one.
class VirtualMicrophone {
public:
    explicit VirtualMicrophone(const std::vector<std::string>& more = {});
    ~VirtualMicrophone();

    // For the programs that record: where the sound server is.
    const EnvChanges& env() const { return env_; }
    // Whether some program records from the microphone now.
    bool recorded_now() const;
    // Waits until some program records from the microphone; false on time-out.
    bool wait_until_recorded(std::chrono::milliseconds limit) const;
    // Plays a sound file into a microphone and returns when it has been played.
    void play(const std::filesystem::path& wav, const std::string& source = "virtmic") const;
    // Plays it into the microphone while the handle lives.
    std::unique_ptr<Daemon> play_in_background(const std::filesystem::path& wav) const;
    // Records from the microphone into nothing while the handle lives. A source that no one
    // records from takes about 0.9 s to deliver its first sample; a user's microphone is
    // already running, so tests that measure a recording keep this one busy too.
    std::unique_ptr<Daemon> keep_busy() const;

private:
    TempDir dir_{"murmora-pulse"};
    EnvChanges env_;
    std::unique_ptr<Daemon> server_;
};

// Speech made with espeak-ng, as a WAV file.
void speak_to_file(const std::string& words, const std::filesystem::path& wav);
// `seconds` of white noise made with sox, as a WAV file: a sound no encoder squeezes
// into a few bytes.
void noise_to_file(double seconds, const std::filesystem::path& wav);

// A pure tone at half of full scale, as a WAV file.
void tone_to_file(double hz, double seconds, const std::filesystem::path& wav);
// `count` bursts of that tone, `on` seconds each, one every `period` seconds; the file ends
// with the last burst.
void tone_bursts_to_file(double hz, int count, double on, double period, const std::filesystem::path& wav);

// Owns the clipboard with `text` until another program takes it (xclip).
std::unique_ptr<Daemon> offer_clipboard(const std::string& text);
// The clipboard's text as another program reads it; empty when there is none.
std::string read_clipboard();

}  // namespace support
