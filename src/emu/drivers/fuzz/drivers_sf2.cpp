#include <drivers/audio/soundfont/sf2.h>

#include <audio/backend/tinysoundfont/synth.h>

#include <cstddef>
#include <cstdint>

// Reads the bank, then plays a note on every channel through it as the MIDI
// player would, so that the zones' sample offsets get used.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavrin::drivers::sf2::bank bank;
    if (!tavrin::drivers::sf2::parse(data, size, bank)) {
        return 0;
    }
    tavrin::drivers::tsf::synth synth(std::move(bank));
    synth.set_output(44100, 0.0f);
    synth.channel_set_bank_preset(9, 128, 0);
    float block[64 * 2];
    for (int channel = 0; channel < 16; channel++) {
        synth.channel_note_on(channel, 20 + channel * 6, 0.8f);
    }
    synth.channel_set_pitchwheel(0, 16383);
    for (int i = 0; i < 8; i++) {
        synth.render_float(block, 64, false);
    }
    for (int channel = 0; channel < 16; channel++) {
        synth.channel_note_off(channel, 20 + channel * 6);
    }
    synth.render_float(block, 64, true);
    return 0;
}
