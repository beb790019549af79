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

// Where a note's sound starts: the first frame from `from_ms - 2` that
// stands above what still sounded in the 10 ms before by a tenth of the way
// to the note's peak in the 40 ms after. Each rendering is measured against
// its own levels, so the banks' loudness does not count, and a tenth sits at
// the foot of an attack, not along it. Where the note before still rings at
// 30% of the new note's peak or more, the new sound has no clear start (it
// begins under the tail, where the two renderings' mixes differ): such a
// note is not timed.
struct sound_start {
    double ms = -1;
    bool clear = false;
};

sound_start start_of_sound(const std::vector<s16> &s, double from_ms) {
    const auto frame = [&s](double ms) {
        return std::min(s.size(), static_cast<std::size_t>(std::max(0.0, ms) * 44.1));
    };
    const std::size_t before = frame(from_ms - 12), begin = frame(from_ms - 2), end = frame(from_ms + 40);
    int tail = 0, peak = 0;
    for (std::size_t i = before; i < begin; ++i) {
        tail = std::max(tail, std::abs(static_cast<int>(s[i])));
    }
    for (std::size_t i = begin; i < end; ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    }
    const int threshold = tail + (peak - tail) / 10;
    for (std::size_t i = begin; i < end; ++i) {
        if (std::abs(static_cast<int>(s[i])) > threshold) {
            return {static_cast<double>(i) / 44.1, tail * 10 < peak * 3};
        }
    }
    return {};
}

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

// How much earlier and later than fluidsynth's a note's sound may start.
// fluidsynth sounds a note from the second 64-frame block boundary after
// its event or so (it sequences at block starts and the note sounds from
// the block after), 1.7 to 3.1 ms after it here, until a tempo change
// re-anchors its clock at the block the change was read in, after which it
// runs 1 ms earlier; the SoundFont layer starts each note at its own frame,
// after the 1 ms delay the bank's default envelope asks: measured, its
// notes start 0.7 to 2.2 ms before fluidsynth's, and 1.1 ms after them past
// the tempo change. The miniBAE layer's own bank starts its waveforms at
// once, while timgm6mb's samples open with silence (its piano 60 zero
// frames at 22,050 Hz, 6.1 ms at A4): there its notes start earlier by
// that silence and fluidsynth's lag together, up to 9.7 ms measured.
struct layer {
    const char *name;
    drivers::player_type kind;
    drivers::midi_bank_type bank_type;
    std::string bank;
    double early_ms;
    double late_ms;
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
        {"SoundFont", drivers::player_type_tsf, drivers::midi_bank_type_sf2, general_midi_bank, 3.0, 3.0},
        {"miniBAE", drivers::player_type_minibae, drivers::midi_bank_type_hsb, "defaultbank.hsb", 10.0, 3.0},
    };
    for (const layer &l : layers) {
        SCOPED_TRACE(l.name);
        int timed = 0;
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
                const sound_start mine = start_of_sound(ours, at), reference = start_of_sound(theirs, at);
                ASSERT_GE(reference.ms, 0) << "fluidsynth plays nothing near " << at << " ms";
                ASSERT_GE(mine.ms, 0) << "nothing plays near " << at << " ms";
                // Every file's first note starts out of silence.
                EXPECT_TRUE(i > 0 || (mine.clear && reference.clear)) << "the first note";
                if (mine.clear && reference.clear) {
                    timed++;
                    EXPECT_GE(mine.ms, reference.ms - l.early_ms) << "the note at " << at << " ms";
                    EXPECT_LE(mine.ms, reference.ms + l.late_ms) << "the note at " << at << " ms";
                }
                if (!f.keys.empty()) {
                    // Within half an octave of the key: a piano's second
                    // partial can outweigh its first.
                    const double key = key_hz(f.keys[i]);
                    const auto sounding = drivers::test::slice(ours, mine.ms + 20, mine.ms + 180);
                    const double hz = drivers::test::peak_hz(sounding, key / 1.41, key * 1.41);
                    EXPECT_NEAR(hz, key_hz(f.keys[i]), key_hz(f.keys[i]) * 0.01) << "the note at " << at << " ms";
                }
            }
        }
        // The first notes, the drums and the tempo file's notes, which
        // follow silence or short sounds.
        EXPECT_GE(timed, 15);
    }
}

} // namespace
