/*
 * Drives the DSP audio streams from both ends without a sound device: the test body plays the
 * guest, writing blocks or posting read requests, while test_audio_driver plays the host. A pull
 * asks the stream for a number of frames and take_heard returns what came out; push_input feeds
 * recorded samples the other way. Guest data passes through a sample ring, or for compressed
 * formats through a byte queue and a decoder, and the tests check fills, counters and notices
 * after each step. Two tests run the pulls on a second thread to provoke races with stop, start
 * and destruction. The last one compares decoded clips with the output of the ffmpeg program and
 * is skipped where that is missing.
 */
#include <drivers/audio/dsp.h>

#include <audio/backend/dsp_shared/dsp_shared.h>
#include <audio/backend/ffmpeg/dsp_ffmpeg.h>

#include "support/test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
using drivers::test::test_audio_driver;

// Copies the samples out in host byte order, two bytes apiece. Callers pass the data pointer of
// the temporary straight to write, so it is valid only until that call returns; the stream has to
// have its own copy by then.
std::vector<u8> bytes_of(const std::vector<s16> &samples) {
    std::vector<u8> out(samples.size() * 2);
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// The factory returns a base pointer, but the tests need members of the ffmpeg class, so ownership
// is released and taken up again under the derived type. The cast is unchecked: it holds only
// because the backend asked for is the ffmpeg one.
std::unique_ptr<drivers::dsp_output_stream_ffmpeg> make_out(test_audio_driver &driver) {
    auto stream = drivers::new_dsp_out_stream(&driver, drivers::dsp_stream_backend_ffmpeg);
    return std::unique_ptr<drivers::dsp_output_stream_ffmpeg>(
        static_cast<drivers::dsp_output_stream_ffmpeg *>(stream.release()));
}

TEST(dsp_output, first_start_makes_an_8khz_mono_host_stream_and_unknown_backends_none) {
    test_audio_driver driver;
    // The cast makes an enum value that names no backend; both factories must answer with null
    // instead of falling back to a default.
    EXPECT_EQ(drivers::new_dsp_out_stream(&driver, static_cast<drivers::dsp_stream_backend>(1)), nullptr);
    EXPECT_EQ(drivers::new_dsp_in_stream(&driver, static_cast<drivers::dsp_stream_backend>(1)), nullptr);
    auto out = make_out(driver);
    EXPECT_FALSE(out->is_playing());
    // Creating the stream opens nothing on the host; start does that, with 8000 Hz mono if no
    // properties were set before.
    EXPECT_EQ(driver.output_count(), 0u);
    ASSERT_TRUE(out->start());
    EXPECT_TRUE(out->is_playing());
    ASSERT_NE(driver.last_output(), nullptr);
    EXPECT_EQ(driver.last_output()->sample_rate, 8000u);
    EXPECT_EQ(driver.last_output()->channels, 1u);
    // Zero rate or channels change nothing.
    EXPECT_TRUE(out->set_properties(0, 2));
    EXPECT_TRUE(out->set_properties(16000, 0));
    EXPECT_EQ(out->sample_rate(), 8000u);
    // Still the one stream that start made: a call with a zero rate or zero channels reports
    // success but must not reopen the host side.
    EXPECT_EQ(driver.output_streams_made(), 1u);
    // A new rate replaces the host stream and keeps it playing.
    EXPECT_TRUE(out->set_properties(22050, 2));
    EXPECT_EQ(driver.output_streams_made(), 2u);
    EXPECT_TRUE(driver.last_output()->is_playing());
}

TEST(dsp_output, the_ring_keeps_what_fits_and_odd_blocks_end_in_padding) {
    test_audio_driver driver;
    auto out = make_out(driver);
    std::vector<s16> big(drivers::dsp_ring_samples + 100, 7);
    // The write offers 100 samples more than the ring holds and still succeeds. The surplus is
    // dropped, so a true result does not mean that everything was kept.
    ASSERT_TRUE(out->write(bytes_of(big).data(), static_cast<u32>(big.size() * 2)));
    EXPECT_EQ(out->ring_fill(), drivers::dsp_ring_samples);

    auto odd = make_out(driver);
    ASSERT_TRUE(odd->set_properties(8000, 1));
    ASSERT_TRUE(odd->start());
    // An exact-size heap block: a read past it is an ASan report.
    auto block = std::make_unique<u8[]>(5);
    // Bytes pair up low byte first: 01 02 becomes 0x0201 and 03 04 becomes 0x0403. The lone 7F
    // gets a zero high byte and becomes 0x007F. The fourth frame pulled finds the ring empty and
    // is silence.
    const u8 content[5] = {0x01, 0x02, 0x03, 0x04, 0x7F};
    std::memcpy(block.get(), content, 5);
    ASSERT_TRUE(odd->write(block.get(), 5));
    driver.pull(4);
    EXPECT_EQ(driver.last_output()->take_heard(), (std::vector<s16>{0x0201, 0x0403, 0x007F, 0}));
}

TEST(dsp_output, a_short_ring_plays_whole_frames_then_silence) {
    test_audio_driver driver;
    auto out = make_out(driver);
    ASSERT_TRUE(out->set_properties(8000, 2));
    ASSERT_TRUE(out->start());
    std::vector<s16> hundred(100);
    for (std::size_t i = 0; i < hundred.size(); ++i) {
        hundred[i] = static_cast<s16>(i + 1);
    }
    // 200 bytes are 100 samples, which is 50 stereo frames.
    ASSERT_TRUE(out->write(bytes_of(hundred).data(), 200));
    driver.pull(512);
    std::vector<s16> heard = driver.last_output()->take_heard();
    // 512 frames of two channels are 1024 samples: the 100 written and then 924 zeros.
    ASSERT_EQ(heard.size(), 1024u);
    EXPECT_EQ(std::vector<s16>(heard.begin(), heard.begin() + 100), hundred);
    EXPECT_EQ(std::vector<s16>(heard.begin() + 100, heard.end()), std::vector<s16>(924, 0));
    // The counters cover samples taken from the guest's data, over both channels; the 924 filler
    // zeros do not count.
    EXPECT_EQ(out->samples_played(), 100u);
    EXPECT_EQ(out->samples_copied(), 100u);
    EXPECT_TRUE(driver.last_output()->is_playing()) << "the host stream never drains";
    // Position is in microseconds and counts frames, not samples: 50 frames at 8000 Hz are 6250.
    EXPECT_EQ(out->position(), 50u * 1000000 / 8000);
}

TEST(dsp_output, one_notice_per_low_water_crossing_and_a_refused_one_comes_again) {
    test_audio_driver driver;
    auto out = make_out(driver);
    ASSERT_TRUE(out->set_properties(8000, 1));
    int notices = 0;
    bool accept = true;
    // The callback's result matters: true means that the notice was taken, false that it must be
    // raised again at a later pull.
    out->register_callback(
        drivers::dsp_stream_notification_buffer_ready,
        [&](void *userdata) {
            EXPECT_EQ(userdata, &driver);
            ++notices;
            return accept;
        },
        &driver);
    EXPECT_EQ(out->get_userdata(drivers::dsp_stream_notification_buffer_ready), &driver);
    ASSERT_TRUE(out->start());
    std::vector<s16> block(1600, 100);
    // 1600 samples are already below the mark of 2048, so the first pull, which leaves 1088,
    // raises the notice. The next leaves 576, and the one after that 64, with no further notice.
    ASSERT_TRUE(out->write(bytes_of(block).data(), 3200));
    // Average request 512: the mark is max(min(1600, 4000), 2048) samples.
    driver.pull(512);
    EXPECT_EQ(notices, 1);
    driver.pull(512);
    EXPECT_EQ(notices, 1) << "no second notice without a write in between";
    driver.pull(512);
    // 64 samples left: the guest's next block may be asked for at once, once.
    ASSERT_TRUE(out->write(bytes_of(block).data(), 3200));
    // The first claim after a write succeeds and uses up the request, so a second claim without
    // another write must fail. Otherwise one low ring would ask the guest for two blocks.
    EXPECT_TRUE(out->claim_more_buffer_request());
    EXPECT_FALSE(out->claim_more_buffer_request());
    // The fill is now 64 + 1600 + 1600 = 3264. The five pulls that follow leave 2752, 2240, 1728,
    // 1216 and 704, so the mark of 2048 is crossed at the third.
    ASSERT_TRUE(out->write(bytes_of(block).data(), 3200));
    accept = false;
    driver.pull(512);
    driver.pull(512);
    EXPECT_EQ(notices, 1) << "3,264 and 2,752 samples are above the mark";
    driver.pull(512);
    driver.pull(512);
    driver.pull(512);
    // One accepted notice from before plus three refused ones, at 1728, 1216 and 704 samples.
    EXPECT_EQ(notices, 4) << "a refused notice is sent again";
    accept = true;
    // The first of these two pulls has its notice accepted, which makes five; the second must stay
    // quiet although the ring is still low.
    driver.pull(64);
    driver.pull(64);
    EXPECT_EQ(notices, 5);
    // Far above the mark nothing is asked for.
    accept = true;
    std::vector<s16> lots(20000, 1);
    ASSERT_TRUE(out->write(bytes_of(lots).data(), 40000));
    driver.pull(512);
    EXPECT_EQ(notices, 5);
}

TEST(dsp_output, stop_notifies_once_drops_what_was_queued_and_keeps_later_writes) {
    test_audio_driver driver;
    auto out = make_out(driver);
    ASSERT_TRUE(out->set_properties(8000, 1));
    int stopped = 0;
    int ready = 0;
    // The comma expression counts the call and then returns true, so the notice is accepted.
    out->register_callback(drivers::dsp_stream_notification_stream_stopped, [&](void *) { return ++stopped, true; },
                           nullptr);
    out->register_callback(drivers::dsp_stream_notification_buffer_ready, [&](void *) { return ++ready, true; },
                           nullptr);
    ASSERT_TRUE(out->start());
    std::vector<s16> old_block(1000, 5);
    ASSERT_TRUE(out->write(bytes_of(old_block).data(), 2000));
    // Stop empties the ring as well as raising its notice; the 1000 old samples must not be heard
    // after a later start.
    ASSERT_TRUE(out->stop());
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(out->is_playing());
    EXPECT_EQ(out->ring_fill(), 0u);
    // The host stream goes on asking after a stop, so the pull still has to be answered, with
    // zeros.
    driver.pull(64);
    EXPECT_EQ(driver.last_output()->take_heard(), std::vector<s16>(64, 0)) << "a stopped stream plays silence";
    EXPECT_EQ(ready, 0) << "and asks for nothing";
    std::vector<s16> fresh(10, 9);
    // Written between stop and start. Only stop clears the ring, so start must leave these ten
    // samples in place.
    ASSERT_TRUE(out->write(bytes_of(fresh).data(), 20));
    ASSERT_TRUE(out->start());
    driver.pull(12);
    std::vector<s16> expected(10, 9);
    // Ten samples for a pull of twelve frames: the last two are silence.
    expected.resize(12, 0);
    EXPECT_EQ(driver.last_output()->take_heard(), expected);
}

TEST(dsp_output, unknown_notification_types_change_nothing) {
    test_audio_driver driver;
    auto out = make_out(driver);
    int calls = 0;
    out->register_callback(static_cast<drivers::dsp_stream_notification_type>(5), [&](void *) { return ++calls, true; },
                           &calls);
    // The registration must not be stored under its own number, nor spill into the slot of a known
    // type, which the next line checks.
    EXPECT_EQ(out->get_userdata(static_cast<drivers::dsp_stream_notification_type>(5)), nullptr);
    EXPECT_EQ(out->get_userdata(drivers::dsp_stream_notification_buffer_ready), nullptr);
}

TEST(dsp_input, recorded_samples_wait_in_the_ring_for_the_next_request) {
    test_audio_driver driver;
    std::vector<s16> source(2000);
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Every sample equals its index, so a lost or repeated one later shows up as a jump in the
        // values.
        source[i] = static_cast<s16>(i);
    }
    driver.set_input_source(source);
    auto in = drivers::new_dsp_in_stream(&driver, drivers::dsp_stream_backend_ffmpeg);
    ASSERT_NE(in, nullptr);
    // The callback takes the full buffer, as the guest layers do; while
    // `refuse` is set it answers that it cannot deliver it yet.
    std::vector<drivers::dsp_filled_buffer> taken;
    bool refuse = false;
    int ready = 0;
    in->register_callback(
        drivers::dsp_stream_notification_buffer_ready,
        [&](void *) {
            // Counted before the refusal is looked at, so ready is the number of notices raised,
            // not of buffers delivered.
            ++ready;
            if (refuse) {
                return false;
            }
            // Moves the full buffer out of the stream. The result may be empty, so it is tested
            // before it is used.
            if (auto full = in->take_filled()) {
                taken.push_back(std::move(*full));
            }
            return true;
        },
        nullptr);
    ASSERT_TRUE(in->start());
    EXPECT_FALSE(in->start()) << "already recording";
    EXPECT_TRUE(in->is_recording());
    // Recorded before a request exists, so these 100 samples have to wait in the ring.
    driver.push_input(100);
    // 320 bytes are 160 samples; the 100 waiting ones cannot fill that, so nothing is ready yet.
    // The second argument is the target, an owner id and an address, which comes back unchanged
    // with the full buffer.
    ASSERT_TRUE(in->read(320, {7, 0x1234}));
    EXPECT_FALSE(in->take_filled()) << "not full yet";
    // With 200 samples recorded the request is filled with the first 160, and 40 stay behind for
    // the next one.
    driver.push_input(100);
    EXPECT_EQ(ready, 1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].target.owner_id, 7u);
    EXPECT_EQ(taken[0].target.address, 0x1234u);
    std::vector<s16> got(160);
    ASSERT_EQ(taken[0].bytes.size(), 320u);
    std::memcpy(got.data(), taken[0].bytes.data(), 320);
    EXPECT_EQ(got, std::vector<s16>(source.begin(), source.begin() + 160));
    // For an input stream this counts what was recorded, 200, and not the 160 delivered.
    EXPECT_EQ(in->samples_played(), 200u);
    // pending_requests is reached through the shared class, not through the pointer type that the
    // factory returns.
    auto *shared = static_cast<drivers::dsp_input_stream_shared *>(in.get());
    EXPECT_EQ(shared->pending_requests(), 0u);

    // A refused notice keeps the full buffer and comes again; the samples
    // after it go on into the next buffer.
    refuse = true;
    // Two requests of four samples, which the 40 left over could fill at once. Even so, each push
    // below adds just one notice, because the first is refused and has to be repeated.
    ASSERT_TRUE(in->read(8, {}));
    ASSERT_TRUE(in->read(8, {}));
    driver.push_input(2);
    EXPECT_EQ(ready, 2);
    driver.push_input(2);
    EXPECT_EQ(ready, 3) << "asked again";
    refuse = false;
    driver.push_input(2);
    // The accepted notice handed over one buffer, though two requests were posted.
    ASSERT_EQ(taken.size(), 2u);
    std::vector<s16> next(4);
    std::memcpy(next.data(), taken[1].bytes.data(), 8);
    // Only the steps between neighbours are checked, not the starting value: the buffer must hold
    // a gapless run of the recording despite the refusals.
    for (std::size_t i = 1; i < next.size(); ++i) {
        EXPECT_EQ(next[i], next[i - 1] + 1);
    }

    in->gain(200);
    // Gain is clamped to its upper limit of 10, not rejected.
    EXPECT_EQ(in->gain(), 10);
    ASSERT_TRUE(in->stop());
    // A second stop finds nothing recording and says so, like the second start above.
    EXPECT_FALSE(in->stop());
}

// Nothing drains the queue of a driver that does not record: it stops at
// its bound, and a buffer past the size bound is refused outright.
TEST(dsp_input, the_queue_is_bounded_in_buffers_and_bytes) {
    test_audio_driver driver;
    auto in = drivers::new_dsp_in_stream(&driver, drivers::dsp_stream_backend_ffmpeg);
    ASSERT_NE(in, nullptr);
    // One byte over the limit is refused. The loop below then shows that the limit itself is
    // accepted, max_requests times over.
    EXPECT_FALSE(in->read(drivers::dsp_input_stream::max_request_bytes + 1, {}));
    for (std::size_t i = 0; i < drivers::dsp_input_stream::max_requests; ++i) {
        ASSERT_TRUE(in->read(drivers::dsp_input_stream::max_request_bytes, {})) << i;
    }
    // The queue is full by count, so even a two-byte request fails until clear_requests makes
    // room.
    EXPECT_FALSE(in->read(2, {}));
    in->clear_requests();
    EXPECT_TRUE(in->read(2, {}));
}

// A started 8 kHz mono AMR stream.
std::unique_ptr<drivers::dsp_output_stream_ffmpeg> started_amr(test_audio_driver &driver) {
    auto out = make_out(driver);
    // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in a
    // function that returns the stream. After a failure the caller still gets it.
    EXPECT_TRUE(out->set_properties(8000, 1));
    EXPECT_TRUE(out->format(drivers::amr_fourcc));
    EXPECT_TRUE(out->start());
    return out;
}

TEST(dsp_ffmpeg, zero_chunks_are_silence_and_never_decoded) {
    test_audio_driver driver;
    auto out = started_amr(driver);
    const u8 zeros[7] = {};
    ASSERT_TRUE(out->write(zeros, 7));
    // A chunk made of zeros bypasses the byte queue, so the decoder has nothing to read.
    EXPECT_EQ(out->queued_bytes(), 0u);
    driver.pull(6);
    // Seven bytes count as 16-bit samples rounded up, hence 4. The other two frames of the pull
    // are filler and stay out of the counter.
    EXPECT_EQ(out->samples_played(), 4u);
    EXPECT_EQ(driver.last_output()->take_heard(), std::vector<s16>(6, 0));
}

// Zero blocks of a compressed stream wait as a count of silence that the
// audio thread takes down; a stop on the guest's thread empties it meanwhile.
// The count must never wrap: a wrapped one played silence until the next stop.
TEST(dsp_ffmpeg, a_stop_while_silence_is_taken_down_never_wraps_its_count) {
    test_audio_driver driver;
    auto out = started_amr(driver);
    const std::vector<u8> zeros(4000, 0);
    // From here the pulls come from another thread, so a silence count read by one side can be
    // changed by the other before it is written back.
    driver.start_pulling(256, 2048, 20, 5);
    u64 worst = 0;
    for (int round = 0; round < 20000; ++round) {
        ASSERT_TRUE(out->write(zeros.data(), static_cast<u32>(zeros.size())));
        // Every second round empties the count. At most two blocks can pile up between stops, and
        // 4000 bytes stand for 2000 samples, which gives the bound of 4000 below.
        if (round % 2 == 0) {
            out->stop();
            out->start();
        }
        // A count taken below zero would turn into a huge unsigned number, so keeping the maximum
        // is enough to catch a single wrap in 20,000 rounds.
        worst = std::max(worst, out->pending_silence());
    }
    driver.stop_pulling();
    EXPECT_LE(worst, 4000u) << "never more than two blocks wait";
}

TEST(dsp_ffmpeg, formats_the_queue_cap_and_the_running_out_threshold) {
    test_audio_driver driver;
    auto out = make_out(driver);
    std::vector<u32> formats;
    out->get_supported_formats(formats);
    // Vectors compare element by element, so the order of the formats is fixed here too.
    EXPECT_EQ(formats, (std::vector<u32>{drivers::mp3_fourcc, drivers::pcm16_fourcc, drivers::pcm8_fourcc,
                                         drivers::amr_fourcc}));
    EXPECT_EQ(out->format(), drivers::pcm16_fourcc);
    ASSERT_TRUE(out->set_properties(44100, 2));
    ASSERT_TRUE(out->format(drivers::mp3_fourcc));
    EXPECT_FALSE(out->format(0x44414D49)) << "IMAD";
    // A refused format must leave the earlier choice in force.
    EXPECT_EQ(out->format(), drivers::mp3_fourcc);

    // Opens internal_decode_running_out to the test and inherits the constructors, so a probe can
    // be built directly on the driver.
    struct probe : drivers::dsp_output_stream_ffmpeg {
        using dsp_output_stream_ffmpeg::dsp_output_stream_ffmpeg;
        bool running_out() { return internal_decode_running_out(); }
    };
    probe p(&driver);
    ASSERT_TRUE(p.format(drivers::mp3_fourcc));
    // The fill byte must not be zero: a chunk of zeros would count as silence and never reach the
    // queue.
    std::vector<u8> chunk(20000, 0x55);
    ASSERT_TRUE(p.write(chunk.data(), 20000));
    EXPECT_FALSE(p.running_out());
    // Reading 3616 of the 20,000 bytes leaves exactly 16,384, which already counts as running out;
    // 20,000 did not.
    std::vector<u8> taken(20000 - 16384);
    ASSERT_EQ(p.read_queued_data(taken.data(), static_cast<int>(taken.size())), static_cast<int>(taken.size()));
    EXPECT_TRUE(p.running_out());

    // 16,384 bytes are still queued, so this write lands exactly on the cap. The cap itself is
    // allowed, and one byte more is refused without changing the queue.
    std::vector<u8> mib(drivers::dsp_output_stream_ffmpeg::max_queued_bytes - 16384, 0x55);
    EXPECT_TRUE(p.write(mib.data(), static_cast<u32>(mib.size())));
    EXPECT_FALSE(p.write(chunk.data(), 1)) << "the queue is full";
    EXPECT_EQ(p.queued_bytes(), drivers::dsp_output_stream_ffmpeg::max_queued_bytes);
}

TEST(dsp_ffmpeg, the_byte_queue_hands_out_what_was_written_in_order_while_it_compacts) {
    test_audio_driver driver;
    auto out = make_out(driver);
    ASSERT_TRUE(out->format(drivers::mp3_fourcc));
    // No zero byte: a chunk of zeros would be taken as silence.
    const auto byte_at = [](u64 i) { return static_cast<u8>(i * 131 % 251 + 1); };
    // Offsets from the start of the data, used as the argument of byte_at. Its values repeat only
    // every 251 bytes, so bytes lost, doubled or moved by a smaller distance break the comparison.
    u64 written = 0, read = 0;
    const auto write = [&](std::size_t n) {
        std::vector<u8> chunk(n);
        for (std::size_t i = 0; i < n; i++) {
            chunk[i] = byte_at(written + i);
        }
        const bool ok = out->write(chunk.data(), static_cast<u32>(n));
        // Advances only when the chunk was accepted. A refused write must leave nothing behind, or
        // the later reads would no longer match byte_at.
        written += ok ? n : 0;
        return ok;
    };
    bool in_order = true;
    const auto take = [&](std::size_t n) {
        std::vector<u8> got(n);
        // May return fewer bytes than asked for, or a negative code when the queue is empty. In
        // that case the loop does not run and read stays put.
        const int r = out->read_queued_data(got.data(), static_cast<int>(n));
        for (int i = 0; i < r; i++) {
            in_order = in_order && got[static_cast<std::size_t>(i)] == byte_at(read + static_cast<u64>(i));
        }
        read += r > 0 ? static_cast<u64>(r) : 0;
        return r;
    };
    // Reads of every size against writes, so the read point passes the
    // queue's compaction many times, at odd offsets.
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> size(1, 90000);
    for (int round = 0; round < 200; round++) {
        // The result is ignored on purpose: a write refused near the cap does not move written, so
        // the balance below holds either way.
        write(size(rng));
        take(size(rng));
        ASSERT_EQ(out->queued_bytes(), written - read) << round;
    }
    // The cap counts what is queued, not what was read before it.
    while (write(65536)) {
    }
    // The loop ended because 65,536 bytes no longer fitted, so less than that is free. Writing
    // exactly this much brings the queue to its cap.
    const u64 room = drivers::dsp_output_stream_ffmpeg::max_queued_bytes - (written - read);
    ASSERT_TRUE(write(static_cast<std::size_t>(room)));
    EXPECT_EQ(out->queued_bytes(), drivers::dsp_output_stream_ffmpeg::max_queued_bytes);
    // Reading from a full queue must free the same amount for writing, wherever the read point
    // stands in the buffer.
    EXPECT_EQ(take(700000), 700000);
    EXPECT_TRUE(write(700000));
    EXPECT_FALSE(write(1));
    while (take(50000) > 0) {
    }
    EXPECT_EQ(read, written);
    // An empty queue answers with the end-of-file code of ffmpeg and not with 0.
    EXPECT_EQ(take(10), AVERROR_EOF);
    EXPECT_TRUE(in_order);
}

TEST(dsp_output, the_guest_side_churns_while_a_jittering_audio_thread_pulls) {
    test_audio_driver driver;
    // The pulling thread runs through all rounds, across the creation and destruction of 2000
    // streams.
    driver.start_pulling(16, 700, 200, 7);
    std::mt19937 rng(3);
    std::vector<s16> block(600, 1234);
    // Compared at the end, to prove that pulls really ran during the churn.
    const u64 before = driver.callbacks();
    for (int round = 0; round < 2000; ++round) {
        // Declared first: the stream's callbacks may run until it is gone.
        std::atomic<int> notices{0};
        auto out = make_out(driver);
        out->register_callback(drivers::dsp_stream_notification_buffer_ready, [&](void *) { return ++notices, true; },
                               nullptr);
        ASSERT_TRUE(out->set_properties(rng() % 2 ? 8000 : 44100, static_cast<u8>(1 + rng() % 2)));
        ASSERT_TRUE(out->start());
        ASSERT_TRUE(out->write(bytes_of(block).data(), 1200));
        // About one round in three changes the format while the stream is playing, so the audio
        // thread can meet a switch from the sample ring to the decoder.
        if (rng() % 3 == 0) {
            ASSERT_TRUE(out->format(rng() % 2 ? drivers::mp3_fourcc : drivers::amr_fourcc));
            // The other 61 bytes are zero, but the first three are not, so the chunk goes to the
            // decoder instead of being taken as silence. The result of the write does not matter
            // here.
            const u8 junk[64] = {1, 2, 3};
            out->write(junk, 64);
        }
        ASSERT_TRUE(out->stop());
        ASSERT_TRUE(out->start());
        ASSERT_TRUE(out->write(bytes_of(block).data(), 1200));
        // The stream goes with its callbacks possibly running.
    }
    driver.stop_pulling();
    EXPECT_GT(driver.callbacks(), before);
}

// Block decoding against the ffmpeg tool's own decode of the same file.

bool tool_present(const char *name) {
    // The shell finds the program on its search path; exit status 0 means that it is there.
    return std::system((std::string("command -v ") + name + " > /dev/null 2>&1").c_str()) == 0;
}

// Returns an empty vector both for a file that cannot be opened and for an empty one, so a caller
// that needs data has to check for that.
std::vector<u8> read_file(const std::string &path) {
    std::vector<u8> out;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        return out;
    }
    u8 buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    std::fclose(f);
    return out;
}

// One clip to generate and decode. The encoder options and source_rate must agree, since the rate
// is used for the tolerances and is not read back from the file.
struct decode_case {
    const char *name;
    const char *encode;  // ffmpeg output options
    const char *ext;
    u32 source_rate;
    u32 channels;
    u32 fourcc;
    // Samples per channel in one coded frame at source_rate. Scaled to the output rate, it sets
    // the allowed length difference and the lag search range.
    u32 frame_samples;
};

// Best lag of b against a, then the signal-to-noise ratio over the overlap.
double aligned_snr(const std::vector<s16> &a, const std::vector<s16> &b, u32 ch, int max_lag, int *lag_out) {
    const std::size_t fa = a.size() / ch;
    const std::size_t fb = b.size() / ch;
    double best = -1.0;
    int best_lag = 0;
    // Frame i of a is held against frame i + lag of b, so a positive lag means that b is late.
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double dot = 0.0;
        // The search looks at the first channel and at most 20,000 frames to keep its cost down;
        // the ratio below uses all channels and the whole overlap.
        for (std::size_t i = 0; i < std::min<std::size_t>(fa, 20000); ++i) {
            const long j = static_cast<long>(i) + lag;
            if (j >= 0 && static_cast<std::size_t>(j) < fb) {
                dot += static_cast<double>(a[i * ch]) * b[static_cast<std::size_t>(j) * ch];
            }
        }
        if (dot > best) {
            best = dot;
            best_lag = lag;
        }
    }
    *lag_out = best_lag;
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t i = 0; i < fa; ++i) {
        const long j = static_cast<long>(i) + best_lag;
        // Frames without a partner are skipped, so a difference in length does not lower the
        // ratio. The caller checks the length separately.
        if (j < 0 || static_cast<std::size_t>(j) >= fb) {
            continue;
        }
        for (u32 c = 0; c < ch; ++c) {
            const double x = a[i * ch + c];
            const double d = x - b[static_cast<std::size_t>(j) * ch + c];
            signal += x * x;
            noise += d * d;
        }
    }
    // Identical signals have no noise, and 200 stands in for the infinite ratio. Otherwise the
    // result is in decibels: a signal power 10,000 times the noise gives 40.
    return noise == 0.0 ? 200.0 : 10.0 * std::log10(signal / noise);
}

TEST(dsp_ffmpeg, decodes_amr_and_mp3_blocks_like_the_ffmpeg_tool) {
    if (!tool_present("ffmpeg")) {
        GTEST_SKIP() << "the ffmpeg tool is not installed";
    }
    // The process id keeps test runs at the same time out of each other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin_dsp_decode_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<decode_case> cases = {
        {"amr 8 kHz mono", "-ar 8000 -ac 1 -c:a libopencore_amrnb -b:a 12.2k", "amr", 8000, 1, drivers::amr_fourcc, 160},
        {"mp3 44.1 kHz stereo", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 192k", "mp3", 44100, 2, drivers::mp3_fourcc,
         1152},
        {"mp3 22.05 kHz mono", "-ar 22050 -ac 1 -c:a libmp3lame -b:a 64k", "mp3", 22050, 1, drivers::mp3_fourcc, 576},
        {"mp3 44.1 kHz mono", "-ar 44100 -ac 1 -c:a libmp3lame -b:a 128k", "mp3", 44100, 1, drivers::mp3_fourcc, 1152},
        {"mp3 22.05 kHz stereo", "-ar 22050 -ac 2 -c:a libmp3lame -b:a 96k", "mp3", 22050, 2, drivers::mp3_fourcc,
         576},
    };
    // A fixed seed, so the chunk borders are the same in every run.
    std::mt19937 rng(45);
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = (dir / (std::string("clip.") + c.ext)).string();
        // 1.5 seconds of sound with different tones left and right, so swapped or merged channels
        // would spoil the match. The -y option overwrites, which is needed because later cases
        // reuse the clip and reference names.
        const std::string make = std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                             "\"aevalsrc=0.3*sin(2*PI*440*t)+0.1*sin(2*PI*1250*t)|"
                                             "0.3*sin(2*PI*660*t):s=44100:d=1.5\" ") +
                                 c.encode + " " + file;
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        const std::vector<u8> data = read_file(file);
        ASSERT_FALSE(data.empty());
        // At the file's rate and at another one.
        for (const u32 rate : {c.source_rate, c.source_rate == 8000 ? 44100u : 16000u}) {
            SCOPED_TRACE(rate);
            const std::string pcm = (dir / "reference.raw").string();
            // The reference is converted to the same rate and channel count as the stream, so the
            // two can be compared sample by sample.
            const std::string decode = "ffmpeg -hide_banner -loglevel error -y -i " + file + " -f s16le -ar " +
                                       std::to_string(rate) + " -ac " + std::to_string(c.channels) + " " + pcm;
            ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
            const std::vector<u8> ref_bytes = read_file(pcm);
            std::vector<s16> reference(ref_bytes.size() / 2);
            std::memcpy(reference.data(), ref_bytes.data(), reference.size() * 2);

            test_audio_driver driver;
            auto out = make_out(driver);
            ASSERT_TRUE(out->set_properties(rate, static_cast<u8>(c.channels)));
            ASSERT_TRUE(out->format(c.fourcc));
            std::size_t at = 0;
            // Writes of 1 to 3000 bytes cut the file at arbitrary places, so coded frames are
            // split across writes and have to be put together again.
            std::uniform_int_distribution<std::size_t> chunk(1, 3000);
            while (at < data.size()) {
                const std::size_t n = std::min(chunk(rng), data.size() - at);
                ASSERT_TRUE(out->write(data.data() + at, static_cast<u32>(n)));
                at += n;
            }
            ASSERT_TRUE(out->start());
            // A value that the counter cannot have yet, so the first pull never counts as idle.
            u64 last = ~0ull;
            int idle = 0;
            // The host stream never ends by itself. Decoding is taken as finished once eight pulls
            // in a row add no samples.
            while (idle < 8) {
                driver.pull(1024);
                idle = out->samples_copied() == last ? idle + 1 : 0;
                last = out->samples_copied();
            }
            std::vector<s16> heard = driver.last_output()->take_heard();
            // Drops the silence of the idle pulls. Both numbers count samples over all channels,
            // so they can be used together directly.
            heard.resize(static_cast<std::size_t>(out->samples_copied()));
            // One coded frame at the output rate: for the AMR clip at 44,100 Hz that is 160 *
            // 44100 / 8000 = 882 frames.
            const double frame = static_cast<double>(c.frame_samples) * rate / c.source_rate;
            const double length_gap = std::fabs(static_cast<double>(heard.size() / c.channels) -
                                                static_cast<double>(reference.size() / c.channels));
            EXPECT_LE(length_gap, frame + 64) << heard.size() << " against " << reference.size();
            int lag = 0;
            // Decoder and resampler delays may shift the result by up to a coded frame and a
            // little more; the shift is found first, so it is not counted as noise.
            const double snr = aligned_snr(reference, heard, c.channels, static_cast<int>(frame) + 64, &lag);
            EXPECT_GE(snr, 40.0) << "lag " << lag;
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
