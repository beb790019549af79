#pragma once

// Ink of text read back from a driver, counted against glyph boxes: the text
// tests check that every lit pixel lies in some glyph's box and that every
// box has ink.

#include <common/vecx.h>

#include <cstddef>
#include <vector>

namespace tavrin::test {

struct text_ink {
    int stray = 0;             // lit pixels outside every box
    std::vector<int> in_box;   // lit pixels in each box
};

// Over the RGBA pixels of a `size` image, within `area` only; a pixel is lit
// when any colour channel reaches 64.
inline text_ink count_text_ink(const std::vector<u8> &pixels, vec2 size, const std::vector<rect> &boxes, rect area) {
    text_ink out;
    out.in_box.assign(boxes.size(), 0);
    for (s32 y = area.top.y; y < area.top.y + area.size.y && y < size.y; ++y) {
        for (s32 x = area.top.x; x < area.top.x + area.size.x && x < size.x; ++x) {
            if (x < 0 || y < 0) {
                continue;
            }
            const u8 *p = &pixels[(static_cast<std::size_t>(y) * size.x + x) * 4];
            if (p[0] < 64 && p[1] < 64 && p[2] < 64) {
                continue;
            }
            bool inside = false;
            for (std::size_t i = 0; i < boxes.size(); ++i) {
                const rect &b = boxes[i];
                if (x >= b.top.x && y >= b.top.y && x < b.top.x + b.size.x && y < b.top.y + b.size.y) {
                    ++out.in_box[i];
                    inside = true;
                }
            }
            out.stray += !inside;
        }
    }
    return out;
}

} // namespace tavrin::test
