/*
 * Checks the playback logic of player_shared against a predictable source instead of a real
 * decoder. counting_player fills the shared decode buffer with numbered frames, the test driver
 * pulls them through the output stream, and the tests compare what was heard with the frame
 * numbers. Since a sample's value gives its source frame, a lost, repeated or misplaced frame
 * shows up as a wrong number. Callbacks, repeats and start positions are set before play, and
 * pulling then moves the song forward.
 */
#include <drivers/audio/player.h>

#include "support/test_audio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace tavrin;
using drivers::test::test_audio_driver;

// A source of `length` stereo frames counting 1, 2, 3...; each hook call is
// counted, and it decodes in blocks of 256 frames.
class counting_player : public drivers::player_shared {
public:
    u64 length;
    // Index of the next frame to produce. Frame k carries k + 1, so silence (0) stays distinct
    // from the first frame; the 16-bit cast wraps above 32,767.
    u64 next = 0;
    bool open = true;
    int resets = 0;
    std::vector<u64> seeks;

    counting_player(drivers::audio_driver *driver, u64 length)
        : player_shared(driver)
        , length(length) {
        // This must match the blocks get_more_data builds and the rate the seek hook converts
        // with, or the heard samples would no longer line up with the frame numbers.
        dest_freq_ = 44100;
        dest_channels_ = 2;
        // Full volume, so that the stream hears the samples unscaled.
        volume_ = 10;
    }
    // Drops the stream while this class's fields and overrides still exist; once the base
    // destructor runs, virtual calls no longer reach them.
    ~counting_player() override { output_.reset(); }

    bool open_url(const std::string &) override { return true; }
    bool open_custom(common::rw_stream *) override { return true; }
    drivers::player_type get_player_type() const override { return drivers::player_type_ffmpeg; }

protected:
    bool is_ready_to_play() override { return open; }
    bool make_backend_source() override { return true; }
    // Rewinding makes a repeated pass count from 1 again, which the repeat tests rely on.
    bool reset_request() override {
        resets++;
        next = 0;
        return true;
    }
    void get_more_data() override {
        // The end is flagged by a call of its own, after the last block: 1000 frames come as 256,
        // 256, 256 and 232, and the fifth call sets the flag and leaves the buffer alone.
        if (next >= length) {
            flags_ |= drivers::player_shared_flag_eos;
            return;
        }
        const u64 n = std::min<u64>(256, length - next);
        std::vector<s16> block;
        for (u64 i = 0; i < n; i++) {
            block.push_back(static_cast<s16>(next + i + 1));
            block.push_back(static_cast<s16>(next + i + 1));
        }
        next += n;
        const auto *bytes = reinterpret_cast<const u8 *>(block.data());
        // An append request lasts for one block: the new bytes go behind those already decoded and
        // reading resumes at the old end. Otherwise the block replaces the buffer. Sizes are in
        // bytes, two per sample, so a full block is 512 samples or 1,024 bytes.
        if (append_) {
            append_ = false;
            read_offset_ = decoded_.size();
            decoded_.insert(decoded_.end(), bytes, bytes + block.size() * 2);
        } else {
            decoded_.assign(bytes, bytes + block.size() * 2);
            read_offset_ = 0;
        }
    }
    bool set_position_for_custom_format(u64 us) override {
        seeks.push_back(us);
        // Microseconds to frames: 2,000,000 gives frame 88,200.
        next = us * 44100 / 1000000;
        return true;
    }
};

TEST(PlayerShared, VolumeBalanceAndUserdata) {
    test_audio_driver driver;
    counting_player p(&driver, 100);
    p.set_volume(5);
    EXPECT_FALSE(p.set_volume(11));
    EXPECT_EQ(p.volume(), 5u);
    ASSERT_TRUE(p.play());
    EXPECT_TRUE(p.set_volume(10));
    EXPECT_FLOAT_EQ(driver.last_output()->get_volume(), 1.0f);
    const struct {
        s32 balance;
        bool ok;
    } balances[] = {{-101, false}, {-100, true}, {100, true}, {101, false}, {0, true}};
    for (const auto &b : balances) {
        EXPECT_EQ(p.set_balance(b.balance), b.ok) << b.balance;
    }
    EXPECT_EQ(p.balance(), 0);

    u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(p.notify_any_done([](u8 *) {}, data, sizeof data));
    // Changing the caller's array after registering shows that the player kept its own copy.
    data[0] = 99;
    u64 n = 0;
    const u8 *kept = p.get_notify_userdata(&n);
    ASSERT_EQ(n, 8u);
    EXPECT_EQ(kept[0], 1);
    EXPECT_TRUE(p.get_finish_callback());
    p.clear_notify_done();
    EXPECT_EQ(p.get_notify_userdata(&n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(p.get_finish_callback());
}

TEST(PlayerShared, RepeatsInsertSilenceAndFinishOnce) {
    test_audio_driver driver;
    counting_player p(&driver, 1000);
    int finished = 0;
    u8 tag = 7;
    p.notify_any_done([&](u8 *d) { finished += *d == 7; }, &tag, 1);
    // Two repeats mean three passes, and 500,000 us is 22,050 frames at 44,100 Hz. That makes
    // 47,100 frames in all, well within the 100 pulls of 1,000 below.
    p.set_repeat(2, 500000);
    ASSERT_TRUE(p.play());
    for (int i = 0; i < 100 && p.is_playing(); i++) {
        driver.pull(1000);
    }
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(p.is_playing());
    const std::vector<s16> left = drivers::test::channel_of(driver.last_output()->take_heard(), 2, 0);
    // source, 22,050 silent frames, source, silence, source.
    std::vector<s16> want;
    for (int pass = 0; pass < 3; pass++) {
        if (pass > 0) {
            want.insert(want.end(), 22050, s16{0});
        }
        for (int i = 1; i <= 1000; i++) {
            want.push_back(static_cast<s16>(i));
        }
    }
    ASSERT_GE(left.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), left.begin()));
    EXPECT_TRUE(std::all_of(left.begin() + static_cast<std::ptrdiff_t>(want.size()), left.end(),
                            [](s16 s) { return s == 0; }));
}

TEST(PlayerShared, EndlessRepeatLoopsUntilStopAndStopReportsNothing) {
    test_audio_driver driver;
    counting_player p(&driver, 300);
    int finished = 0;
    p.notify_any_done([&](u8 *) { finished++; }, nullptr, 0);
    p.set_repeat(-1, 0);
    ASSERT_TRUE(p.play());
    driver.pull(5000);
    EXPECT_TRUE(p.is_playing());
    const auto heard = driver.last_output()->take_heard();
    // Samples are interleaved, so index 2 * n is the left sample of frame n. Frame 299 ends the
    // first pass and frame 300 starts the next with no gap; frame 4,999 is 199 frames into its
    // pass and holds 200.
    EXPECT_EQ(heard[2 * 299], 300);
    EXPECT_EQ(heard[2 * 300], 1);
    EXPECT_EQ(heard[2 * 4999], static_cast<s16>(4999 % 300 + 1));
    EXPECT_TRUE(p.stop());
    // With repeating off, a drained stream could pass for the song's natural end, so firing the
    // callback by hand shows that a stopped player still reports nothing.
    p.set_repeat(0, 0);
    driver.last_output()->drained_callback();
    EXPECT_EQ(finished, 0);
}

TEST(PlayerShared, SeekBeforePlayStartsThere) {
    test_audio_driver driver;
    counting_player p(&driver, 44100 * 4);
    p.set_position(2000000);
    // The position is only remembered until play, which hands it to the source in a single seek.
    EXPECT_TRUE(p.seeks.empty());
    EXPECT_EQ(p.position(), 2000000u);
    ASSERT_TRUE(p.play());
    ASSERT_EQ(p.seeks.size(), 1u);
    EXPECT_EQ(p.seeks[0], 2000000u);
    driver.pull(4410);
    EXPECT_EQ(p.position(), 2100000u);
    // Frame 88,200 carries 88,201, which wraps to 22,665 in 16 bits; the expected value goes
    // through the same cast.
    EXPECT_EQ(driver.last_output()->take_heard()[0], static_cast<s16>(88200 + 1));
}

TEST(PlayerShared, FailuresAndOddSetups) {
    test_audio_driver driver;
    {
        counting_player p(&driver, 10);
        p.open = false;
        EXPECT_FALSE(p.play());
    }
    {
        driver.refuse_streams = true;
        counting_player p(&driver, 10);
        // A refused stream does not make play fail; it shows in is_playing instead.
        EXPECT_TRUE(p.play());
        EXPECT_FALSE(p.is_playing());
        driver.refuse_streams = false;
    }
    {
        // An hour-long (or endless) gap is counted, not held in memory.
        counting_player p(&driver, 10);
        p.set_repeat(1, std::numeric_limits<s64>::max());
        ASSERT_TRUE(p.play());
        // The source is over after 10 frames, so the rest of this pull falls in the gap, and the
        // player must still count as playing.
        driver.pull(100000);
        EXPECT_TRUE(p.is_playing());
    }
    EXPECT_EQ(drivers::new_audio_player(&driver, static_cast<drivers::player_type>(4)), nullptr);
}

TEST(PlayerShared, FinishCallbackMayCallBackIn) {
    test_audio_driver driver;
    counting_player p(&driver, 10);
    u64 seen = 0;
    u8 tag[4] = {1, 2, 3, 4};
    // The callback calls a getter of the player that is calling it; this would hang if the
    // callback ran under a non-recursive lock that the getter also takes.
    p.notify_any_done([&](u8 *) { p.get_notify_userdata(&seen); }, tag, 4);
    ASSERT_TRUE(p.play());
    driver.pull(100);
    EXPECT_EQ(seen, 4u);
}

} // namespace
