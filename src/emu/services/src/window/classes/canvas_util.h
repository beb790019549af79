#pragma once

// Small readers and rectangle helpers shared by the canvas kinds' files.

#include <services/window/client.h>
#include <services/window/common.h>

#include <common/types.h>
#include <common/vecx.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace tavrin::epoc::canvas_detail {


// A guest rectangle given as left, top, right, bottom. The sizes wrap as the
// guest's own 32-bit subtraction does: far-apart edges from a hostile client
// must not overflow the host's.
inline rect rect_from_edges(s32 left, s32 top, s32 right, s32 bottom) {
    const auto span = [](s32 from, s32 to) {
        return static_cast<s32>(static_cast<u32>(to) - static_cast<u32>(from));
    };
    return rect(vec2(left, top), vec2(span(left, right), span(top, bottom)));
}

inline std::optional<rect> read_edges(const ws_cmd &cmd, u64 offset) {
    const auto l = ws_cmd_read<s32>(cmd, offset);
    const auto t = ws_cmd_read<s32>(cmd, offset + 4);
    const auto r = ws_cmd_read<s32>(cmd, offset + 8);
    const auto b = ws_cmd_read<s32>(cmd, offset + 12);
    if (!l || !t || !r || !b) {
        return std::nullopt;
    }
    return rect_from_edges(*l, *t, *r, *b);
}

// The common part of two rectangles; a default (empty) rectangle when they
// do not overlap.
inline rect intersect_rects(const rect &a, const rect &b) {
    const s64 left = std::max<s64>(a.top.x, b.top.x);
    const s64 top = std::max<s64>(a.top.y, b.top.y);
    const s64 right = std::min<s64>(static_cast<s64>(a.top.x) + a.size.x, static_cast<s64>(b.top.x) + b.size.x);
    const s64 bottom = std::min<s64>(static_cast<s64>(a.top.y) + a.size.y, static_cast<s64>(b.top.y) + b.size.y);
    if (right <= left || bottom <= top) {
        return rect();
    }
    return rect(vec2(static_cast<int>(left), static_cast<int>(top)),
                vec2(static_cast<int>(right - left), static_cast<int>(bottom - top)));
}

// A window's background colour (red in byte 0) as a brush; opaque unless
// the screen's mode keeps alpha.
inline vec4 background_colour(u32 colour, epoc::display_mode mode) {
    const bool alpha = mode == display_mode_color16ma || mode == display_mode_color16map;
    return vec4(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                static_cast<int>((colour >> 16) & 0xFF), alpha ? static_cast<int>(colour >> 24) : 255);
}

// A window rectangle at the screen's display scale, truncated.
inline rect scaled_rect(const rect &r, float scale) {
    return rect(vec2(float_to_int(static_cast<float>(r.top.x) * scale), float_to_int(static_cast<float>(r.top.y) * scale)),
                vec2(float_to_int(static_cast<float>(r.size.x) * scale),
                     float_to_int(static_cast<float>(r.size.y) * scale)));
}

// Both sides positive.
inline bool has_area(const rect &r) { return r.size.x > 0 && r.size.y > 0; }

} // namespace tavrin::epoc::canvas_detail
