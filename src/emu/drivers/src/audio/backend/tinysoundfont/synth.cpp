/*
 * Turns channel events into sound from one SoundFont bank. A note-on starts a voice for each
 * region of the channel's preset that matches key and velocity; controllers and the pitch wheel
 * then recompute the gains or step of that channel's live voices. render_float() runs each voice
 * through its envelope, adds it to the output and drops the finished ones. Voices hold pointers
 * into bank_, so the bank must not change while they sound. No lock is taken here, so callers on
 * different threads must take turns.
 */
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrin::drivers::tsf {

namespace {

// Voices beyond this take the place of the oldest one.
constexpr std::size_t max_voices = 64;
// SoundFont 2 banks are read whole; a larger one is refused.
constexpr u64 max_bank_bytes = 512ull << 20;

// An envelope 100 dB down has fallen silent.
constexpr float silent_level = 1e-5f;

// The order matters: release() treats stage_release and anything after it as already ending, and a
// new voice starts at the first value.
enum stage : int { stage_delay, stage_attack, stage_hold, stage_decay, stage_sustain, stage_release, stage_done };

} // namespace

synth::synth(sf2::bank bank)
    : bank_(std::move(bank)) {
    // A bank without bank 0, program 0 leaves -1 here, and the channel then ignores note-ons until
    // a preset is found for it.
    for (std::size_t c = 0; c < channels_.size(); c++) {
        channels_[c].preset = find_preset(0, 0);
    }
}

std::unique_ptr<synth> synth::load(common::ro_stream &stream, std::string *error) {
    if (!stream.valid()) {
        if (error) {
            *error = "cannot open the bank";
        }
        return nullptr;
    }
    const u64 left = stream.left();
    // Checked before the allocation below, so an oversized stream costs no memory.
    if (left > max_bank_bytes) {
        if (error) {
            *error = "bank too large";
        }
        return nullptr;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(left));
    // A short read shrinks the buffer, so parse() sees just the bytes that arrived and not the
    // zeros behind them.
    bytes.resize(static_cast<std::size_t>(stream.read(bytes.data(), bytes.size())));
    sf2::bank bank;
    if (!sf2::parse(bytes.data(), bytes.size(), bank, error)) {
        return nullptr;
    }
    return std::make_unique<synth>(std::move(bank));
}

// The first match wins when a bank lists the same pair twice. Returns an index into bank_.presets,
// or -1.
int synth::find_preset(u16 bank, u16 program) const {
    for (std::size_t i = 0; i < bank_.presets.size(); i++) {
        if (bank_.presets[i].bank == bank && bank_.presets[i].program == program) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void synth::set_output(u32 sample_rate, float gain_db) {
    // 0 falls back to 44100, as the pitch and envelope sums divide by the rate. Live voices keep
    // their old step and gains until something updates them.
    rate_ = sample_rate ? sample_rate : 44100;
    gain_ = std::pow(10.0f, gain_db / 20.0f);
}

bool synth::channel_set_bank_preset(int channel, u16 bank, u16 program) {
    if (!channel_exists(channel)) {
        return false;
    }
    const int p = find_preset(bank, program);
    if (p < 0) {
        return false;
    }
    struct channel &c = channels_[static_cast<std::size_t>(channel)];
    c.preset = p;
    c.bank = bank;
    c.program = program;
    c.drums = bank == 128;
    return true;
}

bool synth::channel_set_presetnumber(int channel, u16 program, bool drums) {
    if (!channel_exists(channel)) {
        return false;
    }
    struct channel &c = channels_[static_cast<std::size_t>(channel)];
    // Leaving drum mode swaps the drum bank 128 for bank 0; a melodic channel keeps the bank it
    // had.
    const u16 bank = drums ? 128 : (c.drums ? 0 : c.bank);
    int p = find_preset(bank, program);
    if (p < 0 && drums) {
        // Banks with a single drum kit often keep it at program 0 only.
        p = find_preset(128, 0);
    }
    if (p < 0 && !drums) {
        p = find_preset(0, program);
    }
    // The request is remembered even when nothing matched; new notes then go on using the old
    // preset.
    c.program = program;
    c.drums = drums;
    c.bank = bank;
    if (p < 0) {
        return false;
    }
    c.preset = p;
    return true;
}

void synth::update_pitch(voice &v) {
    const channel &c = channels_[static_cast<std::size_t>(v.channel)];
    const sf2::region &r = *v.region;
    // A wheel at 12288 with a range of 2 semitones bends by 0.5 * 2 * 100 = 100 cents.
    const double bend = (static_cast<double>(c.pitch_wheel) - 8192.0) / 8192.0 * c.pitch_range * 100.0;
    const double cents = (v.key - r.root_key) * r.scale_tuning + r.tune_cents + bend;
    // The step is in sample frames per output frame: 1200 cents up, with a 22050 Hz sample and
    // 44100 Hz output, gives 2 * 0.5 = 1.
    v.step = std::pow(2.0, cents / 1200.0) * r.rate / rate_;
    // A bank's tuning may ask for anything; beyond ten octaves up a note is
    // only noise, and an infinite step would leave the position undefined.
    if (!std::isfinite(v.step) || v.step > 1024.0) {
        v.step = 1024.0;
    }
}

void synth::update_gain(voice &v) {
    const channel &c = channels_[static_cast<std::size_t>(v.channel)];
    const float loud = v.gain * c.volume * c.volume * c.expression * c.expression * gain_;
    const float pan = std::clamp(v.region->pan / 500.0f + c.pan, -1.0f, 1.0f);
    // Maps pan -1..1 to 0..pi/2. The centre gives pi/4, where each side comes to 0.707 * 1.414 =
    // 1; hard right gives 0 on the left and 1.414 on the right.
    const float angle = (pan + 1.0f) * 0.25f * 3.14159265f;
    // Equal power, with the centre at unity so a centred note keeps its level.
    v.gain_left = loud * std::cos(angle) * 1.41421356f;
    v.gain_right = loud * std::sin(angle) * 1.41421356f;
}

void synth::channel_note_on(int channel, int key, float velocity) {
    if (!channel_exists(channel) || key < 0 || key > 127) {
        return;
    }
    if (velocity <= 0.0f) {
        channel_note_off(channel, key);
        return;
    }
    const struct channel &c = channels_[static_cast<std::size_t>(channel)];
    if (c.preset < 0) {
        return;
    }
    // Region ranges are in MIDI units, so a velocity of 0.5 becomes 64 (63.5 + 0.5).
    const int vel = std::clamp(static_cast<int>(velocity * 127.0f + 0.5f), 0, 127);
    // Several regions may match, so one key can start more than one voice.
    for (const sf2::region &r : bank_.presets[static_cast<std::size_t>(c.preset)].regions) {
        if (key < r.lo_key || key > r.hi_key || vel < r.lo_vel || vel > r.hi_vel) {
            continue;
        }
        voice v;
        v.region = &r;
        v.channel = channel;
        v.key = key;
        v.pos = r.start;
        // Attenuation is in tenths of a dB: 200 gives a factor of 0.1. Velocity is squared, so
        // half velocity means a quarter of the amplitude.
        v.gain = velocity * velocity * std::pow(10.0f, -r.attenuation / 200.0f);
        v.stage = stage_delay;
        v.age = next_age_++;
        update_pitch(v);
        update_gain(v);
        if (voices_.size() >= max_voices) {
            // The smallest age is the earliest note-on. Its slot is overwritten at once, with no
            // release stage.
            auto oldest = std::min_element(voices_.begin(), voices_.end(),
                                           [](const voice &a, const voice &b) { return a.age < b.age; });
            *oldest = v;
        } else {
            voices_.push_back(v);
        }
    }
}

// The level is left alone, so the fall begins wherever the envelope had got to, even in
// mid-attack. The early return keeps a finished voice from being put back into release.
void synth::release(voice &v) {
    if (v.stage >= stage_release) {
        return;
    }
    v.stage = stage_release;
    v.stage_time = 0;
}

void synth::channel_note_off(int channel, int key) {
    if (!channel_exists(channel)) {
        return;
    }
    const bool pedal = channels_[static_cast<std::size_t>(channel)].sustain;
    for (voice &v : voices_) {
        // Voices already released are skipped: under the pedal, a key struck again has older
        // voices still ringing that this note-off is not for.
        if (v.channel == channel && v.key == key && !v.released) {
            v.released = true;
            if (pedal) {
                v.held_by_pedal = true;
            } else {
                release(v);
            }
        }
    }
}

void synth::channel_midi_control(int channel, int control, int value) {
    if (!channel_exists(channel)) {
        return;
    }
    struct channel &c = channels_[static_cast<std::size_t>(channel)];
    value = std::clamp(value, 0, 127);
    switch (control) {
    case 0:
        // A drum channel keeps its bank. Elsewhere the new bank waits for the next
        // channel_set_presetnumber(), since c.preset is not touched here.
        if (!c.drums) {
            c.bank = static_cast<u16>(value);
        }
        return;
    case 7:
        c.volume = value / 127.0f;
        break;
    case 10:
        c.pan = (value - 64) / 64.0f;
        break;
    case 11:
        c.expression = value / 127.0f;
        break;
    case 64:
        c.sustain = value >= 64;
        // Lifting the pedal ends just the notes whose keys are already up; keys still down play
        // on.
        if (!c.sustain) {
            for (voice &v : voices_) {
                if (v.channel == channel && v.held_by_pedal) {
                    v.held_by_pedal = false;
                    release(v);
                }
            }
        }
        return;
    case 120:
        // The voices vanish at once, while control 123 below lets them fade through their release
        // stage.
        std::erase_if(voices_, [channel](const voice &v) { return v.channel == channel; });
        return;
    case 121:
        c.volume = 100.0f / 127.0f;
        c.expression = 1.0f;
        c.pan = 0.0f;
        c.pitch_wheel = 8192;
        c.sustain = false;
        for (voice &v : voices_) {
            if (v.channel == channel) {
                v.held_by_pedal = false;
                // Notes that the pedal alone was holding must end here: note-off skips voices
                // marked released, so it would not end them later.
                if (v.released) {
                    release(v);
                }
                update_pitch(v);
            }
        }
        break;
    case 123:
        for (voice &v : voices_) {
            if (v.channel == channel) {
                v.released = true;
                v.held_by_pedal = false;
                release(v);
            }
        }
        return;
    default:
        return;
    }
    // Reached by volume, pan, expression and the controller reset; the other cases have returned.
    for (voice &v : voices_) {
        if (v.channel == channel) {
            update_gain(v);
        }
    }
}

void synth::channel_set_pitchwheel(int channel, int value) {
    if (!channel_exists(channel)) {
        return;
    }
    channels_[static_cast<std::size_t>(channel)].pitch_wheel = static_cast<u16>(std::clamp(value, 0, 16383));
    for (voice &v : voices_) {
        if (v.channel == channel) {
            update_pitch(v);
        }
    }
}

std::size_t synth::active_voices() const { return voices_.size(); }

void synth::render_float(float *out, u32 frames, bool mix) {
    if (!mix) {
        std::fill(out, out + static_cast<std::size_t>(frames) * 2, 0.0f);
    }
    const double dt = 1.0 / rate_;
    const std::vector<s16> &data = bank_.sample_data;
    for (voice &v : voices_) {
        const sf2::region &r = *v.region;
        // Attack and hold are linear in amplitude; decay and release fall
        // at a constant rate in dB, their times being those of a 100 dB fall.
        const auto fall_per_frame = [dt](double seconds) {
            // Multiplied in once per frame, this reaches exp(-5 ln 10) = 1e-5 after the given
            // time. The 1 ms floor avoids a division by zero.
            return static_cast<float>(std::exp(-std::numbers::ln10 * 5.0 * dt / std::max(seconds, 0.001)));
        };
        const float decay_factor = fall_per_frame(r.decay);
        const float release_factor = fall_per_frame(r.release);
        for (u32 f = 0; f < frames && v.stage != stage_done; f++) {
            float level = 0;
            switch (v.stage) {
            case stage_delay:
                // Stages of zero length fall through within the same frame, so a region without
                // delay, attack or hold is in its decay on the first frame.
                if (v.stage_time >= r.delay) {
                    v.stage = stage_attack;
                    v.stage_time = 0;
                    [[fallthrough]];
                } else {
                    break;
                }
            case stage_attack:
                if (v.stage_time < r.attack) {
                    level = static_cast<float>(v.stage_time / r.attack);
                    break;
                }
                v.stage = stage_hold;
                v.stage_time = 0;
                [[fallthrough]];
            case stage_hold:
                if (v.stage_time < r.hold) {
                    level = 1.0f;
                    break;
                }
                v.stage = stage_decay;
                v.stage_time = 0;
                v.level = 1.0f;
                [[fallthrough]];
            case stage_decay:
                // A sustain of 0 ends the fall once it is silent, not at
                // the float's end.
                if (r.decay > 0 && v.level * decay_factor > std::max(r.sustain, silent_level)) {
                    level = v.level * decay_factor;
                    break;
                }
                v.stage = stage_sustain;
                v.stage_time = 0;
                [[fallthrough]];
            case stage_sustain:
                // A sustain of 0 leaves the voice alive but silent until it is released or its
                // sample ends.
                level = r.sustain;
                break;
            case stage_release:
                level = v.level * release_factor;
                // This also ends a note released during its delay, whose level is still 0.
                if (level < silent_level) {
                    v.stage = stage_done;
                    continue;
                }
                break;
            default:
                break;
            }
            v.level = level;
            v.stage_time += dt;
            if (v.stage == stage_delay) {
                // The sample starts when the delay is over, not under it.
                continue;
            }

            // The sample, linearly interpolated; loops wrap, others end.
            const bool looping = r.loop_mode == 1 || (r.loop_mode == 3 && v.stage != stage_release);
            if (looping && v.pos >= r.loop_end) {
                // One step may be longer than the loop, so a single subtraction would not do: with
                // a loop from 100 to 110, 127 becomes 107.
                v.pos = r.loop_start + std::fmod(v.pos - r.loop_start, static_cast<double>(r.loop_end - r.loop_start));
            }
            if (v.pos >= r.end) {
                v.stage = stage_done;
                continue;
            }
            const u32 i = static_cast<u32>(v.pos);
            const float frac = static_cast<float>(v.pos - i);
            u32 next = i + 1;
            if (looping && next >= r.loop_end) {
                next = r.loop_start;
            }
            const float a = data[i];
            // Past the end the neighbour counts as silence, which keeps the read inside the
            // region.
            const float b = next < r.end ? data[next] : 0.0f;
            const float s = (a + (b - a) * frac) * (1.0f / 32768.0f) * level;
            out[f * 2] += s * v.gain_left;
            out[f * 2 + 1] += s * v.gain_right;
            v.pos += v.step;
        }
    }
    // Erasing waits until here, as it would invalidate the loop over voices_ above.
    std::erase_if(voices_, [](const voice &v) { return v.stage == stage_done; });
}

} // namespace tavrin::drivers::tsf
