#pragma once

// A small SoundFont 2 synthesiser: sixteen MIDI channels over one bank,
// rendered as interleaved stereo float blocks.

#include <drivers/audio/soundfont/sf2.h>

#include <common/buffer.h>

#include <array>
#include <memory>
#include <vector>

namespace tavrin::drivers::tsf {

class synth {
public:
    struct channel {
        int preset = -1;
        u16 bank = 0;
        u16 program = 0;
        bool drums = false;
        float volume = 100.0f / 127.0f;
        float expression = 1.0f;
        float pan = 0.0f;
        bool sustain = false;
        u16 pitch_wheel = 8192;
        float pitch_range = 2.0f;
    };

private:
    struct voice {
        const sf2::region *region = nullptr;
        int channel = -1;
        int key = 0;
        double pos = 0;
        double step = 0;
        float gain = 0;
        float gain_left = 0, gain_right = 0;
        int stage = 0;
        double stage_time = 0;
        float level = 0;
        bool held_by_pedal = false;
        bool released = false;
        u64 age = 0;
    };

    sf2::bank bank_;
    std::array<channel, 16> channels_{};
    std::vector<voice> voices_;
    u32 rate_ = 44100;
    float gain_ = 1.0f;
    u64 next_age_ = 0;

    int find_preset(u16 bank, u16 program) const;
    void update_pitch(voice &v);
    void update_gain(voice &v);
    void release(voice &v);

public:
    explicit synth(sf2::bank bank);

    // Loads a bank from the stream, or null when it is no SoundFont 2 bank.
    static std::unique_ptr<synth> load(common::ro_stream &stream, std::string *error = nullptr);

    void set_output(u32 sample_rate, float gain_db);
    // False when the bank has no such preset.
    bool channel_set_bank_preset(int channel, u16 bank, u16 program);
    bool channel_set_presetnumber(int channel, u16 program, bool drums);
    bool channel_exists(int channel) const { return channel >= 0 && channel < 16; }
    void channel_note_on(int channel, int key, float velocity);
    void channel_note_off(int channel, int key);
    void channel_midi_control(int channel, int control, int value);
    void channel_set_pitchwheel(int channel, int value);
    // Writes frames x 2 floats; mixes into what is there when `mix`.
    void render_float(float *out, u32 frames, bool mix);

    const channel &channel_state(int channel) const { return channels_[static_cast<std::size_t>(channel & 15)]; }
    std::size_t active_voices() const;
    const sf2::bank &bank() const { return bank_; }
};

} // namespace tavrin::drivers::tsf
