#pragma once

#include <libretro/frontend.h>

#include <common/types.h>

#include <cstddef>

namespace tavrin::libretro {

class emulator;

// One video frame of audio: 735 stereo frames is 44,100 Hz at 60 frames a second.
constexpr std::size_t audio_frame_frames = 735;
constexpr std::size_t audio_frame_samples = audio_frame_frames * 2;

// The frame part of retro_run: execute the guest's lists until a present,
// report a changed geometry, hand over the frame (or a duplicate) and one
// frame of audio.
void run_frame_step(emulator &emu, frontend_state &state, s16 *audio_frame);

} // namespace tavrin::libretro
