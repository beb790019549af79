// The external sound driver on a UIQ 3 kit device (epoc91 with
// \sys\bin\qikctl.dll in its ROM), played by the shared test audio driver,
// which holds its lock around every data callback as the front end's driver
// does.

#include "ldd_world.h"
#include "support/test_audio.h"

#include <ldd/ext_sound.h>
#include <system/ldd.h>

#include <bridge/guest_copy.h>
#include <drivers/audio/audio.h>
#include <kernel/chunk.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace tavrin;
using tavrin::ldd_test::ldd_options;
using tavrin::ldd_test::ldd_world;
using tavrin::ldd_test::uiq3_device;

namespace {

constexpr u32 pending_status = 0x80000001;
constexpr u32 frames_per_callback = 4;

// The shared test driver at 48 kHz: a test pumps callbacks of four frames,
// so that what is pending between callbacks is known.
struct sound_driver : drivers::test::test_audio_driver {
    sound_driver()
        : test_audio_driver(48000) {}
    // The open stream, or null.
    drivers::test::test_output_stream *stream() { return output_count() ? last_output() : nullptr; }
    void pump(int n) {
        for (int i = 0; i < n; ++i) {
            pull(frames_per_callback);
        }
    }
};

// Scratch layout of the caller's page.
constexpr address config_at = 0x100;
constexpr address record_at = 0x200;
constexpr address play_status_at = 0x300;
constexpr address end_status_at = 0x304;

struct sound_world : ldd_world {
    sound_driver audio;
    bool caller_ok = false;
    ldd::ext_sound_factory *factory = nullptr;
    ldd::ext_sound_channel *chan = nullptr;

    sound_world()
        : ldd_world(make_options()) {
        caller_ok = ready && make_caller(u"C:\\sys\\bin\\hal94.exe");
        sys->set_audio_driver(&audio);
        const ldd_factory_function make = ldd::get_factory_func("ext_sound_drv");
        std::unique_ptr<ldd::factory> f = make ? make(sys.get()) : nullptr;
        if (f) {
            f->install();
            factory = static_cast<ldd::ext_sound_factory *>(kern()->adopt(std::move(f)));
            chan = static_cast<ldd::ext_sound_channel *>(
                kern()->adopt(factory->make_channel(epoc::version{1, 0, 0})));
        }
    }
    ~sound_world() {
        if (chan) {
            const std::lock_guard<std::mutex> guard(kern()->kern_lock);
            kern()->destroy(chan);
        }
        sys->set_audio_driver(nullptr);
    }

    static ldd_options make_options() {
        ldd_options o;
        o.extra = uiq3_device();
        o.device = 1;
        return o;
    }

    address at(address offset) const { return scratch_base + offset; }

    // Under the kernel lock, as executive calls run.
    int control(u32 number, address a1 = 0) {
        const std::lock_guard<std::mutex> guard(kern()->kern_lock);
        return chan->do_control(pr->primary_thread, number, a1, 0);
    }
    int request(u32 number, address status, address a1 = 0, kernel::thread *thr = nullptr) {
        if (status) {
            put(status, pending_status);
        }
        const std::lock_guard<std::mutex> guard(kern()->kern_lock);
        return chan->do_request(kernel::notify_info(status, thr ? thr : pr->primary_thread), number, a1, 0, false);
    }
    // Under the kernel lock: the audio thread completes into these words.
    u32 word(address where) {
        const std::lock_guard<std::mutex> guard(kern()->kern_lock);
        return ldd_world::word(where);
    }
    s32 status(address where) { return static_cast<s32>(word(where)); }

    int configure(const std::vector<u32> &words) {
        put_words(at(config_at), words);
        return control(2, at(config_at));
    }
    // Opens playback; the record then names the shared buffer.
    int open() {
        put_words(at(record_at), std::vector<u32>(8, 0xEEEEEEEE));
        const int err = control(3, at(record_at));
        shared_buffer = err == 0 ? word(at(record_at)) : 0;
        return err;
    }
    address shared_buffer = 0;
    address buffer() const { return shared_buffer; }
    void fill_buffer(const std::vector<s16> &samples) {
        const address shared = buffer();
        const std::lock_guard<std::mutex> guard(kern()->kern_lock);
        void *host = hle::get_raw_pointer(pr, shared, samples.size() * 2);
        ASSERT_NE(host, nullptr);
        std::memcpy(host, samples.data(), samples.size() * 2);
    }
    // Queues `bytes` of the shared buffer as the guest does: the record
    // names the buffer, the count and whether it is the last.
    int play(u32 bytes, bool last = false, address buffer_address = 0) {
        std::vector<u32> words(8, 0);
        words[0] = buffer_address ? buffer_address : buffer();
        words[1] = bytes;
        words[6] = last ? 1 : 0;
        put_words(at(record_at), words);
        return request(0, at(play_status_at), at(record_at));
    }
    // Pumps until the status word leaves pending, a few times at most: a
    // completion skips a callback that finds the kernel lock busy.
    void pump_until_done(address status_at) {
        for (int i = 0; i < 50 && word(status_at) == pending_status; ++i) {
            audio.pump(1);
        }
    }

    std::size_t playback_chunks() {
        const std::lock_guard<std::mutex> guard(kern()->kern_lock);
        std::size_t n = 0;
        for (const auto &obj : kern()->list(kernel::object_type::chunk)) {
            n += obj && obj->name() == "ExtSoundPlayback";
        }
        return n;
    }
};

} // namespace

TEST(ext_sound, offered_only_while_a_uiq_3_device_is_active) {
    REQUIRE_GUEST_PROGRAMS();
    const ldd_factory_function make = ldd::get_factory_func("ext_sound_drv");
    ASSERT_NE(make, nullptr);
    {
        ldd_world plain;
        ASSERT_TRUE(plain.ready);
        EXPECT_FALSE(plain.sys->is_uiq_3_device_active());
        EXPECT_EQ(make(plain.sys.get()), nullptr);
    }
    sound_world w;
    ASSERT_TRUE(w.caller_ok);
    ASSERT_EQ(w.sys->get_symbian_version_use(), epocver::epoc91);
    EXPECT_TRUE(w.sys->is_uiq_3_device_active());
    ASSERT_NE(w.factory, nullptr);
    EXPECT_EQ(w.factory->name(), "ext_sound_drv");
}

TEST(ext_sound, capabilities_and_configurations) {
    REQUIRE_GUEST_PROGRAMS();
    sound_world w;
    ASSERT_TRUE(w.caller_ok);
    ASSERT_NE(w.chan, nullptr);
    const auto read_five = [&] {
        std::vector<u32> words;
        for (address i = 0; i < 5; ++i) {
            words.push_back(w.word(w.at(config_at) + 4 * i));
        }
        return words;
    };

    ASSERT_EQ(w.control(0, w.at(config_at)), 0);
    EXPECT_EQ(read_five(), (std::vector<u32>{1, 511, 2, 16, 65536}));
    ASSERT_EQ(w.control(1, w.at(config_at)), 0);
    EXPECT_EQ(read_five(), (std::vector<u32>{1, 256, 2, 48000, 0}));
    EXPECT_EQ(w.chan->sample_rate(), 48000u);

    struct row {
        const char *what;
        std::vector<u32> words;
        int result;
        u32 rate;
    };
    const row rows[] = {
        {"44.1 kHz stereo, 4096 bytes", {1, 128, 2, 4096, 0xABCD}, 0, 44100},
        {"8 kHz mono, the smallest buffer", {1, 1, 1, 16, 0}, 0, 8000},
        {"16 kHz, the largest buffer", {1, 8, 2, 65536, 0}, 0, 16000},
        {"rate code 3 has two bits", {1, 3, 2, 4096, 0}, -5, 0},
        {"rate code 0", {1, 0, 2, 4096, 0}, -5, 0},
        {"rate code 512 is past the table", {1, 512, 2, 4096, 0}, -5, 0},
        {"format 2", {2, 128, 2, 4096, 0}, -5, 0},
        {"three channels", {1, 128, 3, 4096, 0}, -5, 0},
        {"no channel", {1, 128, 0, 4096, 0}, -5, 0},
        {"4098 bytes is no whole stereo frame count", {1, 128, 2, 4098, 0}, -5, 0},
        {"14 bytes", {1, 128, 1, 14, 0}, -5, 0},
        {"65540 bytes", {1, 128, 2, 65540, 0}, -5, 0},
    };
    u32 rate = 48000;
    std::vector<u32> stored = {1, 256, 2, 48000, 0};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(w.configure(r.words), r.result);
        if (r.result == 0) {
            rate = r.rate;
            stored = r.words;
        }
        EXPECT_EQ(w.chan->sample_rate(), rate);
        ASSERT_EQ(w.control(1, w.at(config_at)), 0);
        EXPECT_EQ(read_five(), stored);
    }

    // Records that are not mapped, and controls that are not there.
    for (const u32 control : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(w.control(control, 0), -6) << control;
        EXPECT_EQ(w.control(control, 8), -6) << control; // unmapped
    }
    EXPECT_EQ(w.control(8), -5);
    EXPECT_EQ(w.control(7), 0);
    EXPECT_EQ(w.control(6), -18); // no stream
    EXPECT_EQ(w.control(5), 0);
    EXPECT_EQ(w.control(4), 0);
}

TEST(ext_sound, opening_makes_a_44100_hz_stream_and_a_shared_buffer) {
    REQUIRE_GUEST_PROGRAMS();
    sound_world w;
    ASSERT_TRUE(w.caller_ok);
    ASSERT_EQ(w.configure({1, 128, 2, 4096, 0}), 0);

    w.sys->set_audio_driver(nullptr);
    EXPECT_EQ(w.open(), -18);
    w.sys->set_audio_driver(&w.audio);
    w.audio.refuse_start = true;
    EXPECT_EQ(w.open(), -18);
    EXPECT_FALSE(w.chan->is_open());
    EXPECT_EQ(w.playback_chunks(), 0u); // a failed open gives the buffer back
    w.audio.refuse_start = false;

    ASSERT_EQ(w.open(), 0);
    ASSERT_NE(w.audio.stream(), nullptr);
    EXPECT_EQ(w.audio.stream()->sample_rate, 44100u);
    EXPECT_EQ(w.audio.stream()->channels, 2u);
    EXPECT_EQ(w.audio.stream()->get_volume(), 1.0f);
    EXPECT_TRUE(w.audio.stream()->is_playing());
    EXPECT_EQ(w.playback_chunks(), 1u);
    const address buffer = w.buffer();
    EXPECT_NE(buffer, 0u);
    EXPECT_NE(hle::get_raw_pointer(w.pr, buffer, 4096), nullptr);
    EXPECT_EQ(w.word(w.at(record_at) + 4), 4096u);
    for (address off = 8; off < 32; off += 4) {
        EXPECT_EQ(w.word(w.at(record_at) + off), 0u) << off;
    }

    EXPECT_EQ(w.open(), -14);
    EXPECT_EQ(w.configure({1, 1, 1, 16, 0}), -14);
    EXPECT_EQ(w.audio.output_streams_made(), 2u);

    // Pause and start again; a second start without a pause is refused.
    EXPECT_EQ(w.control(6), -18);
    EXPECT_EQ(w.control(5), 0);
    EXPECT_TRUE(w.audio.stream()->is_pausing());
    EXPECT_EQ(w.control(6), 0);
    EXPECT_FALSE(w.audio.stream()->is_pausing());
    EXPECT_EQ(w.control(6), -18);

    EXPECT_EQ(w.control(4), 0);
    EXPECT_FALSE(w.chan->is_open());
    EXPECT_EQ(w.audio.stream(), nullptr);
    EXPECT_EQ(w.playback_chunks(), 0u);
    // The configuration outlives the stream.
    EXPECT_EQ(w.chan->sample_rate(), 44100u);
}

TEST(ext_sound, buffers_complete_when_the_audio_thread_has_played_them) {
    REQUIRE_GUEST_PROGRAMS();
    sound_world w;
    ASSERT_TRUE(w.caller_ok);
    ASSERT_EQ(w.configure({1, 128, 2, 4096, 0}), 0);
    ASSERT_EQ(w.open(), 0);

    // Twelve samples take one full callback of eight and four of the next.
    const std::vector<s16> samples = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12};
    w.fill_buffer(samples);
    ASSERT_EQ(w.play(24), 0);
    EXPECT_EQ(w.word(w.at(play_status_at)), pending_status);
    w.audio.pump(1);
    EXPECT_EQ(w.word(w.at(play_status_at)), pending_status);
    EXPECT_EQ(w.control(7), 16);
    w.pump_until_done(w.at(play_status_at));
    EXPECT_EQ(w.status(w.at(play_status_at)), 0);
    EXPECT_EQ(w.control(7), 24);
    std::vector<s16> expected = samples;
    expected.resize(16, 0);
    std::vector<s16> heard = w.audio.stream()->take_heard();
    heard.resize(std::min<std::size_t>(heard.size(), 16));
    EXPECT_EQ(heard, expected);
    // The record is given back naming the whole buffer.
    EXPECT_EQ(w.word(w.at(record_at)), w.buffer());
    EXPECT_EQ(w.word(w.at(record_at) + 4), 4096u);
    EXPECT_EQ(w.word(w.at(record_at) + 24), 0u);

    // A buffer of no bytes completes at the next callback.
    ASSERT_EQ(w.play(0), 0);
    EXPECT_EQ(w.word(w.at(play_status_at)), pending_status);
    w.pump_until_done(w.at(play_status_at));
    EXPECT_EQ(w.status(w.at(play_status_at)), 0);

    // The last buffer: its request completes, then the end notification
    // with -10; a second notification while one waits is in use.
    ASSERT_EQ(w.request(1, w.at(end_status_at)), 0);
    EXPECT_EQ(w.request(1, w.at(0x308)), 0);
    EXPECT_EQ(w.status(w.at(0x308)), -14);
    EXPECT_EQ(w.word(w.at(end_status_at)), pending_status);
    ASSERT_EQ(w.play(8, true), 0);
    w.pump_until_done(w.at(play_status_at));
    EXPECT_EQ(w.status(w.at(play_status_at)), 0);
    EXPECT_EQ(w.status(w.at(end_status_at)), -10);
    EXPECT_EQ(w.control(7), 32);
}

TEST(ext_sound, refused_requests) {
    REQUIRE_GUEST_PROGRAMS();
    sound_world w;
    ASSERT_TRUE(w.caller_ok);
    ASSERT_EQ(w.configure({1, 128, 1, 4096, 0}), 0);
    const address status = w.at(play_status_at);

    // Nothing open yet.
    EXPECT_EQ(w.play(8, false, 0x1000), 0);
    EXPECT_EQ(w.status(status), -18);
    ASSERT_EQ(w.open(), 0);

    struct row {
        const char *what;
        u32 bytes;
        address buffer; // 0: the shared buffer
        s32 code;
    };
    const row rows[] = {
        {"an odd count in mono", 7, 0, -6},
        {"more than the buffer", 4098, 0, -6},
        {"another address", 8, 0x1234, -6},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(w.play(r.bytes, false, r.buffer), 0);
        EXPECT_EQ(w.status(status), r.code);
    }
    // The record itself unmapped.
    EXPECT_EQ(w.request(0, status, 8), 0);
    EXPECT_EQ(w.status(status), -6);
    // A zero status address is refused and nothing is written.
    EXPECT_EQ(w.request(0, 0, w.at(record_at)), -6);
    EXPECT_EQ(w.request(9, status), 0);
    EXPECT_EQ(w.status(status), -5);

    // One request at a time.
    ASSERT_EQ(w.play(8), 0);
    EXPECT_EQ(w.word(status), pending_status);
    EXPECT_EQ(w.request(0, w.at(0x308), w.at(record_at)), 0);
    EXPECT_EQ(w.status(w.at(0x308)), -14);
    EXPECT_EQ(w.word(status), pending_status);

    // A thread of another process does not share the buffer.
    const auto program = guest_path::try_from_utf16(u"C:\\sys\\bin\\hal94.exe");
    ASSERT_TRUE(program);
    kernel::process *other = w.kern()->spawn_new_process(*program, u"", 0, 0, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(w.request(0, w.at(0x30C), w.at(record_at), other->primary_thread), 0);
    EXPECT_EQ(w.word(w.at(0x30C)), pending_status) << "written into the wrong process";
    // Neither refusal took the place of the request that waits.
    w.pump_until_done(status);
    EXPECT_EQ(w.status(status), 0);
}

TEST(ext_sound, cancel_close_and_destruction_complete_what_waits) {
    REQUIRE_GUEST_PROGRAMS();
    sound_world w;
    ASSERT_TRUE(w.caller_ok);
    ASSERT_EQ(w.configure({1, 128, 2, 4096, 0}), 0);
    ASSERT_EQ(w.open(), 0);
    const address play_status = w.at(play_status_at);
    const address end_status = w.at(end_status_at);

    // A cancel completes with -3; the samples keep playing.
    w.fill_buffer({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
    ASSERT_EQ(w.play(32), 0);
    ASSERT_EQ(w.request(1, end_status), 0);
    EXPECT_EQ(w.control(0x7FFFFFFF, 0), 0);
    EXPECT_EQ(w.status(play_status), -3);
    EXPECT_EQ(w.word(end_status), pending_status);
    w.audio.pump(1);
    const std::vector<s16> heard = w.audio.stream()->take_heard();
    EXPECT_EQ(heard, std::vector<s16>(8, 7));
    EXPECT_EQ(w.control(0x7FFFFFFF, 1), 0);
    EXPECT_EQ(w.status(end_status), -3);

    // A close completes the playback with -3 and the notification with 0.
    ASSERT_EQ(w.play(8), 0);
    ASSERT_EQ(w.request(1, end_status), 0);
    EXPECT_EQ(w.control(4), 0);
    EXPECT_EQ(w.status(play_status), -3);
    EXPECT_EQ(w.status(end_status), 0);

    // The channel's end closes with -3.
    ASSERT_EQ(w.open(), 0);
    ASSERT_EQ(w.play(8), 0);
    ASSERT_EQ(w.request(1, end_status), 0);
    {
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        w.kern()->destroy(w.chan);
    }
    w.chan = nullptr;
    EXPECT_EQ(w.status(play_status), -3);
    EXPECT_EQ(w.status(end_status), -3);
    EXPECT_EQ(w.audio.stream(), nullptr);
    EXPECT_EQ(w.playback_chunks(), 0u);
}

TEST(ext_sound, a_requester_gone_is_skipped) {
    REQUIRE_GUEST_PROGRAMS();
    sound_world w;
    ASSERT_TRUE(w.caller_ok);
    ASSERT_EQ(w.configure({1, 128, 2, 4096, 0}), 0);
    ASSERT_EQ(w.open(), 0);
    ASSERT_EQ(w.play(8), 0);
    kernel::thread *thr = w.pr->primary_thread;
    const kernel::thread_state was = thr->state;
    {
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        thr->state = kernel::thread_state::stop;
    }
    for (int i = 0; i < 4; ++i) {
        w.audio.pump(1);
    }
    EXPECT_EQ(w.word(w.at(play_status_at)), pending_status);
    {
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        thr->state = was;
    }
    // The dead thread's request was forgotten: a new one is taken.
    ASSERT_EQ(w.play(0), 0);
    EXPECT_EQ(w.word(w.at(play_status_at)), pending_status);
    w.pump_until_done(w.at(play_status_at));
    EXPECT_EQ(w.status(w.at(play_status_at)), 0);
}

// The audio thread plays and completes while the OS side queues under the
// kernel lock; under ThreadSanitizer this shows the two share nothing
// unguarded.
TEST(ext_sound, the_audio_thread_and_the_os_thread_meet_only_under_their_locks) {
    REQUIRE_GUEST_PROGRAMS();
    sound_world w;
    ASSERT_TRUE(w.caller_ok);
    ASSERT_EQ(w.configure({1, 128, 2, 4096, 0}), 0);
    ASSERT_EQ(w.open(), 0);
    std::atomic<bool> done{false};
    std::thread pumper([&] {
        while (!done) {
            w.audio.pump(1);
        }
    });
    int completed = 0;
    for (int round = 0; round < 40; ++round) {
        w.fill_buffer(std::vector<s16>(8, static_cast<s16>(round)));
        ASSERT_EQ(w.play(16), 0);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The polls hold the kernel lock, so some callbacks find it busy.
        while (w.word(w.at(play_status_at)) == pending_status && std::chrono::steady_clock::now() < give_up) {
            (void)w.control(7);
            std::this_thread::yield();
        }
        completed += w.status(w.at(play_status_at)) == 0;
    }
    done = true;
    pumper.join();
    EXPECT_EQ(completed, 40);
    EXPECT_EQ(w.control(7), 40 * 16);
}
