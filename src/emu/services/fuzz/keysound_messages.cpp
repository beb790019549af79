// Messages to the key-sound server from a hostile client: sound records
// registered, played and played again, contexts pushed and popped, over
// sessions that close, reset and load saved states between them. The sounds
// play into the drivers' test audio driver, pulled as time passes, so that
// the tone sequences the records hold are parsed and synthesised.
#include "message_world.h"
#include "support/test_audio.h"

#include <services/audio/keysound/keysound.h>

#include <algorithm>

using namespace tavrin;

namespace {

// Kept for the whole run, as the worlds that hold its streams are.
drivers::test::test_audio_driver &audio = *new drivers::test::test_audio_driver(44100);

// Frames pulled per millisecond passed, and at most per pull: a key sound
// is short, and what plays past this no request reaches.
constexpr u64 frames_per_ms = 44;
constexpr u64 most_frames = 8192;

msg_fuzz::family keysound_family() {
    msg_fuzz::family f;
    f.versions = {12, 2};
    f.start = [](msg_fuzz::world &w, u8) {
        w.add_server<service::keysound_server>(nullptr, [] { return static_cast<drivers::audio_driver *>(&audio); });
    };
    // What the streams played is nobody's to hear.
    f.enter = [](msg_fuzz::world &, u8) { audio.take_all_heard(); };
    f.passed = [](msg_fuzz::world &, u32 ms) {
        audio.pull(std::min<u64>(most_frames, frames_per_ms * ms + 1));
        audio.take_all_heard();
    };
    return f;
}

const msg_fuzz::family family = keysound_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_input(family, data, size);
}
