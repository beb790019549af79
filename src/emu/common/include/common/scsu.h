#pragma once

#include <common/types.h>

#include <array>

namespace tavrin::common {

// SCSU (Unicode Technical Standard #6) over caller buffers; the uncompressed
// side is UTF-16 little-endian.
struct unicode_comp_state {
    bool unicode_mode = false;
    u32 active_window = 0x80;
    u32 static_windows[8] = {};
    u32 dynamic_windows[8] = {};
    u16 special_offsets[7] = {};

    unicode_comp_state();

    void reset();
    // Window base for a window offset byte; 0 for the reserved ones.
    u32 dynamic_window_base(s32 offset) const;
    // Offset byte of a window holding the character; -1 below U+0080 and
    // for U+3400 to U+DFFF.
    s32 dynamic_window_offset_index(u16 character) const;
    s32 static_window_index(u16 character) const;
};

class unicode_stream : public unicode_comp_state {
protected:
    s32 input_pos_ = 0;
    const u8 *input_ptr_ = nullptr;
    s32 input_left_ = 0;
    u8 *output_ptr_ = nullptr; // null: writes only count
    s32 output_pos_ = 0;
    s32 output_left_ = 0;

    void bind(const u8 *input, s32 input_size, u8 *output, s32 output_size);

public:
    bool read_byte(u8 *value);
    bool read_byte16(u16 *value);
    bool write_byte8(u8 value);
    bool write_byte(u16 value);
    bool write_byte_be(u16 value);
    bool write_byte32(u32 code_point);
};

class unicode_expander : public unicode_stream {
public:
    // Returns the bytes written; input_size becomes the bytes consumed.
    s32 expand(const u8 *input, s32 &input_size, u8 *output, s32 output_size);

    bool handle_sbyte(u8 value);
    bool handle_ubyte(u8 value);
    bool define_window(s32 index);
    bool define_expansion_window();
    bool quote_unicode();
};

class unicode_compressor : public unicode_stream {
public:
    struct action {
        u16 code = 0;
        // -2 plain, -1 needs Unicode mode, 256 static window 0, else the
        // offset byte of a dynamic window holding the character.
        s32 treatment = 0;

        action() = default;
        action(const unicode_comp_state &state, u16 code);
    };

    // Returns the bytes written (a null output only measures); input_size
    // is left as it was.
    s32 compress(const u8 *input, s32 &input_size, u8 *output, s32 output_size);

    bool write_char(const action &a);
    bool write_schar(const action &a);
    bool write_uchar(u16 code);
    bool write_treatment_selection(s32 treatment);
    bool write_run();

private:
    s32 current_window_ = 0;
    std::array<action, 4> queue_{};
    int queued_ = 0;

    void pop_front(int count);
};

} // namespace tavrin::common
