#pragma once

// A small MIDI engine with the miniBAE calls the player uses: one mixer of
// songs, each a standard MIDI file sequenced in 64-frame blocks over a voice
// engine that plays the bank's waveforms with their envelopes. Output goes
// through the host layer (bae_platimpl), which owns the audio card.
//
// The bank ("HSB" here) is a file of our own, little-endian:
//   0   "TVHB"           magic
//   4   u16 version      1
//   6   u16 count        instruments that follow
//   then per instrument, a 28-byte head and its samples:
//   0   u8  program      0-127 General MIDI program, 128 the drum kit
//   1   u8  root_key     MIDI key the waveform sounds at its own rate
//   2   u16 flags        bit 0: loop between loop_start and loop_end
//   4   u32 sample_rate  Hz
//   8   u32 frames       16-bit mono samples that follow the head
//   12  u32 loop_start   frames
//   16  u32 loop_end     frames, loop_start < loop_end <= frames
//   20  u16 attack_ms, u16 decay_ms, u16 sustain (0-1000, per mille of the
//       peak), u16 release_ms
//   28  s16 samples[frames]
// scripts/make-hsb-bank.py writes the default bank in this format.

#include <common/types.h>

namespace tavrin::drivers {

using BAEResult = s32;
// 16.16 fixed point: 65,536 is 1.0.
using BAE_UNSIGNED_FIXED = u32;

enum : BAEResult {
    BAE_NO_ERROR = 0,
    BAE_PARAM_ERR = 1,
    BAE_MEMORY_ERR = 2,
    BAE_BAD_INSTRUMENT = 3,
    BAE_BAD_MIDI_DATA = 4,
    BAE_ALREADY_OPEN = 5,
    BAE_FILE_IO_ERROR = 8,
    BAE_BAD_BANK = 9,
    BAE_NOT_SETUP = 15,
    BAE_DEVICE_UNAVAILABLE = 16,
};

// Loops a song plays when set to this: forever.
constexpr s16 BAE_ENDLESS_LOOPS = 32767;

struct BAEMixerRecord;
struct BAESongRecord;
using BAEMixer = BAEMixerRecord *;
using BAESong = BAESongRecord *;
using BAEBankToken = u32;
using BAE_SongCallbackPtr = void (*)(BAESong song, void *reference);

BAEMixer BAEMixer_New();
BAEResult BAEMixer_Delete(BAEMixer mixer);
// interpolation, modifiers and mix level are taken for the engine's own
// choices; engage_audio acquires the audio card.
BAEResult BAEMixer_Open(BAEMixer mixer, u32 sample_rate, s32 interpolation, s32 modifiers, s16 song_voices,
                        s16 sound_voices, s16 mix_level, bool engage_audio);
BAEResult BAEMixer_Close(BAEMixer mixer);
BAEResult BAEMixer_AddBankFromFile(BAEMixer mixer, const char *path, BAEBankToken *token);
BAEResult BAEMixer_UnloadBank(BAEMixer mixer, BAEBankToken token);

BAESong BAESong_New(BAEMixer mixer);
BAEResult BAESong_Delete(BAESong song);
BAEResult BAESong_LoadMidiFromFile(BAESong song, const char *path, bool ignore_bad_instruments);
BAEResult BAESong_LoadMidiFromMemory(BAESong song, const void *data, u32 size, bool ignore_bad_instruments);
BAEResult BAESong_SetCallback(BAESong song, BAE_SongCallbackPtr callback, void *reference);
BAEResult BAESong_Start(BAESong song, s16 priority);
BAEResult BAESong_Stop(BAESong song, bool fade);
BAEResult BAESong_Pause(BAESong song);
BAEResult BAESong_Resume(BAESong song);
// From one volume to another over time_us microseconds (0: at once).
BAEResult BAESong_Fade(BAESong song, BAE_UNSIGNED_FIXED from, BAE_UNSIGNED_FIXED to, u32 time_us);
BAEResult BAESong_SetVolume(BAESong song, BAE_UNSIGNED_FIXED volume);
BAEResult BAESong_GetVolume(BAESong song, BAE_UNSIGNED_FIXED *volume);
BAEResult BAESong_SetLoops(BAESong song, s16 loops);
BAEResult BAESong_GetLoops(BAESong song, s16 *loops);
// Silence between the end of one pass (its last release) and the next.
BAEResult BAESong_SetLoopSilence(BAESong song, u32 us);
BAEResult BAESong_SetMicrosecondPosition(BAESong song, u32 us);
BAEResult BAESong_GetMicrosecondPosition(BAESong song, u32 *us);
// True while the song is not sounding: never started, stopped or ended.
BAEResult BAESong_IsDone(BAESong song, bool *done);

// Frames of one slice.
s32 BAE_GetMaxSamplePerSlice();
// Renders one slice of the open mixer as interleaved 16-bit samples; silence
// without one.
BAEResult BAE_BuildMixerSlice(void *context, void *buffer, s32 buffer_bytes, s32 frames);

} // namespace tavrin::drivers
