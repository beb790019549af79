#pragma once

#include <common/types.h>

#include <cstddef>

namespace tavrin::drivers {

// The bytes a PVRTC 1 image of that size occupies: 8-byte blocks of 4 x 4
// (4-bit) or 8 x 4 (2-bit) pixels, at least 2 x 2 blocks, each side of the
// block grid rounded up to a power of two.
std::size_t pvrtc_data_size(bool two_bit_mode, u32 width, u32 height);

// Decompresses a PVRTC 1 image (blocks in Morton order, colours A and B
// bilinearly interpolated between neighbouring blocks, the block grid
// wrapping at the edges) into width x height RGBA8888 pixels. Only the blocks
// within data_size bytes are read; missing blocks count as all zero.
void pvrt_decompress_pvrtc(const void *data, std::size_t data_size, bool two_bit_mode, u32 width, u32 height,
    u8 *out);

} // namespace tavrin::drivers
