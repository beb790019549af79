#pragma once

#include <common/types.h>

#include <cstddef>
#include <vector>

namespace tavrin::drivers {

// Decodes one ETC2 RGB8 block (individual, differential, T, H or planar mode)
// given as its two 32-bit words (the big-endian halves of the 64-bit block),
// writing its 4 x 4 pixels as RGB888 into an image of width x height at
// (start_x, start_y). Pixels that fall outside the image are not written.
void decompress_block_etc2(u32 word1, u32 word2, u8 *image, int width, int height, int start_x, int start_y);

// Decodes a whole ETC2 RGB8 image (8-byte blocks, block row by block row) into
// RGB888 rows of width pixels. Only the blocks within data_size bytes are
// decoded; the pixels of missing blocks stay zero.
void decode_rgb_etc2_texture(std::vector<u8> &out, const u8 *data, std::size_t data_size, int width, int height);

} // namespace tavrin::drivers
