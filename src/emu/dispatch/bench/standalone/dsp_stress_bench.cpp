// The raw audio streams' churn: the OS side creates, writes, arms, stops,
// starts, reshapes and destroys streams under the kernel lock, holding it for
// long stretches now and then, while the test driver's thread pulls at
// jittered intervals. Reported: how often an audio callback found the kernel
// lock taken (and handed its notice over instead of waiting), per second and
// per callback.
#include "audio/dsp_stream.h"

#include <dispatch/dispatcher.h>
#include <kernel/process.h>

#include "support/harness.h"
#include "support/test_audio.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>
#include <vector>

using namespace tavrin;
using namespace tavrin::dispatch;
using tavrin::kernel::test::kernel_harness;

namespace {

constexpr address status_at = 0x10100;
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

    stream_world()
        : h(12) {
        table_builder rows;
        rows.add(0x1001, +[](tavrin::system *) {});
        table = rows.take();
        h.run_as(asker);
    }

    dsp_env env() { return dsp_env{h.kern.get(), disp.get(), &audio, h.kern->get_epoc_version()}; }
};

} // namespace

int main() {
    stream_world w;
    std::vector<s16> block(256);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<s16>(8000 * std::sin(2 * std::numbers::pi * static_cast<double>(i) / 32));
    }
    w.h.mem.write(block_at, block.data(), static_cast<u32>(block.size() * 2));
    const u32 rates[] = {8000, 11025, 22050, 44100, 48000};
    w.audio.start_pulling(32, 512, 200, 7);
    const auto start = std::chrono::steady_clock::now();
    const u64 callbacks_before = w.audio.callbacks();
    u32 handle = 0;
    for (int round = 0; round < 10000; ++round) {
        {
            std::lock_guard guard(w.h.kern->kern_lock);
            const dsp_env env = w.env();
            if (!handle) {
                handle = dsp_stream_create(env, false);
                dsp_stream_set_format(env, handle, drivers::pcm16_fourcc);
                dsp_stream_start(env, handle);
            }
            dsp_stream_write(env, handle, hle::guest_view<>(w.home, block_at), 512);
            w.h.mem.set_word(status_at, still_pending);
            dsp_stream_notify_buffer_ready(env, handle, status_at);
            switch (round % 5) {
            case 0:
                dsp_stream_stop(env, handle);
                break;
            case 1:
                dsp_stream_start(env, handle);
                break;
            case 2:
                dsp_stream_set_properties(env, handle, rates[(round / 5) % 5], 1 + (round / 25) % 2);
                break;
            case 3:
                dsp_stream_set_format(env, handle, round % 2 ? drivers::pcm16_fourcc : drivers::pcm8_fourcc);
                break;
            default:
                if (round % 50 == 4) {
                    dsp_stream_destroy(env, handle);
                    handle = 0;
                }
                break;
            }
            // A long stretch under the lock now and then, as a slow system
            // call would hold it.
            if (round % 1000 == 999) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (round % 7 == 0) {
            std::lock_guard guard(w.h.kern->kern_lock);
            // The next dispatch call completes what was handed over.
            w.disp->resolve_in(w.table, nullptr, 0x1001);
        }
    }
    w.audio.stop_pulling();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const u64 callbacks = w.audio.callbacks() - callbacks_before;
    const u64 misses = w.disp->kernel_lock_misses();
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        if (handle) {
            dsp_stream_destroy(w.env(), handle);
        }
    }
    std::printf("DSP stream churn, 10,000 rounds in %.2f s: %llu audio callbacks, %llu found the kernel lock taken: "
                "%.0f per second, %.3f of the callbacks\n",
                seconds, static_cast<unsigned long long>(callbacks), static_cast<unsigned long long>(misses),
                static_cast<double>(misses) / seconds,
                callbacks ? static_cast<double>(misses) / static_cast<double>(callbacks) : 0.0);
    return 0;
}
