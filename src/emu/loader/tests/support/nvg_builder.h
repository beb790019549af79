// Writes NVG data for tests, in the command form and the TLV form, so that
// one scene can be written both ways. Header-only so that the icon and
// bitmap tests can write the same data.
#pragma once

#include <common/types.h>

#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavrin::test::nvg {

using bytes = std::vector<u8>;

// Low byte first whatever the host order, so 0x1234 gives 34 12.
inline void put16(bytes &out, u16 v) {
    out.push_back(static_cast<u8>(v));
    out.push_back(static_cast<u8>(v >> 8));
}

inline void put32(bytes &out, u32 v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

// Copies the bit pattern of the float without converting the value, so 1.0 is stored as
// 0x3F800000.
inline void put_float(bytes &out, float v) {
    put32(out, std::bit_cast<u32>(v));
}

// Overwrites two bytes that must already exist, since nothing here grows the buffer or checks
// `at`; build() resizes first and fills in afterwards.
inline void set16(bytes &out, u64 at, u16 v) {
    out[at] = static_cast<u8>(v);
    out[at + 1] = static_cast<u8>(v >> 8);
}

// The command form: data blocks reached through the offset table, and
// commands whose data either lies in a block or follows the word.
struct command_form {
    u8 version = 1;
    // Set this before the first draw(): coordinates are encoded at the call, while build() writes
    // whatever value the field holds at the end.
    u16 path_data_type = 3;
    float view_box[4] = {0, 0, 32, 32};
    std::vector<bytes> blocks;
    bytes commands;
    u16 command_count = 0;

    // Adds a data block; the answer is its offset-table index.
    u16 block(bytes data) {
        blocks.push_back(std::move(data));
        // Callers OR the index into the low 16 bits of a command word, below the flags and the
        // opacity.
        return static_cast<u16>(blocks.size() - 1);
    }

    // Keeps command_count in step with the words written. Bytes added to `commands` directly would
    // not be counted, and build() stores the count ahead of them.
    void command(u32 word, const bytes &inline_data = {}) {
        put32(commands, word);
        commands.insert(commands.end(), inline_data.begin(), inline_data.end());
        command_count++;
    }

    void fill_paint(u32 rgba, u8 opacity = 255) {
        bytes data;
        put32(data, 1);
        put32(data, rgba);
        // The top byte selects the command, the next holds the opacity and the low half the block
        // index: opacity 128 with block 2 gives 0x04800002.
        command(0x04000000u | (u32(opacity) << 16) | block(data));
    }

    void stroke_paint(u32 rgba, u8 opacity = 255) {
        bytes data;
        put32(data, 1);
        put32(data, rgba);
        command(0x05000000u | (u32(opacity) << 16) | block(data));
    }

    // A linear gradient fill from (x1, y1) to (x2, y2) with stops of
    // (offset, red, green, blue, alpha) in 0 to 1.
    void fill_linear(float x1, float y1, float x2, float y2, const std::vector<std::array<float, 5>> &stops) {
        bytes paint;
        put32(paint, 2);
        for (float v : {x1, y1, x2, y2}) {
            put_float(paint, v);
        }
        // Same word as fill_paint() at opacity 255. The gradient needs two commands, this one for
        // the geometry and a second for its stops.
        command(0x04FF0000u | block(paint));
        bytes ramp;
        // The stop count sits in the upper half of the word, so two stops give 0x00020000. Five
        // floats per stop follow, which makes that block 4 + 2 * 20 = 44 bytes.
        put32(ramp, static_cast<u32>(stops.size()) << 16);
        for (const auto &stop : stops) {
            for (float v : stop) {
                put_float(ramp, v);
            }
        }
        command(0x06000000u | block(ramp));
    }

    // Coordinates in user units; written in the path data type's encoding.
    void draw(const std::vector<u8> &segments, const std::vector<float> &coords, bool fill, bool stroke) {
        bytes data;
        put16(data, static_cast<u16>(segments.size()));
        data.insert(data.end(), segments.begin(), segments.end());
        // Padding is counted from the start of the block and holds in the file because build()
        // aligns the blocks. Three segments take 2 + 3 = 5 bytes, padded to 8 for type 3 and to 6
        // for the others.
        const u64 align = path_data_type == 3 ? 4 : 2;
        while (data.size() % align) {
            data.push_back(0);
        }
        for (float c : coords) {
            if (path_data_type == 3) {
                // Type 3 is 16.16 fixed point: 1.5 becomes 0x18000. The cast cuts toward zero, and
                // the coordinate must lie within -32768 up to but not including 32768.
                put32(data, static_cast<u32>(static_cast<s32>(c * 65536.0f)));
            } else {
                // 1.5 is stored as 24 in type 2 and as 3 in the remaining types. The scaled value
                // has to fit in 16 signed bits, so type 2 takes coordinates below 2048 and the
                // others below 16384.
                const float scale = path_data_type == 2 ? 16.0f : 2.0f;
                put16(data, static_cast<u16>(static_cast<s16>(c * scale)));
            }
        }
        command(0x07000000u | (stroke ? 0x10000u : 0) | (fill ? 0x20000u : 0) | block(data));
    }

    // The width follows the command word directly, so no block is made and the low half of the
    // word stays 0.
    void stroke_width(float w) {
        bytes data;
        put_float(data, w);
        command(0x09000000u, data);
    }

    // Leaves the members unchanged, so it can be called again after more commands are added.
    bytes build() const {
        bytes out = {'n', 'v', 'g', version};
        put16(out, 52);
        put16(out, 0);
        out.resize(52, 0);
        set16(out, 26, path_data_type);
        // The four floats fill bytes 36 to 51, the end of the 52-byte header.
        std::memcpy(out.data() + 36, view_box, 16);
        const u16 n = static_cast<u16>(blocks.size());
        put16(out, n);
        const u64 table = out.size();
        // The table is reserved with zeros because block offsets are known only once the commands
        // are written; the last loop fills it in.
        out.resize(out.size() + 2 * u64(n), 0);
        // The table starts at byte 54, so an even count ends it two bytes short of a multiple of
        // 4: two blocks end at 58 and are padded to 60. An odd count needs nothing.
        if (version > 1 && n % 2 == 0) {
            put16(out, 0);
        }
        put16(out, command_count);
        if (version > 1) {
            put16(out, 0);
        }
        out.insert(out.end(), commands.begin(), commands.end());
        for (u16 i = 0; i < n; i++) {
            // Blocks start on a multiple of 4 so that their own padding matches.
            while (out.size() % 4) {
                out.push_back(0);
            }
            // Offsets count from the start of the data and have 16 bits, so each block must start
            // below 65536.
            set16(out, table + 2 * u64(i), static_cast<u16>(out.size()));
            out.insert(out.end(), blocks[i].begin(), blocks[i].end());
        }
        return out;
    }
};

// The TLV form: items appended in order after an 8-byte header.
struct tlv_form {
    // Complete after each call, with no build step. Bytes 4 and 5 give the header length, where
    // the command form has 52.
    bytes out = {'n', 'v', 'g', 0, 8, 0, 1, 0};

    // No item length is stored, so the fields after the opcode must have exactly the widths the
    // reader expects; one wrong width shifts all later items.
    tlv_form &op(u8 opcode) {
        out.push_back(opcode);
        return *this;
    }
    tlv_form &u8v(u8 v) {
        out.push_back(v);
        return *this;
    }
    tlv_form &u16v(u16 v) {
        put16(out, v);
        return *this;
    }
    tlv_form &u32v(u32 v) {
        put32(out, v);
        return *this;
    }
    tlv_form &f32(float v) {
        put_float(out, v);
        return *this;
    }

    tlv_form &viewport(float w, float h) {
        return op(0).u32v(0).u32v(0).f32(w).f32(h);
    }
    tlv_form &int_param(u16 param, u16 value) {
        return op(1).u16v(param).u16v(value);
    }
    tlv_form &float_param(u16 param, float value) {
        return op(2).u16v(param).f32(value);
    }
    tlv_form &paint_colour(s32 handle, u32 rgba) {
        return op(7).u32v(static_cast<u32>(handle)).u32v(rgba);
    }
    tlv_form &paint_int(s32 handle, u16 param, u16 value) {
        return op(4).u32v(static_cast<u32>(handle)).u16v(param).u16v(value);
    }
    tlv_form &paint_floats(s32 handle, u16 param, const std::vector<float> &values) {
        // The count is 32 bits here, while append() writes its two counts in 16 bits.
        op(6).u32v(static_cast<u32>(handle)).u16v(param).u32v(static_cast<u32>(values.size()));
        for (float v : values) {
            f32(v);
        }
        return *this;
    }
    tlv_form &set_paint(s32 handle, u8 modes) {
        return op(8).u32v(static_cast<u32>(handle)).u8v(modes);
    }
    tlv_form &create_path() {
        op(23).u32v(0).u8v(3).f32(1).f32(0);
        for (int i = 0; i < 4; i++) {
            u32v(0);
        }
        return *this;
    }
    tlv_form &append(const std::vector<u8> &segments, const std::vector<float> &values) {
        op(15).u32v(0).u16v(static_cast<u16>(segments.size()));
        for (u8 s : segments) {
            u8v(s);
        }
        // Counts floats, not points: two points of x and y give 4.
        u16v(static_cast<u16>(values.size()));
        for (float v : values) {
            f32(v);
        }
        return *this;
    }
    tlv_form &rect(float x, float y, float w, float h) {
        return op(18).u32v(0).f32(x).f32(y).f32(w).f32(h);
    }
    tlv_form &line(float x0, float y0, float x1, float y1) {
        return op(21).u32v(0).f32(x0).f32(y0).f32(x1).f32(y1);
    }
    tlv_form &draw(u16 modes) {
        return op(16).u32v(0).u16v(modes);
    }
};

} // namespace tavrin::test::nvg
