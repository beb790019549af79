// The guest's raw audio stream functions over the test audio driver: the
// notices they turn into request completions, deferred ones while the kernel
// is busy, process exits, saved states and hostile arguments.
#include "support/address_space_limit.h"
#include "support/harness.h"
#include "support/test_audio.h"

#include <audio/dsp_stream.h>
#include <audio/sound_rows.h>

#include <dispatch/dispatcher.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

using kernel::test::kernel_harness;

constexpr address status_at = 0x10100;
constexpr address out_at = 0x10200;
constexpr address block_at = 0x11000;
constexpr u32 still_pending = 0x80000001u;

struct stream_world {
    kernel_harness h;
    kernel::process *home = h.make_process("Home");
    kernel::thread *asker = h.keep(h.make_thread(home, "Asker"));
    // Before the dispatcher: its streams go first.
    drivers::test::test_audio_driver audio{44100};
    std::unique_ptr<host_dispatcher> disp = std::make_unique<host_dispatcher>(h.kern.get(), &h.timing);
    dispatch_table table;

    explicit stream_world(int epocver = 12)
        : h(epocver) {
        table_builder rows;
        rows.add(0x1001, +[](system *) {});
        table = rows.take();
        h.mem.set_word(status_at, still_pending);
        h.run_as(asker);
    }

    dsp_env env() { return dsp_env{h.kern.get(), disp.get(), &audio, h.kern->get_epoc_version()}; }
    hle::guest_view<> view(address at) { return hle::guest_view<>(home, at); }

    void guest_call() {
        std::lock_guard guard(h.kern->kern_lock);
        disp->resolve_in(table, nullptr, 0x1001);
    }

    // A playing 8 kHz mono PCM stream.
    u32 playing_stream() {
        std::lock_guard guard(h.kern->kern_lock);
        // False makes an output stream, true an input stream. The checks here are EXPECT, not
        // ASSERT: a failing ASSERT returns without a value, which a helper returning the handle
        // does not allow.
        const u32 handle = dsp_stream_create(env(), false);
        EXPECT_EQ(dsp_stream_set_properties(env(), handle, 8000, 1), 0);
        EXPECT_EQ(dsp_stream_set_format(env(), handle, drivers::pcm16_fourcc), 0);
        EXPECT_EQ(dsp_stream_start(env(), handle), 0);
        return handle;
    }

    s32 write_samples(u32 handle, const std::vector<s16> &samples) {
        h.mem.write(block_at, samples.data(), static_cast<u32>(samples.size() * 2));
        std::lock_guard guard(h.kern->kern_lock);
        return dsp_stream_write(env(), handle, view(block_at), static_cast<u32>(samples.size() * 2));
    }

    // A recording 8 kHz mono input stream.
    u32 recording_stream() {
        std::lock_guard guard(h.kern->kern_lock);
        const u32 handle = dsp_stream_create(env(), true);
        EXPECT_NE(handle, 0u);
        EXPECT_EQ(dsp_stream_set_properties(env(), handle, 8000, 1), 0);
        EXPECT_EQ(dsp_stream_start(env(), handle), 0);
        return handle;
    }

    // Hands over a buffer of `samples` at `at`, first filled with a marker
    // that no recording writes.
    s32 queue_read(u32 handle, address at, u32 samples) {
        h.mem.write(at, std::vector<s16>(samples, marker).data(), samples * 2);
        std::lock_guard guard(h.kern->kern_lock);
        return dsp_stream_write(env(), handle, view(at), samples * 2);
    }

    std::vector<s16> samples_at(address at, u32 n) {
        std::vector<s16> out(n);
        h.mem.read(at, out.data(), n * 2);
        return out;
    }

    // 0x5A5A is 23130. The sines here stay within 12000 and the ramps within 2000, so a sample
    // with this value was not written by a recording.
    static constexpr s16 marker = 0x5A5A;

    s32 arm(u32 handle) {
        // The word is set to pending before the request is made. The other way round, a completion
        // coming in between would be overwritten and the request would look pending for ever.
        h.mem.set_word(status_at, still_pending);
        std::lock_guard guard(h.kern->kern_lock);
        return dsp_stream_notify_buffer_ready(env(), handle, status_at);
    }
};

std::vector<s16> sine(std::size_t n, std::size_t phase, double freq = 1000.0, u32 rate = 8000) {
    std::vector<s16> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // `phase` is counted in samples, so a block made with the sum of the earlier lengths
        // carries the wave on without a jump. At 1000 Hz and 8000 samples a second a period is 8
        // samples: sample 0 is 0, sample 2 is 12000, and sample 4 is cut to 0 by the cast.
        out[i] = static_cast<s16>(12000.0 * std::sin(2.0 * M_PI * freq * static_cast<double>(i + phase) / rate));
    }
    return out;
}

// Ten blocks of 800 samples make 8000, one second of sound. Each block is written only after the
// wait for the request before it, and each request may complete once, so ten blocks give ten
// completions and ten signals.
TEST(dsp_stream_rows, blocks_play_without_gaps_and_each_low_water_crossing_completes_one_request) {
    stream_world w;
    const u32 handle = w.playing_stream();
    ASSERT_EQ(handle, 1u);
    const s32 signals = w.asker->request_count();
    std::vector<s16> heard;
    int completions = 0;
    std::size_t phase = 0;
    for (int block = 0; block < 10; ++block) {
        ASSERT_EQ(w.write_samples(handle, sine(800, phase)), 0);
        phase += 800;
        ASSERT_EQ(w.arm(handle), 0);
        // Pull until the stream asks for the next block.
        for (int pull = 0; pull < 50 && w.h.mem.word(status_at) == still_pending; ++pull) {
            w.audio.pull(128);
        }
        completions += w.h.mem.word(status_at) == 0 ? 1 : 0;
    }
    EXPECT_EQ(completions, 10);
    EXPECT_EQ(w.asker->request_count(), signals + 10);
    for (int pull = 0; pull < 100; ++pull) {
        w.audio.pull(128);
    }
    heard = w.audio.last_output()->take_heard();
    // The first block on: no run of silence until all 8,000 samples played.
    std::size_t first = 0;
    while (first < heard.size() && heard[first] == 0) {
        ++first;
    }
    std::size_t zero_run = 0;
    std::size_t longest = 0;
    for (std::size_t i = first; i < first + 7990 && i < heard.size(); ++i) {
        zero_run = heard[i] == 0 ? zero_run + 1 : 0;
        longest = std::max(longest, zero_run);
    }
    // One zero by itself belongs to the sine, which passes through 0 every fourth sample. Two in a
    // row do not occur in it, so they mean missing samples.
    EXPECT_LE(longest, 1u) << "a gap in the output";
    const std::vector<s16> played(heard.begin() + static_cast<std::ptrdiff_t>(first),
                                  heard.begin() + static_cast<std::ptrdiff_t>(first + 8000));
    EXPECT_GT(drivers::test::goertzel_ratio(played, 8000, 1000.0), 0.9);

    std::lock_guard guard(w.h.kern->kern_lock);
    EXPECT_EQ(dsp_stream_bytes_rendered(w.env(), handle, w.view(out_at)), 0);
    // 8000 samples of 2 bytes are 16000 bytes; at 8000 a second they last 1000000 microseconds,
    // the position read below. The silence pulled after the last block is counted in neither.
    EXPECT_EQ(w.h.mem.word(out_at), 16000u);
    EXPECT_EQ(dsp_stream_position(w.env(), handle, w.view(out_at)), 0);
    EXPECT_EQ(w.h.mem.word(out_at), 1000000u);
}

TEST(dsp_stream_rows, a_busy_kernel_defers_the_notice_to_the_next_dispatch_call) {
    stream_world w;
    const u32 handle = w.playing_stream();
    // 400 samples against ten pulls of 128, 1280 frames: the stream runs low while the lock is
    // held, so the notice falls in that time.
    ASSERT_EQ(w.write_samples(handle, sine(400, 0)), 0);
    ASSERT_EQ(w.arm(handle), 0);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        std::thread audio([&] {
            for (int i = 0; i < 10; ++i) {
                w.audio.pull(128);
            }
        });
        // Joining inside the block also shows that the audio thread does not wait for the kernel
        // lock; if it did, the test would hang here.
        audio.join();
        EXPECT_EQ(w.h.mem.word(status_at), still_pending) << "nothing completes while the kernel is busy";
    }
    w.guest_call();
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
}

TEST(dsp_stream_rows, a_notice_deferred_for_a_reused_handle_completes_nothing) {
    stream_world w;
    const u32 handle = w.playing_stream();
    ASSERT_EQ(w.write_samples(handle, sine(400, 0)), 0);
    ASSERT_EQ(w.arm(handle), 0);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        std::thread audio([&] { w.audio.pull(512); });
        audio.join();
        // Destroyed after the pull of 512 has played out the 400 samples and deferred a notice.
        // The queued notice now names a handle without a stream.
        EXPECT_EQ(dsp_stream_destroy(w.env(), handle), 0);
    }
    const u32 again = w.playing_stream();
    // The case rests on the handle being given again. The queued notice carries the same number as
    // the new stream, so the number alone is not enough to tell whose request it is; without this
    // match the test would prove nothing.
    ASSERT_EQ(again, handle);
    ASSERT_EQ(w.arm(again), 0);
    w.guest_call();
    w.disp->flush_pending_teardown();
    EXPECT_EQ(w.h.mem.word(status_at), still_pending) << "the new stream asked for nothing yet";
}

TEST(dsp_stream_rows, hostile_handles_sizes_and_addresses_are_refused) {
    stream_world w;
    const u32 handle = w.playing_stream();
    std::lock_guard guard(w.h.kern->kern_lock);
    const dsp_env env = w.env();
    // The living stream has handle 1: 0 is the null handle, 2 is one past the last, and 0xFFFFFFFF
    // is the largest, where an index worked out by arithmetic could wrap.
    for (const u32 bad : {0u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(dsp_stream_start(env, bad), -8);
        EXPECT_EQ(dsp_stream_stop(env, bad), -8);
        EXPECT_EQ(dsp_stream_write(env, bad, w.view(block_at), 2), -8);
        EXPECT_EQ(dsp_stream_set_volume(env, bad, 1), -8);
        EXPECT_EQ(dsp_stream_notify_buffer_ready(env, bad, status_at), -8);
        EXPECT_EQ(dsp_stream_destroy(env, bad), -8);
        EXPECT_EQ(dsp_stream_get_format(env, bad, w.view(out_at)), -8);
    }
    // The block must lie in the caller's memory, all of it.
    EXPECT_EQ(dsp_stream_write(env, handle, w.view(0x1F000), 0x2000), -6);
    // 0xFFFFFFF0 + 0x20 wraps round to 0x10 in 32 bits, so a check that only compares the end
    // address with a limit would let this block through.
    EXPECT_EQ(dsp_stream_write(env, handle, w.view(0xFFFFFFF0u), 0x20), -6);
    EXPECT_EQ(dsp_stream_write(env, handle, w.view(0), 4), -6);
    EXPECT_EQ(dsp_stream_get_format(env, handle, w.view(0x30000)), -6);
    EXPECT_EQ(dsp_stream_bytes_rendered(env, handle, w.view(0)), -6);
    EXPECT_EQ(dsp_stream_set_volume(env, handle, 11), -6);
    EXPECT_EQ(dsp_stream_set_volume(env, handle, 10), 0);
    EXPECT_EQ(dsp_stream_max_volume(env, handle), 10);
    EXPECT_EQ(dsp_stream_set_format(env, handle, 0x44414D49), -5);
    EXPECT_EQ(dsp_stream_get_format(env, handle, w.view(out_at)), 0);
    EXPECT_EQ(w.h.mem.word(out_at), drivers::pcm16_fourcc);
    // Compressed blocks past the byte queue's size are refused whole.
    w.h.mem.map(0x100000, 0x101000);
    // 0x101000 bytes are mapped, enough for the 0x100001 of the write, so the answer is -18 for
    // the size, one byte over 0x100000, and not -6 for the address.
    EXPECT_EQ(dsp_stream_set_format(env, handle, drivers::mp3_fourcc), 0);
    EXPECT_EQ(dsp_stream_write(env, handle, w.view(0x100000), 0x100001), -18);
    // Cancel with nothing pending writes nothing; with a request, -3.
    w.h.mem.set_word(status_at, still_pending);
    EXPECT_EQ(dsp_stream_notify_buffer_ready_cancel(env, handle), 0);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending);
    EXPECT_EQ(dsp_stream_notify_buffer_ready(env, handle, status_at), 0);
    EXPECT_EQ(dsp_stream_notify_buffer_ready_cancel(env, handle), 0);
    EXPECT_EQ(w.h.mem.word(status_at), static_cast<u32>(-3));
}

TEST(dsp_stream_rows, stop_answers_by_os_version_and_counts_renderers) {
    // Each pair is an OS version and the answer of stop under it: 1 for version 2, 0 for 3 and 12.
    // The stream stops in all three, as the renderer count shows.
    for (const auto &[ver, answer] : {std::pair{2, 1}, std::pair{3, 0}, std::pair{12, 0}}) {
        SCOPED_TRACE(ver);
        stream_world w(ver);
        const u32 handle = w.playing_stream();
        EXPECT_EQ(w.disp->dsp.renderers.count(), 1);
        std::lock_guard guard(w.h.kern->kern_lock);
        EXPECT_EQ(dsp_stream_stop(w.env(), handle), answer);
        EXPECT_EQ(w.disp->dsp.renderers.count(), 0);
        EXPECT_EQ(dsp_stream_start(w.env(), handle), 0);
        EXPECT_EQ(dsp_stream_destroy(w.env(), handle), 0);
        EXPECT_TRUE(w.disp->dsp.renderers.destroy());
        EXPECT_EQ(w.disp->dsp.get(handle), nullptr);
    }
}

TEST(dsp_stream_rows, no_driver_gives_handle_0_and_no_host_stream_no_start) {
    stream_world w;
    std::lock_guard guard(w.h.kern->kern_lock);
    dsp_env none = w.env();
    none.audio = nullptr;
    EXPECT_EQ(dsp_stream_create(none, true), 0u);
    EXPECT_EQ(dsp_stream_create(none, false), 0u);
    EXPECT_TRUE(w.disp->dsp.objects.empty());
    // A driver that makes no host stream: the stream exists but cannot start.
    w.audio.refuse_streams = true;
    const u32 handle = dsp_stream_create(w.env(), false);
    // Handle 1 shows that the two failed creations used up no slot. The start that fails below
    // leaves the renderer count at 0, so no later stop has to make up for it.
    ASSERT_EQ(handle, 1u);
    EXPECT_EQ(dsp_stream_start(w.env(), handle), -2);
    EXPECT_EQ(w.disp->dsp.renderers.count(), 0);
}

TEST(dsp_stream_rows, an_exiting_process_frees_its_handle_at_once_and_is_silent_from_the_next_step) {
    stream_world w;
    const u32 handle = w.playing_stream();
    ASSERT_EQ(w.write_samples(handle, sine(4000, 0)), 0);
    w.audio.pull(64);
    ASSERT_EQ(w.arm(handle), 0);
    // Throws away what played so far, so that the check at the end hears only what came after the
    // exit. Of 4000 samples 64 have been pulled; 3936 would still sound if the stream played on.
    w.audio.last_output()->take_heard();
    w.disp->on_process_exit(w.home);
    EXPECT_EQ(w.disp->dsp.get(handle), nullptr);
    w.disp->flush_pending_teardown();
    for (int i = 0; i < 60; ++i) {
        w.audio.pull(128);
    }
    auto *out = w.audio.last_output();
    if (out) {
        const std::vector<s16> heard = out->take_heard();
        EXPECT_EQ(std::count(heard.begin(), heard.end(), s16{0}), static_cast<long>(heard.size()));
    }
    w.guest_call();
    EXPECT_EQ(w.h.mem.word(status_at), still_pending) << "its request is never completed";
}

TEST(dsp_stream_rows, an_input_buffer_is_filled_in_guest_memory_and_completes_when_full) {
    stream_world w;
    std::vector<s16> source = sine(1000, 0, 440.0);
    w.audio.set_input_source(source);
    u32 handle = 0;
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        handle = dsp_stream_create(w.env(), true);
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(dsp_stream_set_properties(w.env(), handle, 8000, 1), 0);
        ASSERT_EQ(dsp_stream_start(w.env(), handle), 0);
        ASSERT_EQ(dsp_stream_write(w.env(), handle, w.view(0x1FF00), 0x200), -6) << "past the mapped memory";
        ASSERT_EQ(dsp_stream_write(w.env(), handle, w.view(block_at), 320), 0);
    }
    ASSERT_EQ(w.arm(handle), 0);
    // The buffer takes 320 bytes, 160 samples. 100 leave it 60 short, 100 more fill it with the
    // kernel busy, and the 10 after that are only there to bring another callback, which finds the
    // lock free and completes the request.
    w.audio.push_input(100);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending);
    // A busy kernel keeps the full buffer for the next callback.
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        std::thread audio([&] { w.audio.push_input(100); });
        audio.join();
        EXPECT_EQ(w.h.mem.word(status_at), still_pending);
    }
    w.audio.push_input(10);
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
    std::vector<s16> got(160);
    w.h.mem.read(block_at, got.data(), 320);
    EXPECT_EQ(got, std::vector<s16>(source.begin(), source.begin() + 160));
}

// Samples first + 1, first + 2, ...: with an input of ramp_from(0, n), a
// recorded buffer tells which samples of the input went into it.
std::vector<s16> ramp_from(std::size_t first, std::size_t n) {
    std::vector<s16> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The + 1 keeps 0 out of the ramp, so silence is never taken for input. ramp_from(200,
        // 160) runs from 201 to 360. The values fit s16 as long as first + n is at most 32767.
        out[i] = static_cast<s16>(first + i + 1);
    }
    return out;
}

// A stop takes back the buffer still waiting and what was recorded for
// none: after it, the recording of a new start goes into the buffers handed
// over after it, each reported when it is full, and never into the old one.
TEST(dsp_stream_rows, a_stop_takes_back_the_waiting_input_buffers_and_a_new_start_fills_the_next_ones) {
    constexpr address first_at = 0x12000;
    constexpr address waiting_at = 0x12400;
    constexpr address next_at = 0x12800;
    constexpr address last_at = 0x12C00;
    stream_world w;
    w.audio.set_input_source(ramp_from(0, 2000));
    const u32 handle = w.recording_stream();
    ASSERT_EQ(w.queue_read(handle, first_at, 160), 0);
    ASSERT_EQ(w.arm(handle), 0);
    // 40 samples more than the buffer takes wait for the next one.
    w.audio.push_input(200);
    ASSERT_EQ(w.h.mem.word(status_at), 0u);
    EXPECT_EQ(w.samples_at(first_at, 160), ramp_from(0, 160));
    // 40 samples, 161 to 200, are over from the push above when this buffer is queued. Queuing
    // does not copy them in: the buffer still holds only markers at the end of the test.
    ASSERT_EQ(w.queue_read(handle, waiting_at, 160), 0);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_EQ(dsp_stream_stop(w.env(), handle), 0);
        ASSERT_EQ(dsp_stream_start(w.env(), handle), 0);
    }
    ASSERT_EQ(w.queue_read(handle, next_at, 160), 0);
    ASSERT_EQ(w.arm(handle), 0);
    w.audio.push_input(100);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending) << "reported before it is full";
    w.audio.push_input(60);
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
    // 200 samples had been pushed before the stop, so the new recording starts with 201. A start
    // at 161 would mean that the 40 left over had outlived the stop.
    EXPECT_EQ(w.samples_at(next_at, 160), ramp_from(200, 160)) << "not the new recording from its start";
    ASSERT_EQ(w.queue_read(handle, last_at, 160), 0);
    ASSERT_EQ(w.arm(handle), 0);
    w.audio.push_input(160);
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
    EXPECT_EQ(w.samples_at(last_at, 160), ramp_from(360, 160));
    EXPECT_EQ(w.samples_at(waiting_at, 160), std::vector<s16>(160, stream_world::marker))
        << "the recording reached a buffer handed over before the stop";
}

// Guest values a host stream cannot take: 0x42 refuses them before any host
// stream is made of them (a mixer once sized 36 GB from one), and 0x41 on an
// input stream that nothing records refuses buffers past its queue's bound.
// Under a 4 GiB address space each answers, and the next call of the same
// program is taken.
TEST(dsp_stream_rows, wild_properties_and_input_floods_answer_at_once_under_an_address_space_cap) {
    stream_world w;
    constexpr address big_at = 0x1000000;
    w.h.mem.map(big_at, drivers::dsp_input_stream::max_request_bytes);
    const u32 output = w.playing_stream();
    u32 input = 0;
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        input = dsp_stream_create(w.env(), true);
        ASSERT_EQ(dsp_stream_start(w.env(), input), 0);
    }
    const u32 made = w.audio.output_streams_made();
    // The function's result tells which step failed: 1 for a property answer, 2 for the number of
    // refused buffers, 4 for the destroy and 5 for the calls after it; 0 means that all passed.
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
        std::lock_guard guard(w.h.kern->kern_lock);
        struct property_case {
            u32 rate;
            u32 channels;
            s32 answer;
        };
        // The low byte of the channel count is used: 258 is stereo.
        const property_case cases[] = {{0xFFFFFFFF, 255, -5}, {0xFFFFFFFF, 2, -5}, {44100, 255, -5},
                                       {drivers::max_stream_sample_rate + 1, 1, -5}, {48000, 3, -5},
                                       {44100, 258, 0}};
        for (const property_case &c : cases) {
            if (dsp_stream_set_properties(w.env(), output, c.rate, c.channels) != c.answer ||
                dsp_stream_set_properties(w.env(), input, c.rate, c.channels) != c.answer) {
                return 1;
            }
        }
        int refused = 0;
        for (int i = 0; i < 10000; ++i) {
            refused += dsp_stream_write(w.env(), input, w.view(big_at), drivers::dsp_input_stream::max_request_bytes) ==
                       -18;
        }
        // Exactly max_requests of the writes are taken and stay queued, since no input is pushed
        // meanwhile; the ones after them are refused.
        if (refused != 10000 - static_cast<int>(drivers::dsp_input_stream::max_requests)) {
            return 2;
        }
        // A new input stream takes its buffers again.
        if (dsp_stream_destroy(w.env(), input) != 0) {
            return 4;
        }
        const u32 again = dsp_stream_create(w.env(), true);
        return again != 0 && dsp_stream_write(w.env(), again, w.view(block_at), 320) == 0 &&
                       dsp_stream_set_properties(w.env(), output, 22050, 1) == 0
                   ? 0
                   : 5;
    });
    EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
    EXPECT_EQ(w.audio.output_streams_made(), made) << "the parent made no stream of a refused format";
}

s32 row_out_of_memory(system *, u32) { throw std::bad_alloc(); }
s32 row_too_long(system *, u32) { throw std::length_error("too long"); }
ptr<void> creation_out_of_memory(system *, u32) { throw std::bad_alloc(); }

TEST(dsp_stream_rows, a_host_allocation_failing_inside_a_sound_row_answers_no_memory) {
    EXPECT_EQ(guarded_media_row<&row_out_of_memory>(nullptr, 0), -4);
    EXPECT_EQ(guarded_media_row<&row_too_long>(nullptr, 0), -4);
    // A row that returns a guest pointer answers 0 instead, as -4 would look like an address to
    // the guest.
    EXPECT_EQ(guarded_media_row<&creation_out_of_memory>(nullptr, 0).ptr_address, 0u) << "a null handle";
}

TEST(dsp_stream_rows, save_and_restore_bring_back_a_playing_stream) {
    stream_world w;
    const u32 handle = w.playing_stream();
    ASSERT_EQ(w.write_samples(handle, sine(1000, 0)), 0);
    // 100 of the 1000 samples have played at the save; samples_played has to come back as 100
    // although reset_stat is called afterwards.
    w.audio.pull(100);
    ASSERT_EQ(w.arm(handle), 0);
    host_state saved;
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        // The saved values differ from those set after the save: volume 7 against 2, 8000 mono
        // against 22050 stereo, PCM against AMR, so a value that was not restored shows up.
        ASSERT_EQ(dsp_stream_set_volume(w.env(), handle, 7), 0);
        saved = w.disp->save_host_state();
        // Everything changes afterwards.
        ASSERT_EQ(dsp_stream_stop(w.env(), handle), 0);
        ASSERT_EQ(dsp_stream_set_properties(w.env(), handle, 22050, 2), 0);
        ASSERT_EQ(dsp_stream_set_format(w.env(), handle, drivers::amr_fourcc), 0);
        ASSERT_EQ(dsp_stream_set_volume(w.env(), handle, 2), 0);
        ASSERT_EQ(dsp_stream_notify_buffer_ready_cancel(w.env(), handle), 0);
        ASSERT_EQ(dsp_stream_reset_stat(w.env(), handle), 0);
        // The cancel above has written -3 to the word. It is set to pending again, as it was at
        // the save, so the 0 at the end can only come from the restored request.
        w.h.mem.set_word(status_at, still_pending);
        w.disp->restore_host_state(saved, &w.audio);
    }
    auto medium = std::static_pointer_cast<dsp_epoc_stream>(w.disp->dsp.get(handle));
    ASSERT_NE(medium, nullptr);
    EXPECT_EQ(medium->stream->format(), drivers::pcm16_fourcc);
    EXPECT_EQ(medium->stream->sample_rate(), 8000u);
    EXPECT_EQ(medium->stream->channels(), 1u);
    EXPECT_EQ(medium->volume(), 7u);
    EXPECT_TRUE(medium->stream->is_playing());
    EXPECT_EQ(medium->stream->samples_played(), 100u);
    EXPECT_EQ(medium->notify.sts, status_at);
    // The restored request completes at the next low-water crossing.
    ASSERT_EQ(w.write_samples(handle, sine(200, 0)), 0);
    // Ten pulls are 1280 frames, more than the 900 samples unplayed at the save and the 200 new
    // ones together, so the stream runs low whether or not the old ones came back.
    for (int i = 0; i < 10; ++i) {
        w.audio.pull(128);
    }
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
}

// A load goes back to the recording the save left: the buffers handed over
// since are forgotten, the one that was waiting waits again and is filled
// afresh by what the stream records from the load on.
TEST(dsp_stream_rows, a_state_load_brings_back_the_saved_recording_and_forgets_later_input_buffers) {
    constexpr address saved_at = 0x12000;
    constexpr address later_at = 0x12400;
    stream_world w;
    w.audio.set_input_source(ramp_from(0, 2000));
    const u32 handle = w.recording_stream();
    ASSERT_EQ(w.queue_read(handle, saved_at, 160), 0);
    ASSERT_EQ(w.arm(handle), 0);
    w.audio.push_input(50);
    host_state saved;
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        saved = w.disp->save_host_state();
    }
    // Afterwards the buffer fills, a later one waits, and the stream stops.
    w.audio.push_input(110);
    ASSERT_EQ(w.h.mem.word(status_at), 0u);
    ASSERT_EQ(w.queue_read(handle, later_at, 160), 0);
    // Writes the markers over the recorded samples and queues the buffer a second time. The load
    // has to drop this entry along with the later buffer's and put back its own.
    ASSERT_EQ(w.queue_read(handle, saved_at, 160), 0) << "the saved guest memory: the buffer is not filled";
    w.h.mem.set_word(status_at, still_pending);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_EQ(dsp_stream_stop(w.env(), handle), 0);
        w.disp->restore_host_state(saved, &w.audio);
    }
    auto medium = std::static_pointer_cast<dsp_epoc_stream>(w.disp->dsp.get(handle));
    ASSERT_NE(medium, nullptr);
    EXPECT_TRUE(medium->stream->is_recording());
    EXPECT_EQ(medium->stream->samples_played(), 50u);
    // 160 samples were pushed before the load, so the buffer has to end up with 161 to 320. Had it
    // kept the 50 from before the save, it would hold 150 after this push and the request would be
    // pending just the same; only the contents checked below tell the two apart.
    w.audio.push_input(100);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending);
    w.audio.push_input(60);
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
    EXPECT_EQ(w.samples_at(saved_at, 160), ramp_from(160, 160)) << "not what was recorded from the load on";
    EXPECT_EQ(w.samples_at(later_at, 160), std::vector<s16>(160, stream_world::marker))
        << "the recording reached a buffer handed over after the save";
}

// The OS side churns streams under the kernel lock, holding it for long
// stretches, while the test driver's thread pulls at jittered intervals: the
// audio thread never waits for the kernel, so callbacks go on meanwhile.
TEST(dsp_stream_rows, ten_thousand_rounds_of_churn_against_a_jittering_puller) {
    stream_world w;
    const std::vector<s16> block = sine(256, 0);
    w.h.mem.write(block_at, block.data(), static_cast<u32>(block.size() * 2));
    const u32 rates[] = {8000, 11025, 22050, 44100, 48000};
    w.audio.start_pulling(32, 512, 200, 7);
    u32 handle = 0;
    u64 callbacks_while_held = 0;
    for (int round = 0; round < 10000; ++round) {
        {
            std::lock_guard guard(w.h.kern->kern_lock);
            if (!handle) {
                handle = dsp_stream_create(w.env(), false);
                ASSERT_NE(handle, 0u);
                ASSERT_EQ(dsp_stream_set_format(w.env(), handle, drivers::pcm16_fourcc), 0);
                ASSERT_EQ(dsp_stream_start(w.env(), handle), 0);
            }
            // The answers of these two calls are not checked: in many rounds the stream is stopped
            // or has another format.
            dsp_stream_write(w.env(), handle, w.view(block_at), 512);
            w.h.mem.set_word(status_at, still_pending);
            dsp_stream_notify_buffer_ready(w.env(), handle, status_at);
            switch (round % 5) {
            case 0:
                dsp_stream_stop(w.env(), handle);
                break;
            case 1:
                dsp_stream_start(w.env(), handle);
                break;
            case 2:
                // Over 50 rounds this goes through all ten pairs of rate and channel count: round
                // 2 gives 8000 mono, round 7 gives 11025 mono, round 27 gives 8000 stereo.
                dsp_stream_set_properties(w.env(), handle, rates[(round / 5) % 5], 1 + (round / 25) % 2);
                break;
            case 3:
                dsp_stream_set_format(w.env(), handle, round % 2 ? drivers::pcm16_fourcc : drivers::pcm8_fourcc);
                break;
            default:
                // Rounds 4, 54, 104 and so on destroy the stream, and the zeroed handle makes the
                // next round create one, so a stream lives through about 50 rounds of changes.
                if (round % 50 == 4) {
                    ASSERT_EQ(dsp_stream_destroy(w.env(), handle), 0);
                    handle = 0;
                }
                break;
            }
            // Ten times in the run the lock is held until a callback comes in. An audio thread
            // waiting for the kernel would add nothing to the sum, and the check after the loop
            // would fail.
            if (round % 1000 == 999) {
                const u64 before = w.audio.callbacks();
                // Up to ten seconds: the puller calls back while the lock is held.
                for (int wait = 0; wait < 20000 && w.audio.callbacks() == before; ++wait) {
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                callbacks_while_held += w.audio.callbacks() - before;
            }
        }
        // guest_call takes the kernel lock itself, so it comes after the block. 7 shares no factor
        // with 5, so the calls fall behind each of the five cases in turn.
        if (round % 7 == 0) {
            w.guest_call();
        }
    }
    w.audio.stop_pulling();
    EXPECT_GT(callbacks_while_held, 0u);
    std::lock_guard guard(w.h.kern->kern_lock);
    if (handle) {
        EXPECT_EQ(dsp_stream_destroy(w.env(), handle), 0);
    }
}

} // namespace
} // namespace tavrin::dispatch::test
