#pragma once

// What the MIDI player tests share: the banks and MIDI files the fixture
// generators write, and measures of the rendered sound.

#include "test_audio.h"

#include <drivers/audio/player.h>

#include <common/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::drivers::test {

// A folder with the sound fixture generator's banks and MIDI files and the
// project's default miniBAE bank ("defaultbank.hsb"), written once per
// process and removed at its exit; empty when a generator failed.
const std::string &sound_fixtures();

// A MIDI player of one kind on the test driver, its bank from the fixtures
// and a MIDI file from them opened (none for an empty name; an absolute path
// names a file elsewhere), counting its finish callbacks.
struct midi_rig {
    test_audio_driver driver;
    std::unique_ptr<drivers::player> player;
    int finished = 0;

    midi_rig(player_type kind, midi_bank_type bank_type, const std::string &bank, const std::string &midi);

    // Plays until the finish callback (or `max_frames`), then a second
    // more; the left channel.
    std::vector<s16> play_out(u64 max_frames);
};

// First frame at or after `from` louder than a small threshold.
std::size_t onset(const std::vector<s16> &s, std::size_t from = 0);
// The frames from `from_ms` to `to_ms` at 44.1 kHz, cut at the end.
std::vector<s16> slice(const std::vector<s16> &s, double from_ms, double to_ms);
double rms(const std::vector<s16> &s);
// The strongest frequency from `lo_hz` to `hi_hz` of a Hann-windowed block
// at 44.1 kHz, on a grid of 0.1%.
double peak_hz(const std::vector<s16> &s, double lo_hz = 50, double hi_hz = 2000);

} // namespace tavrin::drivers::test
