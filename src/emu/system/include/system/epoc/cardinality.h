#pragma once

#include <common/buffer.h>
#include <common/chunkyseri.h>
#include <common/types.h>

namespace tavrin::utils {

// The variable-length count guest streams put in front of descriptors and
// arrays: 1 byte (bit 0 clear) up to 127, 2 bytes (low bits 01) up to 16,383,
// else 4 bytes (low bits 011), little-endian.
struct cardinality {
    u32 count = 0;

    constexpr cardinality() = default;
    constexpr explicit cardinality(u32 value)
        : count(value) {}

    // Counts from 2^29 on have no encoded form and are refused on write.
    static constexpr u32 max_count = (u32{1} << 29) - 1;

    constexpr bool fits() const { return count <= max_count; }

    // Bytes the encoded form takes.
    constexpr u32 encoded_size() const { return count <= 127 ? 1 : (count <= 16383 ? 2 : 4); }

    // The encoded value of a count that fits.
    constexpr u32 encoded_value() const {
        if (count <= 127) {
            return count << 1;
        }
        if (count <= 16383) {
            return (count << 2) | 1;
        }
        return (count << 3) | 3;
    }

    // False, with the count unchanged, on a short read or a first byte with
    // bits 0-2 all set (a form no writer makes); that byte is consumed.
    bool internalize(common::ro_stream &stream) {
        u8 bytes[4] = {};
        if (stream.read(bytes, 1) != 1) {
            return false;
        }
        const u32 extra = extra_bytes(bytes[0]);
        if (extra == invalid_form) {
            return false;
        }
        if (extra != 0 && stream.read(bytes + 1, extra) != extra) {
            return false;
        }
        count = decode(bytes, extra);
        return true;
    }

    // True when the count fits and every byte was written; a count that does
    // not fit writes nothing.
    bool externalize(common::wo_stream &stream) const {
        if (!fits()) {
            return false;
        }
        u8 bytes[4];
        encode(bytes);
        const u32 size = encoded_size();
        return stream.write(bytes, size) == size;
    }

    // Reads, writes or measures the count. False, absorbing nothing and
    // keeping the count, for a count that does not fit, a form cut short by
    // the end of the data or a first byte with bits 0-2 all set.
    bool serialize(common::chunkyseri &seri) {
        if (!seri.is_reading()) {
            if (!fits() || (seri.is_writing() && seri.left() < encoded_size())) {
                return false;
            }
            u8 bytes[4];
            encode(bytes);
            seri.absorb_impl(bytes, encoded_size());
            return true;
        }
        if (seri.left() < 1) {
            return false;
        }
        u8 bytes[4] = {};
        const u32 extra = extra_bytes(*seri.cursor());
        if (extra == invalid_form || seri.left() < 1 + extra) {
            return false;
        }
        seri.absorb_impl(bytes, 1 + extra);
        count = decode(bytes, extra);
        return true;
    }

private:
    static constexpr u32 invalid_form = 0xFFFFFFFF;

    static constexpr u32 extra_bytes(u8 first) {
        if ((first & 1) == 0) {
            return 0;
        }
        if ((first & 2) == 0) {
            return 1;
        }
        if ((first & 4) == 0) {
            return 3;
        }
        return invalid_form;
    }

    static constexpr u32 decode(const u8 *bytes, u32 extra) {
        if (extra == 0) {
            return bytes[0] >> 1;
        }
        if (extra == 1) {
            return (u32{bytes[0]} | (u32{bytes[1]} << 8)) >> 2;
        }
        return (u32{bytes[0]} | (u32{bytes[1]} << 8) | (u32{bytes[2]} << 16) | (u32{bytes[3]} << 24)) >> 3;
    }

    void encode(u8 (&bytes)[4]) const {
        const u32 value = encoded_value();
        for (u32 i = 0; i < 4; ++i) {
            bytes[i] = static_cast<u8>(value >> (8 * i));
        }
    }
};

} // namespace tavrin::utils
