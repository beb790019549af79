#pragma once

// Reading the region arguments that window commands pass. Pure functions on
// host copies; any thread.

#include <common/region.h>
#include <common/types.h>

#include <cstddef>
#include <optional>

namespace tavrin::epoc {

struct ws_cmd;

// The rectangles of a region argument: the command's data is an i32 count
// N, the other buffer (argument 2) holds N rectangles of {left, top, right,
// bottom}. None, with a log line, for a header that is not 4 bytes, a
// negative count, a count or a union of more than max_rects pieces (what
// the screen can hold), a buffer shorter than N * 16 bytes (counted in 64
// bits) or an unreadable one (null rect_bytes). Rectangles that cover
// nothing add nothing.
std::optional<common::region> read_region_rects(const ws_cmd &cmd, const u8 *rect_bytes, std::size_t rect_size,
                                                u64 max_rects);

// The union of rectangles in corner form (top the left and top edges, size
// the right and bottom ones); those that cover nothing add nothing. Many
// are merged by one sweep, in n log n of what it reads and makes. None when
// the union takes more than max_pieces pieces.
std::optional<common::region> union_of_corners(const rect *corners, std::size_t count, u64 max_pieces);

} // namespace tavrin::epoc
