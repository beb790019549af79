#include <common/dictcomp.h>
#include <common/log.h>

#include <algorithm>

namespace tavrin::common {

namespace {
// The choices real files settle, kept together:
// - a number that starts or ends inside a byte is assembled from the bit
//   groups of each byte it touches, each group read least significant bit
//   first, earlier groups more significant (so whole bytes on a boundary are
//   taken as they are, earlier bytes more significant);
// - the 0 bit that marks a literal run comes before its size prefix, and
//   calculate_decompress_size consumes it;
// - the four-ones prefix without alt_layout continues the three-bit form:
//   11 + v bytes.
constexpr s32 short_run_base = 3;
constexpr s32 long_run_base = 11;
constexpr s32 long_run_base_alt = 4;

u32 take_bits(const u8 *buffer, s32 at, s32 count) {
    u32 value = 0;
    while (count > 0) {
        const s32 shift = at & 7;
        const s32 take = std::min(8 - shift, count);
        const u32 group = (static_cast<u32>(buffer[at >> 3]) >> shift) & ((1u << take) - 1);
        value = (value << take) | group;
        at += take;
        count -= take;
    }
    return value;
}
} // namespace

dictcomp::dictcomp(const u8 *buffer, s32 first_bit, s32 end_bit, s32 bits_per_index)
    : bits_per_index_(bits_per_index)
    , first_bit_(std::max<s32>(first_bit, 0))
    , current_bit_(first_bit_)
    , end_bit_(std::max(end_bit, first_bit_))
    , buffer_(buffer) {
    if (!buffer_) {
        end_bit_ = first_bit_;
    }
}

bool dictcomp::is_cur_bit_on() const {
    if (!fits(1)) {
        return false;
    }
    return (buffer_[current_bit_ >> 3] >> (current_bit_ & 7)) & 1;
}

s32 dictcomp::read_int(s32 bit_count) {
    if (bit_count < 0 || bit_count > 31 || !fits(bit_count)) {
        return -1;
    }
    const u32 value = take_bits(buffer_, current_bit_, bit_count);
    current_bit_ += bit_count;
    return static_cast<s32>(value);
}

s32 dictcomp::index_of_current_directory_entry() {
    if (!is_cur_bit_on()) {
        return -1;
    }
    if (bits_per_index_ < 0 || bits_per_index_ > 31 || !fits(1 + static_cast<s64>(bits_per_index_))) {
        return -1; // a reference cut off by the string's end
    }
    current_bit_++;
    return read_int(bits_per_index_);
}

s32 dictcomp::calculate_decompress_size(bool alt_layout, bool peek) {
    const s32 start = current_bit_;
    auto fail = [&]() {
        current_bit_ = start;
        return -1;
    };
    if (read_int(1) != 0) {
        return fail(); // not a literal run, or past the end
    }
    int ones = 0;
    while (ones < 4) {
        const s32 bit = read_int(1);
        if (bit < 0) {
            return fail();
        }
        if (bit == 0) {
            break;
        }
        ones++;
    }
    s32 count = ones;
    if (ones == 3) {
        const s32 v = read_int(3);
        if (v < 0) {
            return fail();
        }
        count = short_run_base + v;
    } else if (ones == 4) {
        const s32 v = read_int(8);
        if (v < 0) {
            return fail();
        }
        count = v + (alt_layout ? long_run_base_alt : long_run_base);
    }
    if (peek) {
        current_bit_ = start;
    }
    return count;
}

s32 dictcomp::read(u8 *dest, s32 &space, bool alt_layout) {
    const s32 count = calculate_decompress_size(alt_layout, false);
    if (count < 0) {
        return -1;
    }
    if (count > space) {
        LOG_ERROR(common, "Can't decompress: unsufficent memory (needed: 0x{:X} vs provided 0x{:X})", count, space);
        return -1;
    }
    if (!fits(8 * static_cast<s64>(count))) {
        return -1;
    }
    const s32 shift = current_bit_ & 7;
    const u8 *src = buffer_ + (current_bit_ >> 3);
    if (shift == 0) {
        std::copy(src, src + count, dest);
    } else {
        for (s32 i = 0; i < count; i++) {
            dest[i] = static_cast<u8>((src[i] >> shift) | (src[i + 1] << (8 - shift)));
        }
    }
    current_bit_ += 8 * count;
    return count;
}

} // namespace tavrin::common
