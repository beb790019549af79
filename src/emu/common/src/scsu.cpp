#include <common/scsu.h>

#include <algorithm>

namespace tavrin::common {

namespace {
constexpr u8 sq0 = 0x01;
constexpr u8 sdx = 0x0B;
constexpr u8 squ = 0x0E;
constexpr u8 scu = 0x0F;
constexpr u8 sc0 = 0x10;
constexpr u8 sd0 = 0x18;
constexpr u8 uc0 = 0xE0;
constexpr u8 ud0 = 0xE8;
constexpr u8 uqu = 0xF0;
constexpr u8 udx = 0xF1;

bool is_plain(u32 c) {
    return c == 0x00 || c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7F);
}
} // namespace

unicode_comp_state::unicode_comp_state() {
    reset();
}

void unicode_comp_state::reset() {
    static constexpr u32 statics[8] = {0x0000, 0x0080, 0x0100, 0x0300, 0x2000, 0x2080, 0x2100, 0x3000};
    static constexpr u32 dynamics[8] = {0x0080, 0x00C0, 0x0400, 0x0600, 0x0900, 0x3040, 0x30A0, 0xFF00};
    static constexpr u16 specials[7] = {0x00C0, 0x0250, 0x0370, 0x0530, 0x3040, 0x30A0, 0xFF60};
    std::copy(std::begin(statics), std::end(statics), static_windows);
    std::copy(std::begin(dynamics), std::end(dynamics), dynamic_windows);
    std::copy(std::begin(specials), std::end(specials), special_offsets);
    unicode_mode = false;
    active_window = dynamic_windows[0];
}

u32 unicode_comp_state::dynamic_window_base(s32 offset) const {
    if (offset >= 0x01 && offset <= 0x67) {
        return static_cast<u32>(offset) * 0x80;
    }
    if (offset >= 0x68 && offset <= 0xA7) {
        return static_cast<u32>(offset) * 0x80 + 0xAC00;
    }
    if (offset >= 0xF9 && offset <= 0xFF) {
        return special_offsets[offset - 0xF9];
    }
    return 0;
}

s32 unicode_comp_state::dynamic_window_offset_index(u16 c) const {
    if (c < 0x80) {
        return -1;
    }
    for (int i = 0; i < 7; i++) {
        if (c >= special_offsets[i] && c < special_offsets[i] + 0x80) {
            return 0xF9 + i;
        }
    }
    if (c < 0x3400) {
        return c >> 7;
    }
    if (c < 0xE000) {
        return -1;
    }
    return (c - 0xAC00) >> 7;
}

s32 unicode_comp_state::static_window_index(u16 c) const {
    for (int i = 0; i < 8; i++) {
        if (c >= static_windows[i] && c < static_windows[i] + 0x80) {
            return i;
        }
    }
    return -1;
}

// Cursors.

void unicode_stream::bind(const u8 *input, s32 input_size, u8 *output, s32 output_size) {
    input_ptr_ = input;
    input_pos_ = 0;
    input_left_ = input ? std::max<s32>(input_size, 0) : 0;
    output_ptr_ = output;
    output_pos_ = 0;
    output_left_ = std::max<s32>(output_size, 0);
}

bool unicode_stream::read_byte(u8 *value) {
    if (input_left_ < 1) {
        return false;
    }
    *value = input_ptr_[input_pos_++];
    input_left_--;
    return true;
}

bool unicode_stream::read_byte16(u16 *value) {
    if (input_left_ < 2) {
        return false;
    }
    *value = static_cast<u16>(input_ptr_[input_pos_] | (input_ptr_[input_pos_ + 1] << 8));
    input_pos_ += 2;
    input_left_ -= 2;
    return true;
}

bool unicode_stream::write_byte8(u8 value) {
    if (output_left_ < 1) {
        return false;
    }
    if (output_ptr_) {
        output_ptr_[output_pos_] = value;
    }
    output_pos_++;
    output_left_--;
    return true;
}

bool unicode_stream::write_byte(u16 value) {
    // A unit goes out whole or not at all.
    if (output_left_ < 2) {
        return false;
    }
    write_byte8(static_cast<u8>(value));
    return write_byte8(static_cast<u8>(value >> 8));
}

bool unicode_stream::write_byte_be(u16 value) {
    // Byte by byte: a command cut off by the room keeps what fitted.
    return write_byte8(static_cast<u8>(value >> 8)) && write_byte8(static_cast<u8>(value));
}

bool unicode_stream::write_byte32(u32 code_point) {
    if (code_point > 0x10FFFF) {
        return false;
    }
    if (code_point <= 0xFFFF) {
        return write_byte(static_cast<u16>(code_point));
    }
    if (output_left_ < 4) {
        return false;
    }
    const u32 v = code_point - 0x10000;
    write_byte(static_cast<u16>(0xD800 + (v >> 10)));
    return write_byte(static_cast<u16>(0xDC00 + (v & 0x3FF)));
}

// Expander. A handler reads every byte its command needs before it changes
// any state, so a command that cannot complete leaves nothing behind.

s32 unicode_expander::expand(const u8 *input, s32 &input_size, u8 *output, s32 output_size) {
    bind(input, input_size, output, output_size);
    while (input_left_ > 0 && output_left_ > 0) {
        const s32 start = input_pos_;
        const s32 left = input_left_;
        u8 b = 0;
        read_byte(&b);
        if (!(unicode_mode ? handle_ubyte(b) : handle_sbyte(b))) {
            input_pos_ = start;
            input_left_ = left;
            break;
        }
    }
    input_size = input_pos_;
    return output_pos_;
}

bool unicode_expander::define_window(s32 index) {
    u8 offset = 0;
    if (!read_byte(&offset)) {
        return false;
    }
    dynamic_windows[index] = dynamic_window_base(offset);
    active_window = dynamic_windows[index];
    return true;
}

bool unicode_expander::define_expansion_window() {
    u8 h = 0, l = 0;
    if (!read_byte(&h) || !read_byte(&l)) {
        return false;
    }
    const int index = h >> 5;
    dynamic_windows[index] = 0x10000 + 0x80 * ((static_cast<u32>(h & 0x1F) << 8) | l);
    active_window = dynamic_windows[index];
    return true;
}

bool unicode_expander::quote_unicode() {
    u8 h = 0, l = 0;
    if (!read_byte(&h) || !read_byte(&l)) {
        return false;
    }
    return write_byte(static_cast<u16>((h << 8) | l));
}

bool unicode_expander::handle_sbyte(u8 b) {
    if (is_plain(b)) {
        return write_byte(b);
    }
    if (b >= 0x80) {
        return write_byte32(active_window + (b - 0x80u));
    }
    if (b >= sq0 && b <= sq0 + 7) {
        u8 q = 0;
        if (!read_byte(&q)) {
            return false;
        }
        const int n = b - sq0;
        return write_byte32(q < 0x80 ? static_windows[n] + q : dynamic_windows[n] + (q - 0x80u));
    }
    if (b >= sc0 && b <= sc0 + 7) {
        active_window = dynamic_windows[b - sc0];
        return true;
    }
    if (b >= sd0 && b <= sd0 + 7) {
        return define_window(b - sd0);
    }
    switch (b) {
    case sdx:
        return define_expansion_window();
    case squ:
        return quote_unicode();
    case scu:
        unicode_mode = true;
        return true;
    default:
        return false; // 0x0C is reserved
    }
}

bool unicode_expander::handle_ubyte(u8 b) {
    if (b >= uc0 && b <= uc0 + 7) {
        active_window = dynamic_windows[b - uc0];
        unicode_mode = false;
        return true;
    }
    if (b >= ud0 && b <= ud0 + 7) {
        if (!define_window(b - ud0)) {
            return false;
        }
        unicode_mode = false;
        return true;
    }
    switch (b) {
    case uqu:
        return quote_unicode();
    case udx:
        if (!define_expansion_window()) {
            return false;
        }
        unicode_mode = false;
        return true;
    case 0xF2:
        return false; // reserved
    default: {
        u8 l = 0;
        if (!read_byte(&l)) {
            return false;
        }
        return write_byte(static_cast<u16>((b << 8) | l));
    }
    }
}

// Compressor.

unicode_compressor::action::action(const unicode_comp_state &state, u16 c)
    : code(c) {
    if (is_plain(c)) {
        treatment = -2;
    } else if (c >= 0x3400 && c < 0xE000) {
        treatment = -1;
    } else if (c < 0x80) {
        treatment = 256;
    } else {
        treatment = state.dynamic_window_offset_index(c);
    }
}

void unicode_compressor::pop_front(int count) {
    count = std::min(count, queued_);
    std::move(queue_.begin() + count, queue_.begin() + queued_, queue_.begin());
    queued_ -= count;
}

s32 unicode_compressor::compress(const u8 *input, s32 &input_size, u8 *output, s32 output_size) {
    bind(input, input_size, output, output_size);
    current_window_ = 0;
    queued_ = 0;
    u16 c = 0;
    while (output_left_ > 0 && read_byte16(&c)) {
        queue_[queued_++] = action(*this, c);
        if (queued_ == static_cast<int>(queue_.size()) && !write_run()) {
            break;
        }
    }
    while (queued_ > 0 && output_left_ > 0) {
        if (!write_run()) {
            break;
        }
    }
    return output_pos_;
}

bool unicode_compressor::write_schar(const action &a) {
    const u32 c = a.code;
    if (a.treatment == -2) {
        return write_byte8(static_cast<u8>(c));
    }
    if (a.treatment >= 256) {
        return write_byte8(static_cast<u8>(sq0 + (a.treatment - 256))) && write_byte8(static_cast<u8>(c & 0xFF));
    }
    if (c >= active_window && c < active_window + 0x80) {
        return write_byte8(static_cast<u8>(0x80 + (c - active_window)));
    }
    for (int n = 0; n < 8; n++) {
        if (c >= dynamic_windows[n] && c < dynamic_windows[n] + 0x80) {
            return write_byte8(static_cast<u8>(sq0 + n)) && write_byte8(static_cast<u8>(0x80 + (c - dynamic_windows[n])));
        }
    }
    return write_byte8(squ) && write_byte_be(a.code);
}

bool unicode_compressor::write_uchar(u16 code) {
    const u8 high = static_cast<u8>(code >> 8);
    if (high >= 0xE0 && high <= 0xF2 && !write_byte8(uqu)) {
        return false;
    }
    return write_byte_be(code);
}

bool unicode_compressor::write_char(const action &a) {
    return unicode_mode ? write_uchar(a.code) : write_schar(a);
}

bool unicode_compressor::write_treatment_selection(s32 treatment) {
    if (treatment == -2) {
        if (unicode_mode) {
            unicode_mode = false;
            active_window = dynamic_windows[current_window_];
            return write_byte8(static_cast<u8>(uc0 + current_window_));
        }
        return true;
    }
    if (treatment == -1) {
        if (!unicode_mode) {
            unicode_mode = true;
            return write_byte8(scu);
        }
        return true;
    }
    if (treatment >= 256) {
        return true;
    }
    const u32 base = dynamic_window_base(treatment);
    const bool was_unicode = unicode_mode;
    unicode_mode = false;
    active_window = base;
    for (int n = 0; n < 8; n++) {
        if (dynamic_windows[n] == base) {
            const bool same = n == current_window_;
            current_window_ = n;
            if (was_unicode) {
                return write_byte8(static_cast<u8>(uc0 + n));
            }
            return same || write_byte8(static_cast<u8>(sc0 + n));
        }
    }
    // Only window 4 is ever redefined.
    dynamic_windows[4] = base;
    current_window_ = 4;
    return write_byte8(was_unicode ? static_cast<u8>(ud0 + 4) : static_cast<u8>(sd0 + 4)) &&
           write_byte8(static_cast<u8>(treatment));
}

bool unicode_compressor::write_run() {
    if (!unicode_mode) {
        while (queued_ > 0) {
            const action &a = queue_[0];
            const bool in_active = a.code >= active_window && a.code < active_window + 0x80;
            if (a.treatment != -2 && !in_active) {
                break;
            }
            if (!write_schar(a)) {
                return false;
            }
            pop_front(1);
        }
    }
    while (queued_ > 0) {
        const s32 t = queue_[0].treatment;
        int same = 1;
        while (same < queued_ && queue_[same].treatment == t) {
            same++;
        }
        if (same >= 2) {
            if (!write_treatment_selection(t)) {
                return false;
            }
        }
        for (int i = 0; i < same; i++) {
            if (!write_char(queue_[i])) {
                return false;
            }
        }
        pop_front(same);
    }
    return true;
}

} // namespace tavrin::common
