#pragma once

// The guest's tone players: a tone program rendered by a tone generator into
// a mono host stream; the end of playback comes from the emulator's timer at
// the program's duration.
//
// Threads: the functions on the OS thread under the kernel lock; the
// generator on the host audio thread, touching only its own state; the
// tone-done event on the timing thread, which takes the kernel lock. The
// notify lock guards the request.

#include "player.h"
#include <dispatch/tone.h>

#include <common/host_memory_ledger.h>
#include <drivers/audio/audio.h>

#include <memory>
#include <string>

namespace tavrin::dispatch {

inline constexpr const char *tone_done_event_name = "ToneDoneEvent";

class dsp_epoc_tone : public dsp_medium {
public:
    // Set through set_program, which charges it.
    tone_program program;
    s32 repeat_count = 0;
    u64 trailing_silence_us = 0;
    s32 dtmf_tone_on_us = 250000;
    u32 dtmf_tone_off_us = 50000;
    u32 dtmf_pause_us = 250000;
    std::unique_ptr<tone_generator> generator;
    std::unique_ptr<drivers::audio_output_stream> output;
    u32 play_generation = 0;
    // For the tone-done event of its playback.
    host_dispatcher *disp = nullptr;
    u32 handle = 0;

    explicit dsp_epoc_tone(u64 owner);
    ~dsp_epoc_tone() override;

    u32 max_volume() const override { return 10; }
    void volume(u32 v) override;
    using dsp_medium::volume;
    bool has_driver_player() const override { return false; }

    // Makes `next` the program, charged to the account with the copy a play
    // hands the generator, or the generator's own if it is larger; false,
    // keeping the program it had, past the budget.
    bool set_program(tone_program next, const std::shared_ptr<common::host_memory_account> &account);

    // Stops and releases the stream and the generator.
    void stop();
    void play(drivers::audio_driver *driver);
    // Unschedules the tone-done event of the current playback and moves to
    // the next generation, so that an event of it that still fires finds
    // nothing to complete. Under the kernel lock.
    void end_done_event();

    void save_state(dsp_medium_state &state) override;
    void restore_state(const dsp_medium_state &state, drivers::audio_driver *audio) override;
    void retire() override;
    // Its own process exiting: the handle is free at once, so the event of
    // its playback must not complete a request of a tone player that takes it.
    void process_exiting(u64 process_id) override;

private:
    // What `next` holds as the program, with the copy a play makes.
    u64 program_bytes(const tone_program &next) const;

    common::host_memory_charge program_charge_;
    std::shared_ptr<common::host_memory_account> program_account_;
    // The instructions of the generator's copy; 0 without a generator.
    std::size_t generator_instructions_ = 0;
};

// The id of the timer's tone-done event type, registered on first use.
int get_tone_done_event(host_dispatcher *disp);

// The program of the bytes in either sequence format; neither plays as
// silence (no instructions).
tone_program tone_sequence_program(const u8 *bytes, std::size_t size);

// Files of tone sequences above this are refused.
inline constexpr u64 max_tone_file_bytes = 1024 * 1024;

u32 tone_player_create(const player_env &env);
s32 tone_player_destroy(const player_env &env, u32 handle);
s32 tone_player_notify_any_done(const player_env &env, u32 handle, address status);
s32 tone_player_set_volume(const player_env &env, u32 handle, s32 volume);
s32 tone_player_get_volume(const player_env &env, u32 handle);
s32 tone_player_set_repeats(const player_env &env, u32 handle, s32 times, u32 silence_low, s32 silence_high);
s32 tone_player_set_buffer_sequence(const player_env &env, u32 handle, address descriptor);
s32 tone_player_set_file_sequence(const player_env &env, u32 handle, address descriptor);
s32 tone_player_set_fixed_sequence(const player_env &env, u32 handle);
s32 tone_player_set_tone(const player_env &env, u32 handle, s32 frequency1, s32 frequency2, u32 duration_low,
                         s32 duration_high);
s32 tone_player_set_dtmf_string(const player_env &env, u32 handle, address descriptor);
s32 tone_player_set_dtmf_lengths(const player_env &env, u32 handle, s32 tone_on, s32 tone_off, s32 pause);
s32 tone_player_play(const player_env &env, u32 handle);
s32 tone_player_stop(const player_env &env, u32 handle);
// Answers 0 for a tone handle, -8 else.
s32 tone_player_check(const player_env &env, u32 handle);

} // namespace tavrin::dispatch
