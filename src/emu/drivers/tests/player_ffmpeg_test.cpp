/*
 * Checks the FFmpeg audio player against the ffmpeg and ffprobe command-line tools, and its
 * stream-seeking callback on its own. The fixture has sox write a tone into a folder per test, and
 * tests open that tone, clips encoded from it, or bytes held in memory. Nothing sounds until a
 * test pulls frames from the test driver: pulling advances the position, brings on the done
 * callback that ends the wait loops, and fills the output that is then compared.
 */
#include <drivers/audio/player.h>

#include <audio/backend/ffmpeg/custom_io.h>
#include <audio/backend/ffmpeg/player_ffmpeg.h>

#include "support/log_capture.h"
#include "support/memory_stream.h"
#include "support/test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrin;
using drivers::test::test_audio_driver;

bool have(const char *tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Returns the command's standard output, gathered in pieces of up to 255 characters. If the pipe
// can't be opened the result is empty, which atof in the caller turns into a duration of 0.
std::string run_text(const std::string &command) {
    std::string out;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) {
            out += buf;
        }
        ::pclose(p);
    }
    return out;
}

// A file that can't be opened gives an empty vector, not an error.
std::vector<u8> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reinterprets the bytes as 16-bit samples in the host's byte order, so the s16le reference needs
// a little-endian host. An odd last byte is dropped: 5 bytes give 2 samples.
std::vector<s16> samples_of(const std::vector<u8> &bytes) {
    std::vector<s16> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

using drivers::test::best_correlation;
using drivers::test::memory_stream;

// FFmpeg takes what the seek callback answers as its new place: a seek the
// stream did not make (it stays, or stops at its end) answers an error.
TEST(FfmpegStreamIo, SeeksAnswerWhereTheStreamWentOrThatItDidNot) {
    memory_stream stream(std::vector<u8>(100, 7));
    struct seek_case {
        s64 offset;
        int whence;
        s64 answer;
        u64 at;
    };
    // The order matters, since one stream serves all rows and each starts where the last one left
    // it. From 100, -20 lands on 80; then -90 would be -10, so the answer is -1 and the stream
    // stays at 80. AVSEEK_SIZE reports the length, 100, without moving from 5, and the last row
    // would overflow when added to 5.
    const seek_case cases[] = {
        {10, SEEK_SET, 10, 10},
        {200, SEEK_SET, -1, 100},
        {-20, SEEK_CUR, 80, 80},
        {-90, SEEK_CUR, -1, 80},
        {0, SEEK_END, 100, 100},
        {-100, SEEK_END, 0, 0},
        {5, SEEK_SET | AVSEEK_FORCE, 5, 5},
        {0, AVSEEK_SIZE, 100, 5},
        {0, 7, -1, 5},
        {std::numeric_limits<s64>::max(), SEEK_CUR, -1, 5},
    };
    for (const seek_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << c.whence);
        EXPECT_EQ(drivers::ffmpeg_io::seek_stream(static_cast<common::ro_stream *>(&stream), c.offset, c.whence),
                  c.answer);
        EXPECT_EQ(stream.tell(), c.at);
    }
}

class PlayerFfmpeg : public ::testing::Test {
protected:
    // Stays empty when SetUp skips, which tells TearDown that there is no folder to remove.
    std::string dir;

    void SetUp() override {
        if (!have("sox") || !have("ffmpeg") || !have("ffprobe")) {
            GTEST_SKIP() << "sox, ffmpeg and ffprobe are needed (packages sox, ffmpeg)";
        }
        // The process id and test name keep tests running at the same time out of each other's
        // folders.
        dir = (std::filesystem::temp_directory_path() /
               ("tavrin_ffplayer_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
        std::filesystem::create_directories(dir);
        // Three seconds of two tones, 440 Hz left and 660 Hz right.
        ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 " + dir + "/tone.wav synth 3 sine 440 sine 660 gain -6")
                                  .c_str()),
                  0);
    }
    void TearDown() override {
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }

    // The options stand after the input, so they apply to the output file; with none, ffmpeg picks
    // the format from the name's extension.
    std::string encode(const std::string &name, const std::string &options) {
        const std::string out = dir + "/" + name;
        const std::string cmd =
            "ffmpeg -hide_banner -loglevel error -y -i " + dir + "/tone.wav " + options + " " + out;
        // The ASSERT macros need a void function, so a failed encode is recorded here and the path
        // is returned all the same.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }

    // Plays until the stream drains; everything heard.
    static std::vector<s16> play_out(test_audio_driver &driver, drivers::player &p, int &finished) {
        EXPECT_TRUE(p.play());
        // The limit, 2,048,000 frames or about 46 s at 44,100 Hz, makes a player that never
        // reports its end fail the caller's check on finished instead of hanging.
        for (int i = 0; i < 2000 && finished == 0; i++) {
            driver.pull(1024);
        }
        return driver.last_output()->take_heard();
    }
};

TEST_F(PlayerFfmpeg, ClipsOfEachFormatPlayLikeTheFfmpegTool) {
    const struct {
        const char *name;
        const char *options;
    } clips[] = {
        {"a.wav", ""},
        {"a.mp3", "-c:a libmp3lame -b:a 128k"},
        {"noxing.mp3", "-c:a libmp3lame -b:a 128k -write_xing 0"},
        {"a.m4a", "-c:a aac -ar 22050 -ac 2"},
        {"a.amr", "-c:a libopencore_amrnb -ar 8000 -ac 1 -b:a 12.2k"},
    };
    for (const auto &c : clips) {
        SCOPED_TRACE(c.name);
        const std::string path = encode(c.name, c.options);
        const std::string raw = dir + "/ref.raw";
        ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i " + path + " -f s16le " + raw).c_str()), 0);
        const std::vector<s16> want = samples_of(read_all(raw));
        const double ffprobe_s =
            std::atof(run_text("ffprobe -v error -show_entries format=duration -of csv=p=0 " + path).c_str());

        // The same clip is opened by path first, then from a memory stream, and both must match
        // the one reference.
        for (int custom = 0; custom < 2; custom++) {
            test_audio_driver driver;
            auto p = drivers::new_audio_player(&driver, drivers::player_type_ffmpeg);
            int finished = 0;
            p->notify_any_done([&](u8 *) { finished++; }, nullptr, 0);
            memory_stream stream(read_all(path));
            ASSERT_TRUE(custom ? p->open_custom(&stream) : p->open_url(path));
            p->set_volume(10);
            const u32 channels = p->get_dest_channel_count();
            const u32 rate = p->get_dest_freq();
            // Within one codec frame (1,152 samples at most here) of ffprobe's.
            EXPECT_NEAR(static_cast<double>(p->duration()) / 1e6, ffprobe_s, 1152.0 / rate + 0.001) << custom;
            const auto heard = play_out(driver, *p, finished);
            EXPECT_EQ(finished, 1);
            EXPECT_GE(best_correlation(want, heard, channels, 1200), 0.99) << custom;
        }
    }
}

TEST_F(PlayerFfmpeg, SeekBeforePlayAndRepeats) {
    const std::string path = dir + "/tone.wav";
    test_audio_driver driver;
    auto p = drivers::new_audio_player(&driver, drivers::player_type_ffmpeg);
    int finished = 0;
    p->notify_any_done([&](u8 *) { finished++; }, nullptr, 0);
    ASSERT_TRUE(p->open_url(path));
    EXPECT_EQ(p->duration(), 3000000u);
    p->set_position(2000000);
    ASSERT_TRUE(p->play());
    EXPECT_EQ(p->position(), 2000000u);
    driver.pull(4410);
    // 4,410 frames at 44,100 Hz are 0.1 s, so the position goes from 2.0 s to 2.1 s.
    EXPECT_EQ(p->position(), 2100000u);
    for (int i = 0; i < 100 && finished == 0; i++) {
        driver.pull(4410);
    }
    EXPECT_EQ(finished, 1);
    // The last second only, then silence.
    const auto heard = drivers::test::channel_of(driver.last_output()->take_heard(), 2, 0);
    std::size_t last = 0;
    for (std::size_t i = 0; i < heard.size(); i++) {
        if (heard[i] != 0) {
            last = i;
        }
    }
    // One second is left after the seek, 44,100 frames. The margin allows for a tone that ends on
    // zero samples.
    EXPECT_NEAR(static_cast<double>(last), 44100.0, 10.0);

    // Twice more with half a second between: 22,050 silent frames per gap.
    finished = 0;
    p->set_repeat(2, 500000);
    ASSERT_TRUE(p->play());
    for (int i = 0; i < 200 && finished == 0; i++) {
        driver.pull(4410);
    }
    EXPECT_EQ(finished, 1);
    const auto left = drivers::test::channel_of(driver.last_output()->take_heard(), 2, 0);
    // Three plays of 132,300 frames and two gaps of 22,050 make 441,000. This must hold before the
    // indexing below, which reaches frame 308,701.
    ASSERT_GE(left.size(), 3u * 132300 + 2 * 22050);
    // The first gap follows one play; the second follows two plays and a gap, at frame 286,650.
    // The first also shows that this play began at 0, not at the earlier seek.
    for (std::size_t gap : {132300u, 2 * 132300u + 22050u}) {
        EXPECT_TRUE(std::all_of(left.begin() + static_cast<std::ptrdiff_t>(gap),
                                left.begin() + static_cast<std::ptrdiff_t>(gap + 22050), [](s16 v) { return v == 0; }));
        // A sine passes through zero, so one sample could be 0 while the tone sounds; neighbours
        // are combined to tell tone from silence.
        EXPECT_NE(left[gap - 1] | left[gap - 2] | left[gap - 3], 0);
        EXPECT_NE(left[gap + 22050] | left[gap + 22051], 0);
    }
}

TEST_F(PlayerFfmpeg, DestinationEncodings) {
    test_audio_driver driver;
    // No clip is opened here: the encoding alone gives the player its default rate and channel
    // count, and until it is set a rate is refused.
    drivers::player_ffmpeg p(&driver);
    {
        drivers::test::log_capture log;
        EXPECT_FALSE(p.set_dest_freq(22050));
        EXPECT_TRUE(log.contains("No encoder is initialized!"));
    }
    EXPECT_FALSE(p.set_dest_encoding(0x12345678));
    ASSERT_TRUE(p.set_dest_encoding(drivers::player_encoding_pcm16));
    EXPECT_EQ(p.get_dest_freq(), 44100u);
    EXPECT_EQ(p.get_dest_channel_count(), 2u);
    EXPECT_TRUE(p.set_dest_freq(8000));
    EXPECT_EQ(p.get_dest_freq(), 8000u);
    // This rate is one more than a signed 32-bit integer can hold.
    EXPECT_FALSE(p.set_dest_freq(0x80000000u));
    EXPECT_FALSE(p.record());
    EXPECT_FALSE(p.crop());
}

TEST_F(PlayerFfmpeg, GuestDataNamingOtherFilesIsRefused) {
    // A WAV beside the test that each of these names: opening it through
    // the guest's data would mean FFmpeg reached outside that data.
    const std::string target = dir + "/tone.wav";
    // Two playlists, a concat script and a concat address point at a file that does exist, so a
    // refusal can't come from a missing target. The last two, plain text and zero bytes, name no
    // file and must fail as well.
    const std::string cases[] = {
        "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\nfile://" + target + "\n#EXT-X-ENDLIST\n",
        "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n" + target + "\n#EXT-X-ENDLIST\n",
        "ffconcat version 1.0\nfile '" + target + "'\n",
        "concat:" + target,
        "not a clip at all",
        std::string(),
    };
    for (const auto &text : cases) {
        test_audio_driver driver;
        auto p = drivers::new_audio_player(&driver, drivers::player_type_ffmpeg);
        memory_stream stream(std::vector<u8>(text.begin(), text.end()));
        EXPECT_FALSE(p->open_custom(&stream)) << text;
        // After a failed open, play must also return false.
        EXPECT_FALSE(p->play()) << text;
    }
}

} // namespace
