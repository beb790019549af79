#pragma once

// Paths the OpenVG tests fill for their size of output, not their shape.

#include "vg_rows.h"
#include "vg_world.h"

#include <vector>

namespace tavrin::gnuVG::test {

// A comb of 1,000 upright edges over a 256 x 256 surface, crossed by `bars`
// thin bars: a few edges whose fill ends 1,000 trapezoids at every bar.
inline void append_comb(vg_world &w, u32 path, int bars) {
    std::vector<u8> commands{2};
    std::vector<float> coordinates;
    for (int i = 0; i < 1000; ++i) {
        const float x = 0.25f * static_cast<float>(i) + 0.4f;
        coordinates.insert(coordinates.end(), {x, i % 2 ? 256.0f : 0.0f, x, i % 2 ? 0.0f : 256.0f});
        commands.insert(commands.end(), i ? 2 : 1, 4);
    }
    commands.push_back(0);
    for (int k = 0; k < bars; ++k) {
        const float y = 256.0f * static_cast<float>(k + 1) / static_cast<float>(bars + 1);
        commands.insert(commands.end(), {2, 4, 4, 4, 0});
        coordinates.insert(coordinates.end(), {-5, y, 300, y, 300, y + 0.01f, -5, y + 0.01f});
    }
    w.call(rows::vgAppendPathData, path, static_cast<s32>(commands.size()), w.put(commands), w.put(coordinates));
}

} // namespace tavrin::gnuVG::test
