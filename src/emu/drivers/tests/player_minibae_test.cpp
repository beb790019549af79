#include <drivers/audio/player.h>

#include <audio/backend/bae_platimpl/bae_platimpl.h>
#include <audio/backend/minibae/bae.h>
#include <audio/backend/minibae/player_minibae.h>

#include "support/log_capture.h"
#include "support/memory_stream.h"
#include "support/midi_fixtures.h"
#include "support/test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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


std::vector<u8> bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const std::string &path, const std::vector<u8> &b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
}

// A format 0 file at 96 ticks per quarter and 500,000 us per quarter (one
// tick is 5.208 ms); events are (delta ticks, bytes).
std::vector<u8> smf(const std::vector<std::pair<u32, std::vector<u8>>> &events) {
    std::vector<u8> body;
    for (const auto &[delta, bytes] : events) {
        u8 v[4];
        int n = 0;
        u32 d = delta;
        v[n++] = d & 0x7F;
        while (d >>= 7) {
            v[n++] = 0x80 | (d & 0x7F);
        }
        while (n) {
            body.push_back(v[--n]);
        }
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    body.insert(body.end(), {0, 0xFF, 0x2F, 0});
    std::vector<u8> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k'};
    const u32 size = static_cast<u32>(body.size());
    out.insert(out.end(), {static_cast<u8>(size >> 24), static_cast<u8>(size >> 16), static_cast<u8>(size >> 8),
                           static_cast<u8>(size)});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct rig : drivers::test::midi_rig {
    explicit rig(const std::string &midi, const std::string &bank = "defaultbank.hsb")
        : midi_rig(drivers::player_type_minibae, drivers::midi_bank_type_hsb, bank, midi) {}

    drivers::BAESong song() const { return static_cast<drivers::player_minibae *>(player.get())->song(); }

    std::vector<s16> play_out(u64 max_frames = 44100 * 8) { return midi_rig::play_out(max_frames); }
};

double key_hz(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

bool silent(const std::vector<s16> &s) {
    return std::all_of(s.begin(), s.end(), [](s16 v) { return v == 0; });
}

class PlayerMinibae : public ::testing::Test {
protected:
    void SetUp() override {
        if (sound_fixtures().empty()) {
            FAIL() << "the fixture generators failed";
        }
    }
};

// First in the file: the shared mixer keeps the first bank it loads.
TEST_F(PlayerMinibae, MissingBankLogsAndStaysSilent) {
    drivers::test::log_capture log;
    rig r("", "no_such_bank.hsb");
    EXPECT_FALSE(r.player->open_url(sound_fixtures() + "/one_note.mid"));
    EXPECT_TRUE(log.contains("Failed to load miniBae banks!"));
    EXPECT_FALSE(r.player->play());
    EXPECT_FALSE(r.player->is_playing());
    r.driver.pull(2048);
    for (std::size_t i = 0; i < r.driver.output_count(); i++) {
        EXPECT_TRUE(silent(r.driver.last_output()->take_heard()));
    }
}

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

// The song's first 1.5 s from its first sound: where the card's queue left
// the start of a song differs from one play to the next.
std::vector<s16> from_onset(const std::vector<s16> &s) {
    const std::size_t at = onset(s);
    return std::vector<s16>(s.begin() + static_cast<std::ptrdiff_t>(at),
                            s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), at + 66150)));
}

// Runs `body` in a child process, where the shared mixer has not yet loaded
// a bank whatever the tests before did; its failures count here.
void in_child(const std::string &name, const std::function<void()> &body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << name;
    if (child == 0) {
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
}

// Early in the file: the shared mixer keeps the first bank it loads.
TEST_F(PlayerMinibae, UnreadableBankPlaysTheBuiltInOneAndSaysSoOnce) {
    const std::string built_in = sound_fixtures() + "/defaultbank.hsb";
    const std::string root = sound_fixtures() + "/resource_root";
    std::filesystem::create_directories(root + "/resources");
    std::filesystem::copy_file(built_in, root + "/resources/defaultbank.hsb",
                               std::filesystem::copy_options::overwrite_existing);
    // A resource file as other makers' HSB banks are ("IREZ", version 1, one
    // instrument resource), and our own bank cut short.
    std::vector<u8> irez = {'I', 'R', 'E', 'Z', 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 'I', 'N', 'S', 'T', 0, 0, 0, 1,
                            5, 'P', 'i', 'a', 'n', 'o', 0, 0, 0, 16};
    irez.resize(irez.size() + 16, 0x5A);
    const std::vector<u8> whole = bytes_of(built_in);
    put(sound_fixtures() + "/beatnik.hsb", irez);
    put(sound_fixtures() + "/cut.hsb", std::vector<u8>(whole.begin(), whole.begin() + whole.size() / 2));
    const std::vector<u8> midi = bytes_of(sound_fixtures() + "/one_note.mid");

    for (const char *name : {"beatnik.hsb", "cut.hsb"}) {
        in_child(name, [&] {
            set_runtime_resource_root(host_path(root));
            drivers::test::log_capture log;
            rig r("one_note.mid", name);
            EXPECT_TRUE(r.player->open_url(sound_fixtures() + "/one_note.mid"));
            drivers::test::memory_stream stream(midi);
            EXPECT_TRUE(r.player->open_custom(&stream));
            const auto heard = r.play_out();
            EXPECT_EQ(r.finished, 1);
            EXPECT_EQ(count_of(log.text(), "cannot be read"), 1u) << log.text();
            EXPECT_EQ(count_of(log.text(), "the built-in bank plays instead"), 1u);
            EXPECT_FALSE(log.contains("Failed to load miniBae banks!"));

            // The same song with the built-in bank named: the same sound.
            r.driver.set_bank_path(drivers::midi_bank_type_hsb, host_path(built_in));
            ASSERT_TRUE(r.player->open_url(sound_fixtures() + "/one_note.mid"));
            r.finished = 0;
            const auto reference = r.play_out();
            ASSERT_GT(rms(reference), 0.0);
            EXPECT_EQ(from_onset(heard), from_onset(reference));

            // Named again while the mixer runs: the bank in use stays, and
            // the user is told once, as on the screen.
            std::vector<std::string> told;
            r.driver.set_user_notice([&](std::string text) { told.push_back(std::move(text)); });
            r.driver.set_bank_path(drivers::midi_bank_type_hsb, host_path(sound_fixtures() + "/" + name));
            for (int i = 0; i < 3; i++) {
                EXPECT_TRUE(r.player->open_url(sound_fixtures() + "/one_note.mid")) << i;
            }
            r.finished = 0;
            EXPECT_EQ(from_onset(r.play_out()), from_onset(reference));
            EXPECT_EQ(count_of(log.text(), "the bank in use stays"), 1u) << log.text();
            ASSERT_EQ(told.size(), 1u);
            EXPECT_NE(told[0].find("cannot be read: the bank in use stays"), std::string::npos) << told[0];
        });
    }
}

TEST_F(PlayerMinibae, OneNoteOnTimeAtItsPitchAndFinishesOnce) {
    rig r("one_note.mid");
    EXPECT_EQ(r.player->get_player_type(), drivers::player_type_minibae);
    const auto left = r.play_out();
    EXPECT_EQ(r.finished, 1);
    EXPECT_FALSE(r.player->is_playing());
    // At its own frame, not at the start of the block it falls in.
    EXPECT_NEAR(static_cast<double>(onset(left)), 22050.0, 8.0);
    EXPECT_NEAR(peak_hz(slice(left, 600, 900)), 440.0, 4.4);
    // Released at 1 s over the piano's 250 ms, then silent.
    EXPECT_GT(rms(slice(left, 1000, 1100)), 0.0);
    EXPECT_TRUE(silent(slice(left, 1300, 1800)));
}

TEST_F(PlayerMinibae, NotesOfAScaleThroughTempoChanges) {
    rig r("tempo.mid");
    const auto left = r.play_out();
    EXPECT_EQ(r.finished, 1);
    const struct {
        double ms;
        int key;
    } notes[] = {{0, 69}, {500, 81}, {1000, 57}, {2000, 69}};
    for (const auto &n : notes) {
        const std::size_t from = n.ms * 44.1 > 64 ? static_cast<std::size_t>(n.ms * 44.1 - 64) : 0;
        // The note before still rings out its release: the new onset is
        // where the level jumps.
        if (n.ms == 0 || n.ms == 2000) {
            EXPECT_NEAR(static_cast<double>(onset(left, from)), n.ms * 44.1, 8.0) << n.ms;
        }
        EXPECT_NEAR(peak_hz(slice(left, n.ms + 60, n.ms + 260)), key_hz(n.key), key_hz(n.key) * 0.01) << n.ms;
    }
    // The slower tempo leaves 1.5 s to 2 s empty once the release is over.
    EXPECT_TRUE(silent(slice(left, 1800, 1990)));
}

TEST_F(PlayerMinibae, ChordsOnThreeChannelsAndTheDrumKit) {
    // C major on channels 1 to 3 for 500 ms, each with its own program.
    const std::string chord = sound_fixtures() + "/chord.mid";
    put(chord, smf({{0, {0xC0, 0}},
                    {0, {0xC1, 16}},
                    {0, {0xC2, 40}},
                    {0, {0x90, 60, 100}},
                    {0, {0x91, 64, 100}},
                    {0, {0x92, 67, 100}},
                    {96, {0x80, 60, 0}},
                    {0, {0x81, 64, 0}},
                    {0, {0x82, 67, 0}}}));
    rig r("chord.mid");
    const auto left = r.play_out();
    EXPECT_EQ(r.finished, 1);
    const auto held = slice(left, 150, 450);
    for (int key : {60, 64, 67}) {
        EXPECT_GT(drivers::test::goertzel_ratio(held, 44100, key_hz(key)), 0.1) << key;
    }
    EXPECT_LT(drivers::test::goertzel_ratio(held, 44100, key_hz(62)), 0.01);

    // Channel 10 plays the kit whatever its program: a burst at once that
    // dies away, then the song is over.
    rig d("drum.mid");
    const auto drum = d.play_out();
    EXPECT_EQ(d.finished, 1);
    EXPECT_LT(onset(drum), 64u);
    EXPECT_GT(rms(slice(drum, 0, 50)), 1000.0);
    EXPECT_TRUE(silent(slice(drum, 200, 400)));
}

TEST_F(PlayerMinibae, RepeatsLeaveTheSilenceAskedForAndFinishOnce) {
    rig r("short_note.mid");
    r.player->set_repeat(1, 250000);
    const auto left = r.play_out();
    EXPECT_EQ(r.finished, 1);
    // Between the passes: the release, then the silence (to within the
    // block the release ended in).
    const std::size_t first_end = 200 * 441 / 10;
    const std::size_t second = onset(left, first_end + 15000);
    ASSERT_LT(second, left.size());
    std::size_t run = 0, longest = 0;
    for (std::size_t i = first_end; i < second; i++) {
        run = left[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_GE(longest, 11025u);
    EXPECT_LE(longest, 11025u + 8u);
    EXPECT_NEAR(peak_hz(slice(left, second / 44.1 + 40, second / 44.1 + 160)), 440.0, 4.4);
    EXPECT_FALSE(r.player->is_playing());
}

TEST_F(PlayerMinibae, EngineValuesStopPauseAndPosition) {
    rig r("one_note.mid");
    drivers::BAESong song = r.song();
    ASSERT_NE(song, nullptr);
    s16 loops = 0;
    r.player->set_repeat(-1, 0);
    ASSERT_EQ(drivers::BAESong_GetLoops(song, &loops), 0);
    EXPECT_EQ(loops, 32767);
    r.player->set_repeat(3, 1000);
    drivers::BAESong_GetLoops(song, &loops);
    EXPECT_EQ(loops, 3);
    r.player->set_repeat(0, 0);

    drivers::BAE_UNSIGNED_FIXED volume = 0;
    EXPECT_TRUE(r.player->set_volume(7));
    ASSERT_EQ(drivers::BAESong_GetVolume(song, &volume), 0);
    EXPECT_EQ(volume, 45875u);
    EXPECT_FALSE(r.player->set_volume(11));
    EXPECT_FALSE(r.player->set_dest_freq(8000));
    EXPECT_EQ(r.player->get_dest_freq(), 0u);
    EXPECT_FALSE(r.player->record());

    // Position runs with the song and stands still while paused.
    ASSERT_TRUE(r.player->play());
    EXPECT_TRUE(r.player->is_playing());
    // Pulls of whole slices leave nothing queued in between.
    r.driver.pull(256 * 43);
    const u64 at = r.player->position();
    EXPECT_NEAR(static_cast<double>(at), 256 * 43 / 0.0441, 1500.0);
    r.player->pause();
    r.driver.pull(256 * 16);
    EXPECT_EQ(r.player->position(), at);
    EXPECT_TRUE(r.player->play());
    r.driver.pull(256 * 16);
    EXPECT_GT(r.player->position(), at);

    // A seek to 600 ms lands inside the note, which the seek skips.
    r.player->set_position(600000);
    EXPECT_NEAR(static_cast<double>(r.player->position()), 600000.0, 2000.0);
    r.driver.last_output()->take_heard();
    r.driver.pull(256 * 16);
    EXPECT_TRUE(silent(drivers::test::channel_of(r.driver.last_output()->take_heard(), 2, 0)));

    // A stopped song reports nothing.
    EXPECT_TRUE(r.player->stop());
    EXPECT_FALSE(r.player->is_playing());
    r.driver.pull(256 * 345);
    EXPECT_EQ(r.finished, 0);

    // From guest memory, after a stop: plays from the start again.
    drivers::test::memory_stream stream(bytes_of(sound_fixtures() + "/one_note.mid"));
    EXPECT_TRUE(r.player->open_custom(&stream));
    EXPECT_TRUE(r.player->set_volume(10));
    r.driver.last_output()->take_heard();
    const auto left = r.play_out();
    EXPECT_EQ(r.finished, 1);
    EXPECT_NEAR(static_cast<double>(onset(left)), 22050.0, 64.0);
}

TEST_F(PlayerMinibae, BanksOfAnotherFormatAreRefused) {
    drivers::BAEMixer m = drivers::BAEMixer_New();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(drivers::BAEMixer_Open(m, 44100, 2, 7, 64, 0, 32, false), 0);
    drivers::BAEBankToken token = 0;
    const std::string good = sound_fixtures() + "/defaultbank.hsb";
    std::vector<u8> bank = bytes_of(good);
    std::vector<u8> truncated(bank.begin(), bank.end() - 1);
    std::vector<u8> bad_loop = bank;
    // The first instrument's loop end past its frames.
    bad_loop[8 + 16] = 0xFF;
    bad_loop[8 + 17] = 0xFF;
    put(sound_fixtures() + "/truncated.hsb", truncated);
    put(sound_fixtures() + "/bad_loop.hsb", bad_loop);
    for (const char *name : {"tone.sf2", "one_note.mid", "truncated.hsb", "bad_loop.hsb", "missing.hsb"}) {
        EXPECT_NE(drivers::BAEMixer_AddBankFromFile(m, (sound_fixtures() + "/" + name).c_str(), &token), 0) << name;
    }
    EXPECT_EQ(drivers::BAEMixer_AddBankFromFile(m, good.c_str(), &token), 0);
    EXPECT_EQ(drivers::BAEMixer_UnloadBank(m, token), 0);
    EXPECT_NE(drivers::BAEMixer_UnloadBank(m, token), 0);

    drivers::BAESong song = drivers::BAESong_New(m);
    EXPECT_NE(drivers::BAESong_LoadMidiFromFile(song, (sound_fixtures() + "/tone.sf2").c_str(), true), 0);
    EXPECT_NE(drivers::BAESong_Start(song, 0), 0);
    drivers::BAESong_Delete(song);
    drivers::BAEMixer_Delete(m);
}

TEST_F(PlayerMinibae, GuestCallsBesideTheAudioThread) {
    const std::vector<u8> midi = bytes_of(sound_fixtures() + "/short_note.mid");
    for (int round = 0; round < 3; round++) {
        rig r("short_note.mid");
        r.driver.start_pulling(64, 1024, 200, static_cast<u32>(round + 1));
        for (int i = 0; i < 40; i++) {
            EXPECT_TRUE(r.player->play());
            r.player->set_volume(static_cast<u32>(i % 11));
            r.player->set_repeat(i % 3 - 1, 1000);
            if (i % 4 == 0) {
                r.player->pause();
            }
            r.player->position();
            r.player->is_playing();
            if (i % 5 == 0) {
                drivers::test::memory_stream stream(midi);
                EXPECT_TRUE(r.player->open_custom(&stream));
            }
            if (i % 7 == 0) {
                r.driver.set_bank_path(drivers::midi_bank_type_hsb, host_path(sound_fixtures() + "/defaultbank.hsb"));
            }
            ::usleep(300);
            EXPECT_TRUE(r.player->stop());
        }
        // Destroyed while the thread still pulls the card.
        r.player.reset();
        ::usleep(2000);
        r.driver.stop_pulling();
    }
}

TEST(MinibaeHostLayer, CardSlicesVolumeMuteAndDeactivation) {
    {
        drivers::test::log_capture log;
        EXPECT_EQ(drivers::BAE_AquireAudioCard(nullptr, 44100, 2, 8), -1);
        EXPECT_TRUE(log.contains("Unable to create non-16 bit stream (bitGiven=8)"));
    }
    drivers::BAE_SetActiveAudioDriver(nullptr);
    EXPECT_EQ(drivers::BAE_AquireAudioCard(nullptr, 44100, 2, 16), -1);

    test_audio_driver driver;
    drivers::BAE_SetActiveAudioDriver(&driver);
    EXPECT_EQ(drivers::BAE_GetActiveAudioDriver(), &driver);
    ASSERT_EQ(drivers::BAE_AquireAudioCard(nullptr, 44100, 2, 16), 0);
    drivers::audio_output_stream *card = drivers::bae_card_stream();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(driver.output_count(), 1u);
    EXPECT_TRUE(card->is_playing());

    // One slice asked with nothing queued is rendered straight out; a slice
    // and a half renders two and keeps the half.
    const u64 slice = static_cast<u64>(drivers::BAE_GetMaxSamplePerSlice());
    const struct {
        u64 frames;
        u64 slices;
        u64 queued;
    } pulls[] = {{slice, 1, 0}, {slice + slice / 2, 2, slice}, {slice / 2, 0, 0}, {slice, 1, 0}};
    for (const auto &p : pulls) {
        const u64 before = drivers::bae_slices_rendered();
        driver.pull(p.frames);
        EXPECT_EQ(drivers::bae_slices_rendered() - before, p.slices) << p.frames;
        EXPECT_EQ(drivers::bae_queued_samples(), p.queued) << p.frames;
    }
    // Heard at the card's rate: every pull came out whole.
    EXPECT_EQ(driver.last_output()->take_heard().size(), (slice * 3 + slice / 2 + slice / 2) * 2);

    // A suspended driver hears silence and the engine renders nothing.
    driver.suspend_reasons.fetch_or(drivers::audio_suspend_reason_system_paused);
    const u64 slices = drivers::bae_slices_rendered();
    driver.pull(slice * 2);
    EXPECT_EQ(drivers::bae_slices_rendered(), slices);
    EXPECT_TRUE(silent(driver.last_output()->take_heard()));
    driver.suspend_reasons = 0;

    // Hardware volume is the card's in 8.8; muting keeps the first volume.
    card->set_volume(0.5f);
    EXPECT_EQ(drivers::BAE_GetHardwareVolume(), 128);
    drivers::BAE_SetHardwareVolume(64);
    EXPECT_FLOAT_EQ(card->get_volume(), 0.25f);
    EXPECT_FALSE(drivers::BAE_IsMuted());
    drivers::BAE_Mute();
    drivers::BAE_Mute();
    EXPECT_TRUE(drivers::BAE_IsMuted());
    EXPECT_FLOAT_EQ(card->get_volume(), 0.0f);
    EXPECT_EQ(drivers::BAE_GetHardwareVolume(), 64);
    drivers::BAE_Unmute();
    EXPECT_FALSE(drivers::BAE_IsMuted());
    EXPECT_FLOAT_EQ(card->get_volume(), 0.25f);

    // The card moves with the active driver and goes with its driver.
    {
        test_audio_driver other;
        drivers::BAE_SetActiveAudioDriver(&other);
        EXPECT_EQ(driver.output_count(), 0u);
        ASSERT_EQ(other.output_count(), 1u);
        EXPECT_EQ(other.last_output()->sample_rate, 44100u);
        EXPECT_EQ(other.last_output()->channels, 2u);
        EXPECT_TRUE(other.last_output()->is_playing());
    }
    EXPECT_EQ(drivers::BAE_GetActiveAudioDriver(), nullptr);
    EXPECT_EQ(drivers::bae_card_stream(), nullptr);
    // A driver made active later gets the card again.
    drivers::BAE_SetActiveAudioDriver(&driver);
    EXPECT_EQ(driver.output_count(), 1u);
    drivers::BAE_DriverDeactivated(&driver);
    EXPECT_EQ(driver.output_count(), 0u);
    EXPECT_EQ(drivers::BAE_GetActiveAudioDriver(), nullptr);
    EXPECT_EQ(drivers::BAE_GetHardwareVolume(), 256);
    drivers::BAE_ReleaseAudioCard(nullptr);
}

TEST(MinibaeHostLayer, Files) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("tavrin_bae_file_" + std::to_string(::getpid()))).string();
    const s64 w = drivers::BAE_FileOpenForWrite(path.c_str());
    ASSERT_GE(w, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<u8> data(300, 7);
    EXPECT_EQ(drivers::BAE_WriteFile(w, data.data(), 300), 300);
    drivers::BAE_FileClose(w);

    const s64 r = drivers::BAE_FileOpenForRead(path.c_str());
    ASSERT_GE(r, 0);
    ASSERT_EQ(drivers::BAE_SetFilePosition(r, 100), 0);
    EXPECT_EQ(drivers::BAE_GetFilePosition(r), 100u);
    EXPECT_EQ(drivers::BAE_GetFileLength(r), 300u);
    EXPECT_EQ(drivers::BAE_GetFilePosition(r), 0u);
    u8 buf[400];
    EXPECT_EQ(drivers::BAE_ReadFile(r, buf, 400), 300);
    EXPECT_EQ(drivers::BAE_SetFileLength(r, 10), -1);
    EXPECT_EQ(drivers::BAE_WriteFile(r, buf, 1), -1);
    drivers::BAE_FileClose(r);
    EXPECT_EQ(drivers::BAE_FileOpenForReadWrite((path + ".none").c_str()), -1);
    EXPECT_EQ(drivers::BAE_FileDelete(path.c_str()), 0);
    EXPECT_EQ(drivers::BAE_FileDelete(path.c_str()), -1);
    // Create truncates.
    ASSERT_EQ(drivers::BAE_FileCreate(path.c_str()), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(drivers::BAE_FileDelete(path.c_str()), 0);
    EXPECT_EQ(drivers::BAE_ReadFile(-1, buf, 1), -1);
}

} // namespace
