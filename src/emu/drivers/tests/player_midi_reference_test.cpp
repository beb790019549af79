// Both MIDI players against fluidsynth: files written by python3-mido and
// rendered by fluidsynth with Debian's General MIDI bank; each player's notes
// start where fluidsynth's do (the SoundFont player with the same bank, the
// miniBAE player with its own), single notes sound at their key's pitch
// within 1%, and each file finishes once.
#include "support/midi_fixtures.h"
#include "support/test_audio.h"

#include <drivers/audio/player.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

const std::string general_midi_bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// The mido files and fluidsynth's renderings of them, made once per run in a
// folder removed at exit; empty when a tool failed.
struct references {
    std::string dir = (fs::temp_directory_path() / ("tavrin_midi_ref_" + std::to_string(::getpid()))).string();
    bool made = false;

    references() {
        std::string command = std::string("/usr/bin/python3 ") + TAVRIN_TEST_DATA_DIR + "/make_mido_files.py " + dir;
        fs::create_directories(dir);
        made = std::system(command.c_str()) == 0;
        for (const char *name : {"one_note", "scale", "chords", "drums", "tempo"}) {
            const std::string mid = dir + "/" + name + ".mid", wav = dir + "/" + name + ".wav";
            command = "fluidsynth -ni -q -R 0 -C 0 -r 44100 -O s16 -T wav -F " + wav + " " + general_midi_bank +
                      " " + mid + " > /dev/null 2>&1";
            made = made && std::system(command.c_str()) == 0;
        }
    }
    ~references() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const references &made_references() {
    static const references r;
    return r;
}

bool have(const char *command) { return std::system(command) == 0; }

// The first frame at or after `from_ms - 5` louder than a fifth of the
// loudest in the 55 ms after that: where a note expected at `from_ms`
// starts (an earlier note's tail has fallen below it by then).
double onset_ms(const std::vector<s16> &s, double from_ms) {
    const auto begin = static_cast<std::size_t>(std::max(0.0, from_ms - 5) * 44.1);
    const auto end = std::min(s.size(), static_cast<std::size_t>((from_ms + 50) * 44.1));
    int loudest = 0;
    for (std::size_t i = begin; i < end; ++i) {
        loudest = std::max(loudest, std::abs(static_cast<int>(s[i])));
    }
    for (std::size_t i = begin; i < end; ++i) {
        if (std::abs(static_cast<int>(s[i])) * 5 > loudest) {
            return static_cast<double>(i) / 44.1;
        }
    }
    return -1;
}

// fluidsynth starts the first note of a file about 3 ms after the event
// and its General MIDI samples open with a few ms of rising sound; the
// miniBAE bank's waveforms start at once and the strings' slow attack
// crosses the threshold later: measured, the notes differ by up to 9.7 ms.
constexpr double onset_tolerance_ms = 10.0;

double key_hz(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

struct file_case {
    const char *name;
    std::vector<double> notes_ms;
    // The key of each note where the file plays one at a time, else empty.
    std::vector<int> keys;
};

const file_case files[] = {
    {"one_note", {500}, {69}},
    {"scale", {500, 750, 1000, 1250, 1500, 1750, 2000, 2250}, {60, 62, 64, 65, 67, 69, 71, 72}},
    {"chords", {500, 1000, 1500}, {}},
    {"drums", {500, 750, 1000, 1250, 1500, 1750, 2000, 2250}, {}},
    {"tempo", {500, 1000, 2000, 3000}, {69, 69, 69, 69}},
};

struct layer {
    const char *name;
    drivers::player_type kind;
    drivers::midi_bank_type bank_type;
    std::string bank;
};

class MidiReference : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("command -v fluidsynth > /dev/null 2>&1")) {
            GTEST_SKIP() << "fluidsynth is absent";
        }
        if (!have("/usr/bin/python3 -c 'import mido' > /dev/null 2>&1")) {
            GTEST_SKIP() << "python3-mido is absent";
        }
        if (!fs::exists(general_midi_bank)) {
            GTEST_SKIP() << general_midi_bank << " is absent (timgm6mb-soundfont)";
        }
        ASSERT_TRUE(made_references().made) << "the mido files or fluidsynth's renderings were not made";
        ASSERT_FALSE(drivers::test::sound_fixtures().empty()) << "the fixture generators failed";
    }
};

TEST_F(MidiReference, NotesStartWhereFluidsynthsDoAtTheirPitch) {
    const layer layers[] = {
        {"SoundFont", drivers::player_type_tsf, drivers::midi_bank_type_sf2, general_midi_bank},
        {"miniBAE", drivers::player_type_minibae, drivers::midi_bank_type_hsb, "defaultbank.hsb"},
    };
    for (const layer &l : layers) {
        for (const file_case &f : files) {
            SCOPED_TRACE(std::string(l.name) + " " + f.name);
            const std::string dir = made_references().dir;
            const auto reference = drivers::test::read_wav(dir + "/" + f.name + ".wav");
            ASSERT_TRUE(reference.has_value());
            const auto theirs = drivers::test::channel_of(reference->samples, reference->channels, 0);
            drivers::test::midi_rig rig(l.kind, l.bank_type, l.bank, dir + "/" + f.name + ".mid");
            const auto ours = rig.play_out(44100 * 8);
            EXPECT_EQ(rig.finished, 1);
            for (std::size_t i = 0; i < f.notes_ms.size(); ++i) {
                const double at = f.notes_ms[i];
                const double mine = onset_ms(ours, at), reference_at = onset_ms(theirs, at);
                ASSERT_GE(reference_at, 0) << "fluidsynth plays nothing near " << at << " ms";
                EXPECT_NEAR(mine, reference_at, onset_tolerance_ms) << "the note at " << at << " ms";
                if (!f.keys.empty()) {
                    // Within half an octave of the key: a piano's second
                    // partial can outweigh its first.
                    const double key = key_hz(f.keys[i]);
                    const double hz =
                        drivers::test::peak_hz(drivers::test::slice(ours, mine + 20, mine + 180), key / 1.41, key * 1.41);
                    EXPECT_NEAR(hz, key_hz(f.keys[i]), key_hz(f.keys[i]) * 0.01) << "the note at " << at << " ms";
                }
            }
        }
    }
}

} // namespace
