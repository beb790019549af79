#pragma once

#include <common/types.h>

namespace tavrin::common {

// Reader of one dictionary-compressed resource bit string: items are either
// a reference (1 bit, then an index) or a literal run (0 bit, a size prefix,
// then the bytes). Bit i is bit (i mod 8) of byte (i div 8). Reads never pass
// end_bit: a string that would is corrupt and answers -1.
class dictcomp {
    s32 bits_per_index_;
    s32 first_bit_;
    s32 current_bit_;
    s32 end_bit_;
    const u8 *buffer_;

    // Whether `count` more bits lie before end_bit.
    bool fits(s64 count) const {
        return count >= 0 && current_bit_ + count <= end_bit_;
    }

public:
    dictcomp(const u8 *buffer, s32 first_bit, s32 end_bit, s32 bits_per_index);

    bool is_cur_bit_on() const;
    // The index of a reference at current_bit (consumed), else -1 with
    // nothing consumed.
    s32 index_of_current_directory_entry();
    // The next bit_count bits (0 to 31) as a number; -1 past end_bit.
    s32 read_int(s32 bit_count);
    // Byte count of the literal run at current_bit (its marker bit and size
    // prefix); with peek the position is kept. -1 when it runs past end_bit.
    s32 calculate_decompress_size(bool alt_layout, bool peek);
    // Copies one literal run to dest: its byte count, or -1 when space is too
    // small or the run is corrupt.
    s32 read(u8 *dest, s32 &space, bool alt_layout);

    s32 current_bit() const {
        return current_bit_;
    }
    s32 first_bit() const {
        return first_bit_;
    }
    s32 end_bit() const {
        return end_bit_;
    }
};

} // namespace tavrin::common
