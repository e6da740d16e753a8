// The microphone chosen in the settings, with the real overlay page and a sound server of the
// test's own that has two: a dictation records that one, or fails; never the other.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "recording.hpp"
#include "support/recording_shell.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using recording::Phase;

// Takes a source away as unplugging the device would: its module is unloaded.
void unplug(const support::VirtualMicrophone& microphone, const std::string& source) {
    std::istringstream modules(support::run_capture({"pactl", "list", "short", "modules"}, microphone.env()).out);
    for (std::string line; std::getline(modules, line);)
        if (line.find("source_name=" + source + " ") != std::string::npos)
            ASSERT_EQ(support::run_capture({"pactl", "unload-module", line.substr(0, line.find('\t'))}, microphone.env())
                          .exit_code,
                      0);
}

void plug_back(const support::VirtualMicrophone& microphone, const std::string& source) {
    ASSERT_EQ(support::run_capture({"pactl", "load-module", "module-remap-source", "master=" + source + "-sink.monitor",
                                    "source_name=" + source, "source_properties=device.description=" + source},
                                   microphone.env())
                  .exit_code,
              0);
}

// The sources that programs record from now, by name.
std::vector<std::string> recorded_sources(const support::VirtualMicrophone& microphone) {
    std::map<std::string, std::string> names;
    std::istringstream sources(support::run_capture({"pactl", "list", "short", "sources"}, microphone.env()).out);
    for (std::string index, name, rest; sources >> index >> name && std::getline(sources, rest);) names[index] = name;
    std::vector<std::string> recorded;
    std::istringstream outputs(support::run_capture({"pactl", "list", "short", "source-outputs"}, microphone.env()).out);
    for (std::string index, source, client, rest; outputs >> index >> source >> client && std::getline(outputs, rest);)
        if (client != "-") recorded.push_back(names[source]);
    return recorded;
}

TEST(ChosenMicrophone, OneThatGoesAwayDuringADictationFailsItRatherThanRecordTheDefault) {
    support::RecordingShell rig("x", {"MicB"});
    support::ShellHarness& harness = rig.harness();
    const shell::App& app = rig.app();
    const support::VirtualMicrophone& microphone = rig.microphone();

    // MicB chosen as the settings page does it: by the id the pages see.
    app.window("overlay")->show();
    const auto chosen = harness.eval("overlay", R"JS(
        const stream = await navigator.mediaDevices.getUserMedia({audio: true});
        stream.getTracks().forEach((t) => t.stop());
        const id = (await navigator.mediaDevices.enumerateDevices()).find((d) => d.label === 'MicB').deviceId;
        const settings = await window.__MURMORA__.invoke('get_settings');
        await window.__MURMORA__.invoke('set_settings', {settings: {...settings, mic_device_id: id}});
        return id;
    )JS", 20s);
    ASSERT_TRUE(chosen) << chosen.error();
    app.window("overlay")->hide();

    recording::toggle_dictation(app);
    ASSERT_TRUE(microphone.wait_until_recorded(10s));
    std::this_thread::sleep_for(500ms);
    unplug(microphone, "MicB");
    // The default microphone hears speech meanwhile.
    const auto speech = rig.dir() / "speech.wav";
    support::speak_to_file("Bonjour, ceci est une dictée de test.", speech);
    microphone.play(speech);
    recording::toggle_dictation(app);

    ASSERT_TRUE(support::wait_until([&] { return recording::phase(app) == Phase::Idle; }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(rig.server().requests().empty()) << "the default microphone was recorded in its place";
    EXPECT_FALSE(app.window("overlay")->is_visible().value_or(true));

    // Back again, it is the one the next dictation records.
    plug_back(microphone, "MicB");
    std::this_thread::sleep_for(500ms);
    recording::toggle_dictation(app);
    ASSERT_TRUE(microphone.wait_until_recorded(10s));
    EXPECT_EQ(recorded_sources(microphone), std::vector<std::string>{"MicB"});
    recording::cancel_dictation(app);
}

}  // namespace
