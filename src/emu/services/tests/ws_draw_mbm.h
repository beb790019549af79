// The masked bitmaps that the kit's drawing program (ws_draw) loads from
// C:\Data\ws_draw.mbm: bitmap 0 is 24 x 20 at 24 bits in four colour
// quadrants, 24-bit run-length compressed; bitmap 1 its 1-bit mask, white
// (drawn) over the ring between (2, 2)-(22, 18) and (8, 6)-(16, 14).
// draw_reference.py draws the same pixels from this description.
#pragma once

#include "../../loader/tests/support/mbm_builder.h"

#include <filesystem>
#include <fstream>

namespace tavrin::test::ws_draw {

constexpr u32 mbm_width = 24;
constexpr u32 mbm_height = 20;

// 0xRRGGBB: top left, top right, bottom left, bottom right.
inline u32 colour_at(u32 x, u32 y) {
    constexpr u32 quadrants[4] = {0xE0A010, 0x9020D0, 0x10D0D0, 0xF0F0F0};
    return quadrants[(y >= mbm_height / 2 ? 2 : 0) + (x >= mbm_width / 2 ? 1 : 0)];
}

inline bool drawn_at(u32 x, u32 y) {
    const bool outer = x >= 2 && x < 22 && y >= 2 && y < 18;
    const bool hole = x >= 8 && x < 16 && y >= 6 && y < 14;
    return outer && !hole;
}

inline mbm::bytes masked_bitmaps_file() {
    mbm::bytes bgr;
    mbm::bytes mask;
    for (u32 y = 0; y < mbm_height; y++) {
        u32 bits = 0;
        for (u32 x = 0; x < mbm_width; x++) {
            const u32 c = colour_at(x, y);
            bgr.insert(bgr.end(), {static_cast<u8>(c), static_cast<u8>(c >> 8), static_cast<u8>(c >> 16)});
            bits |= drawn_at(x, y) ? 1u << x : 0u;
        }
        // One 32-bit word a row, the first pixel in its lowest bit.
        mbm::put32(mask, bits);
    }
    mbm::bitmap colour;
    colour.width = mbm_width;
    colour.height = mbm_height;
    colour.bpp = 24;
    colour.compression = 4;
    colour.stored = mbm::compress(24, bgr);
    mbm::bitmap alpha = colour;
    alpha.bpp = 1;
    alpha.color = 0;
    alpha.compression = 0;
    alpha.stored = mask;
    return mbm::file_form({colour, alpha});
}

// Writes the file as Data\ws_draw.mbm below the host folder of drive C:;
// false when it cannot.
inline bool write_masked_bitmaps(const std::filesystem::path &drive_c) {
    const mbm::bytes file = masked_bitmaps_file();
    std::error_code ec;
    std::filesystem::create_directories(drive_c / "Data", ec);
    std::ofstream out(drive_c / "Data" / "ws_draw.mbm", std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    return !ec && static_cast<bool>(out.flush());
}

} // namespace tavrin::test::ws_draw
