/*
 * Checks which player kinds the audio driver offers for some data, which backend the factory
 * makes, and how the test driver runs its streams. The kind tests ask through a stream and through
 * file names and compare ordered lists, the preferred MIDI player first. The stream tests drive
 * everything by hand: after start, pull asks an output callback for frames and push_input feeds an
 * input callback, so results can be compared sample by sample.
 */
#include <drivers/audio/audio.h>

#include <common/buffer.h>

#include "support/test_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
using drivers::player_type;

struct kind_case {
    const char *name;
    std::string bytes;
    u64 start_at;
    std::vector<player_type> expected;
};

TEST(audio_driver, player_kinds_go_by_the_midi_header) {
    drivers::test::test_audio_driver driver;
    driver.set_preferred_midi_backend(drivers::player_type_minibae);
    // The MIDI cases give the length 8 because the header holds zero bytes; built from the bare
    // literal, the string would end after MThd.
    const std::vector<kind_case> cases = {
        {"midi", std::string("MThd\0\0\0\6", 8), 0, {drivers::player_type_minibae, drivers::player_type_ffmpeg}},
        {"midi read from the middle", std::string("MThd\0\0\0\6", 8), 5,
         {drivers::player_type_minibae, drivers::player_type_ffmpeg}},
        {"short header", "MTh", 0, {drivers::player_type_ffmpeg}},
        {"empty", "", 0, {drivers::player_type_ffmpeg}},
        {"riff", "RIFF\x10\0\0\0WAVE", 2, {drivers::player_type_ffmpeg}},
        {"header later in the data", "xMThd", 0, {drivers::player_type_ffmpeg}},
    };
    for (const kind_case &c : cases) {
        SCOPED_TRACE(c.name);
        common::ro_buf_stream stream(reinterpret_cast<const u8 *>(c.bytes.data()), c.bytes.size());
        stream.seek(static_cast<s64>(c.start_at), common::seek_where::beg);
        const u64 before = stream.tell();
        // The header counts only at offset 0 of the data, wherever the stream stands: starting at
        // 5 still finds MThd, while xMThd does not match. The position is then put back, so a
        // caller can go on reading from where it was.
        EXPECT_EQ(driver.get_suitable_player_types(stream), c.expected);
        EXPECT_EQ(stream.tell(), before);
    }
}

TEST(audio_driver, player_kinds_of_files_and_the_preference) {
    drivers::test::test_audio_driver driver;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tavrin_audio_kinds_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string midi = (dir / "song.mid").string();
    const std::string other = (dir / "song.mp3").string();
    {
        std::FILE *f = std::fopen(midi.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("MThd\0\0\0\6", 1, 8, f);
        std::fclose(f);
        f = std::fopen(other.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("ID3", 1, 3, f);
        std::fclose(f);
    }
    // No preference was set on this driver, so tsf in front is the default.
    EXPECT_EQ(driver.get_suitable_player_types(midi),
              (std::vector<player_type>{drivers::player_type_tsf, drivers::player_type_ffmpeg}));
    EXPECT_EQ(driver.get_suitable_player_types(other), std::vector<player_type>{drivers::player_type_ffmpeg});
    // A file that cannot be opened shows no header, and the .mid ending alone does not bring in a
    // MIDI player.
    EXPECT_EQ(driver.get_suitable_player_types((dir / "missing.mid").string()),
              std::vector<player_type>{drivers::player_type_ffmpeg});

    // Only the two MIDI players can be preferred.
    driver.set_preferred_midi_backend(drivers::player_type_ffmpeg);
    driver.set_preferred_midi_backend(static_cast<player_type>(4));
    EXPECT_EQ(driver.get_preferred_midi_backend(), drivers::player_type_tsf);
    driver.set_preferred_midi_backend(drivers::player_type_minibae);
    EXPECT_EQ(driver.get_suitable_player_types(midi).front(), drivers::player_type_minibae);
    std::filesystem::remove_all(dir);
}

TEST(audio_driver, only_the_cubeb_backend_is_made) {
    // Made even where cubeb finds no device: it then makes no streams.
    EXPECT_NE(drivers::make_audio_driver(drivers::audio_driver_backend_cubeb, 100, drivers::player_type_tsf), nullptr);
    EXPECT_EQ(drivers::make_audio_driver(static_cast<drivers::audio_driver_backend>(7), 100,
                                         drivers::player_type_tsf),
              nullptr);
}

// The test driver itself keeps the stream rules the real drivers keep.
TEST(test_audio_driver, drains_suspends_and_scales_like_a_host_stream) {
    drivers::test::test_audio_driver driver(48000, 50);
    u64 left = 10;
    int drained = 0;
    // The callback returns the frames it really filled. With 10 in store, requests for 6 and 6
    // give 6 and then 4, and the short answer is what marks the end.
    auto stream = driver.new_output_stream(8000, 2, [&](s16 *out, u64 frames) {
        const u64 n = std::min(frames, left);
        for (u64 i = 0; i < n * 2; ++i) {
            out[i] = 1000;
        }
        left -= n;
        return n;
    });
    ASSERT_NE(stream, nullptr);
    stream->drained_callback = [&] { ++drained; };
    auto *test_stream = driver.last_output();
    driver.pull(4);
    EXPECT_TRUE(test_stream->take_heard().empty()) << "a stopped stream pulls nothing";

    ASSERT_TRUE(stream->start());
    driver.suspend_reasons.fetch_or(drivers::audio_suspend_reason_system_paused);
    // While a suspend reason is set the started stream is heard as silence, 4 frames of 2 channels
    // making 8 zeros, and the callback is not asked, so left stays at 10.
    driver.pull(4);
    EXPECT_EQ(test_stream->take_heard(), std::vector<s16>(8, 0));
    EXPECT_EQ(left, 10u);
    driver.resume(drivers::audio_suspend_reason_system_paused);

    driver.pull(6);
    EXPECT_EQ(test_stream->take_heard(), std::vector<s16>(12, 500)) << "master volume 50";
    driver.pull(6);
    // The 4 frames left become 8 samples at half volume and the other 2 frames are filled with
    // zeros. Running short also stops the stream.
    std::vector<s16> expected(8, 500);
    expected.resize(12, 0);
    EXPECT_EQ(test_stream->take_heard(), expected);
    EXPECT_EQ(drained, 1);
    EXPECT_FALSE(stream->is_playing());
    u64 frames = 0;
    ASSERT_TRUE(stream->current_frame_position(&frames));
    // Counts the frames the callback supplied, not the 4 suspended or the 2 padded ones.
    EXPECT_EQ(frames, 10u);
}

TEST(test_audio_driver, records_from_a_wav_and_writes_one) {
    drivers::test::test_audio_driver driver;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tavrin_audio_wav_" + std::to_string(::getpid()) + ".wav"))
                                 .string();
    drivers::test::wav_data wav{8000, 1, {}};
    for (int i = 0; i < 800; ++i) {
        // One period is 8 samples, so the 800 samples hold 100 whole periods.
        wav.samples.push_back(static_cast<s16>(8000.0 * std::sin(2 * M_PI * 1000.0 * i / 8000.0)));
    }
    ASSERT_TRUE(drivers::test::write_wav(path, wav));
    ASSERT_TRUE(driver.set_input_source_from_wav(path));
    std::vector<s16> recorded;
    auto in = driver.new_input_stream(8000, 1, [&](s16 *data, u64 frames) {
        recorded.insert(recorded.end(), data, data + frames);
        return frames;
    });
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(in->start());
    driver.push_input(500);
    driver.push_input(500);
    ASSERT_EQ(recorded.size(), 1000u);
    EXPECT_EQ(std::vector<s16>(recorded.begin(), recorded.begin() + 800), wav.samples);
    // The second push runs past the 800 samples of the WAV: it gets the last 300 and then 200
    // zeros.
    EXPECT_EQ(std::vector<s16>(recorded.begin() + 800, recorded.end()), std::vector<s16>(200, 0));
    EXPECT_GT(drivers::test::goertzel_ratio(wav.samples, 8000, 1000.0), 0.9);
    // In 0.1 s a 440 Hz wave also fits a whole number of periods, 44, so almost nothing of the
    // 1000 Hz tone leaks into it.
    EXPECT_LT(drivers::test::goertzel_ratio(wav.samples, 8000, 440.0), 0.05);
    std::filesystem::remove(path);
}

} // namespace
