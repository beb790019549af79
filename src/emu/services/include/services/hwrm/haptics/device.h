#pragma once

// The emulated haptics device of one session: it interprets the guest's
// effect commands (open, play, modify, pause, resume, stop, properties and
// capabilities) on a list of timed effects and says what the vibrator
// should do now. Time is in milliseconds.
//
// Threads: the OS thread, under the kernel lock; `disabled` is atomic.

#include <common/types.h>

#include <atomic>
#include <map>
#include <optional>
#include <vector>

namespace tavrin::epoc::haptics {

constexpr u32 endless = 0x7FFFFFFF;
constexpr std::size_t max_effects = 16;

enum effect_state : u8 { stopped = 0, playing = 1, paused = 2 };

struct effect {
    u32 duration = 0;
    // The requested magnitude scaled by the device's strength.
    u32 magnitude = 0;
    u64 start = 0;
    u64 offset = 0;
    u8 state = stopped;

    u64 played(u64 now) const { return now + offset - start; }
};

// The answer to one command: 0 or a negative error, and bytes for the guest.
struct result {
    s32 status = 0;
    std::vector<u8> payload;
};

result integer(s32 value);

struct output {
    u32 remaining = 0;
    s16 intensity = 0;
};

class device {
public:
    bool opened = false;
    std::atomic<bool> disabled{false};
    s32 priority = 0;
    s32 strength = 10000;
    s32 next_effect_id = 1;
    std::map<s32, effect> effects;

    device() = default;
    device(const device &other);
    device &operator=(const device &other);

    // `command` begins with its u16 code; every field is read inside it.
    result execute(const std::vector<u8> &command, u64 now);
    // The newest playing effect's remaining time and intensity.
    std::optional<output> current_output(u64 now);

    void stop_all();
    void reset();
    // Stops the effects that have played their duration.
    void expire(u64 now);

private:
    result on_effect(u16 code, const std::vector<u8> &command, u64 now);
    result set_property(const std::vector<u8> &command);
    result get_property(const std::vector<u8> &command);
    result capability(const std::vector<u8> &command);
    result play(u16 code, const std::vector<u8> &command, u64 now);
    result modify(u16 code, const std::vector<u8> &command, u64 now);
};

} // namespace tavrin::epoc::haptics
