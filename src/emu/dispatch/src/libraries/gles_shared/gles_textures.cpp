// Texture images and parameters of both OpenGL ES versions. Guest OS
// thread, inside dispatch calls under the kernel lock. Guest pixels are
// read through the argument's guest view for their computed size; a range
// that is not mapped records nothing.

#include "libraries/gles_shared/gles_textures.h"
#include "libraries/gles_shared/gl_enums.h"
#include "libraries/gles_shared/gles_conversions.h"
#include "libraries/gles_shared/gles_entry.h"

#include <bridge/guest_view.h>
#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <algorithm>
#include <cmath>

namespace tavrin::dispatch {

namespace {

using drivers::channel_swizzle;
using drivers::texture_data_type;
using drivers::texture_format;

// Upper bound for each side of an image given to glTexImage2D, glTexSubImage2D and
// glCompressedTexImage2D. The 13-level limit in paletted_image_size follows from it: 4096 is 2 to
// the 12th, so a full chain runs from 4096 down to 1 in 13 steps. Change the two together.
constexpr s32 max_texture_size = 4096;

// One row describes both how a paletted image is laid out in guest memory and how its expanded
// pixels are handed to the driver. The image is the palette first, then the indices of each level,
// largest level first.
struct palette_format {
    u32 gl;
    u32 entries;
    // Size of one palette colour and also of one expanded pixel, since expansion copies entries
    // unchanged.
    u32 entry_bytes;
    // Either 4 or 8. The expansion loop treats anything but 4 as one whole byte per index.
    u32 index_bits;
    texture_format format;
    texture_data_type type;
    u32 gl_format;
};

// The number of entries must be 2 to the power of the index bits, 16 for 4 and 256 for 8. The
// expansion relies on this: no index can then point past the palette, so it does no bounds check.
constexpr palette_format palette_formats[] = {
    {GL_PALETTE4_RGB8_OES, 16, 3, 4, texture_format::rgb, texture_data_type::ubyte, GL_RGB},
    {GL_PALETTE4_RGBA8_OES, 16, 4, 4, texture_format::rgba, texture_data_type::ubyte, GL_RGBA},
    {GL_PALETTE4_R5_G6_B5_OES, 16, 2, 4, texture_format::rgb, texture_data_type::ushort_565, GL_RGB},
    {GL_PALETTE4_RGBA4_OES, 16, 2, 4, texture_format::rgba, texture_data_type::ushort_4444, GL_RGBA},
    {GL_PALETTE4_RGB5_A1_OES, 16, 2, 4, texture_format::rgba, texture_data_type::ushort_5551, GL_RGBA},
    {GL_PALETTE8_RGB8_OES, 256, 3, 8, texture_format::rgb, texture_data_type::ubyte, GL_RGB},
    {GL_PALETTE8_RGBA8_OES, 256, 4, 8, texture_format::rgba, texture_data_type::ubyte, GL_RGBA},
    {GL_PALETTE8_R5_G6_B5_OES, 256, 2, 8, texture_format::rgb, texture_data_type::ushort_565, GL_RGB},
    {GL_PALETTE8_RGBA4_OES, 256, 2, 8, texture_format::rgba, texture_data_type::ushort_4444, GL_RGBA},
    {GL_PALETTE8_RGB5_A1_OES, 256, 2, 8, texture_format::rgba, texture_data_type::ushort_5551, GL_RGBA},
};

// Linear search over the ten rows. A null result doubles as the test for "not a paletted format"
// in is_paletted_format and in the size and expansion functions.
const palette_format *find_palette(u32 format) {
    for (const palette_format &f : palette_formats) {
        if (f.gl == format) {
            return &f;
        }
    }
    return nullptr;
}

// The range test works because GL_ALPHA, GL_RGB, GL_RGBA, GL_LUMINANCE and GL_LUMINANCE_ALPHA have
// consecutive values. GL_BGRA_EXT lies outside that run and is tested on its own.
bool is_upload_format(u32 format) {
    return (format >= GL_ALPHA && format <= GL_LUMINANCE_ALPHA) || format == GL_BGRA_EXT;
}

bool is_upload_type(u32 type) {
    return type == GL_UNSIGNED_BYTE || type == GL_UNSIGNED_SHORT_4_4_4_4 || type == GL_UNSIGNED_SHORT_5_5_5_1 ||
           type == GL_UNSIGNED_SHORT_5_6_5;
}

// GL_INVALID_OPERATION for a packed type that does not fit the format.
u32 check_packed_type(u32 format, u32 type) {
    // Expects a type that is_upload_type has already accepted, as any other type falls through to
    // 0. Bytes go with every format, 5_6_5 with GL_RGB alone, and the two 16-bit types with alpha
    // with GL_RGBA alone, so a packed GL_BGRA_EXT image is refused.
    if (type == GL_UNSIGNED_SHORT_5_6_5 && format != GL_RGB) {
        return gl_error::invalid_operation;
    }
    if ((type == GL_UNSIGNED_SHORT_4_4_4_4 || type == GL_UNSIGNED_SHORT_5_5_5_1) && format != GL_RGBA) {
        return gl_error::invalid_operation;
    }
    return 0;
}

// Size of the next smaller mip level. Each side is halved, rounding down, and stops at 1, so 5 by
// 1 becomes 2 by 1. A side of 0 stays 0, so an empty image does not gain pixels in its smaller
// levels.
vec2 half_size(const vec2 &size) {
    const auto half = [](s32 v) { return v == 0 ? 0 : std::max(v / 2, 1); };
    return vec2(half(size.x), half(size.y));
}

// Used by the framebuffer copy: a texture format with alpha can only be filled from a source that
// has alpha too.
bool has_alpha(u32 format) {
    return format == GL_ALPHA || format == GL_RGBA || format == GL_LUMINANCE_ALPHA || format == GL_BGRA_EXT;
}

// Checks the target against the texture's kind; the driver dimension on
// success (2, or 4 to 9 for a cube face).
u32 image_target_error(const gles_driver_texture &texture, u32 target, u8 &dimension) {
    // The dimension is written before the texture's kind is checked, so it has meaning only when
    // the result is 0. An unknown target is GL_INVALID_ENUM, a known one on the wrong kind of
    // texture GL_INVALID_OPERATION.
    if (target == GL_TEXTURE_2D) {
        dimension = 2;
        return texture.texture_type == gles_driver_texture_type::texture_2d ? 0 : gl_error::invalid_operation;
    }
    if (target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z) {
        // The six face targets have consecutive values, so positive X gives 4, negative X gives 5
        // and negative Z gives 9.
        dimension = static_cast<u8>(4 + (target - GL_TEXTURE_CUBE_MAP_POSITIVE_X));
        return texture.texture_type == gles_driver_texture_type::cube_map ? 0 : gl_error::invalid_operation;
    }
    return gl_error::invalid_enum;
}

// A driver handle for the texture's first image: a pooled one with a queued
// recreate, else a new texture made synchronously. 0 on failure.
u64 upload_image(const shared_call &call, gles_driver_texture &texture, u8 dimension, u8 level, texture_format internal,
                 texture_format upload, texture_data_type type, const void *data, std::size_t size,
                 const vec2 &image_size, u32 alignment) {
    const vec3 size3(image_size.x, image_size.y, 0);
    // A texture that already has a handle keeps it. Later levels, and the other faces of a cube
    // map, therefore land in the same driver texture, and only a texture without one turns to the
    // pool.
    u64 handle = texture.driver_handle();
    if (handle == 0) {
        handle = call->object_namespace->take_texture_handle(texture.texture_type);
    }
    if (handle != 0) {
        call->cmd_builder.recreate_texture(handle, dimension, level, internal, upload, type, data, size, size3, 0,
                                           alignment);
        return handle;
    }
    // The caller needs the handle at once to store it in the texture, so creation cannot be queued
    // like the recreate above.
    return drivers::create_texture(call.driver, dimension, level, internal, upload, type, data, size, size3, 0,
                                   alignment);
}

// Holds what the texture's images take once their smaller levels are made,
// before the driver makes them; false, GL_OUT_OF_MEMORY stored, past the
// budget.
bool charge_mip_chains(const shared_call &call, gles_driver_texture &texture) {
    // Callers run this before they queue regenerate_mips and give up when it returns false. The
    // error is already stored then, so they must not report another.
    return call.charge(texture.memory, texture.storage_with_mips());
}

// The levels an upload's regeneration makes were charged before the upload.
void after_upload(const shared_call &call, gles_driver_texture &texture) {
    // New pixels make the existing smaller levels stale. Clearing the flag is what lets a later
    // glGenerateMipmap do its work; with automatic regeneration it is set again at once, and that
    // call then does nothing. The texture must have its driver handle by now.
    texture.mipmap_generated = false;
    if (texture.auto_regen_mipmap) {
        call->cmd_builder.regenerate_mips(texture.driver_handle());
        texture.set_mipmap_generated(true);
    }
}

// Guest bytes of an argument, or false when some are not mapped: the host
// copy is only made of what the guest holds.
bool read_view(const hle::guest_view<> &view, u64 size, std::vector<u8> &out) {
    // The range is checked before the vector grows, so a large size computed from guest arguments
    // does not allocate host memory for pixels the guest does not have.
    if (!view.mapped(size)) {
        return false;
    }
    out.resize(static_cast<std::size_t>(size));
    return view.read_bytes(0, out.data(), size);
}

} // namespace

// Maps a GL format and type to the driver's storage format, upload format and data type, plus the
// swizzle that makes the stored channels read as GL defines them. Outputs are only written for
// known values, so the caller must set defaults first, as upload_plan does.
void get_data_type_to_upload(texture_format &internal, texture_format &upload, texture_data_type &type,
                             std::array<channel_swizzle, 4> &swizzle, u32 gl_format, u32 gl_type, bool bgra_native) {
    using cs = channel_swizzle;
    switch (gl_format) {
    // Single-channel images are kept in red. For GL_ALPHA the swizzle returns 0 for the colours
    // and red as alpha, so a stored 128 reads as (0, 0, 0, 128).
    case GL_ALPHA:
        upload = texture_format::r;
        internal = texture_format::r8;
        swizzle = {cs::zero, cs::zero, cs::zero, cs::red};
        break;
    case GL_RGB:
        upload = internal = texture_format::rgb;
        swizzle = {cs::red, cs::green, cs::blue, cs::one};
        break;
    case GL_RGBA:
        upload = internal = texture_format::rgba;
        swizzle = {cs::red, cs::green, cs::blue, cs::alpha};
        break;
    // Luminance shares the red storage of GL_ALPHA and differs only in the swizzle, which repeats
    // red in all three colours with alpha fixed at one. A stored 128 reads as grey with full
    // alpha.
    case GL_LUMINANCE:
        upload = texture_format::r;
        internal = texture_format::r8;
        swizzle = {cs::red, cs::red, cs::red, cs::one};
        break;
    // Two bytes per pixel, luminance in red and alpha in green. The framebuffer copy depends on
    // this placement when it sets its swizzled flag.
    case GL_LUMINANCE_ALPHA:
        upload = texture_format::rg;
        internal = texture_format::rg8;
        swizzle = {cs::red, cs::red, cs::red, cs::green};
        break;
    case GL_BGRA_EXT:
        upload = texture_format::bgra;
        // The pixels are uploaded as BGRA either way; only the storage format depends on the
        // driver. With RGBA storage the upload reorders the channels, so the swizzle is the plain
        // one in both cases.
        internal = bgra_native ? texture_format::bgra : texture_format::rgba;
        swizzle = {cs::red, cs::green, cs::blue, cs::alpha};
        break;
    // Leaves every output untouched, the data type included, because the second switch is skipped.
    default:
        return;
    }
    switch (gl_type) {
    case GL_UNSIGNED_BYTE:
        type = texture_data_type::ubyte;
        break;
    case GL_UNSIGNED_SHORT_4_4_4_4:
        type = texture_data_type::ushort_4444;
        break;
    case GL_UNSIGNED_SHORT_5_5_5_1:
        type = texture_data_type::ushort_5551;
        break;
    case GL_UNSIGNED_SHORT_5_6_5:
        type = texture_data_type::ushort_565;
        break;
    default:
        break;
    }
}

// Counts the guest bytes an image covers with rows padded to the unpack alignment. Returns 0 for
// an unknown format or an empty image. The pairing of format and type is not checked here;
// upload_format_error does that first.
u64 calculate_possible_upload_size(const vec2 &size, u32 gl_format, u32 gl_type, u32 alignment) {
    u64 pixel = 0;
    // Each packed type holds a whole pixel in 16 bits, whatever the number of channels.
    const bool packed = gl_type != GL_UNSIGNED_BYTE;
    switch (gl_format) {
    case GL_ALPHA:
    case GL_LUMINANCE:
        pixel = 1;
        break;
    case GL_LUMINANCE_ALPHA:
        pixel = 2;
        break;
    case GL_RGB:
        pixel = packed ? 2 : 3;
        break;
    case GL_RGBA:
    case GL_BGRA_EXT:
        pixel = packed ? 2 : 4;
        break;
    default:
        return 0;
    }
    if (size.x <= 0 || size.y <= 0) {
        return 0;
    }
    const u64 row = pixel * static_cast<u64>(size.x);
    // An alignment of 0 is taken as 1, which avoids a division by zero below.
    const u64 a = std::max<u64>(alignment, 1);
    // Every row but the last is padded; the last ends with its pixels, so a guest buffer without
    // trailing padding is not refused. For 5 by 3 GL_RGB bytes with alignment 4, a row is 15
    // bytes, padded 16, and the total is 15 + 16 * 2 = 47.
    return row + a * ((row + a - 1) / a) * static_cast<u64>(size.y - 1);
}

// Exact byte size of one level of a block-compressed image, or 0 when the format is not one of
// these. glCompressedTexImage2D uses a nonzero result to recognise the format as well as to check
// the guest's size. Negative sides count as 0.
u64 compressed_image_size(u32 gl_format, s32 width, s32 height) {
    const u64 w = static_cast<u64>(std::max(width, 0));
    const u64 h = static_cast<u64>(std::max(height, 0));
    switch (gl_format) {
    case GL_ETC1_RGB8_OES:
        // ETC1 stores 8 bytes for each block of 4 by 4 pixels, and partly covered blocks count in
        // full: 5 by 5 needs 2 * 2 blocks, or 32 bytes.
        return ((w + 3) / 4) * ((h + 3) / 4) * 8;
    case GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG:
    case GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG:
        // PVRTC has a smallest size of 8 by 8 pixels at 4 bits each, so even a 1 by 1 level takes
        // 32 bytes. Small mip levels would get the wrong size without this floor.
        return (std::max<u64>(w, 8) * std::max<u64>(h, 8) * 4 + 7) / 8;
    case GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG:
    case GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG:
        // At 2 bits per pixel the smallest width is 16, which again gives 32 bytes for the
        // smallest image: 16 * 8 * 2 / 8.
        return (std::max<u64>(w, 16) * std::max<u64>(h, 8) * 2 + 7) / 8;
    default:
        return 0;
    }
}

bool is_paletted_format(u32 gl_format) {
    return find_palette(gl_format) != nullptr;
}

// Size of the palette plus the indices of all levels. GL_PALETTE4_RGB8_OES at 4 by 4 with 3 levels
// takes 48 bytes of palette, then 8, 2 and 1 bytes of indices, 59 in all. Returns 0 for an unknown
// format or sides or levels out of range; a valid format never gives 0, as the palette alone has
// bytes.
u64 paletted_image_size(u32 gl_format, s32 width, s32 height, s32 levels) {
    const palette_format *f = find_palette(gl_format);
    if (!f || levels < 1 || levels > 13 || width < 0 || height < 0 || width > max_texture_size ||
        height > max_texture_size) {
        return 0;
    }
    u64 bytes = u64{f->entries} * f->entry_bytes;
    vec2 level_size(width, height);
    for (s32 level = 0; level < levels; ++level) {
        // Each level is rounded up to whole bytes on its own, so the next one starts on a byte
        // boundary. A 3 by 3 level of 4-bit indices has 36 bits and takes 5 bytes. The expansion
        // loop must advance by the same amount.
        bytes += (u64{static_cast<u32>(level_size.x)} * static_cast<u32>(level_size.y) * f->index_bits + 7) / 8;
        level_size = half_size(level_size);
    }
    return bytes;
}

// Replaces each index by its palette colour and writes all levels one after another into out,
// tightly packed, with the byte count of each in level_sizes. On success level_sizes has exactly
// one element per level, so callers may read the first. The three format outputs describe the
// expanded pixels, not the paletted source.
bool decompress_palette_data(std::vector<u8> &out, std::vector<std::size_t> &level_sizes, const u8 *data,
                             std::size_t size, s32 width, s32 height, u32 format, s32 levels, texture_format &fmt,
                             texture_data_type &type, u32 &gl_format) {
    const palette_format *f = find_palette(format);
    if (!f) {
        return false;
    }
    fmt = f->format;
    type = f->type;
    gl_format = f->gl_format;
    out.clear();
    level_sizes.clear();
    const u64 expected = paletted_image_size(format, width, height, levels);
    // The exact size match is what allows the loops below to read palette and indices without
    // further checks. It must use the same formula as the loop's steps.
    if (!data || expected == 0 || expected != size) {
        return false;
    }
    const u64 palette_bytes = u64{f->entries} * f->entry_bytes;
    const u8 *palette = data;
    const u8 *indices = data + palette_bytes;
    vec2 level_size(width, height);
    for (s32 level = 0; level < levels; ++level) {
        const u64 count = u64{static_cast<u32>(level_size.x)} * static_cast<u32>(level_size.y);
        const std::size_t start = out.size();
        out.resize(start + count * f->entry_bytes);
        // Taken anew for each level and only after the resize, because growing the vector can move
        // its storage.
        u8 *dst = out.data() + start;
        for (u64 i = 0; i < count; ++i) {
            u32 index;
            if (f->index_bits == 4) {
                // Two pixels share a byte, the first in the high half: 0x3A gives index 3 and then
                // index 10. Pairs run on across row ends, so an odd width does not start a new
                // byte per row.
                const u8 pair = indices[i / 2];
                index = (i & 1) ? (pair & 0xF) : (pair >> 4);
            } else {
                index = indices[i];
            }
            std::copy_n(palette + index * f->entry_bytes, f->entry_bytes, dst + i * f->entry_bytes);
        }
        level_sizes.push_back(count * f->entry_bytes);
        // Moves to the next level's indices, skipping the unused half byte after an odd pixel
        // count.
        indices += (count * f->index_bits + 7) / 8;
        level_size = half_size(level_size);
    }
    return true;
}

namespace {

// The format and type checks of glTexImage2D and glTexSubImage2D.
u32 upload_format_error(u32 format, u32 type) {
    // Unknown values are reported before mismatched pairs, so GL_INVALID_ENUM wins over
    // GL_INVALID_OPERATION. This order also gives check_packed_type the known type it expects.
    if (!is_upload_format(format) || !is_upload_type(type)) {
        return gl_error::invalid_enum;
    }
    return check_packed_type(format, type);
}

// How an image of guest pixels goes to the driver, with its bytes read.
struct upload_plan {
    texture_format internal = texture_format::rgba;
    texture_format upload = texture_format::rgba;
    texture_data_type type = texture_data_type::ubyte;
    std::array<channel_swizzle, 4> swizzle{};
    std::vector<u8> bytes;
    const u8 *data = nullptr; // null when the guest gave no pixels
};

// False when the pixels' range is not mapped.
bool plan_upload(const shared_call &call, u32 format, u32 type, s32 width, s32 height, const hle::guest_view<> &pixels,
                 upload_plan &plan) {
    // The last argument picks native BGRA storage when the driver reports itself as strict.
    // Without a driver it is false, and BGRA images get RGBA storage.
    get_data_type_to_upload(plan.internal, plan.upload, plan.type, plan.swizzle, format, type,
                            call.driver && call.driver->is_stricted());
    const u64 size = calculate_possible_upload_size(vec2(width, height), format, type, call->unpack_alignment);
    // No guest pixels is a valid request for storage alone. The formats are already filled in,
    // while data stays null and bytes empty, which is how upload_image then receives them.
    if (!pixels) {
        return true;
    }
    if (!read_view(pixels, size, plan.bytes)) {
        return false;
    }
    plan.data = plan.bytes.data();
    return true;
}

// Defines one level of the bound texture. All checks and the read of guest memory come first, then
// the memory charge, then the driver upload, and the texture's own records change last. An early
// return therefore leaves the recorded image as it was.
void gl_tex_image_2d_emu(system *sys, u32 target, s32 level, s32 internalformat, s32 width, s32 height, s32 border,
                         u32 format, u32 type, hle::guest_view<> pixels) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &) {
        if (width > max_texture_size || height > max_texture_size || level < 0 || level > 10 || width < 0 ||
            height < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        // No conversion between formats is done on upload: the driver's storage is derived from
        // format alone, so the two must name the same one.
        if (static_cast<u32>(internalformat) != format) {
            call.error(gl_error::invalid_operation);
            return;
        }
        if (const u32 e = upload_format_error(format, type)) {
            call.error(e);
            return;
        }
        gles_driver_texture *texture = call->binded_texture();
        if (!texture || texture->texture_type == gles_driver_texture_type::none) {
            call.error(gl_error::invalid_operation);
            return;
        }
        u8 dimension = 2;
        if (const u32 e = image_target_error(*texture, target, dimension)) {
            call.error(e);
            return;
        }
        upload_plan plan;
        if (!plan_upload(call, format, type, width, height, pixels, plan)) {
            call.error(gl_error::invalid_value);
            return;
        }
        // Remembered so that a failed upload can return the texture's share of the budget to what
        // it was.
        const u64 held_before = texture->memory.bytes();
        // Counts what the texture would take with this image in place, before the driver allocates
        // anything. The smaller levels are included when they will be regenerated, which is why
        // after_upload can queue that work without a charge of its own.
        if (!call.charge(texture->memory, texture->storage_with_image(target, level, vec2(width, height),
                                                                      texture->auto_regen_mipmap))) {
            return;
        }
        // Must be read before the handle is assigned below, since afterwards it would be true for
        // every texture.
        const bool had_handle = texture->driver_handle() != 0;
        const u64 handle =
            upload_image(call, *texture, dimension, static_cast<u8>(level), plan.internal, plan.upload, plan.type,
                         plan.data, plan.bytes.size(), vec2(width, height), call->unpack_alignment);
        if (handle == 0) {
            texture->memory.hold(call.memory_account(), held_before);
            call.error(gl_error::invalid_operation);
            return;
        }
        texture->assign_driver_handle(handle);
        // Filters, wrap modes and other parameters may have been set before the driver texture
        // existed and were then only recorded. They are sent once, when it gets its first handle.
        if (!had_handle) {
            texture->sync_parameters_with_driver();
        }
        texture->define_image(target, level, vec2(width, height), format, false);
        // Kept for glTexSubImage2D, which accepts only updates in this same format.
        texture->internal_format = format;
        // Only the base image sizes the texture: sub-images of level 0 are
        // checked against it.
        if (level == 0) {
            texture->size = vec2(width, height);
        }
        after_upload(call, *texture);
        // Sent with every definition, because the same driver texture may be redefined in a format
        // that needs another swizzle, for example from GL_LUMINANCE to GL_ALPHA.
        call->cmd_builder.set_swizzle(handle, plan.swizzle[0], plan.swizzle[1], plan.swizzle[2], plan.swizzle[3]);
    });
}

// Replaces a rectangle inside an existing image. Unlike glTexImage2D it needs a driver texture
// already in place and real pixels, so a null pointer is an error here.
void gl_tex_sub_image_2d_emu(system *sys, u32 target, s32 level, s32 xoffset, s32 yoffset, s32 width, s32 height,
                             u32 format, u32 type, hle::guest_view<> pixels) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &) {
        if (!pixels || width > max_texture_size || height > max_texture_size || level < 0 || level > 10 || width < 0 ||
            height < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (const u32 e = upload_format_error(format, type)) {
            call.error(e);
            return;
        }
        gles_driver_texture *texture = call->binded_texture();
        if (!texture || texture->driver_handle() == 0 || texture->texture_type == gles_driver_texture_type::none) {
            call.error(gl_error::invalid_operation);
            return;
        }
        const bool cube = texture->texture_type == gles_driver_texture_type::cube_map;
        if (target != GL_TEXTURE_2D && target != GL_TEXTURE_CUBE_MAP) {
            call.error(gl_error::invalid_enum);
            return;
        }
        if ((target == GL_TEXTURE_CUBE_MAP) != cube) {
            call.error(gl_error::invalid_operation);
            return;
        }
        // The bounds are those of the image at this level, where there is one.
        vec2 bounds = texture->size;
        // GL_TEXTURE_CUBE_MAP names no single face, so the positive X image gives the bounds for a
        // cube map. If no image is recorded at this level, the size of level 0 is the limit.
        if (const auto *info = texture->image(cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : target, level)) {
            bounds = info->size;
        }
        // The sums are made in 64 bits: an offset near the top of the s32 range plus a width would
        // overflow in 32 bits and could pass as a small or negative number.
        if (xoffset < 0 || yoffset < 0 || s64{xoffset} + width > bounds.x || s64{yoffset} + height > bounds.y) {
            call.error(gl_error::invalid_value);
            return;
        }
        // Also keeps pixels out of textures with compressed or paletted images, whose
        // internal_format holds the compressed format and so never equals an upload format.
        if (format != texture->internal_format) {
            LOG_ERROR(hle_gles1, "Internal format and format passed to texture update does not match!");
            call.error(gl_error::invalid_operation);
            return;
        }
        upload_plan plan;
        if (!plan_upload(call, format, type, width, height, pixels, plan)) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The update itself adds no storage. Only the smaller levels that after_upload will
        // regenerate can raise the texture's share.
        if (texture->auto_regen_mipmap && !charge_mip_chains(call, *texture)) {
            return;
        }
        // The upload must use the unpack alignment that plan_upload used for the size, or the rows
        // would be read at the wrong distance.
        call->cmd_builder.update_texture(texture->driver_handle(), reinterpret_cast<const char *>(plan.data),
                                         plan.bytes.size(), static_cast<u8>(level), plan.upload, plan.type,
                                         vec3(xoffset, yoffset, 0), vec3(width, height, 0), 0, call->unpack_alignment);
        after_upload(call, *texture);
    });
}

// Handles two families. Paletted images are expanded on the host and uploaded as plain pixels,
// possibly with several levels in one call; block-compressed ones go to the driver as they are,
// one level per call. Both join again at the end to record format, size and swizzle.
void gl_compressed_tex_image_2d_emu(system *sys, u32 target, s32 level, s32 internalformat, s32 width, s32 height,
                                    s32 border, s32 image_size, hle::guest_view<> data) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &) {
        const u32 format = static_cast<u32>(internalformat);
        if (!data || width > max_texture_size || height > max_texture_size || width < 0 || height < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        gles_driver_texture *texture = call->binded_texture();
        if (!texture || texture->texture_type == gles_driver_texture_type::none) {
            call.error(gl_error::invalid_operation);
            return;
        }
        u8 dimension = 2;
        if (const u32 e = image_target_error(*texture, target, dimension)) {
            call.error(e);
            return;
        }
        // A paletted image's smaller levels add at most a third to its base.
        const u64 base_bytes =
            texture->storage_with_image(target, std::max(level, 0), vec2(width, height), texture->auto_regen_mipmap);
        if (!call.charge(texture->memory, is_paletted_format(format) ? base_bytes + base_bytes / 3 : base_bytes)) {
            return;
        }
        const bool had_handle = texture->driver_handle() != 0;
        channel_swizzle alpha_source = channel_swizzle::alpha;
        if (is_paletted_format(format)) {
            // A level of 0 means the base image alone and -n means n smaller ones with it, so -2
            // brings 3 levels and -12 the longest chain of 13. Positive levels have no meaning for
            // these formats.
            if (level < -12 || level > 0) {
                call.error(gl_error::invalid_value);
                return;
            }
            if (border != 0) {
                call.error(gl_error::invalid_operation);
                return;
            }
            // The size the levels need is known before anything is read.
            const u64 expected = paletted_image_size(format, width, height, 1 - level);
            std::vector<u8> bytes;
            if (image_size < 0 || expected == 0 || static_cast<u64>(image_size) != expected ||
                !read_view(data, expected, bytes)) {
                call.error(gl_error::invalid_value);
                return;
            }
            std::vector<u8> expanded;
            std::vector<std::size_t> level_sizes;
            texture_format fmt = texture_format::rgb;
            texture_data_type type = texture_data_type::ubyte;
            u32 gl_format = 0;
            if (!decompress_palette_data(expanded, level_sizes, bytes.data(), bytes.size(), width, height, format,
                                         1 - level, fmt, type, gl_format)) {
                call.error(gl_error::invalid_value);
                return;
            }
            // Alignment 1, because the expanded rows follow each other without padding, whatever
            // the guest has set for its own uploads.
            const u64 handle = upload_image(call, *texture, dimension, 0, fmt, fmt, type, expanded.data(),
                                            level_sizes[0], vec2(width, height), 1);
            if (handle == 0) {
                call.error(gl_error::invalid_operation);
                return;
            }
            texture->assign_driver_handle(handle);
            if (!had_handle) {
                texture->sync_parameters_with_driver();
            }
            // Recorded under the paletted format and as compressed, although the driver holds
            // plain pixels. glCopyTexSubImage2D refuses the image because of that mark.
            texture->define_image(target, 0, vec2(width, height), format, true);
            // Offset of the next level in the expanded pixels. Level 0 went up above, through the
            // call that may create the texture; the rest can use the handle directly.
            std::size_t at = level_sizes[0];
            vec2 level_size(width, height);
            for (std::size_t i = 1; i < level_sizes.size(); ++i) {
                // Halves in the same way as the size and expansion functions, so the dimensions
                // match the byte counts in level_sizes.
                level_size = half_size(level_size);
                call->cmd_builder.recreate_texture(handle, dimension, static_cast<u8>(i), fmt, fmt, type,
                                                   expanded.data() + at, level_sizes[i],
                                                   vec3(level_size.x, level_size.y, 0), 0, 1);
                texture->define_image(target, static_cast<s32>(i), level_size, format, true);
                at += level_sizes[i];
            }
        } else if (const u64 expected = compressed_image_size(format, width, height)) {
            if (level < 0) {
                call.error(gl_error::invalid_value);
                return;
            }
            // Short data would reach the decoders; the size must be exact.
            std::vector<u8> bytes;
            if (image_size < 0 || static_cast<u64>(image_size) != expected ||
                !read_view(data, static_cast<u64>(image_size), bytes)) {
                call.error(gl_error::invalid_value);
                return;
            }
            // ETC1 has no case in the switch and keeps this format. ETC2 decoders also read ETC1
            // data, so the blocks need no conversion.
            texture_format fmt = texture_format::etc2_rgb8;
            switch (format) {
            case GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG:
                fmt = texture_format::pvrtc_4bppv1_rgb;
                break;
            case GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG:
                fmt = texture_format::pvrtc_2bppv1_rgb;
                break;
            case GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG:
                fmt = texture_format::pvrtc_4bppv1_rgba;
                break;
            case GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG:
                fmt = texture_format::pvrtc_2bppv1_rgba;
                break;
            default:
                break;
            }
            // Formats without an alpha channel must read as opaque, so alpha is fixed at one for
            // ETC1 and the two RGB forms of PVRTC.
            alpha_source =
                (format == GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG || format == GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG)
                    ? channel_swizzle::alpha
                    : channel_swizzle::one;
            const u64 handle =
                upload_image(call, *texture, dimension, static_cast<u8>(level), fmt, fmt, texture_data_type::none,
                             bytes.data(), bytes.size(), vec2(width, height), call->unpack_alignment);
            if (handle == 0) {
                call.error(gl_error::invalid_operation);
                return;
            }
            texture->assign_driver_handle(handle);
            if (!had_handle) {
                texture->sync_parameters_with_driver();
            }
            texture->define_image(target, level, vec2(width, height), format, true);
        } else {
            LOG_ERROR(hle_dispatcher, "Unrecognised internal format 0x{:X} for compressed texture!", format);
            call.error(gl_error::invalid_enum);
            return;
        }
        texture->internal_format = format;
        // Includes the negative levels of paletted images, which also define level 0. A smaller
        // level sent by itself does not change the texture's size.
        if (level <= 0) {
            texture->size = vec2(width, height);
        }
        after_upload(call, *texture);
        call->cmd_builder.set_swizzle(texture->driver_handle(), channel_swizzle::red, channel_swizzle::green,
                                      channel_swizzle::blue, alpha_source);
    });
}

// Copies a rectangle of the current read source into an existing image. Checks run from the
// texture and target to the image and its bounds, then to the source. Both rectangles are finally
// scaled, since the host images may be larger than the sizes the guest knows.
void gl_copy_tex_sub_image_2d_emu(system *sys, u32 target, s32 level, s32 xoffset, s32 yoffset, s32 x, s32 y,
                                  s32 width, s32 height) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &) {
        gles_driver_texture *texture = call->binded_texture();
        if (!texture) {
            call.error(gl_error::invalid_operation);
            return;
        }
        // Cube-map faces and framebuffer objects as sources come with the
        // OpenGL ES 2 context.
        const bool face = target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z &&
                          call->context_type() == egl_context_type::es2;
        if (target != GL_TEXTURE_2D && !face) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The kind must match exactly, so a texture that has not been given a kind yet is refused
        // as well.
        if (texture->texture_type !=
            (face ? gles_driver_texture_type::cube_map : gles_driver_texture_type::texture_2d)) {
            call.error(gl_error::invalid_operation);
            return;
        }
        if (level > 12 || level < 0 || width < 0 || height < 0 || xoffset < 0 || yoffset < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The image must have been defined before: this call only fills storage. Compressed images
        // cannot take framebuffer pixels.
        const auto *info = texture->image(target, level);
        if (!info || texture->driver_handle() == 0 || info->compressed) {
            call.error(gl_error::invalid_operation);
            return;
        }
        if (s64{xoffset} + width > info->size.x || s64{yoffset} + height > info->size.y) {
            call.error(gl_error::invalid_value);
            return;
        }
        u64 source_handle = 0;
        bool source_alpha = false;
        double scale = 1.0;
        u32 source_error = 0;
        // A true result means the source was settled here, either with a handle, alpha and scale
        // or with an error to report. On false the outputs are filled from the context's read
        // surface instead.
        if (call->copy_source(call.driver, *call.controller, source_handle, source_alpha, scale, source_error)) {
            if (source_error) {
                call.error(source_error);
                return;
            }
        } else {
            egl_surface *source = call->read_surface;
            // Nothing to copy from without a read surface.
            if (!source) {
                return;
            }
            source_handle = source->driver_bitmap;
            source_alpha = source->config.alpha_bits() > 0;
            scale = source->current_scale;
        }
        // Alpha cannot be made up from a source without it. The test uses the format of this
        // level's image, not that of the texture as a whole.
        if (has_alpha(info->internal_format) && !source_alpha) {
            call.error(gl_error::invalid_operation);
            return;
        }
        // Comes after the checks on purpose: an empty copy with bad arguments still reports its
        // error, while a valid one queues nothing.
        if (width == 0 || height == 0) {
            return;
        }
        // Only a change to level 0 makes the smaller levels be rebuilt, so a copy into another
        // level needs no charge.
        if (level == 0 && texture->auto_regen_mipmap && !charge_mip_chains(call, *texture)) {
            return;
        }
        // Guest coordinates become source pixels in double, which holds the products without
        // overflow. With scale 2, x = 10 and width = 100 become 20 and 200.
        const double sx = x * scale;
        const double sy = y * scale;
        const double sw = width * scale;
        const double sh = height * scale;
        // Converting a double outside the s32 range is undefined in C++, so such a copy is dropped
        // before the casts below. The far edges are tested too, so position plus size also stays
        // in range.
        if (sx < -2147483648.0 || sy < -2147483648.0 || sx + sw > 2147483647.0 || sy + sh > 2147483647.0) {
            return;
        }
        const float up = info->upscale_factor;
        const rect src(vec2(static_cast<s32>(sx), static_cast<s32>(sy)),
                       vec2(static_cast<s32>(sw), static_cast<s32>(sh)));
        // The destination has its own factor, from the image being written. It is independent of
        // the source's scale, so the two rectangles can differ in size.
        const rect dst(vec2(static_cast<s32>(xoffset * up), static_cast<s32>(yoffset * up)),
                       vec2(static_cast<s32>(width * up), static_cast<s32>(height * up)));
        // In these formats alpha is stored in red or green rather than in the alpha channel, so
        // the driver is told that the copy is not channel for channel.
        const bool swizzled = info->internal_format == GL_ALPHA || info->internal_format == GL_LUMINANCE_ALPHA;
        call->cmd_builder.copy_framebuffer_to_texture(source_handle, texture->driver_handle(),
                                                      face ? 4 + (target - GL_TEXTURE_CUBE_MAP_POSITIVE_X) : 2, level,
                                                      src, dst, swizzled);
        // The same steps as after_upload, but with regeneration tied to level 0. After a copy into
        // another level the flag stays cleared, and a later glGenerateMipmap does its work.
        texture->mipmap_generated = false;
        if (level == 0 && texture->auto_regen_mipmap) {
            call->cmd_builder.regenerate_mips(texture->driver_handle());
            texture->set_mipmap_generated(true);
        }
    });
}

void gl_generate_mipmap_emu(system *sys, u32 target) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &) {
        gles_driver_texture *texture = call->binded_texture();
        if (!texture || texture->texture_type == gles_driver_texture_type::none) {
            call.error(gl_error::invalid_operation);
            return;
        }
        if (target != GL_TEXTURE_2D && target != GL_TEXTURE_CUBE_MAP) {
            call.error(gl_error::invalid_enum);
            return;
        }
        if ((target == GL_TEXTURE_CUBE_MAP) != (texture->texture_type == gles_driver_texture_type::cube_map)) {
            call.error(gl_error::invalid_operation);
            return;
        }
        // Skips the work when the levels already match the base image. A texture without a driver
        // handle has nothing to build from, and the call ends without an error.
        if (!texture->mipmap_generated && texture->driver_handle() != 0) {
            if (!charge_mip_chains(call, *texture)) {
                return;
            }
            call->cmd_builder.regenerate_mips(texture->driver_handle());
            texture->set_mipmap_generated(true);
        }
    });
}

// Largest anisotropy the driver allows. It stays at 1, which means no anisotropic filtering, when
// there is no driver.
float anisotropy_limit(drivers::graphics_driver *driver) {
    float limit = 1.0f;
    if (driver) {
        driver->query_extension_value(drivers::graphics_driver_extension_query::max_anisotrophy, &limit);
    }
    return limit;
}

bool anisotropy_supported(drivers::graphics_driver *driver) {
    return driver && driver->support_extension(drivers::graphics_driver_extension::anisotrophy_filtering);
}

// Shared by the integer and float forms, which differ in the lowest value they pass as minimum. A
// missing texture is ignored without an error, so callers may pass the bound texture unchecked.
void set_anisotropy(const shared_call &call, gles_driver_texture *texture, float value, float minimum) {
    if (!texture) {
        return;
    }
    // Comes before the range check, so setting the current value again succeeds and queues
    // nothing.
    if (value == texture->max_anisotropy) {
        return;
    }
    // The negated comparison also catches NaN, for which every comparison is false and the other
    // two tests would pass. It refuses 0 as well, which the integer form's minimum of 0 lets
    // through.
    if (value < minimum || !(value > 0.0f) || value > anisotropy_limit(call.driver)) {
        call.error(gl_error::invalid_value);
        return;
    }
    texture->max_anisotropy = value;
    // Without a driver texture the value is only recorded.
    if (texture->driver_handle() != 0) {
        call->cmd_builder.set_texture_anisotrophy(texture->driver_handle(), value);
    }
}

// The common path of all scalar and vector setters, apart from an anisotropy given as float or
// fixed point. With no texture bound the call is ignored, not an error, although a bad target is
// still reported.
void tex_parameter_i(const shared_call &call, u32 target, u32 pname, s32 param) {
    if (target != GL_TEXTURE_2D) {
        call.error(gl_error::invalid_enum);
        return;
    }
    gles_driver_texture *texture = call->binded_texture();
    if (!texture) {
        return;
    }
    const u32 value = static_cast<u32>(param);
    switch (pname) {
    case GL_TEXTURE_MAG_FILTER:
        if (value != GL_NEAREST && value != GL_LINEAR) {
            call.error(gl_error::invalid_enum);
            return;
        }
        texture->set_mag_filter(value);
        return;
    case GL_TEXTURE_MIN_FILTER:
        // The four filters that use mip levels have consecutive values, so a range test covers
        // them. They are valid for minification only, which is why the magnification case above
        // lacks this test.
        if (value != GL_NEAREST && value != GL_LINEAR &&
            (value < GL_NEAREST_MIPMAP_NEAREST || value > GL_LINEAR_MIPMAP_LINEAR)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        texture->set_min_filter(value);
        return;
    case GL_TEXTURE_WRAP_S:
    case GL_TEXTURE_WRAP_T:
        if (value != GL_REPEAT && value != GL_CLAMP_TO_EDGE && value != GL_MIRRORED_REPEAT) {
            call.error(gl_error::invalid_enum);
            return;
        }
        if (pname == GL_TEXTURE_WRAP_S) {
            texture->set_wrap_s(value);
        } else {
            texture->set_wrap_t(value);
        }
        return;
    case GL_GENERATE_MIPMAP:
        // Only sets the flag; nothing is built now. The next upload, or copy into level 0, reads
        // it to charge for the smaller levels and regenerate them.
        texture->auto_regen_mipmap = param != 0;
        return;
    case GL_TEXTURE_MAX_ANISOTROPY_EXT:
        // Where the driver lacks the extension the name is treated as unknown, as if the parameter
        // did not exist.
        if (!anisotropy_supported(call.driver)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        set_anisotropy(call, texture, static_cast<float>(param), 0.0f);
        return;
    default:
        call.error(gl_error::invalid_enum);
        return;
    }
}

void tex_parameter_f(const shared_call &call, u32 target, u32 pname, float param) {
    if (pname != GL_TEXTURE_MAX_ANISOTROPY_EXT) {
        // An enumeration or a flag: a float past the int range names none.
        tex_parameter_i(call, target, pname, clamp_to_s32(param));
        return;
    }
    if (!anisotropy_supported(call.driver)) {
        call.error(gl_error::invalid_enum);
        return;
    }
    // A fraction can be given here, so the minimum of 1 matters: 0.5 is refused, though it is
    // above zero.
    set_anisotropy(call, call->binded_texture(), param, 1.0f);
}

void gl_tex_parameter_i_emu(system *sys, u32 target, u32 pname, s32 param) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &) {
        tex_parameter_i(call, target, pname, param);
    });
}

void gl_tex_parameter_f_emu(system *sys, u32 target, u32 pname, float param) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &) {
        tex_parameter_f(call, target, pname, param);
    });
}

// Fixed point: only the anisotropy is a number, the rest enumerations.
void tex_parameter_x(const shared_call &call, u32 target, u32 pname, s32 param) {
    // Fixed point has 16 fraction bits, so 0x20000 is an anisotropy of 2.0. Enumerations arrive as
    // their plain values, and converting them would turn them into different numbers.
    if (pname == GL_TEXTURE_MAX_ANISOTROPY_EXT) {
        tex_parameter_f(call, target, pname, fixed_to_float(param));
    } else {
        tex_parameter_i(call, target, pname, param);
    }
}

void gl_tex_parameter_x_emu(system *sys, u32 target, u32 pname, s32 param) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &) {
        tex_parameter_x(call, target, pname, param);
    });
}

// The vector forms take their first value as the scalar forms do.
template <typename T, void (*Set)(const shared_call &, u32, u32, T)>
void tex_parameter_v(system *sys, u32 target, u32 pname, hle::guest_view<> params) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &) {
        // The untyped argument is viewed again as T, at the same address in the same process. A
        // null pointer and an unreadable address both end in GL_INVALID_VALUE, before the setter
        // sees anything.
        const auto first = hle::guest_view<T>(params.process(), params.guest_address()).get();
        if (!params || !first) {
            call.error(gl_error::invalid_value);
            return;
        }
        Set(call, target, pname, *first);
    });
}

void gl_tex_parameter_iv_emu(system *sys, u32 target, u32 pname, hle::guest_view<> params) {
    tex_parameter_v<s32, &tex_parameter_i>(sys, target, pname, params);
}
void gl_tex_parameter_fv_emu(system *sys, u32 target, u32 pname, hle::guest_view<> params) {
    tex_parameter_v<float, &tex_parameter_f>(sys, target, pname, params);
}
void gl_tex_parameter_xv_emu(system *sys, u32 target, u32 pname, hle::guest_view<> params) {
    // The element is read as a raw s32 and tex_parameter_x decides whether it is a fixed-point
    // number, so no conversion belongs here.
    tex_parameter_v<s32, &tex_parameter_x>(sys, target, pname, params);
}

// The parameter's value, or the GL error.
u32 get_tex_parameter(const shared_call &call, u32 target, u32 pname, s32 &out) {
    // On an error out is left untouched, and get_tex_parameter_v relies on the 0 it put there.
    // Unlike the setters, a missing texture is an error here, since there is no value to return.
    if (target != GL_TEXTURE_2D) {
        return gl_error::invalid_enum;
    }
    gles_driver_texture *texture = call->binded_texture();
    if (!texture) {
        return gl_error::invalid_operation;
    }
    switch (pname) {
    case GL_TEXTURE_MAG_FILTER:
        out = static_cast<s32>(texture->mag_filter);
        return 0;
    case GL_TEXTURE_MIN_FILTER:
        out = static_cast<s32>(texture->min_filter);
        return 0;
    case GL_TEXTURE_WRAP_S:
        out = static_cast<s32>(texture->wrap_s);
        return 0;
    case GL_TEXTURE_WRAP_T:
        out = static_cast<s32>(texture->wrap_t);
        return 0;
    case GL_GENERATE_MIPMAP:
        out = texture->auto_regen_mipmap ? 1 : 0;
        return 0;
    default:
        return gl_error::invalid_enum;
    }
}

// T is the type stored in guest memory. All values are read as s32 and converted once at the end,
// so the float form stores the enumeration's number as a float.
template <typename T>
void get_tex_parameter_v(system *sys, u32 target, u32 pname, hle::guest_view<> params) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &) {
        if (!params) {
            call.error(gl_error::invalid_value);
            return;
        }
        s32 value = 0;
        const u32 e = get_tex_parameter(call, target, pname, value);
        if (e) {
            call.error(e);
            // Only the integer form leaves the guest's memory alone after an error. The float and
            // fixed-point forms continue and store the 0 that value still holds.
            if constexpr (std::is_same_v<T, s32>) {
                return;
            }
        }
        const T stored = static_cast<T>(value);
        if (!params.write_bytes(0, &stored, sizeof(T))) {
            call.error(gl_error::invalid_value);
        }
    });
}

void gl_get_tex_parameter_iv_emu(system *sys, u32 target, u32 pname, hle::guest_view<> params) {
    get_tex_parameter_v<s32>(sys, target, pname, params);
}
void gl_get_tex_parameter_fv_emu(system *sys, u32 target, u32 pname, hle::guest_view<> params) {
    get_tex_parameter_v<float>(sys, target, pname, params);
}
void gl_get_tex_parameter_xv_emu(system *sys, u32 target, u32 pname, hle::guest_view<> params) {
    // With u32 the enumerations are stored as plain values, without a shift to fixed point, which
    // matches how tex_parameter_x takes them.
    get_tex_parameter_v<u32>(sys, target, pname, params);
}

} // namespace

// Lets other code give the bound texture an image without pixels. It takes the full path of
// glTexImage2D with an empty view, so the same checks, memory charge and error reporting apply,
// and a failure shows only as the stored GL error.
void define_bound_texture_image(system *sys, u32 target, s32 level, s32 internalformat, s32 width, s32 height,
                                u32 format, u32 type) {
    gl_tex_image_2d_emu(sys, target, level, internalformat, width, height, 0, format, type, hle::guest_view<>());
}

// The handlers have internal linkage, so these rows are how the rest of the program reaches them.
// Each row ties a number to its handler and name; a handler placed in the wrong row would be
// called with another function's arguments.
void register_gles_texture_functions(table_builder &rows) {
    rows.add(0x1129, &gl_compressed_tex_image_2d_emu, "glCompressedTexImage2D");
    rows.add(0x112C, &gl_copy_tex_sub_image_2d_emu, "glCopyTexSubImage2D");
    rows.add(0x117C, &gl_tex_image_2d_emu, "glTexImage2D");
    rows.add(0x117D, &gl_tex_parameter_f_emu, "glTexParameterf");
    rows.add(0x117E, &gl_tex_parameter_x_emu, "glTexParameterx");
    rows.add(0x117F, &gl_tex_sub_image_2d_emu, "glTexSubImage2D");
    rows.add(0x119B, &gl_get_tex_parameter_fv_emu, "glGetTexParameterfv");
    rows.add(0x119C, &gl_get_tex_parameter_iv_emu, "glGetTexParameteriv");
    rows.add(0x119D, &gl_get_tex_parameter_xv_emu, "glGetTexParameterxv");
    rows.add(0x11A8, &gl_tex_parameter_fv_emu, "glTexParameterfv");
    rows.add(0x11A9, &gl_tex_parameter_i_emu, "glTexParameteri");
    rows.add(0x11AA, &gl_tex_parameter_iv_emu, "glTexParameteriv");
    rows.add(0x11AB, &gl_tex_parameter_xv_emu, "glTexParameterxv");
    rows.add(0x11D7, &gl_generate_mipmap_emu, "glGenerateMipmap");
}

} // namespace tavrin::dispatch
