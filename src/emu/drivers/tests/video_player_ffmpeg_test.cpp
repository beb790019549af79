/*
 * Plays short clips made with the ffmpeg tool through the player and checks what it hands out:
 * pictures through the frame callback, sound through the test audio driver. A typical test makes a
 * clip in its own folder, attaches a watcher, opens the clip, lets the driver pull, plays, waits
 * for the done callback and stops the player before reading what was gathered. The watcher's lists
 * are filled on the decode thread and read on the test's thread, so its lock covers both. The last
 * pair of tests runs the player in a traced child process to see which files and sockets it opens.
 */
#include <drivers/video/video_player.h>

#include <video/backend/ffmpeg/video_player_ffmpeg.h>

#include "support/memory_stream.h"
#include "support/strace_log.h"
#include "support/test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace tavrin;
using drivers::test::memory_stream;
using drivers::test::test_audio_driver;

bool have(const char *tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<u8> read_all(const std::string &path) {
    // A file that cannot be opened gives an empty vector, not an error, so callers check the size
    // where it matters.
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the file is complete when the
// function returns.
void write_all(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Compares two pictures in decibels, higher being closer. With bytes up to 255, a mean squared
// error of 6.5 gives 10 * log10(65025 / 6.5), about 40. Sizes that differ or are empty give 0,
// which fails a threshold, and equal pictures give 99 instead of a division by zero.
double psnr(const std::vector<u8> &a, const std::vector<u8> &b) {
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double se = 0;
    for (std::size_t i = 0; i < a.size(); i++) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        se += d * d;
    }
    const double mse = se / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The longest stretch of sound between gaps of silence (the test driver
// pulls faster than the clip plays, so the ring runs dry now and then).
std::vector<s16> longest_sounding_run(const std::vector<s16> &mono) {
    std::size_t best_at = 0, best_len = 0, at = 0, zeros = 0;
    // Runs one step past the last sample so that a run reaching the end is closed too.
    for (std::size_t i = 0; i <= mono.size(); i++) {
        // Sixteen zeros in a row end a run; fewer stay part of it, as a sine passes through zero.
        // The end test comes first and keeps mono[i] from being read past the vector.
        const bool gap_ends_run = i == mono.size() || (mono[i] == 0 && ++zeros >= 16);
        if (i < mono.size() && mono[i] != 0) {
            zeros = 0;
        }
        if (gap_ends_run) {
            // Steps back to the first zero of the gap. With 100 sounding samples and then 20
            // zeros, the gap is noticed at i = 115 with zeros = 16, so end is 100. The remaining
            // zeros only move the start of the next run along.
            const std::size_t end = i == mono.size() ? i : i + 1 - zeros;
            if (end > at && end - at > best_len) {
                best_at = at;
                best_len = end - at;
            }
            at = i + 1;
        }
    }
    return std::vector<s16>(mono.begin() + static_cast<std::ptrdiff_t>(best_at),
                            mono.begin() + static_cast<std::ptrdiff_t>(best_at + best_len));
}

// What a player handed out, from its decode thread.
struct watcher {
    // Guards the lists below. Tests stop the player first and then take it to read them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<vec2> sizes;
    std::vector<u64> byte_counts;
    std::vector<u64> positions;
    std::vector<u8> first_picture;
    std::vector<s32> done_codes;
    drivers::video_player_ffmpeg *player = nullptr;

    // The player keeps this object's address as userdata, so the watcher must stay where it is
    // while callbacks can arrive.
    void attach(drivers::video_player_ffmpeg &p) {
        player = &p;
        p.frame_userdata = this;
        p.frame_callback = [](void *self, const u8 *pixels, u64 size, vec2 picture) {
            auto *w = static_cast<watcher *>(self);
            std::lock_guard guard(w->lock);
            // Checked before the size is added, so only the first picture is copied; the later
            // ones are kept as size, byte count and position.
            if (w->sizes.empty()) {
                w->first_picture.assign(pixels, pixels + size);
            }
            w->sizes.push_back(picture);
            w->byte_counts.push_back(size);
            // Asked inside the callback, so it is the player's place at the moment this picture is
            // handed out.
            w->positions.push_back(w->player->position());
        };
        p.done_userdata = this;
        p.done_callback = [](void *self, s32 code) {
            auto *w = static_cast<watcher *>(self);
            std::lock_guard guard(w->lock);
            w->done_codes.push_back(code);
            w->changed.notify_all();
        };
    }

    bool wait_done(std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::unique_lock guard(lock);
        // The predicate is checked before waiting, so an end that came before this call is not
        // missed. The limit only keeps a stuck player from hanging the run.
        return changed.wait_for(guard, limit, [this] { return !done_codes.empty(); });
    }
};

class VideoPlayerFfmpeg : public ::testing::Test {
protected:
    std::string dir;
    test_audio_driver audio{44100};

    void SetUp() override {
        if (!have("ffmpeg")) {
            GTEST_SKIP() << "the ffmpeg tool is needed (package ffmpeg)";
        }
        // The process id and the test's name keep runs side by side out of each other's files.
        dir = (std::filesystem::temp_directory_path() /
               ("tavrin_video_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // A failed ASSERT leaves a test before its own stop_pulling, so it is called here as well.
        audio.stop_pulling();
        // After a skip dir is still empty, as SetUp returned before setting it, and there is
        // nothing to remove.
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }

    // testsrc2 at 25 pictures a second with a 1 kHz sine.
    std::string make_clip(const std::string &name, const std::string &codecs, double seconds,
                          const std::string &size = "176x144", const std::string &extra = "") {
        const std::string out = dir + "/" + name;
        std::ostringstream cmd;
        cmd << "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" << size
            << ":rate=25 -f lavfi -i sine=frequency=1000:sample_rate=22050 -t " << seconds << " " << codecs << " "
            << extra << " " << out;
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns nothing. A
        // failed command is recorded and the test goes on to fail at the open.
        EXPECT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
        return out;
    }

    std::vector<u8> reference_first_picture(const std::string &clip) {
        const std::string raw = dir + "/first.rgba";
        // Has the ffmpeg tool decode the same encoded clip, so encoding loss is in both pictures
        // and only the player's decoding and conversion are compared. The raw file has no header,
        // just four bytes a pixel.
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i " + clip +
                                " -frames:v 1 -sws_flags bilinear -pix_fmt rgba -f rawvideo " + raw;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return read_all(raw);
    }
};

TEST(VideoFrameInterval, TheFirstRateThatDividesGivesTheInterval) {
    const struct {
        AVRational real, average;
        u64 want;
    } cases[] = {
        {{25, 1}, {0, 0}, 40000},       {{0, 0}, {25, 1}, 40000},     {{30000, 1001}, {25, 1}, 33366},
        {{0, 0}, {0, 0}, 0},            {{1, 0}, {0, 1}, 0},          {{-25, 1}, {25, -1}, 0},
        {{0, 0}, {1, 2000000000}, 0}, // a picture every 2e9 s: no pacing worth the name
    };
    // The interval is a million divided by the rate, cut to whole microseconds: 30000/1001 gives
    // 33366, and as the first rate is usable the 25/1 beside it is not consulted. Zero numerators,
    // zero denominators and negative rates all count as no rate, and with neither usable the
    // answer is 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.real.num) + "/" + std::to_string(c.real.den) + " " +
                     std::to_string(c.average.num) + "/" + std::to_string(c.average.den));
        EXPECT_EQ(drivers::video_frame_interval_us(c.real, c.average), c.want);
    }
    // The overload taking a rate as a double must give 0 for values that cannot be divided by or
    // turned into an integer.
    EXPECT_EQ(drivers::video_frame_interval_us(std::nan("")), 0u);
    EXPECT_EQ(drivers::video_frame_interval_us(static_cast<double>(INFINITY)), 0u);
    EXPECT_EQ(drivers::video_frame_interval_us(0.0), 0u);
    EXPECT_EQ(drivers::video_frame_interval_us(50.0), 20000u);
}

TEST_F(VideoPlayerFfmpeg, ClipsOfEachCodecShowEveryPictureAtTheirPaceWithTheirSound) {
    const struct {
        const char *name;
        const char *codecs;
        // Chooses how the clip is opened, so that both the path and the caller's stream are
        // covered.
        bool custom_io;
    } clips[] = {
        {"mpeg4.3gp", "-c:v mpeg4 -q:v 2 -c:a aac -ac 1", false},
        {"h264.mp4", "-c:v libx264 -pix_fmt yuv420p -crf 10 -c:a aac -ac 1", true},
        {"h263.3gp", "-c:v h263 -q:v 2 -c:a aac -ac 1", true},
    };
    for (const auto &c : clips) {
        SCOPED_TRACE(c.name);
        const std::string clip = make_clip(c.name, c.codecs, 2.0);
        const std::vector<u8> want = reference_first_picture(clip);
        // Checks the reference before it is trusted: one picture is 176 * 144 * 4 = 101376 bytes,
        // and a failed decode would give fewer.
        ASSERT_EQ(want.size(), 176u * 144u * 4u);

        drivers::video_player_ffmpeg player(&audio);
        watcher w;
        w.attach(player);
        memory_stream stream(read_all(clip));
        ASSERT_TRUE(c.custom_io ? player.open_custom_io(stream) : player.open_file(host_path(clip)));
        EXPECT_EQ(player.get_video_size(), vec2(176, 144));
        EXPECT_NEAR(player.get_fps(), 25.0f, 0.01f);
        EXPECT_NEAR(static_cast<double>(player.duration()), 2e6, 1e5);

        audio.start_pulling(256, 1024, 8000);
        const auto began = std::chrono::steady_clock::now();
        player.play(nullptr);
        ASSERT_TRUE(w.wait_done());
        const auto took = std::chrono::steady_clock::now() - began;
        // Called without holding w.lock, which the callbacks need to finish.
        player.stop();
        audio.stop_pulling();

        std::lock_guard guard(w.lock);
        EXPECT_EQ(w.done_codes, std::vector<s32>{0});
        // Two seconds at 25 a second make 50 pictures; one either way is allowed for rounding at
        // the clip's ends.
        EXPECT_NEAR(static_cast<double>(w.sizes.size()), 50.0, 1.0);
        // Pictures are 40 ms apart and the first needs no wait, so 50 of them take at least 49 *
        // 40 = 1960 ms. A player that ignored the pace would finish sooner.
        EXPECT_GE(took, std::chrono::milliseconds(40) * (static_cast<s64>(w.sizes.size()) - 1));
        for (std::size_t i = 0; i < w.sizes.size(); i++) {
            ASSERT_EQ(w.sizes[i], vec2(176, 144));
            ASSERT_EQ(w.byte_counts[i], 176u * 144u * 4u);
        }
        EXPECT_GE(psnr(w.first_picture, want), 40.0);

        ASSERT_NE(audio.last_output(), nullptr);
        const std::vector<s16> heard = audio.last_output()->take_heard();
        const u32 channels = audio.last_output()->channels;
        // One channel, and only its longest unbroken stretch: gaps would spread the tone over
        // other frequencies and lower the ratio.
        const std::vector<s16> mono = longest_sounding_run(drivers::test::channel_of(heard, channels, 0));
        // Makes sure there is enough sound to measure before the tone is judged.
        ASSERT_GT(mono.size(), 2048u);
        EXPECT_GT(drivers::test::goertzel_ratio(mono, audio.last_output()->sample_rate, 1000.0), 0.9);
    }
}

TEST_F(VideoPlayerFfmpeg, ARangeShowsItsPicturesAndEndsAtItsEndExactly) {
    const std::string clip = make_clip("range.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac", 4.0);
    drivers::video_player_ffmpeg player(&audio);
    watcher w;
    w.attach(player);
    ASSERT_TRUE(player.open_file(host_path(clip)));
    audio.start_pulling(256, 1024, 8000);
    // Start and end in microseconds: from second 2 to second 3 of a clip of 4, which is 25
    // pictures.
    const u64 range[2] = {2000000, 3000000};
    player.play(range);
    ASSERT_TRUE(w.wait_done());
    player.stop();
    // The position must be the end asked for, not the time of the last picture, which lies before
    // it.
    EXPECT_EQ(player.position(), 3000000u);
    std::lock_guard guard(w.lock);
    EXPECT_EQ(w.done_codes, std::vector<s32>{0});
    EXPECT_NEAR(static_cast<double>(w.sizes.size()), 25.0, 1.0);
    ASSERT_FALSE(w.positions.empty());
    EXPECT_GE(w.positions.front(), 2000000u);
    // The end is exclusive: a picture due at exactly 3000000 belongs to what follows the range.
    EXPECT_LT(w.positions.back(), 3000000u);
}

TEST_F(VideoPlayerFfmpeg, PausingKeepsThePlaceAndSetPositionMovesIt) {
    const std::string clip = make_clip("seek.3gp", "-c:v mpeg4 -c:a aac", 3.0);
    drivers::video_player_ffmpeg player(&audio);
    watcher w;
    w.attach(player);
    ASSERT_TRUE(player.open_file(host_path(clip)));
    audio.start_pulling(256, 1024, 8000);
    player.set_position(1500000);
    // The new place must show at once, before anything is played.
    EXPECT_EQ(player.position(), 1500000u);
    player.play(nullptr);
    // Waits up to 2000 * 5 ms, about 10 seconds, for five pictures. The sleep comes before the
    // lock is taken, so the decode thread can add to the lists meanwhile.
    for (int i = 0; i < 2000; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard guard(w.lock);
        if (w.sizes.size() >= 5) {
            break;
        }
    }
    player.pause();
    const u64 paused_at = player.position();
    {
        std::lock_guard guard(w.lock);
        ASSERT_GE(w.positions.size(), 5u);
        EXPECT_GE(w.positions.front(), 1500000u);
        // The first picture must lie within 0.1 s of the place asked for, so neither the clip's
        // start nor an earlier picture may be shown on the way there.
        EXPECT_LT(w.positions.front(), 1600000u);
        EXPECT_TRUE(w.done_codes.empty());
        // Cleared so that front() below is the first picture after playing resumes.
        w.positions.clear();
    }
    player.play(nullptr);
    ASSERT_TRUE(w.wait_done());
    player.stop();
    std::lock_guard guard(w.lock);
    ASSERT_FALSE(w.positions.empty());
    EXPECT_GE(w.positions.front(), paused_at);
    // 80000 microseconds are two pictures at 25 a second: resuming may not skip further ahead than
    // that, nor, by the line above, go back.
    EXPECT_LE(w.positions.front(), paused_at + 80000);
}

TEST_F(VideoPlayerFfmpeg, PicturesThatChangeSizeMidwayArePublishedAtEachSize) {
    // Two transport streams back to back: the second at another size.
    const std::string a = make_clip("a.ts", "-c:v libx264 -pix_fmt yuv420p -c:a aac", 1.0);
    const std::string b =
        make_clip("b.ts", "-c:v libx264 -pix_fmt yuv420p -c:a aac", 1.0, "96x64", "-output_ts_offset 1");
    const std::string joined = dir + "/joined.ts";
    // Transport streams can be joined byte by byte. The second was written with its times moved on
    // by one second, so they carry on where the first ends.
    ASSERT_EQ(std::system(("cat " + a + " " + b + " > " + joined).c_str()), 0);

    drivers::video_player_ffmpeg player(&audio);
    watcher w;
    w.attach(player);
    ASSERT_TRUE(player.open_file(host_path(joined)));
    audio.start_pulling(256, 1024, 8000);
    player.play(nullptr);
    ASSERT_TRUE(w.wait_done());
    player.stop();
    std::lock_guard guard(w.lock);
    EXPECT_EQ(w.done_codes, std::vector<s32>{0});
    std::set<std::pair<s32, s32>> seen;
    for (std::size_t i = 0; i < w.sizes.size(); i++) {
        seen.emplace(w.sizes[i].x, w.sizes[i].y);
        // The byte count must follow each picture's own size: 101376 for 176x144 and 24576 for
        // 96x64.
        ASSERT_EQ(w.byte_counts[i], static_cast<u64>(w.sizes[i].x) * static_cast<u64>(w.sizes[i].y) * 4);
    }
    EXPECT_EQ(seen, (std::set<std::pair<s32, s32>>{{176, 144}, {96, 64}}));
    // After the change the player reports the size of the later pictures, not the one it opened
    // with.
    EXPECT_EQ(player.get_video_size(), vec2(96, 64));
}

TEST_F(VideoPlayerFfmpeg, AStreamWithoutAnAverageRatePlaysToItsEnd) {
    // Irregular timestamps: the transport stream reports an average rate of 0/0.
    const std::string clip = make_clip("vfr.ts", "-c:v mpeg4 -fps_mode vfr -c:a aac", 2.0, "176x144",
                                       "-vf \"setpts='N*(N+4)/100/TB'\"");
    drivers::video_player_ffmpeg player(&audio);
    watcher w;
    w.attach(player);
    ASSERT_TRUE(player.open_file(host_path(clip)));
    audio.start_pulling(256, 1024, 8000);
    player.play(nullptr);
    ASSERT_TRUE(w.wait_done());
    player.stop();
    std::lock_guard guard(w.lock);
    EXPECT_EQ(w.done_codes, std::vector<s32>{0});
    // Picture N is due at N * (N + 4) / 100 seconds, so 0, 0.05, 0.12, 0.21 and on with growing
    // gaps. About 13 fall within two seconds, which makes more than 5 a loose lower bound.
    EXPECT_GT(w.sizes.size(), 5u);
    // Dividing 0 by 0 would give a rate that is not a number, so the player has to answer
    // something finite.
    EXPECT_TRUE(std::isfinite(player.get_fps()));
}

TEST_F(VideoPlayerFfmpeg, SoundAloneEndsOnceTheRingHasPlayed) {
    const std::string clip = make_clip("sound.mp4", "-vn -c:a aac", 1.0);
    drivers::video_player_ffmpeg player(&audio);
    watcher w;
    w.attach(player);
    // Takes back what attach set, so the clip plays with no frame callback at all.
    player.frame_callback = nullptr;
    ASSERT_TRUE(player.open_file(host_path(clip)));
    EXPECT_EQ(player.get_video_size(), vec2(0, 0));
    // The end is expected once the ring has played, so the driver has to be pulling for it to
    // come.
    audio.start_pulling(256, 1024, 8000);
    player.play(nullptr);
    ASSERT_TRUE(w.wait_done());
    player.stop();
    std::lock_guard guard(w.lock);
    EXPECT_EQ(w.done_codes, std::vector<s32>{0});
    const std::vector<s16> mono = longest_sounding_run(drivers::test::channel_of(audio.last_output()->take_heard(), 1, 0));
    ASSERT_GT(mono.size(), 2048u);
    EXPECT_GT(drivers::test::goertzel_ratio(mono, audio.last_output()->sample_rate, 1000.0), 0.9);
}

// The samples from the first that is not 0, without the runs of 16 or more
// zeros an underrun leaves.
std::vector<s16> without_gaps(const std::vector<s16> &samples) {
    // Zeros are counted rather than copied, and a short run is put back once a later sample shows
    // that it lay inside the sound: 5, 0, 0, 7 stays as it is, while 5, twenty zeros, 7 becomes 5,
    // 7. Zeros at the very start or end are dropped whatever their number.
    std::vector<s16> kept;
    std::size_t zeros = 0;
    for (const s16 v : samples) {
        if (v == 0) {
            zeros++;
            continue;
        }
        if (zeros > 0 && zeros < 16 && !kept.empty()) {
            kept.insert(kept.end(), zeros, s16{0});
        }
        zeros = 0;
        kept.push_back(v);
    }
    return kept;
}

TEST_F(VideoPlayerFfmpeg, SoundLongerThanTheRingComesOutSampleForSample) {
    // Stereo PCM at 44.1 kHz for 3 s: 264,600 samples through a ring of
    // 131,072, in packets of 1,000 frames that do not divide it, and in
    // packets of a whole second, more than the ring has room for after the
    // first: sound waits for room, none is dropped.
    for (const int frames_per_packet : {1000, 44100}) {
        SCOPED_TRACE(frames_per_packet);
        const std::string clip = dir + "/pcm" + std::to_string(frames_per_packet) + ".mkv";
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                               "sine=frequency=1000:sample_rate=44100:samples_per_frame=" +
                               std::to_string(frames_per_packet) + " -t 3 -c:a pcm_s16le -ac 2 " + clip)
                                  .c_str()),
                  0);
        const std::string raw = dir + "/pcm.raw";
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i " + clip + " -f s16le " + raw).c_str()), 0);
        const std::vector<u8> bytes = read_all(raw);
        // Two bytes a sample, the channels interleaved; the same order is heard from the driver.
        std::vector<s16> want(bytes.size() / 2);
        std::memcpy(want.data(), bytes.data(), want.size() * 2);
        // The sound must be longer than the ring, or the test would pass without the player ever
        // waiting for room.
        ASSERT_GT(want.size(), 131072u);
        const std::vector<s16> sounding = without_gaps(want);
        // The sine starts at zero in both channels, so two leading samples may go. Losing more
        // would mean the filter eats real sound and the comparison proves little.
        ASSERT_GE(sounding.size(), want.size() - 2) << "the sine holds no long silence";

        drivers::video_player_ffmpeg player(&audio);
        watcher w;
        w.attach(player);
        ASSERT_TRUE(player.open_file(host_path(clip)));
        audio.start_pulling(256, 1024, 8000);
        player.play(nullptr);
        ASSERT_TRUE(w.wait_done());
        player.stop();
        audio.stop_pulling();
        ASSERT_EQ(audio.last_output()->channels, 2u);
        // Filtered the same way as the reference, so zeros that the driver heard during an
        // underrun do not count as differences.
        const std::vector<s16> heard = without_gaps(audio.last_output()->take_heard());
        // Equal lengths come first: mismatch below walks the second range without knowing its end.
        ASSERT_EQ(heard.size(), sounding.size());
        const auto differs = std::mismatch(heard.begin(), heard.end(), sounding.begin()).first;
        EXPECT_TRUE(differs == heard.end()) << "first difference at sample " << (differs - heard.begin());
    }
}

TEST_F(VideoPlayerFfmpeg, NothingIsReadWhileTheDriverIsSuspended) {
    const std::string clip = make_clip("held.3gp", "-c:v mpeg4 -c:a aac", 1.0);
    drivers::video_player_ffmpeg player(&audio);
    watcher w;
    w.attach(player);
    ASSERT_TRUE(player.open_file(host_path(clip)));
    // Sets the suspend reason before play, so the player starts out held.
    audio.suspend_reasons.fetch_or(drivers::audio_suspend_reason_system_paused);
    player.play(nullptr);
    // 200 ms would be time for about five pictures if the player did not hold back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard guard(w.lock);
        EXPECT_TRUE(w.sizes.empty());
    }
    audio.resume(drivers::audio_suspend_reason_system_paused);
    audio.start_pulling(256, 1024, 8000);
    ASSERT_TRUE(w.wait_done());
    player.stop();
    std::lock_guard guard(w.lock);
    // All 25 pictures of the second still arrive, so being held delays the clip but drops nothing.
    EXPECT_NEAR(static_cast<double>(w.sizes.size()), 25.0, 1.0);
}

TEST_F(VideoPlayerFfmpeg, WhatIsNoClipDoesNotOpenAndOneOpenIsAllThereIs) {
    write_all(dir + "/text.3gp", "this is no video at all");
    const std::string clip = make_clip("ok.3gp", "-c:v mpeg4 -c:a aac", 0.5);
    const std::string wav = dir + "/sound.wav";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i " + clip + " -vn " + wav).c_str()), 0);

    drivers::video_player_ffmpeg player(&audio);
    EXPECT_FALSE(player.open_file(host_path(dir + "/text.3gp")));
    EXPECT_FALSE(player.open_file(host_path(dir + "/missing.3gp")));
    // WAV is no video container.
    EXPECT_FALSE(player.open_file(host_path(wav)));
    memory_stream empty({});
    EXPECT_FALSE(player.open_custom_io(empty));
    // Failed opens leave no trace: the duration is 0, and the same player can open a proper clip
    // next.
    EXPECT_EQ(player.duration(), 0u);

    ASSERT_TRUE(player.open_file(host_path(clip)));
    // While a clip is open another open is refused, even of the same file; after close it works
    // again.
    EXPECT_FALSE(player.open_file(host_path(clip)));
    EXPECT_TRUE(player.set_volume(15));
    // The volume is capped at 10, and the stream gets a tenth of it as its gain: 15 becomes 10 and
    // 1.0, while 3 gives 0.3.
    EXPECT_EQ(player.volume(), 10u);
    ASSERT_NE(player.output_stream(), nullptr);
    EXPECT_FLOAT_EQ(player.output_stream()->get_volume(), 1.0f);
    player.set_volume(3);
    EXPECT_FLOAT_EQ(player.output_stream()->get_volume(), 0.3f);
    player.close();
    EXPECT_EQ(player.duration(), 0u);
    EXPECT_TRUE(player.open_file(host_path(clip)));
}

// Hostile clips: opened and, where they open, played, in a child under
// strace. The child opens a marker before and after; between them nothing
// outside the test folder is opened and no socket is made.
TEST(VideoPlayerHostile, DISABLED_Child) {
    const char *folder = std::getenv("TAVRIN_HOSTILE_DIR");
    ASSERT_NE(folder, nullptr);
    const std::string dir = folder;
    std::vector<std::vector<u8>> files;
    // Read into memory, with the audio driver made as well, before the first marker, so that what
    // lies between the markers is the player's doing.
    for (const char *name : {"playlist.3gp", "concat.mp4", "dref.mp4", "remote.3gp"}) {
        files.push_back(read_all(dir + "/" + name));
    }
    test_audio_driver audio{44100};
    ::access((dir + "/marker-begin").c_str(), F_OK);
    // The attempt to open is what the trace records, so the marker counts whether or not the file
    // exists.
    std::FILE *f = std::fopen((dir + "/marker-begin").c_str(), "r");
    if (f) {
        std::fclose(f);
    }
    for (auto &bytes : files) {
        memory_stream stream(bytes);
        drivers::video_player_ffmpeg player(&audio);
        watcher w;
        w.attach(player);
        // Refusing a clip and playing it are both fine here; the parent judges by what was opened
        // along the way, so neither the open nor the wait is checked.
        if (player.open_custom_io(stream)) {
            audio.start_pulling(256, 1024, 8000);
            player.play(nullptr);
            w.wait_done(std::chrono::seconds(60));
            player.stop();
            audio.stop_pulling();
        }
    }
    f = std::fopen((dir + "/marker-end").c_str(), "r");
    if (f) {
        std::fclose(f);
    }
}

TEST_F(VideoPlayerFfmpeg, HostileClipsOpenNoOtherFileAndNoSocket) {
    if (!have("strace") || !have("python3")) {
        GTEST_SKIP() << "strace and python3 are needed (packages strace, python3)";
    }
    // The names are those of clips but the contents are playlists pointing at other files or an
    // address, so a player that followed them would show it in the trace.
    write_all(dir + "/playlist.3gp", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile:///etc/passwd\n"
                                     "#EXTINF:10,\n/etc/hostname\n#EXT-X-ENDLIST\n");
    write_all(dir + "/remote.3gp", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:9/a.ts\n"
                                   "#EXT-X-ENDLIST\n");
    write_all(dir + "/concat.mp4", "ffconcat version 1.0\nfile '/etc/hostname'\nfile '/etc/passwd'\n");
    const std::string plain = make_clip("plain.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac", 0.5);
    const std::string script = std::string(TAVRIN_TEST_DATA_DIR) + "/make_dref_mp4.py";
    // Makes an MP4 from the plain clip with /etc/hostname passed in as the outside file.
    ASSERT_EQ(std::system(("python3 " + script + " " + plain + " " + dir + "/dref.mp4 /etc/hostname").c_str()), 0);

    const std::string log = dir + "/strace.log";
    // Resolved here because /proc/self means whichever process reads it; the child has to be this
    // same test program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // LeakSanitizer cannot run under ptrace; the child's leaks are the
    // other tests' to find.
    const std::string cmd = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 TAVRIN_HOSTILE_DIR=" + dir + " strace -f -qq -e trace=open,openat,connect -o " + log +
                            " " + self +
                            " --gtest_also_run_disabled_tests --gtest_filter=VideoPlayerHostile.DISABLED_Child"
                            " >/dev/null 2>&1";
    // strace exits with the status of the program it ran, so a failing or crashing child fails
    // this line.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    const drivers::test::traced_calls calls = drivers::test::calls_outside(log, dir);
    // Without both markers an empty list would prove nothing, as the child might have ended before
    // opening a clip.
    EXPECT_TRUE(calls.began && calls.ended) << "the child did not run through";
    // One failure for each entry, so a single run names them all.
    for (const std::string &l : calls.outside) {
        ADD_FAILURE() << "outside the test folder: " << l;
    }
}

} // namespace
