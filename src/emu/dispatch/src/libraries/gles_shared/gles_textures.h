#pragma once

// Texture upload formats and the paletted-texture decoder both OpenGL ES
// versions use, and the one texture entry EGL calls.

#include <drivers/graphics/common.h>

#include <common/types.h>
#include <common/vecx.h>

#include <array>
#include <cstddef>
#include <vector>

namespace tavrin {
class system;
}

namespace tavrin::dispatch {

// Leaves the outputs as they are for an unknown format or type.
void get_data_type_to_upload(drivers::texture_format &internal, drivers::texture_format &upload,
                             drivers::texture_data_type &type, std::array<drivers::channel_swizzle, 4> &swizzle,
                             u32 gl_format, u32 gl_type, bool bgra_native);

// Bytes an image of that size needs with every row but the last padded to
// the alignment; 0 for an unknown format or an empty size. 64-bit, so a
// guest's size cannot wrap it.
u64 calculate_possible_upload_size(const vec2 &size, u32 gl_format, u32 gl_type, u32 alignment);

// Bytes of a PVRTC or ETC1 image of that size, 0 for another format.
u64 compressed_image_size(u32 gl_format, s32 width, s32 height);

bool is_paletted_format(u32 gl_format);

// Bytes of a paletted image of that size and level count (its palette and
// the indices of every level); 0 for another format, a bad size or a level
// count outside 1 to 13.
u64 paletted_image_size(u32 gl_format, s32 width, s32 height, s32 levels);

// Expands the palette indices of every level into whole pixels, level 0
// first; false for an unknown format, a bad size or level count, or data
// whose size is not exactly what the levels need.
bool decompress_palette_data(std::vector<u8> &out, std::vector<std::size_t> &level_sizes, const u8 *data,
                             std::size_t size, s32 width, s32 height, u32 format, s32 levels,
                             drivers::texture_format &fmt, drivers::texture_data_type &type, u32 &gl_format);

// glTexImage2D without pixels on the current context's bound texture, as
// eglBindTexImage defines the image it copies a pbuffer into.
void define_bound_texture_image(system *sys, u32 target, s32 level, s32 internalformat, s32 width, s32 height,
                                u32 format, u32 type);

} // namespace tavrin::dispatch
