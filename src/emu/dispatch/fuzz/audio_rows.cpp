// The clip players, raw DSP streams and tone players from hostile guest
// threads over the test audio driver: clips from C: files and guest
// buffers, formats changed while playing, tones and sequences, process
// exits and saved states between them.
#include "row_world.h"

#include <dispatch/audio.h>

#include <cmath>

using namespace tavrin;

namespace {

// A short 16-bit PCM WAV of a tone.
std::vector<u8> wav(u32 rate, u16 channels, u32 frames) {
    std::vector<u8> out;
    auto u32le = [&](u32 v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<u8>(v >> (8 * i)));
        }
    };
    auto u16le = [&](u16 v) {
        out.push_back(static_cast<u8>(v));
        out.push_back(static_cast<u8>(v >> 8));
    };
    const u32 bytes = frames * channels * 2;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    u32le(36 + bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32le(16);
    u16le(1);
    u16le(channels);
    u32le(rate);
    u32le(rate * channels * 2);
    u16le(static_cast<u16>(channels * 2));
    u16le(16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    u32le(bytes);
    for (u32 i = 0; i < frames * channels; ++i) {
        u16le(static_cast<u16>(static_cast<s16>(8000.0 * std::sin(i * 0.1))));
    }
    return out;
}

row_fuzz::family audio_family() {
    row_fuzz::family f;
    f.audio_beside = true;
    f.register_rows = [](dispatch::table_builder &rows) {
        dispatch::register_dsp_stream_functions(rows);
        dispatch::register_audio_player_functions(rows);
        dispatch::register_tone_player_functions(rows);
    };
    f.files = [](row_fuzz::world &w) {
        w.write_c("data/tone.wav", wav(8000, 1, 800));
        w.write_c("data/stereo.wav", wav(44100, 2, 4410));
    };
    return f;
}

const row_fuzz::family family = audio_family();

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return row_fuzz::prepare(family); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return row_fuzz::run_input(family, data, size);
}
