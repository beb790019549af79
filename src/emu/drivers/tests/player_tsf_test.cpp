#include <drivers/audio/player.h>

#include <audio/backend/tinysoundfont/player_tsf.h>

#include <drivers/audio/soundfont/sf2.h>

#include "support/log_capture.h"
#include "support/memory_stream.h"
#include "support/midi_fixtures.h"
#include "support/test_audio.h"

#include <common/buffer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrin;
using drivers::test::onset;
using drivers::test::peak_hz;
using drivers::test::rms;
using drivers::test::slice;
using drivers::test::sound_fixtures;
using drivers::test::test_audio_driver;


struct rig : drivers::test::midi_rig {
    explicit rig(const std::string &midi, const std::string &bank = "tone.sf2")
        : midi_rig(drivers::player_type_tsf, drivers::midi_bank_type_sf2, bank, midi) {}

    std::vector<s16> play_out(u64 max_frames = 44100 * 6) { return midi_rig::play_out(max_frames); }
};

using drivers::test::memory_stream;

class PlayerTsf : public ::testing::Test {
protected:
    void SetUp() override {
        if (sound_fixtures().empty()) {
            FAIL() << "the fixture generator failed";
        }
    }
};

TEST_F(PlayerTsf, OneNoteSoundsOnTimeAtItsPitchAndFinishesOnce) {
    rig r("one_note.mid");
    EXPECT_EQ(r.player->get_player_type(), drivers::player_type_tsf);
    const auto left = r.play_out();
    EXPECT_EQ(r.finished, 1);
    EXPECT_FALSE(r.player->is_playing());
    // At its own frame, not its block's, after the 1 ms (43 frames) a
    // bank's default envelope delay asks and into the attack that follows.
    const std::size_t at = onset(left);
    EXPECT_NEAR(static_cast<double>(at), 22050.0 + 43, 8.0);
    EXPECT_GT(drivers::test::goertzel_ratio(slice(left, 600, 900), 44100, 440.0), 0.95);
    // Released at 1 s over 0.1 s, then silent.
    const auto tail = slice(left, 1120, 1500);
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](s16 v) { return v == 0; }));
}

TEST_F(PlayerTsf, EnvelopeDelayAndReleaseAsTheBankGivesThem) {
    {
        // The sample waits out the 20 ms delay and then plays whole: its
        // 2000 frames at 44,000 Hz last 2,004 frames here.
        rig r("one_note.mid", "envelope.sf2");
        const auto left = r.play_out();
        const std::size_t at = onset(left);
        EXPECT_NEAR(static_cast<double>(at), 22050.0 + 882, 8.0);
        std::size_t last = at;
        for (std::size_t i = at; i < left.size(); i++) {
            if (std::abs(left[i]) > 200) {
                last = i;
            }
        }
        EXPECT_NEAR(static_cast<double>(last - at), 2004.0, 16.0);
    }
    {
        // Released at 250 ms over 0.1 s, the level falls at a constant rate
        // in dB, 100 dB over the release time: 30 dB in 30 ms.
        rig r("tempo.mid");
        const auto left = r.play_out();
        const double fall_db = 20 * std::log10(rms(slice(left, 255, 265)) / rms(slice(left, 285, 295)));
        EXPECT_NEAR(fall_db, 30.0, 2.0);
    }
}

TEST_F(PlayerTsf, TempoChangesRunningStatusAndPitchByKey) {
    rig r("tempo.mid");
    const auto left = r.play_out();
    EXPECT_EQ(r.finished, 1);
    const struct {
        double ms;
        double hz;
    } notes[] = {{0, 440}, {500, 880}, {1000, 220}, {2000, 440}};
    for (const auto &n : notes) {
        const std::size_t at = onset(left, static_cast<std::size_t>(n.ms * 44.1 - 64 > 0 ? n.ms * 44.1 - 64 : 0));
        EXPECT_NEAR(static_cast<double>(at), n.ms * 44.1 + 43, 8.0) << n.ms;
        EXPECT_GT(drivers::test::goertzel_ratio(slice(left, n.ms + 50, n.ms + 200), 44100, n.hz), 0.9) << n.ms;
    }
    // Nothing sounds in the gap the slower tempo leaves (1.6 s to 2 s).
    const auto gap = slice(left, 1610, 1990);
    EXPECT_TRUE(std::all_of(gap.begin(), gap.end(), [](s16 v) { return v == 0; }));
}

TEST_F(PlayerTsf, ChannelOperations) {
    {
        // Program change on channel 10 selects the drum bank: its 1 kHz sample.
        rig r("drum.mid");
        const auto left = r.play_out();
        EXPECT_GT(drivers::test::goertzel_ratio(slice(left, 10, 60), 44100, 1000.0), 0.9);
    }
    {
        // Two semitones up from 500 ms.
        rig r("bend.mid");
        const auto left = r.play_out();
        EXPECT_GT(drivers::test::goertzel_ratio(slice(left, 100, 400), 44100, 440.0), 0.9);
        EXPECT_GT(drivers::test::goertzel_ratio(slice(left, 600, 1400), 44100, 440.0 * std::pow(2.0, 2.0 / 12)),
                  0.9);
    }
    {
        // Loudness goes with the square of velocity and of channel volume.
        rig r("loudness.mid");
        const auto left = r.play_out();
        const double full = rms(slice(left, 100, 400));
        const double soft = rms(slice(left, 1100, 1400));
        const double quiet = rms(slice(left, 2100, 2400));
        EXPECT_NEAR(soft / full, (64.0 / 127) * (64.0 / 127), 0.02);
        EXPECT_NEAR(quiet / full, (64.0 / 127) * (64.0 / 127) / ((100.0 / 127) * (100.0 / 127)), 0.03);
    }
}

TEST_F(PlayerTsf, RepeatsLeaveSilenceAfterEachPass) {
    const struct {
        s64 silence_us;
        std::size_t frames;
    } cases[] = {{250000, 11025}, {100000, 4410}};
    for (const auto &c : cases) {
        rig r("short_note.mid");
        r.player->set_repeat(1, c.silence_us);
        const auto left = r.play_out();
        EXPECT_EQ(r.finished, 1) << c.silence_us;
        // The longest run of zeros between the two passes: the gap, plus
        // at most the rest of the block the note was released in.
        const std::size_t first_end = 200 * 441 / 10;
        const std::size_t second = onset(left, first_end + 500);
        std::size_t run = 0, longest = 0;
        for (std::size_t i = first_end; i < second; i++) {
            run = left[i] == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        EXPECT_GE(longest, c.frames) << c.silence_us;
        EXPECT_LE(longest, c.frames + 66) << c.silence_us;
        // The second pass sounds, then the song ends for good.
        EXPECT_LT(second, left.size());
        EXPECT_FALSE(r.player->is_playing());
    }
}

TEST_F(PlayerTsf, StopPauseAndTheFixedAnswers) {
    rig r("one_note.mid");
    EXPECT_EQ(r.player->volume(), 10u);
    EXPECT_FALSE(r.player->set_volume(11));
    EXPECT_FALSE(r.player->record());
    EXPECT_FALSE(r.player->crop());
    EXPECT_FALSE(r.player->set_dest_freq(8000));
    EXPECT_EQ(r.player->get_dest_freq(), 0u);
    {
        drivers::test::log_capture log;
        r.player->set_position(1000);
        EXPECT_TRUE(log.contains("Set position is not yet supported with TSF driver!"));
    }
    ASSERT_TRUE(r.player->play());
    EXPECT_TRUE(r.player->is_playing());
    r.driver.pull(22050);
    EXPECT_EQ(r.player->position(), 500000u);
    r.player->pause();
    r.driver.pull(4410);
    EXPECT_EQ(r.player->position(), 500000u);
    EXPECT_TRUE(r.player->play());
    EXPECT_TRUE(r.player->stop());
    EXPECT_FALSE(r.player->is_playing());
    r.driver.last_output()->take_heard();
    r.driver.pull(44100 * 2);
    const auto after = r.driver.last_output()->take_heard();
    EXPECT_EQ(r.finished, 0);
    // The stream runs on, silent, after a stop.
    EXPECT_EQ(after.size(), 44100u * 4);
}

TEST_F(PlayerTsf, BadFilesAndMissingBank) {
    {
        drivers::test::log_capture log;
        rig r("", "no_such_bank.sf2");
        EXPECT_TRUE(log.contains("Failed to load SF2 bank: "));
        EXPECT_FALSE(r.player->open_url(sound_fixtures() + "/one_note.mid"));
        EXPECT_FALSE(r.player->play());
        r.driver.last_output()->start();
        r.driver.pull(1000);
        const auto heard = r.driver.last_output()->take_heard();
        EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](s16 v) { return v == 0; }));
    }
    {
        rig r("one_note.mid");
        // A bank given as a MIDI file and a MIDI file given as a bank are refused.
        EXPECT_FALSE(r.player->open_url(sound_fixtures() + "/tone.sf2"));
        r.driver.set_bank_path(drivers::midi_bank_type_sf2, host_path(sound_fixtures() + "/one_note.mid"));
        // The old list and bank stay.
        const auto left = r.play_out();
        EXPECT_EQ(r.finished, 1);
        EXPECT_NEAR(static_cast<double>(onset(left)), 22050.0, 64.0);
    }
    {
        // From a stream, as guest memory arrives.
        rig r("");
        std::ifstream in(sound_fixtures() + "/one_note.mid", std::ios::binary);
        std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        memory_stream stream(std::move(bytes));
        EXPECT_TRUE(r.player->open_custom(&stream));
        const auto left = r.play_out();
        EXPECT_EQ(r.finished, 1);
    }
}

TEST_F(PlayerTsf, DebianGeneralMidiBankPlaysTheNote) {
    const std::string bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!std::filesystem::exists(bank)) {
        GTEST_SKIP() << bank << " is absent (timgm6mb-soundfont)";
    }
    test_audio_driver driver;
    driver.set_bank_path(drivers::midi_bank_type_sf2, host_path(bank));
    auto p = drivers::new_audio_player(&driver, drivers::player_type_tsf);
    int finished = 0;
    p->notify_any_done([&](u8 *) { finished++; }, nullptr, 0);
    ASSERT_TRUE(p->open_url(sound_fixtures() + "/one_note.mid"));
    ASSERT_TRUE(p->play());
    for (int i = 0; i < 400 && finished == 0; i++) {
        driver.pull(512);
    }
    EXPECT_EQ(finished, 1);
    const auto left = drivers::test::channel_of(driver.last_output()->take_heard(), 2, 0);
    // The bank's piano sample for this key opens with 60 zero samples (about
    // 6 ms as played here): its first sound comes within that of 500 ms.
    const auto first = std::find_if(left.begin(), left.end(), [](s16 v) { return v != 0; });
    EXPECT_GE(first - left.begin(), 22050 - 64);
    EXPECT_LE(first - left.begin(), 22050 + 441);
    // The piano's A4: its fundamental above both neighbouring semitones.
    const auto note = slice(left, 550, 950);
    const double at = drivers::test::goertzel_ratio(note, 44100, 440.0);
    EXPECT_GT(at, 4 * drivers::test::goertzel_ratio(note, 44100, 415.3));
    EXPECT_GT(at, 4 * drivers::test::goertzel_ratio(note, 44100, 466.2));
}

TEST_F(PlayerTsf, ZonesOutsideTheBankAreDropped) {
    std::ifstream in(sound_fixtures() + "/bad_offsets.sf2", std::ios::binary);
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    drivers::sf2::bank bank;
    ASSERT_TRUE(drivers::sf2::parse(bytes.data(), bytes.size(), bank));
    ASSERT_EQ(bank.presets.size(), 1u);
    // Only the zone on keys 60 to 70 is left, and its loop is not.
    ASSERT_EQ(bank.presets[0].regions.size(), 1u);
    EXPECT_EQ(bank.presets[0].regions[0].lo_key, 60);
    EXPECT_EQ(bank.presets[0].regions[0].loop_mode, 0u);
    // Every byte cut off in turn: a refusal or a bank, never a read outside.
    for (std::size_t n = 0; n < bytes.size(); n += 7) {
        drivers::sf2::bank cut;
        drivers::sf2::parse(bytes.data(), n, cut);
    }
}

TEST(PlayerTsfSamples, FloatConversion) {
    const struct {
        float in;
        s16 out;
    } cases[] = {{1.2f, 32767}, {-1.2f, -32768}, {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0}, {1.0f, 32767}};
    for (const auto &c : cases) {
        EXPECT_EQ(drivers::float_to_s16(c.in), c.out) << c.in;
    }
}

} // namespace
