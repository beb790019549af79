#pragma once

// The small vocabularies the window server shares with the guest: display
// modes, the 48-byte event record, scan codes and key codes. The font and
// bitmap server, the graphics context and the HAL use the display-mode
// helpers too. Everything here is plain data and pure functions, safe on any
// thread.

#include <common/epocver.h>
#include <common/types.h>
#include <common/vecx.h>

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::config {
struct state;
}
namespace tavrin::drivers {
enum class filter_option : u32;
}

namespace tavrin::epoc {

// Guest display modes, in the window server's numbering.
enum display_mode : s32 {
    display_mode_none = 0,
    display_mode_gray2 = 1,
    display_mode_gray4 = 2,
    display_mode_gray16 = 3,
    display_mode_gray256 = 4,
    display_mode_color16 = 5,
    display_mode_color256 = 6,
    display_mode_color64k = 7,
    display_mode_color16m = 8,
    display_mode_rgb = 9,
    display_mode_color4k = 10,
    display_mode_color16mu = 11,
    display_mode_color16ma = 12,
    display_mode_color16map = 13,
    display_mode_no_mode = 14,
};

int get_bpp_from_display_mode(display_mode mode);
int get_num_colors_from_display_mode(display_mode mode);
bool is_display_mode_color(display_mode mode);
bool is_display_mode_mono(display_mode mode);
// Asked for every fill and stroke a context records.
inline bool is_display_mode_alpha(display_mode mode) {
    return mode == display_mode_color16ma || mode == display_mode_color16map;
}
// 1, 2, 4, 8, 12, 16, 24 and 32 bits; any other depth gives the no-mode value.
display_mode get_display_mode_from_bpp(int bpp, bool colour);
// Bytes of one scanline: whole 32-bit words, except 24 bpp which pads to 12
// bytes. 0 for an unknown depth, a negative width or a line past 2^31 bytes.
int get_byte_width(int width, int bits_per_pixel);
// The texture filter the settings ask for when windows and screens are
// sampled: nearest with "enable-nearest-neighbor-filter", else linear.
drivers::filter_option configured_filter(const tavrin::config::state *settings);
// An OS version value (the kernel's) after epoc81a: where the later layouts
// and rules of the window server begin (the common line of every server).
using tavrin::above_epoc81a;
// Sums and differences of guest coordinates wrap as the guest's own 32-bit
// arithmetic does: the guest places its windows and drawing anywhere.
inline s32 wrap_add(s32 a, s32 b) { return static_cast<s32>(static_cast<u32>(a) + static_cast<u32>(b)); }
inline s32 wrap_sub(s32 a, s32 b) { return static_cast<s32>(static_cast<u32>(a) - static_cast<u32>(b)); }
inline vec2 wrap_add(const vec2 &a, const vec2 &b) { return vec2(wrap_add(a.x, b.x), wrap_add(a.y, b.y)); }
inline vec2 wrap_sub(const vec2 &a, const vec2 &b) { return vec2(wrap_sub(a.x, b.x), wrap_sub(a.y, b.y)); }

// A float made from guest values (a coordinate at a scale, a text width) as
// an int: truncated towards zero and clamped to what an int holds, NaN as 0.
// The plain conversion has no defined result outside an int's range.
inline s32 float_to_int(float v) {
    if (!(v == v)) {
        return 0;
    }
    if (v >= 2147483648.0f) {
        return 2147483647;
    }
    if (v < -2147483648.0f) {
        return -2147483647 - 1;
    }
    return static_cast<s32>(v);
}

// Whether composed RGBA pixels have a layout at the mode: palette modes have
// none, since the composed pixels hold colours no index of theirs names.
bool has_rgba_layout(display_mode mode);
// width x height RGBA pixels (4 bytes each, tight) in the mode's layout:
// rows of get_byte_width bytes, each pixel as the guest's own colour
// conversions make it (grey levels from 2R + 5G + B, channels cut to their
// bits, blue first, pixels below 8 bits from the lowest bits of their
// byte). With a palette (entries 0x00BBGGRR), the palette modes too: each
// pixel the index of the nearest of the mode's entries (the first 16 for
// color16), the first of equals, as a bitmap's pixels are shown through
// the same entries. False for a mode without a layout or pixels short of
// the size.
bool rgba_to_display_mode_layout(const std::vector<u8> &rgba, s32 width, s32 height, display_mode mode,
    std::vector<u8> &out, const std::array<u32, 256> *palette = nullptr);
// The five names settings files use, in any letter case; anything else is
// logged and reads as color16ma.
display_mode string_to_display_mode(std::string_view text);
// "unk" for the modes without a name.
const char *display_mode_to_string(display_mode mode);
int get_approximate_pixel_to_twips_mul(epocver ver);

enum event_code : u32 {
    event_code_null = 0,
    event_code_key = 1,
    event_code_key_up = 2,
    event_code_key_down = 3,
    event_code_modifiers_changed = 4,
    event_code_touch = 5,
    event_code_touch_enter = 6,
    event_code_touch_exit = 7,
    event_code_drag_drop = 9,
    event_code_focus_lost = 10,
    event_code_focus_gained = 11,
    event_code_switch_on = 12,
    event_code_password = 13,
    event_code_case_opened = 18,
};

// Pointer event types of a pointer event's data.
enum pointer_event_type : u32 {
    pointer_button1_down = 0,
    pointer_button1_up = 1,
    pointer_drag = 6,
    pointer_move = 7,
};

enum event_modifier : u32 {
    modifier_auto_repeatable = 0x1,
    modifier_left_shift = 0x100,
    modifier_right_shift = 0x200,
    modifier_shift = 0x400,
};

enum std_scan_code : u32 {
    std_key_left_arrow = 14,
    std_key_right_arrow = 15,
    std_key_up_arrow = 16,
    std_key_down_arrow = 17,
    std_key_left_shift = 18,
    std_key_right_shift = 19,
    std_key_a = 65,
    std_key_z = 90,
    std_key_device_0 = 164,
    std_key_device_1 = 165,
};

struct key_event {
    u32 code;
    u32 scancode;
    u32 modifiers;
    s32 repeats;
};

struct modifiers_changed_event {
    u32 changed;
    u32 modifiers;
};

struct pointer_event {
    u32 evtype;
    u32 modifier;
    s32 pos_x;
    s32 pos_y;
    s32 parent_pos_x;
    s32 parent_pos_y;
    u32 extra;
    u8 pointer_number;
    u8 pad[3];
};

// The guest's window-server event, byte for byte.
struct event {
    u32 type = event_code_null;
    u32 handle = 0;
    u64 time = 0; // UTC microseconds since 0 AD
    union {
        key_event key_evt;
        modifiers_changed_event mod_evt;
        pointer_event adv_pointer_evt;
        u8 data[32];
    };

    event() : data{} {}
    // Time is now; the caller fills the data its type needs.
    event(u32 handle, event_code type);
};

static_assert(sizeof(key_event) == 16);
static_assert(sizeof(pointer_event) == 32);
static_assert(sizeof(event) == 48);
static_assert(offsetof(event, key_evt) == 16);

u32 map_scancode_to_keycode(std_scan_code scan);
// Turns the arrow keys with the screen; other codes pass unchanged.
std_scan_code post_processing_scancode(std_scan_code scan, int rotation_degrees);

using button_map = std::map<std::pair<int, int>, u32>;
using key_map = std::map<u32, u32>;
std::optional<u32> map_button_to_inputcode(const button_map &map, int controller, int button);
std::optional<u32> map_key_to_inputcode(const key_map &map, u32 key);

} // namespace tavrin::epoc
