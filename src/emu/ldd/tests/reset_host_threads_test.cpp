// A reset while host threads reach into the kernel: the audio thread pumps
// an open external-sound channel with a request pending, and the timing
// thread publishes for a listening accelerometer channel. Under
// ThreadSanitizer neither may touch what the wipe-out frees.

#include "ldd_world.h"

#include <ldd/accelerometer.h>
#include <ldd/ext_sound.h>
#include <system/ldd.h>

#include <drivers/audio/audio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace tavrin;
using tavrin::ldd_test::ldd_options;
using tavrin::ldd_test::ldd_world;

namespace {

constexpr u32 pending_status = 0x80000001;

// A stream whose thread calls back without pause, holding its stream mutex
// as the front end's driver does, until it goes.
struct free_running_stream : drivers::audio_output_stream {
    drivers::audio_data_callback callback;
    // Both counters belong to the driver object, which therefore has to outlive its streams.
    std::atomic<u64> *calls;
    std::atomic<int> *live;
    std::mutex stream_mutex;
    // Atomic because the destructor sets it while the worker reads it.
    std::atomic<bool> quit{false};
    std::thread worker;

    free_running_stream(drivers::audio_driver *d, u32 rate, u32 ch, drivers::audio_data_callback cb,
                        std::atomic<u64> *calls, std::atomic<int> *live)
        : audio_output_stream(d, rate, ch), callback(std::move(cb)), calls(calls), live(live) {
        ++*live;
        // Started in the constructor's body, when the callback, mutex and flag are all
        // initialised; the worker uses them at once.
        worker = std::thread([this] {
            // Room for the four frames asked for below, with one sample per channel in each.
            std::vector<s16> out(4 * channels);
            while (!quit) {
                {
                    const std::lock_guard<std::mutex> held(stream_mutex);
                    callback(out.data(), 4);
                }
                // Needs this-> because the constructor's parameter of the same name hides the
                // member and is not captured. Counted after the mutex is released.
                ++*this->calls;
                std::this_thread::yield();
            }
        });
    }
    ~free_running_stream() override {
        // The flag comes before the join, or the join would never return. The join waits for a
        // callback in progress, so whoever destroys the stream must not hold a lock that callback
        // is waiting for.
        quit = true;
        worker.join();
        // Lowered after the join, so a live count of 0 means that the threads have ended, not just
        // that they were told to.
        --*live;
    }

    // Starting and stopping change nothing: callbacks run from construction to destruction, which
    // keeps the thread busy right through a reset.
    bool start() override { return true; }
    bool stop() override { return true; }
    void pause() override {}
    bool is_playing() override { return true; }
    bool is_pausing() override { return false; }
    bool set_volume(float) override { return true; }
    float get_volume() const override { return 1.0f; }
    bool current_frame_position(u64 *frames) override {
        *frames = 0;
        return true;
    }
};

struct free_running_audio : drivers::audio_driver {
    // Shared by all streams of this driver and never set back between rounds.
    std::atomic<u64> calls{0};
    std::atomic<int> live{0};

    free_running_audio()
        : drivers::audio_driver(100, drivers::player_type_tsf) {}
    std::unique_ptr<drivers::audio_output_stream> new_output_stream(u32 rate, u8 channels,
                                                                    drivers::audio_data_callback cb) override {
        return std::make_unique<free_running_stream>(this, rate, channels, std::move(cb), &calls, &live);
    }
    std::unique_ptr<drivers::audio_input_stream> new_input_stream(u32, u8, drivers::audio_data_callback) override {
        return nullptr;
    }
    u32 native_sample_rate() override { return 48000; }
};

// Device 1 is the extra one, as the single default preset takes index 0.
ldd_options uiq3_options() {
    ldd_options o;
    o.winserv = false;
    o.extra = ldd_test::uiq3_device();
    o.device = 1;
    return o;
}

// T has to be the class registered under name, since the cast at the end is unchecked. The kernel
// owns the factory, so the pointer is good only until the next reset.
template <typename T>
T *adopt_factory(ldd_world &w, const char *name) {
    const ldd_factory_function make = ldd::get_factory_func(name);
    std::unique_ptr<ldd::factory> f = make ? make(w.sys.get()) : nullptr;
    if (!f) {
        return nullptr;
    }
    f->install();
    return static_cast<T *>(w.kern()->adopt(std::move(f)));
}

} // namespace

TEST(reset_host_threads, a_reset_keeps_the_audio_and_timing_threads_out_of_the_wipe_out) {
    REQUIRE_GUEST_PROGRAMS();
    // Declared before the world so that it is destroyed after it; streams keep pointers into this
    // object.
    free_running_audio audio;
    ldd_world w(uiq3_options());
    ASSERT_TRUE(w.ready);
    w.sys->set_audio_driver(&audio);

    // Each reset takes the process, factories and channels away, so every round builds them again
    // from nothing.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(w.make_caller(u"C:\\sys\\bin\\hal94.exe"));
        auto *sound = adopt_factory<ldd::ext_sound_factory>(w, "ext_sound_drv");
        auto *accel = adopt_factory<ldd::accelerometer_factory>(w, "accelerometer");
        ASSERT_NE(sound, nullptr);
        ASSERT_NE(accel, nullptr);
        ldd::channel *player = w.kern()->adopt(sound->make_channel(epoc::version{1, 0, 0}));
        ldd::channel *listener = w.kern()->adopt(accel->make_channel(epoc::version{1, 0, 0}));
        ASSERT_NE(player, nullptr);
        ASSERT_NE(listener, nullptr);

        const address config_at = w.scratch_base + 0x100;
        const address record_at = w.scratch_base + 0x200;
        const address status_at = w.scratch_base + 0x300;
        const address end_at = w.scratch_base + 0x304;
        {
            // Held while the requests are set up, because the stream's thread may already be
            // calling back. The scope ends before the wait and the reset.
            const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
            w.put_words(config_at, {1, 128, 2, 4096, 0});
            ASSERT_EQ(player->do_control(w.pr->primary_thread, 2, config_at, 0), 0);
            ASSERT_EQ(player->do_control(w.pr->primary_thread, 3, record_at, 0), 0);
            ASSERT_EQ(listener->do_control(w.pr->primary_thread, 6, 0, 0), 0);
            // A buffer the audio thread plays out, and an end notification
            // still pending when the reset comes.
            w.put(end_at, pending_status);
            ASSERT_EQ(player->do_request(kernel::notify_info(end_at, w.pr->primary_thread), 1, 0, 0, false), 0);
            std::vector<u32> words(8, 0);
            // Control 3 left this word in the record. It is read back first because put_words then
            // overwrites all eight words.
            words[0] = w.word(record_at);
            words[1] = 4096;
            w.put_words(record_at, words);
            w.put(status_at, pending_status);
            ASSERT_EQ(player->do_request(kernel::notify_info(status_at, w.pr->primary_thread), 0, record_at, 0,
                                         false),
                      0);
        }
        // Exactly one: this round's player opened a stream and none is left from the round before.
        ASSERT_EQ(audio.live.load(), 1);

        // The audio thread is well into its callbacks before the reset.
        const u64 before = audio.calls.load();
        // Waits for 1000 callbacks beyond the count just read, since the total carries over from
        // earlier rounds.
        while (audio.calls.load() < before + 1000) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(w.sys->reset());
        // The wipe-out took the channel and with it the stream's thread.
        EXPECT_EQ(audio.live.load(), 0);
        EXPECT_EQ(w.kern()->list(kernel::object_type::logical_channel).size(), 0u);
        // The wiping-out state must be over again, or the next round could not build on this
        // kernel.
        EXPECT_FALSE(w.kern()->is_wiping_out());
    }
    w.sys->set_audio_driver(nullptr);
}
