#pragma once

// Tone programs: single and dual tones, DTMF strings and ringing-tone
// sequences as one list of instructions, and the generator that renders one
// into 16-bit mono samples on the host audio thread.

#include <common/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::dispatch {

inline constexpr u64 tone_endless = ~u64{0};

enum tone_instruction_kind : u8 {
    tone_kind_tone = 0,
    tone_kind_loop_start = 1,
    tone_kind_loop_end = 2,
    tone_kind_restart = 3,
};

struct tone_instruction {
    u8 kind = tone_kind_tone;
    u32 frequency1 = 0;
    u32 frequency2 = 0;
    // Microseconds; tone_endless for a tone that never ends.
    u64 duration = 0;
    // Plays of a loop body; 0 is endless.
    u32 count = 0;

    bool operator==(const tone_instruction &) const = default;
};

using tone_program = std::vector<tone_instruction>;

// The longest program a producer makes (2 MiB of instructions, hours of any
// real ringing tone); input that would make more is refused, so that a short
// Smart Messaging tone that repeats its patterns, or a long DTMF string,
// cannot size host memory by itself.
inline constexpr std::size_t max_tone_program_instructions = 65536;

tone_program make_tone_program(u32 frequency1, u32 frequency2, u64 duration_us);
// Each replaces `out` only on success; a program that would grow past
// max_tone_program_instructions is a failure.
bool parse_nokia_tone_sequence(const u8 *data, std::size_t size, tone_program &out);
bool parse_smart_messaging_ringtone(const u8 *data, std::size_t size, tone_program &out);
bool make_dtmf_tone_program(const std::u16string &digits, s64 tone_on_us, u64 tone_off_us, u64 pause_us,
                            tone_program &out);
// None when the program never ends; sums saturate into none as well.
std::optional<u64> tone_program_duration_us(const tone_program &program, s32 repeats, u64 trailing_silence_us);

class tone_generator {
    struct loop_frame {
        u64 return_index = 0;
        s32 count_left = 0;
    };

    tone_program program_;
    u32 sample_rate_;
    s32 repeats_left_;
    u64 trailing_silence_;
    u64 pc_ = 0;
    std::vector<loop_frame> loops_;
    bool in_silence_ = false;
    u32 freq1_ = 0;
    u32 freq2_ = 0;
    u64 length_ = 0;
    u64 done_ = 0;
    double phase1_ = 0;
    double phase2_ = 0;

public:
    tone_generator(tone_program program, u32 sample_rate, s32 repeats, u64 trailing_silence_us);

    // Makes the next sound current; false when the program has finished (or
    // after 65,536 steps without a sound).
    bool next_tone();
    // Frames written; fewer than asked only at the end of the program.
    std::size_t generate(s16 *out, std::size_t frames);
};

} // namespace tavrin::dispatch
