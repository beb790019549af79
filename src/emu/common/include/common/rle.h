#pragma once

#include <common/types.h>

namespace tavrin::common {

class ro_stream;
class wo_stream;

// Symbian bitmap run-length coding. N = 8, 16, 24, 32: items opened by a
// signed control byte (0..127: one unit repeated c + 1 times; -128..-1: -c
// units as they are). N = 12: 16-bit words holding a 4-bit repeat count and
// a 12-bit pixel.

// Compresses from the source's position to its end; `size` gets the
// compressed bytes. A null `dest` only measures. False when the source ends
// inside a unit.
template <int N>
bool compress_rle(ro_stream *source, wo_stream *dest, u64 &size);

// Decompresses until the destination is full or the source is used up.
template <int N>
void decompress_rle(ro_stream *source, wo_stream *dest);

// The same between buffers: `dest_size` is the capacity on entry and the
// bytes produced on return. A null `dest` measures.
template <int N>
void decompress_rle_fast_route(const u8 *source, u64 source_size, u8 *dest, u64 &dest_size);

} // namespace tavrin::common
