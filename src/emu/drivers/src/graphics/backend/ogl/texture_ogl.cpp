/*
 * Holds textures and renderbuffers on OpenGL, and copies images between them through framebuffer
 * blits. A texture's create and update_data convert what the host cannot take (BGRA, ETC2, PVRTC)
 * before the upload, and a list of image records remembers what GL was really given for each kind
 * and level. That list drives copy_from, release_gl and restore_gl, so a change to the GL images
 * has to be matched there. GL state is borrowed: bind saves the current binding and unbind puts it
 * back, so the two must come in pairs.
 */
#include "texture_ogl.h"

#include "etc2.h"
#include "pvrtc.h"

#include <common/log.h>

#include <limits>

namespace tavrin::drivers {

namespace {
// True when the product does not fit; out then holds the wrapped value, so callers test the result
// before they use it.
bool mul_overflows(std::size_t a, std::size_t b, std::size_t &out) {
    return __builtin_mul_overflow(a, b, &out);
}
// The operands come by value, so out may be one of the variables passed in, as with stride in
// bgra8888_to_rgba.
bool add_overflows(std::size_t a, std::size_t b, std::size_t &out) {
    return __builtin_add_overflow(a, b, &out);
}

// RGB and RGBA variants count alike, as both are decoded to RGBA.
bool is_pvrtc(texture_format format) {
    return format == texture_format::pvrtc_4bppv1_rgb || format == texture_format::pvrtc_2bppv1_rgb
        || format == texture_format::pvrtc_4bppv1_rgba || format == texture_format::pvrtc_2bppv1_rgba;
}

bool is_pvrtc_2bit(texture_format format) {
    return format == texture_format::pvrtc_2bppv1_rgb || format == texture_format::pvrtc_2bppv1_rgba;
}

// Kinds 1, 2 and 3 are 1D, 2D and 3D textures, and 4 to 9 the six faces of a cube map. An unknown
// kind falls back to 2D, so that bind still makes a valid query, whereas target_of gives 0 for it.
GLenum binding_query_of(int kind) {
    switch (kind) {
    case 1:
        return GL_TEXTURE_BINDING_1D;
    case 3:
        return GL_TEXTURE_BINDING_3D;
    default:
        return (kind >= 4 && kind <= 9) ? GL_TEXTURE_BINDING_CUBE_MAP : GL_TEXTURE_BINDING_2D;
    }
}

// The target to bind and set parameters on; cube faces share one. Callers test for 0 and then
// leave GL alone.
GLenum target_of(int kind) {
    switch (kind) {
    case 1:
        return GL_TEXTURE_1D;
    case 2:
        return GL_TEXTURE_2D;
    case 3:
        return GL_TEXTURE_3D;
    default:
        return (kind >= 4 && kind <= 9) ? GL_TEXTURE_CUBE_MAP : 0;
    }
}

// The CPU conversion of a forced BGRA upload; false when it is refused.
bool convert_forced_bgra(std::vector<u8> &converted, const void *&data, texture_format &format,
    texture_data_type data_type, int kind, const vec3 &size, std::size_t &pixels_per_line, u32 &alignment,
    std::size_t data_size) {
    // Set before the test for data, so that an allocation without pixels gets the same format as
    // one with them.
    format = texture_format::rgba;
    if (!data) {
        return true;
    }
    // Height counts as 1 for 1D and depth as 1 for anything but 3D, whatever the unused parts of
    // size hold.
    const int height = kind == 1 ? 1 : size.y;
    const int depth = kind == 3 ? size.z : 1;
    if (data_type != texture_data_type::ubyte || size.x < 0 || height < 0 || depth < 0) {
        return false;
    }
    // An empty image has nothing to convert, and bgra8888_to_rgba refuses a zero width or height;
    // null data lets GL handle the empty size.
    if (size.x == 0 || height == 0 || depth == 0) {
        data = nullptr;
    } else {
        // The slices of a 3D image are converted as one long run of height * depth rows.
        if (!bgra8888_to_rgba(converted, data, data_size, static_cast<std::size_t>(size.x),
                static_cast<std::size_t>(height) * static_cast<std::size_t>(depth), pixels_per_line, alignment)) {
            return false;
        }
        data = converted.data();
    }
    // The converted rows are packed at 4 bytes a pixel, so the caller's line length and alignment
    // no longer apply. Both are references, and the upload reads the new values.
    pixels_per_line = 0;
    alignment = 4;
    return true;
}
} // namespace

// Swaps red and blue and drops the padding between rows. All sizes are worked out and compared
// with source_size before out is touched, so a refusal leaves it as it was.
bool bgra8888_to_rgba(std::vector<u8> &out, const void *source, std::size_t source_size, std::size_t width,
    std::size_t rows, std::size_t pixels_per_line, u32 alignment) {
    if (!source || width == 0 || rows == 0) {
        return false;
    }
    if (alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8) {
        return false;
    }
    // 0 means that lines are as long as the image is wide, as with GL_UNPACK_ROW_LENGTH.
    const std::size_t line = pixels_per_line ? pixels_per_line : width;
    std::size_t stride = 0;
    std::size_t row_bytes = 0;
    std::size_t needed = 0;
    std::size_t total = 0;
    // Adding alignment - 1 and then dividing rounds the stride up: 5 pixels a line at alignment 8
    // are 20 bytes, 27 after the addition, and 24 in the end.
    if (mul_overflows(line, 4, stride) || add_overflows(stride, alignment - 1, stride)) {
        return false;
    }
    stride = stride / alignment * alignment;
    // The last row counts without its padding: 2 rows of 3 pixels at a stride of 24 need 24 + 12 =
    // 36 bytes, not 48.
    if (mul_overflows(width, 4, row_bytes) || mul_overflows(stride, rows - 1, needed)
        || add_overflows(needed, row_bytes, needed) || mul_overflows(row_bytes, rows, total)) {
        return false;
    }
    if (source_size < needed) {
        return false;
    }
    out.resize(total);
    const u8 *src = static_cast<const u8 *>(source);
    for (std::size_t y = 0; y < rows; y++) {
        const u8 *in = src + y * stride;
        u8 *o = out.data() + y * row_bytes;
        for (std::size_t x = 0; x < width; x++) {
            o[x * 4] = in[x * 4 + 2];
            o[x * 4 + 1] = in[x * 4 + 1];
            o[x * 4 + 2] = in[x * 4];
            o[x * 4 + 3] = in[x * 4 + 3];
        }
    }
    return true;
}

// Formats not listed count as colour; is_depth_or_stencil rests on the same answer. A new depth or
// stencil format has to be added here, or blits would attach it as colour.
GLenum attachment_point_of(texture_format format) {
    switch (format) {
    case texture_format::depth16:
    case texture_format::depth_component:
        return GL_DEPTH_ATTACHMENT;
    case texture_format::stencil8:
        return GL_STENCIL_ATTACHMENT;
    case texture_format::depth_stencil:
    case texture_format::depth24_stencil8:
        return GL_DEPTH_STENCIL_ATTACHMENT;
    default:
        return GL_COLOR_ATTACHMENT0;
    }
}

ogl_texture::~ogl_texture() {
    if (texture_) {
        glDeleteTextures(1, &texture_);
    }
}

GLenum ogl_texture::target() const {
    return target_of(kind_);
}

// The target for uploads and framebuffer attachments, where a cube map needs the single face. GL
// numbers the faces in a row from positive X, so kind 6 becomes positive Y.
GLenum ogl_texture::image_target(int kind) {
    if (kind >= 4 && kind <= 9) {
        return GL_TEXTURE_CUBE_MAP_POSITIVE_X + static_cast<GLenum>(kind - 4);
    }
    return target_of(kind);
}

// Remembers the active unit and what was bound on the chosen one. There is room for one saved
// state, so a second bind before unbind would lose the first.
void ogl_texture::bind(graphics_driver *driver, int binding) {
    glGetIntegerv(GL_ACTIVE_TEXTURE, &saved_active_unit_);
    bound_unit_ = GL_TEXTURE0 + static_cast<u32>(binding);
    // Must come before the query below, since GL answers it for the active unit.
    glActiveTexture(bound_unit_);
    GLint previous = 0;
    glGetIntegerv(binding_query_of(kind_), &previous);
    saved_binding_ = static_cast<u32>(previous);
    if (target()) {
        glBindTexture(target(), texture_);
    }
}

// Goes back to the unit used by bind first, in case another one was activated since, then restores
// the binding and last the active unit. The kind must not change between bind and unbind, or the
// wrong target would be restored.
void ogl_texture::unbind(graphics_driver *driver) {
    glActiveTexture(bound_unit_ ? bound_unit_ : GL_TEXTURE0);
    if (target()) {
        glBindTexture(target(), saved_binding_);
    }
    glActiveTexture(static_cast<GLenum>(saved_active_unit_ ? saved_active_unit_ : GL_TEXTURE0));
    saved_binding_ = 0;
}

// Null when there is no such image. The pointer goes into images_ and is no longer valid once an
// image is added to it.
ogl_texture::image_record *ogl_texture::find_image(int kind, int level) {
    for (image_record &image : images_) {
        if (image.kind == kind && image.level == level) {
            return &image;
        }
    }
    return nullptr;
}

// Defines one image: one level, and for a cube map one face, so a full texture takes several
// calls. A null data allocates storage. Refused BGRA data returns false and keeps the texture
// name; an unknown kind returns false and deletes it.
bool ogl_texture::create(graphics_driver *driver, int kind, int level, const vec3 &size,
    texture_format internal_format, texture_format format, texture_data_type data_type, const void *data,
    std::size_t data_size, std::size_t pixels_per_line, u32 unpack_alignment) {
    const ogl_host_facts facts = host_facts_of(driver);
    const bool bgra_forced = facts.stricted && facts.force_bgra_conversion;
    if (!texture_) {
        glGenTextures(1, &texture_);
    }
    // Set ahead of bind, which picks its target by the kind.
    kind_ = kind;
    size_ = size;
    data_type_ = data_type;
    pixels_per_line_ = pixels_per_line;
    bind(driver, 0);
    // This is the format that was asked for. The image record below holds the one GL received, and
    // update_data needs both to tell a decoded image from a compressed one.
    internal_format_ = internal_format;
    format_ = format;

    texture_format gl_internal = internal_format;
    // BGRA stays as internal format just where facts.stricted holds and no conversion is forced;
    // elsewhere the storage is RGBA, even though the pixels may still arrive as BGRA.
    if (gl_internal == texture_format::bgra && !(facts.stricted && !bgra_forced)) {
        gl_internal = texture_format::rgba;
    }
    texture_format gl_format = format;
    texture_data_type gl_type = data_type;
    // Has to live until the upload is done, because data may point into it.
    std::vector<u8> converted;
    u32 alignment = unpack_alignment;
    std::size_t row_length = pixels_per_line;

    if (format == texture_format::bgra && bgra_forced) {
        if (!convert_forced_bgra(converted, data, gl_format, data_type, kind, size, row_length, alignment,
                data_size)) {
            LOG_ERROR(driver_graphics, "Invalid BGRA8888 texture upload");
            unbind(driver);
            return false;
        }
    }

    // The data type none stands for compressed data. A format the host lacks is decoded here, and
    // changing gl_type then sends it down the uncompressed path below.
    if (gl_type == texture_data_type::none) {
        if (internal_format == texture_format::etc2_rgb8 && !facts.native_etc2) {
            if (data) {
                decode_rgb_etc2_texture(converted, static_cast<const u8 *>(data), data_size, size.x, size.y);
                data = converted.data();
            }
            gl_internal = texture_format::rgb;
            gl_format = texture_format::rgb;
            gl_type = texture_data_type::ubyte;
            row_length = 0;
            // RGB rows take 3 bytes a pixel: a row of 5 pixels is 15 bytes, where an alignment of
            // 4 would make GL expect 16.
            alignment = 1;
        } else if (is_pvrtc(internal_format) && !facts.native_pvrtc) {
            // Negative sizes become 0 before the cast, which would otherwise turn them into huge
            // unsigned ones.
            const u32 w = static_cast<u32>(std::max(size.x, 0));
            const u32 h = static_cast<u32>(std::max(size.y, 0));
            // Without data the zeroed buffer is uploaded as it is, so the image starts as
            // transparent black.
            converted.assign(static_cast<std::size_t>(w) * h * 4, 0);
            if (data) {
                pvrt_decompress_pvrtc(data, data_size, is_pvrtc_2bit(internal_format), w, h, converted.data());
            }
            data = converted.empty() ? nullptr : converted.data();
            gl_internal = texture_format::rgba;
            gl_format = texture_format::rgba;
            gl_type = texture_data_type::ubyte;
            row_length = 0;
            alignment = 4;
        }
    }

    // Set only now, as the conversions above may have replaced both values.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row_length));
    glPixelStorei(GL_UNPACK_ALIGNMENT, static_cast<GLint>(alignment));
    const GLenum image = image_target(kind);
    bool called = true;
    // Still compressed, so the host takes the format and the caller's bytes go to GL unchanged.
    if (gl_type == texture_data_type::none) {
        const GLenum internal = texture_format_to_gl_enum(internal_format);
        const auto bytes = static_cast<GLsizei>(data_size);
        if (kind == 1) {
            glCompressedTexImage1D(GL_TEXTURE_1D, level, internal, size.x, 0, bytes, data);
        } else if (kind == 2 || (kind >= 4 && kind <= 9)) {
            glCompressedTexImage2D(image, level, internal, size.x, size.y, 0, bytes, data);
        } else if (kind == 3) {
            glCompressedTexImage3D(GL_TEXTURE_3D, level, internal, size.x, size.y, size.z, 0, bytes, data);
        } else {
            called = false;
        }
    } else {
        const auto internal = static_cast<GLint>(texture_format_to_gl_enum(gl_internal));
        const GLenum fmt = texture_format_to_gl_enum(gl_format);
        const GLenum type = texture_data_type_to_gl_enum(gl_type);
        if (kind == 1) {
            glTexImage1D(GL_TEXTURE_1D, level, internal, size.x, 0, fmt, type, data);
        } else if (kind == 2 || (kind >= 4 && kind <= 9)) {
            glTexImage2D(image, level, internal, size.x, size.y, 0, fmt, type, data);
        } else if (kind == 3) {
            glTexImage3D(GL_TEXTURE_3D, level, internal, size.x, size.y, size.z, 0, fmt, type, data);
        } else {
            called = false;
        }
    }
    // Back to GL's default, so that a later upload of packed rows is not read with this line
    // length.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    unbind(driver);

    if (!called) {
        glDeleteTextures(1, &texture_);
        texture_ = 0;
        return false;
    }
    // A second create for the same kind and level reuses the record, which keeps one record per
    // image.
    image_record *record = find_image(kind, level);
    if (!record) {
        images_.push_back(image_record{});
        // Taken after push_back, which may move the records.
        record = &images_.back();
        record->kind = kind;
        record->level = level;
    }
    record->size = size;
    // The formats as GL got them, after any conversion, so that copy_from and restore_gl can make
    // the same image again.
    record->internal_format = gl_internal;
    record->format = gl_format;
    record->data_type = gl_type;
    // Emptied first, so that no bytes of an earlier compressed image stay behind. Compressed bytes
    // are kept because copy_from and restore_gl upload them again instead of reading them back
    // from GL.
    record->compressed.clear();
    if (gl_type == texture_data_type::none && data) {
        const u8 *bytes = static_cast<const u8 *>(data);
        record->compressed.assign(bytes, bytes + data_size);
    }
    return true;
}

// Repeats a 2D compressed update on the bytes kept in the record, so that a later copy or restore
// does not bring back the old image. Without a record or data nothing changes.
void ogl_texture::update_compressed_copy(int level, const vec3 &offset, const vec3 &size, const void *data,
    std::size_t data_size) {
    image_record *image = find_image(2, level);
    if (!image || !data) {
        return;
    }
    const u8 *bytes = static_cast<const u8 *>(data);
    // A full replacement takes the new bytes as they are and needs no block arithmetic.
    if (offset.x == 0 && offset.y == 0 && size.x == image->size.x && size.y == image->size.y) {
        image->compressed.assign(bytes, bytes + data_size);
        return;
    }
    if (size.x <= 0 || size.y <= 0 || offset.x < 0 || offset.y < 0) {
        return;
    }
    const std::size_t blocks_across = static_cast<std::size_t>(size.x + 3) / 4;
    const std::size_t block_rows = static_cast<std::size_t>(size.y + 3) / 4;
    const std::size_t image_blocks_across = static_cast<std::size_t>(image->size.x + 3) / 4;
    const std::size_t row_bytes = blocks_across * 8;
    for (std::size_t i = 0; i < block_rows; i++) {
        // Counts in blocks of 4 x 4 pixels and 8 bytes. In a 16 x 16 image, 4 blocks across, an
        // update of 8 x 4 pixels at x = 4, y = 8 starts at 8 * (4 * 2 + 1) = 72 and copies 16
        // bytes.
        const std::size_t to
            = 8 * (image_blocks_across * (i + static_cast<std::size_t>(offset.y) / 4) + static_cast<std::size_t>(offset.x) / 4);
        const std::size_t from = i * row_bytes;
        // A row that would pass the end of either buffer is left out. An image created without
        // data has no bytes here, so no row is copied.
        if (to + row_bytes > image->compressed.size() || from + row_bytes > data_size) {
            continue;
        }
        std::copy(bytes + from, bytes + from + row_bytes, image->compressed.begin() + static_cast<std::ptrdiff_t>(to));
    }
}

// Replaces a region of an image that already exists; size and formats in its record stay as they
// are. Once bound, the error paths have to unbind as well, or the caller's binding would be lost.
void ogl_texture::update_data(graphics_driver *driver, int mip_level, const vec3 &offset, const vec3 &size,
    std::size_t pixels_per_line, texture_format format, texture_data_type data_type, const void *data,
    std::size_t data_size, u32 unpack_alignment) {
    const ogl_host_facts facts = host_facts_of(driver);
    // Turned down before bind, so there is nothing to put back.
    if (kind_ >= 4 && kind_ <= 9) {
        LOG_ERROR(driver_graphics, "Updating a face of a cube map texture is not supported (face {})", kind_ - 4);
        return;
    }
    bind(driver, 0);
    texture_format gl_format = format;
    texture_data_type gl_type = data_type;
    std::vector<u8> converted;
    u32 alignment = unpack_alignment;
    std::size_t row_length = pixels_per_line;
    bool upload_compressed = data_type == texture_data_type::none;

    if (format == texture_format::bgra && facts.stricted && facts.force_bgra_conversion) {
        if (!convert_forced_bgra(converted, data, gl_format, data_type, kind_, size, row_length, alignment,
                data_size)) {
            LOG_ERROR(driver_graphics, "Invalid BGRA8888 texture update");
            unbind(driver);
            return;
        }
    } else if (upload_compressed) {
        // Decoded by what the texture really holds: its image went to GL
        // uncompressed when the host could not take the format.
        const image_record *image = find_image(kind_, mip_level);
        // With no record for this level the update counts as compressed and goes to GL as it came.
        const bool decoded_image = image && image->data_type != texture_data_type::none;
        if (decoded_image && internal_format_ == texture_format::etc2_rgb8) {
            // Null data is passed with a size of 0, so the decoder is not told of bytes that are
            // not there.
            decode_rgb_etc2_texture(converted, static_cast<const u8 *>(data), data ? data_size : 0, size.x, size.y);
            data = converted.data();
            gl_format = texture_format::rgb;
            gl_type = texture_data_type::ubyte;
            upload_compressed = false;
            row_length = 0;
            alignment = 1;
        } else if (decoded_image && is_pvrtc(internal_format_)) {
            const u32 w = static_cast<u32>(std::max(size.x, 0));
            const u32 h = static_cast<u32>(std::max(size.y, 0));
            converted.assign(static_cast<std::size_t>(w) * h * 4, 0);
            pvrt_decompress_pvrtc(data, data ? data_size : 0, is_pvrtc_2bit(internal_format_), w, h, converted.data());
            data = converted.empty() ? nullptr : converted.data();
            gl_format = texture_format::rgba;
            gl_type = texture_data_type::ubyte;
            upload_compressed = false;
            row_length = 0;
            alignment = 4;
        } else if (decoded_image) {
            // GL refuses a compressed update of an image stored uncompressed, and for this format
            // there is no decoder to fall back on.
            LOG_ERROR(driver_graphics, "Compressed update of a texture that holds no compressed image (format={})",
                static_cast<u32>(internal_format_));
            unbind(driver);
            return;
        }
    }

    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row_length));
    glPixelStorei(GL_UNPACK_ALIGNMENT, static_cast<GLint>(alignment));
    if (upload_compressed) {
        const GLenum fmt = texture_format_to_gl_enum(format);
        const auto bytes = static_cast<GLsizei>(data_size);
        if (kind_ == 3) {
            glCompressedTexSubImage3D(GL_TEXTURE_3D, mip_level, offset.x, offset.y, offset.z, size.x, size.y, size.z,
                fmt, bytes, data);
        } else if (kind_ == 2) {
            glCompressedTexSubImage2D(GL_TEXTURE_2D, mip_level, offset.x, offset.y, size.x, size.y, fmt, bytes, data);
            // Keeps the stored bytes in step with GL. The decoded paths need no such step, because
            // their records hold no bytes.
            update_compressed_copy(mip_level, offset, size, data, data_size);
        } else if (kind_ == 1) {
            glCompressedTexSubImage1D(GL_TEXTURE_1D, mip_level, offset.x, size.x, fmt, bytes, data);
        }
    } else {
        const GLenum fmt = texture_format_to_gl_enum(gl_format);
        const GLenum type = texture_data_type_to_gl_enum(gl_type);
        if (kind_ == 3) {
            glTexSubImage3D(GL_TEXTURE_3D, mip_level, offset.x, offset.y, offset.z, size.x, size.y, size.z, fmt, type,
                data);
        } else if (kind_ == 2) {
            glTexSubImage2D(GL_TEXTURE_2D, mip_level, offset.x, offset.y, size.x, size.y, fmt, type, data);
        } else if (kind_ == 1) {
            glTexSubImage1D(GL_TEXTURE_1D, mip_level, offset.x, size.x, fmt, type, data);
        }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    unbind(driver);
}

void ogl_texture::set_filter_minmag(bool minification, filter_option option) {
    // Null will do as driver here and in the setters below, because neither bind nor unbind reads
    // it.
    bind(nullptr, 0);
    if (target()) {
        glTexParameteri(target(), minification ? GL_TEXTURE_MIN_FILTER : GL_TEXTURE_MAG_FILTER,
            static_cast<GLint>(to_filter_option(option)));
    }
    unbind(nullptr);
}

void ogl_texture::set_addressing_mode(addressing_direction direction, addressing_option option) {
    bind(nullptr, 0);
    if (target()) {
        glTexParameteri(target(), to_tex_parameter_enum(direction), static_cast<GLint>(to_tex_wrapping_enum(option)));
    }
    unbind(nullptr);
}

void ogl_texture::set_channel_swizzle(std::array<channel_swizzle, 4> swizzle) {
    // In the order of the swizzle array: entry 0 says what red reads from, entry 3 what alpha
    // reads from.
    static constexpr GLenum names[4] = { GL_TEXTURE_SWIZZLE_R, GL_TEXTURE_SWIZZLE_G, GL_TEXTURE_SWIZZLE_B,
        GL_TEXTURE_SWIZZLE_A };
    bind(nullptr, 0);
    if (target()) {
        for (int i = 0; i < 4; i++) {
            glTexParameteri(target(), names[i],
                static_cast<GLint>(channel_swizzle_to_gl_enum(static_cast<u32>(swizzle[i]))));
        }
    }
    unbind(nullptr);
}

// Beyond sampling, this also limits how many levels generate_mips records.
void ogl_texture::set_max_mip_level(u32 level) {
    bind(nullptr, 0);
    if (target()) {
        glTexParameteri(target(), GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(level));
    }
    unbind(nullptr);
}

// Lets GL build the mip chain, then adds a record for each level made from an uncompressed level
// 0. Without the records, copy_from and release_gl would miss those levels.
void ogl_texture::generate_mips() {
    bind(nullptr, 0);
    GLint max_level = 0;
    if (target()) {
        glGenerateMipmap(target());
        // Read while the texture is still bound; unbind brings back another one.
        glGetTexParameteriv(target(), GL_TEXTURE_MAX_LEVEL, &max_level);
    }
    unbind(nullptr);
    if (max_level <= 0) {
        return;
    }
    // A copy, because the loop adds to images_, which may move the records it would be walking
    // through.
    const std::vector<image_record> bases = images_;
    for (const image_record &base : bases) {
        if (base.level != 0 || base.data_type == texture_data_type::none) {
            continue;
        }
        int width = base.size.x;
        int height = base.size.y;
        for (int level = 1; level <= max_level; level++) {
            // Ends at 1 x 1, however large the maximum level is. A base of 8 x 4 gets 4 x 2, 2 x 1
            // and 1 x 1, then stops.
            if (width < 2 && height < 2) {
                break;
            }
            width = std::max(width / 2, 1);
            height = std::max(height / 2, 1);
            image_record *record = find_image(base.kind, level);
            if (!record) {
                images_.push_back(image_record{});
                record = &images_.back();
            }
            *record = base;
            // The base record was copied whole just before, so formats and kind carry over and
            // only level and size are set anew.
            record->level = level;
            record->size = vec3{ width, height, base.size.z };
        }
    }
}

// Makes this texture a copy of a 2D or cube map source. Parameters and compressed images are set
// directly; the other images first get empty storage and are then filled by blits. Other kinds,
// and a source without a GL texture, return false with nothing changed. A failed blit also returns
// false, but the remaining images are still copied.
bool ogl_texture::copy_from(graphics_driver *driver, texture &source_texture) {
    if (&source_texture == this) {
        return true;
    }
    auto *source = dynamic_cast<ogl_texture *>(&source_texture);
    if (!source || !source->texture_ || (source->target() != GL_TEXTURE_2D && source->target() != GL_TEXTURE_CUBE_MAP)) {
        return false;
    }
    // The GL name can be reused only if the target is the same, as GL ties a name to its first
    // target, and if the source has all images held here. Otherwise levels the source lacks would
    // stay behind.
    bool keep = texture_ && target() == source->target();
    for (const image_record &image : images_) {
        if (!keep) {
            break;
        }
        keep = source->find_image(image.kind, image.level) != nullptr;
    }
    if (!keep) {
        if (texture_) {
            glDeleteTextures(1, &texture_);
        }
        glGenTextures(1, &texture_);
    }
    // Copied before target() is called, since that goes by the kind.
    kind_ = source->kind_;
    size_ = source->size_;
    internal_format_ = source->internal_format_;
    format_ = source->format_;
    data_type_ = source->data_type_;
    pixels_per_line_ = source->pixels_per_line_;
    images_ = source->images_;

    const GLenum tgt = target();
    const bool anisotropy = driver && driver->support_extension(graphics_driver_extension::anisotrophy_filtering);
    GLint params[10] = {};
    GLfloat max_anisotropy = 1.0f;
    // The order matters: entries 8 and 9, the base and maximum level, are used again at the end.
    static constexpr GLenum names[10] = { GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_WRAP_S,
        GL_TEXTURE_WRAP_T, GL_TEXTURE_SWIZZLE_R, GL_TEXTURE_SWIZZLE_G, GL_TEXTURE_SWIZZLE_B, GL_TEXTURE_SWIZZLE_A,
        GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_MAX_LEVEL };
    source->bind(driver, 0);
    for (int i = 0; i < 10; i++) {
        glGetTexParameteriv(tgt, names[i], &params[i]);
    }
    if (anisotropy) {
        glGetTexParameterfv(tgt, GL_TEXTURE_MAX_ANISOTROPY, &max_anisotropy);
    }
    // Released before this texture is bound, so the saved states are undone in the right order.
    source->unbind(driver);

    bind(driver, 0);
    for (int i = 0; i < 10; i++) {
        glTexParameteri(tgt, names[i], params[i]);
    }
    if (anisotropy) {
        glTexParameterf(tgt, GL_TEXTURE_MAX_ANISOTROPY, max_anisotropy);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    for (const image_record &image : images_) {
        const GLenum image_tgt = image.kind == 2 ? GL_TEXTURE_2D : image_target(image.kind);
        // Compressed images are uploaded from the record's bytes, since the blits below leave them
        // out. The rest get storage without contents.
        if (image.data_type == texture_data_type::none) {
            glCompressedTexImage2D(image_tgt, image.level, texture_format_to_gl_enum(image.internal_format),
                image.size.x, image.size.y, 0, static_cast<GLsizei>(image.compressed.size()), image.compressed.data());
        } else {
            glTexImage2D(image_tgt, image.level, static_cast<GLint>(texture_format_to_gl_enum(image.internal_format)),
                image.size.x, image.size.y, 0, texture_format_to_gl_enum(image.format),
                texture_data_type_to_gl_enum(image.data_type), nullptr);
        }
    }
    unbind(driver);

    bool all_copied = true;
    {
        // Lives for this block only: its two framebuffers stay bound through the loop, and the
        // caller's come back at the closing brace.
        image_blitter blitter;
        for (const image_record &image : images_) {
            if (image.data_type == texture_data_type::none || image.size.x <= 0 || image.size.y <= 0) {
                continue;
            }
            const GLenum image_tgt = image.kind == 2 ? GL_TEXTURE_2D : image_target(image.kind);
            for (ogl_texture *t : { source, this }) {
                t->bind(driver, 0);
                // With base and maximum level both set to this one, the attachment is complete
                // whether or not the other levels are. The source is changed as well, so both
                // textures have to be put back after the loop.
                glTexParameteri(tgt, GL_TEXTURE_BASE_LEVEL, image.level);
                glTexParameteri(tgt, GL_TEXTURE_MAX_LEVEL, image.level);
                t->unbind(driver);
            }
            const GLenum attachment = attachment_point_of(image.internal_format);
            glFramebufferTexture2D(GL_READ_FRAMEBUFFER, attachment, image_tgt, source->texture_, image.level);
            glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, attachment, image_tgt, texture_, image.level);
            // One image that cannot be copied does not stop the others; it only turns the result
            // to false.
            if (!blitter.blit(attachment, image.size.x, image.size.y)) {
                LOG_ERROR(driver_graphics, "Unable to copy texture image (format={}, level={}, size={}x{})",
                    static_cast<u32>(image.internal_format), image.level, image.size.x, image.size.y);
                all_copied = false;
            }
        }
    }
    for (ogl_texture *t : { source, this }) {
        t->bind(driver, 0);
        // Restores the source's own level range, read before the blits, on both textures.
        glTexParameteri(tgt, GL_TEXTURE_BASE_LEVEL, params[8]);
        glTexParameteri(tgt, GL_TEXTURE_MAX_LEVEL, params[9]);
        t->unbind(driver);
    }
    return all_copied;
}

namespace {
// release_gl saves and restore_gl sets these by index, so the order has to match kept_.params in
// both.
constexpr GLenum kept_params[10] = { GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_WRAP_S,
    GL_TEXTURE_WRAP_T, GL_TEXTURE_SWIZZLE_R, GL_TEXTURE_SWIZZLE_G, GL_TEXTURE_SWIZZLE_B, GL_TEXTURE_SWIZZLE_A,
    GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_MAX_LEVEL };

bool is_depth_or_stencil(texture_format format) {
    return attachment_point_of(format) != GL_COLOR_ATTACHMENT0;
}
} // namespace

// Moves the texture out of GL memory ahead of a context change; the old context must still be
// current. The image records stay and serve as the plan for restore_gl, so they must not change in
// between.
void ogl_texture::release_gl() {
    // Cleared first, so for a texture with no GL name the kept flag stays false and restore_gl
    // does nothing.
    kept_ = kept_state{};
    if (!texture_) {
        return;
    }
    kept_.kept = true;
    bind(nullptr, 0);
    if (target()) {
        for (int i = 0; i < 10; i++) {
            glGetTexParameteriv(target(), kept_params[i], &kept_.params[i]);
        }
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (const image_record &image : images_) {
        std::vector<u8> pixels;
        // Colour images come back as RGBA8 (where the host can hand images
        // back); depth and stencil only get their storage again, compressed
        // ones their kept copy.
        if (image.data_type != texture_data_type::none && !is_depth_or_stencil(image.internal_format)
            && image.size.x > 0 && image.size.y > 0 && (image.kind == 2 || (image.kind >= 4 && image.kind <= 9))
            && glad_glGetTexImage) {
            // Read back as 4 bytes a pixel, whatever the image's own format is, so a 16 x 8 image
            // takes 512 bytes.
            pixels.resize(static_cast<std::size_t>(image.size.x) * image.size.y * 4);
            glGetTexImage(image_target(image.kind), image.level, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        }
        // Added even when empty, because restore_gl finds the pixels by the index of the image.
        kept_.pixels.push_back(std::move(pixels));
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    unbind(nullptr);
    glDeleteTextures(1, &texture_);
    // Zeroed so that the destructor will not delete a name that may mean something else in the new
    // context.
    texture_ = 0;
}

// Makes a new GL texture from the records, the kept pixels and the kept parameters. It needs the
// new context to be current and does nothing unless release_gl kept something.
void ogl_texture::restore_gl() {
    if (!kept_.kept) {
        return;
    }
    glGenTextures(1, &texture_);
    bind(nullptr, 0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (std::size_t i = 0; i < images_.size(); i++) {
        const image_record &image = images_[i];
        const GLenum tgt = image_target(image.kind);
        const std::vector<u8> &pixels = kept_.pixels[i];
        // Tested first: compressed images have no kept pixels and would otherwise fall through to
        // the branches that only allocate storage.
        if (image.data_type == texture_data_type::none) {
            glCompressedTexImage2D(tgt, image.level, texture_format_to_gl_enum(image.internal_format), image.size.x,
                image.size.y, 0, static_cast<GLsizei>(image.compressed.size()), image.compressed.data());
        } else if (!pixels.empty()) {
            // The pixels are RGBA8 here, but the internal format is the recorded one, so GL
            // converts them back on upload.
            glTexImage2D(tgt, image.level, static_cast<GLint>(texture_format_to_gl_enum(image.internal_format)),
                image.size.x, image.size.y, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        } else if (image.kind == 1) {
            glTexImage1D(tgt, image.level, static_cast<GLint>(texture_format_to_gl_enum(image.internal_format)),
                image.size.x, 0, texture_format_to_gl_enum(image.format),
                texture_data_type_to_gl_enum(image.data_type), nullptr);
        } else if (image.kind == 3) {
            glTexImage3D(tgt, image.level, static_cast<GLint>(texture_format_to_gl_enum(image.internal_format)),
                image.size.x, image.size.y, image.size.z, 0, texture_format_to_gl_enum(image.format),
                texture_data_type_to_gl_enum(image.data_type), nullptr);
        } else {
            glTexImage2D(tgt, image.level, static_cast<GLint>(texture_format_to_gl_enum(image.internal_format)),
                image.size.x, image.size.y, 0, texture_format_to_gl_enum(image.format),
                texture_data_type_to_gl_enum(image.data_type), nullptr);
        }
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (target()) {
        for (int i = 0; i < 10; i++) {
            glTexParameteri(target(), kept_params[i], kept_.params[i]);
        }
    }
    unbind(nullptr);
    // Frees the kept pixels and clears the flag, so a second call has no effect.
    kept_ = kept_state{};
}

// Unlike textures, a renderbuffer keeps only its size and format; its contents are lost.
void ogl_renderbuffer::release_gl() {
    if (renderbuffer_) {
        glDeleteRenderbuffers(1, &renderbuffer_);
        renderbuffer_ = 0;
    }
}

void ogl_renderbuffer::restore_gl() {
    // A format of none means that create has not given it storage yet, so there is nothing to
    // bring back.
    if (format_ != texture_format::none) {
        create(nullptr, size_, format_);
    }
}

ogl_renderbuffer::~ogl_renderbuffer() {
    if (renderbuffer_) {
        glDeleteRenderbuffers(1, &renderbuffer_);
    }
}

// Renderbuffers have no units, so binding is not used; the earlier one is saved for unbind.
void ogl_renderbuffer::bind(graphics_driver *driver, int binding) {
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &saved_binding_);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
}

void ogl_renderbuffer::unbind(graphics_driver *driver) {
    glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(saved_binding_));
    saved_binding_ = 0;
}

// Can be called again to change size or format: the GL name stays the same, but the old contents
// do not survive the new storage.
void ogl_renderbuffer::create(graphics_driver *driver, const vec2 &size, texture_format format) {
    if (!renderbuffer_) {
        glGenRenderbuffers(1, &renderbuffer_);
    }
    format_ = format;
    size_ = size;
    bind(driver, 0);
    glRenderbufferStorage(GL_RENDERBUFFER, texture_format_to_gl_enum(format), size.x, size.y);
    unbind(driver);
}

// Gives this buffer the size and format of the source, then blits one to one. A source of another
// backend or without storage returns false.
bool ogl_renderbuffer::copy_from(graphics_driver *driver, renderbuffer &source_buffer) {
    if (&source_buffer == this) {
        return true;
    }
    auto *source = dynamic_cast<ogl_renderbuffer *>(&source_buffer);
    if (!source || !source->renderbuffer_) {
        return false;
    }
    create(driver, source->size_, source->format_);
    // An empty buffer has nothing to blit and counts as copied.
    if (size_.x <= 0 || size_.y <= 0) {
        return true;
    }
    // Its constructor binds the two framebuffers that the attachments below go into, so it has to
    // come first.
    image_blitter blitter;
    const GLenum attachment = attachment_point_of(format_);
    glFramebufferRenderbuffer(GL_READ_FRAMEBUFFER, attachment, GL_RENDERBUFFER, source->renderbuffer_);
    glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, attachment, GL_RENDERBUFFER, renderbuffer_);
    return blitter.blit(attachment, size_.x, size_.y);
}

// Sets up a read and a draw framebuffer for as long as the object lives. The callers attach their
// images to the two bound targets and then call blit.
image_blitter::image_blitter() {
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &saved_read_);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &saved_draw_);
    scissor_was_on_ = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
    glGenFramebuffers(2, framebuffers_);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers_[0]);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers_[1]);
    // The scissor test would clip the blit to whatever rectangle the renderer had set.
    glDisable(GL_SCISSOR_TEST);
}

image_blitter::~image_blitter() {
    // The saved framebuffers return before the own ones are deleted, so none is deleted while it
    // is bound.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(saved_read_));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(saved_draw_));
    glDeleteFramebuffers(2, framebuffers_);
    if (scissor_was_on_) {
        glEnable(GL_SCISSOR_TEST);
    }
}

// Copies the whole image between the attached framebuffers and then detaches both sides. Returns
// false, without copying, if either framebuffer is incomplete.
bool image_blitter::blit(GLenum attachment, int width, int height) {
    GLenum buffer = GL_COLOR_ATTACHMENT0;
    GLbitfield mask = GL_COLOR_BUFFER_BIT;
    if (attachment == GL_DEPTH_ATTACHMENT) {
        buffer = GL_NONE;
        mask = GL_DEPTH_BUFFER_BIT;
    } else if (attachment == GL_STENCIL_ATTACHMENT) {
        buffer = GL_NONE;
        mask = GL_STENCIL_BUFFER_BIT;
    } else if (attachment == GL_DEPTH_STENCIL_ATTACHMENT) {
        buffer = GL_NONE;
        mask = GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
    }
    // Set before the status check, because GL may count a framebuffer as incomplete when its read
    // or draw buffer names a colour attachment that is not there, as in a depth copy.
    glReadBuffer(buffer);
    glDrawBuffers(1, &buffer);
    bool done = false;
    if (glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE
        && glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        // Depth and stencil blits are valid only with GL_NEAREST; at equal sizes it also copies
        // colour unchanged.
        glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, mask, GL_NEAREST);
        done = true;
    }
    for (GLenum target : { GL_READ_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER }) {
        for (GLenum point : { GL_COLOR_ATTACHMENT0, GL_DEPTH_ATTACHMENT, GL_STENCIL_ATTACHMENT }) {
            // Attaching renderbuffer 0 removes textures too. It runs after a failure as well, so
            // that the next image, perhaps of another size or attachment point, starts with empty
            // framebuffers.
            glFramebufferRenderbuffer(target, point, GL_RENDERBUFFER, 0);
        }
    }
    return done;
}

} // namespace tavrin::drivers
