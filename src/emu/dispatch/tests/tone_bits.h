#pragma once

// Smart Messaging ringing tones written bit by bit, for the tone program and
// tone player tests.

#include <common/types.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace tavrin::dispatch::test {

// Bits most significant first.
struct bit_writer {
    std::vector<u8> bytes;
    std::size_t bits = 0;
    void put(u32 value, u32 width) {
        for (u32 i = width; i-- > 0;) {
            if (bits % 8 == 0) {
                bytes.push_back(0);
            }
            bytes.back() |= static_cast<u8>(((value >> i) & 1u) << (7 - bits % 8));
            ++bits;
        }
    }
    void align() { bits = (bits + 7) / 8 * 8; }
    // A note instruction without duration specifier.
    void note(u32 value, u32 duration) {
        put(1, 3);
        put(value, 4);
        put(duration, 3);
        put(0, 2);
    }
};

// A block's command count, the programming command when asked for, and the
// head of a sound command of a temporary song.
inline void temporary_song_block(bit_writer &w, bool programming) {
    w.put(programming ? 2 : 1, 8);
    if (programming) {
        w.put(37, 7);
        w.align();
    }
    w.put(29, 7);
    w.put(2, 3);
}

// One block: programming, then a temporary song of one pattern.
inline std::vector<u8> smart_song(u32 loop, const std::vector<std::pair<u32, u32>> &notes, bool programming = true,
                                  u32 style = 0) {
    bit_writer w;
    temporary_song_block(w, programming);
    w.put(1, 8);                                          // one pattern
    w.put(0, 3);                                          // header id
    w.put(0, 2);                                          // part A
    w.put(loop, 4);                                       // loop value
    w.put(static_cast<u32>(notes.size()) + 1, 8);         // instructions
    w.put(3, 3);
    w.put(style, 2);
    for (const auto &[value, duration] : notes) {
        w.note(value, duration);
    }
    w.align();
    w.put(0, 8);
    return w.bytes;
}

// One pattern of 255 natural-style notes (510 instructions), then patterns
// without instructions that play it again, 17 bits each, in as many sound
// commands as fill about `size` bytes.
inline std::vector<u8> smart_repeating_song(std::size_t size) {
    bit_writer w;
    bool first = true;
    while (w.bytes.size() < size) {
        temporary_song_block(w, first);
        w.put(255, 8);
        for (int pattern = 0; pattern < 255; ++pattern) {
            w.put(0, 3);
            w.put(0, 2);
            w.put(0, 4);
            const bool notes = first && pattern == 0;
            w.put(notes ? 255 : 0, 8);
            for (int n = 0; notes && n < 255; ++n) {
                w.note(10, 4);
            }
        }
        w.align();
        first = false;
    }
    w.put(0, 8);
    return w.bytes;
}

} // namespace tavrin::dispatch::test
