#pragma once

// A standard MIDI file reader (formats 0 and 1, and 2 read as one stream):
// the channel messages of every track in one list ordered by time, the
// times in milliseconds through the file's tempo changes.

#include <common/types.h>

#include <string>
#include <vector>

namespace tavrin::drivers::midi {

enum message_type : u8 {
    message_note_off = 0x80,
    message_note_on = 0x90,
    message_key_pressure = 0xA0,
    message_control_change = 0xB0,
    message_program_change = 0xC0,
    message_channel_pressure = 0xD0,
    message_pitch_bend = 0xE0,
};

struct message {
    double ms = 0;
    u8 type = 0;
    u8 channel = 0;
    // Key, control or program.
    u8 key = 0;
    // Velocity or control value.
    u8 value = 0;
    // 0 to 16383, 8192 centred.
    u16 pitch_bend = 8192;
};

struct file {
    u16 format = 0;
    u16 track_count = 0;
    s16 division = 0;
    std::vector<message> messages;
};

bool parse(const u8 *data, u64 size, file &out, std::string *error = nullptr);

} // namespace tavrin::drivers::midi
