#pragma once

// A SoundFont 2 bank reader: presets, instruments, their zones by key and
// velocity, and the samples they play. Every size, index and sample offset
// taken from the file is checked against what the file holds.

#include <common/types.h>

#include <string>
#include <vector>

namespace tavrin::drivers::sf2 {

struct sample_header {
    std::string name;
    u32 start = 0;
    u32 end = 0;
    u32 loop_start = 0;
    u32 loop_end = 0;
    u32 rate = 0;
    u8 root_key = 60;
    s8 correction = 0;
    u16 type = 1;
};

// One playable zone: an instrument zone with its preset zone's changes folded in.
struct region {
    u8 lo_key = 0, hi_key = 127;
    u8 lo_vel = 0, hi_vel = 127;
    u32 sample = 0;
    // Sample frames, absolute in the bank's sample data, checked.
    u32 start = 0, end = 0, loop_start = 0, loop_end = 0;
    u32 rate = 44100;
    s32 root_key = 60;
    // Cents added to the pitch, and the cents per key.
    s32 tune_cents = 0;
    s32 scale_tuning = 100;
    // 0 none, 1 continuous, 3 until release.
    u32 loop_mode = 0;
    // Centibels.
    s32 attenuation = 0;
    // -500 (left) to 500 (right).
    s32 pan = 0;
    // Volume envelope in seconds; sustain as a level of 0 to 1.
    float delay = 0, attack = 0, hold = 0, decay = 0, release = 0;
    float sustain = 1.0f;
};

struct preset {
    std::string name;
    u16 program = 0;
    u16 bank = 0;
    std::vector<region> regions;
};

struct bank {
    std::vector<preset> presets;
    u32 instrument_count = 0;
    std::vector<sample_header> samples;
    std::vector<s16> sample_data;
};

// Fills `out`; on refusal answers false with the reason in `error`.
bool parse(const u8 *data, u64 size, bank &out, std::string *error = nullptr);

} // namespace tavrin::drivers::sf2
