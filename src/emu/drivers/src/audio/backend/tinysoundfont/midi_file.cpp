/*
 * Turns the bytes of a standard MIDI file into one flat list of channel messages stamped in
 * milliseconds. parse checks the header, has read_track append each track's events to a shared
 * vector by absolute tick, sorts that vector into one timeline, then walks it once to turn ticks
 * into time. Tempo changes are used up in that walk and do not reach the output. Messages are
 * written only after the last check, so a refused file leaves the list empty, though header fields
 * may be set.
 */
#include <drivers/audio/soundfont/midi_file.h>

#include <common/byte_reader.h>

#include <algorithm>
#include <cstring>

namespace tavrin::drivers::midi {

namespace {

using common::load_be;

// Events beyond this are refused: a few bytes each, they could otherwise
// make a small file take a great deal of memory.
constexpr std::size_t max_events = 1 << 22;

// One event of a track on the way to the merged timeline. Tempo changes sit among the channel
// messages because both must be met in tick order when times are worked out; msg is left at its
// default for a tempo change.
struct event {
    u64 tick;
    u32 track;
    u32 order;
    // A tempo change (microseconds per quarter) when is_tempo.
    bool is_tempo;
    u32 tempo;
    message msg;
};

bool fail(std::string *error, const char *why) {
    if (error) {
        *error = why;
    }
    return false;
}


// A variable-length quantity of at most four bytes.
bool read_vlq(const u8 *data, u64 size, u64 &at, u32 &value) {
    // Seven bits a byte, high group first, with the top bit set on all but the last: 81 48 gives
    // (1 << 7) | 72 = 200. A fourth byte that still has its top bit set is a failure.
    value = 0;
    for (int i = 0; i < 4; i++) {
        if (at >= size) {
            return false;
        }
        const u8 b = data[at++];
        value = (value << 7) | (b & 0x7F);
        if (!(b & 0x80)) {
            return true;
        }
    }
    return false;
}

// Reads one track body and appends its events; at never passes size, so size - at cannot wrap. The
// vector is shared by the tracks, which makes max_events a limit on the whole file.
bool read_track(const u8 *data, u64 size, u32 track, std::vector<event> &events, std::string *error) {
    u64 at = 0;
    u64 tick = 0;
    u8 status = 0;
    while (at < size) {
        u32 delta = 0;
        if (!read_vlq(data, size, at, delta)) {
            return fail(error, "truncated delta time");
        }
        tick += delta;
        if (at >= size) {
            return fail(error, "truncated event");
        }
        // The byte is only peeked at here. Without its top bit it is already the first data byte
        // of a message under running status, so at must stay on it.
        u8 b = data[at];
        if (b & 0x80) {
            at++;
            // Only channel statuses are remembered, so running status carries on across a meta or
            // system exclusive event.
            if (b < 0xF0) {
                status = b;
            }
        } else if (status == 0) {
            return fail(error, "data byte without a running status");
        } else {
            b = status;
        }
        if (b == 0xFF) {
            if (at >= size) {
                return fail(error, "truncated meta event");
            }
            const u8 type = data[at++];
            u32 length = 0;
            if (!read_vlq(data, size, at, length) || length > size - at) {
                return fail(error, "meta event runs past its track");
            }
            // End of track: whatever follows inside the chunk is ignored.
            if (type == 0x2F) {
                return true;
            }
            if (type == 0x51 && length == 3) {
                // Three bytes, high first: 07 A1 20 gives 500000 microseconds per quarter, which
                // is 120 quarters a minute.
                const u32 tempo = (data[at] << 16) | (data[at + 1] << 8) | data[at + 2];
                if (events.size() >= max_events) {
                    return fail(error, "too many events");
                }
                events.push_back(event{tick, track, static_cast<u32>(events.size()), true, tempo, {}});
            }
            at += length;
            continue;
        }
        if (b == 0xF0 || b == 0xF7) {
            u32 length = 0;
            if (!read_vlq(data, size, at, length) || length > size - at) {
                return fail(error, "system exclusive event runs past its track");
            }
            at += length;
            continue;
        }
        if (b >= 0xF0) {
            // Other system messages have no place in a file; the data
            // bytes that follow carry no status of their own.
            continue;
        }
        const u8 kind = b & 0xF0;
        // Program change and channel pressure carry one data byte, the other channel messages two.
        const int data_bytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
        if (size - at < static_cast<u64>(data_bytes)) {
            return fail(error, "truncated channel message");
        }
        const u8 d0 = data[at] & 0x7F;
        const u8 d1 = data_bytes == 2 ? (data[at + 1] & 0x7F) : 0;
        at += static_cast<u64>(data_bytes);
        message m;
        m.type = kind;
        m.channel = b & 0x0F;
        m.key = d0;
        m.value = d1;
        // A note on with zero velocity means note off, which lets a file stay in one running
        // status.
        if (kind == 0x90 && d1 == 0) {
            m.type = message_note_off;
        }
        if (kind == 0xE0) {
            // Low seven bits come first: 00 40 gives 0 | (64 << 7) = 8192, the centre of the
            // wheel.
            m.pitch_bend = static_cast<u16>(d0 | (d1 << 7));
            m.key = 0;
            m.value = 0;
        }
        if (events.size() >= max_events) {
            return fail(error, "too many events");
        }
        events.push_back(event{tick, track, static_cast<u32>(events.size()), false, 0, m});
    }
    // A track without its end marker still counts up to where it stops.
    return true;
}

} // namespace

bool parse(const u8 *data, u64 size, file &out, std::string *error) {
    out = file{};
    if (!data || size < 14 || std::memcmp(data, "MThd", 4) != 0) {
        return fail(error, "not a standard MIDI file");
    }
    const u32 header_length = load_be<u32>(data + 4);
    if (header_length < 6 || header_length > size - 8) {
        return fail(error, "bad header length");
    }
    out.format = load_be<u16>(data + 8);
    out.track_count = load_be<u16>(data + 10);
    out.division = static_cast<s16>(load_be<u16>(data + 12));
    if (out.format > 2) {
        return fail(error, "unknown format");
    }
    if (out.division == 0) {
        return fail(error, "zero time division");
    }
    std::vector<event> events;
    // The header may be longer than six bytes; the extra is skipped. It was checked against size -
    // 8, so at starts no further than size.
    u64 at = 8 + static_cast<u64>(header_length);
    u32 track = 0;
    // Fewer tracks than the header declares are accepted as long as one is found. Chunks of other
    // kinds are stepped over and do not count.
    while (track < out.track_count && size - at >= 8) {
        const u32 length = load_be<u32>(data + at + 4);
        const bool is_track = std::memcmp(data + at, "MTrk", 4) == 0;
        at += 8;
        // A last track cut short is read up to the end of the file.
        const u64 body = std::min<u64>(length, size - at);
        if (is_track) {
            if (!read_track(data + at, body, track, events, error)) {
                return false;
            }
            track++;
        }
        at += body;
    }
    if (track == 0) {
        return fail(error, "no track");
    }
    std::stable_sort(events.begin(), events.end(), [](const event &a, const event &b) {
        if (a.tick != b.tick) {
            return a.tick < b.tick;
        }
        // Tempo first at a tick, then the tracks in order.
        if (a.is_tempo != b.is_tempo) {
            return a.is_tempo;
        }
        return a.track < b.track;
    });
    // Times in ms: ticks per quarter through the tempo map, or SMPTE frames.
    double ms_per_tick = 0;
    const bool smpte = out.division < 0;
    if (smpte) {
        // The high byte is the negated frame rate and the low byte the ticks per frame: E7 28
        // means 25 frames of 40 ticks, so 1 ms a tick.
        const int fps = -(out.division >> 8);
        const int per_frame = out.division & 0xFF;
        if (fps == 0 || per_frame == 0) {
            return fail(error, "zero SMPTE time division");
        }
        ms_per_tick = 1000.0 / (static_cast<double>(fps == 29 ? 29.97 : fps) * per_frame);
    } else {
        // Until a tempo event says otherwise a quarter lasts 500 ms.
        ms_per_tick = 500.0 / out.division;
    }
    u64 last_tick = 0;
    double ms = 0;
    out.messages.reserve(events.size());
    for (const event &e : events) {
        // The gap before an event runs at the old tempo, so time is added before the tempo is
        // changed. With division 96, tick 96 falls at 500 ms; a tempo of 250000 there puts tick
        // 192 at 750 ms.
        ms += static_cast<double>(e.tick - last_tick) * ms_per_tick;
        last_tick = e.tick;
        if (e.is_tempo) {
            // SMPTE ticks have a fixed length, so tempo is ignored there. A zero tempo is ignored
            // too, or all later events would fall at one moment.
            if (!smpte && e.tempo > 0) {
                ms_per_tick = e.tempo / 1000.0 / out.division;
            }
            continue;
        }
        message m = e.msg;
        m.ms = ms;
        out.messages.push_back(m);
    }
    return true;
}

} // namespace tavrin::drivers::midi
