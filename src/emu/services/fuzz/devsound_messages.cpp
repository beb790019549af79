// Messages to DevSound and the MMF audio server from a hostile client:
// sessions initialised for playing, recording and tones, configured, given
// blocks to play through the shared chunk and asked for recorded ones,
// stopped, and handed over by the audio server, over sessions that close,
// reset and load saved states between them. Streams run on the drivers'
// test audio driver, pulled and fed as time passes; each client has a
// message queue for DevSound's events (the first results of every input).
#include "message_world.h"
#include "support/test_audio.h"

#include <services/audio/mmf/audio.h>
#include <services/audio/mmf/dev.h>

#include <kernel/msg_queue.h>

#include <algorithm>

using namespace tavrin;

namespace {

// Kept for the whole run, as the worlds that hold its streams are.
drivers::test::test_audio_driver &audio = *new drivers::test::test_audio_driver(44100);

// Frames pulled and recorded per millisecond passed, and at most per step.
constexpr u64 frames_per_ms = 44;
constexpr u64 most_frames = 8192;
constexpr u32 queue_items = 16;

msg_fuzz::family devsound_family() {
    msg_fuzz::family f;
    f.versions = {12, 13, 9};
    f.prepare = [](msg_fuzz::world &) {
        // A recording hears a tone rather than silence.
        std::vector<s16> source(44100);
        for (std::size_t i = 0; i < source.size(); ++i) {
            source[i] = static_cast<s16>((i % 100) * 600 - 30000);
        }
        audio.set_input_source(std::move(source));
    };
    f.enter = [](msg_fuzz::world &, u8) { audio.take_all_heard(); };
    f.start = [](msg_fuzz::world &w, u8) {
        w.add_server<service::mmf_dev_server>(nullptr, [] { return static_cast<drivers::audio_driver *>(&audio); });
        w.add_server<service::mmf_audio_server>(nullptr);
        // The event queues the clients' proxies make, kept by the start (a
        // closed handle comes back with its load).
        for (kernel::thread *t : w.threads) {
            auto *q = w.kern->create<kernel::msg_queue>("DevSoundEvents", 40, queue_items);
            if (!q) {
                msg_fuzz::setup_failed("no event queue");
            }
            q->increase_access_count();
            w.given.push_back(w.kern->open_handle_with_thread(t, q, kernel::owner_type::thread));
        }
    };
    f.passed = [](msg_fuzz::world &, u32 ms) {
        const u64 frames = std::min<u64>(most_frames, frames_per_ms * ms + 1);
        audio.pull(frames);
        audio.push_input(frames);
        audio.take_all_heard();
    };
    return f;
}

const msg_fuzz::family family = devsound_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_input(family, data, size);
}
