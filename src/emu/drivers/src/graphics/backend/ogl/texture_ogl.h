#pragma once

#include <drivers/graphics/objects.h>

#include "common_ogl.h"

#include <array>
#include <cstddef>
#include <vector>

namespace tavrin::drivers {

// Swaps blue and red of BGRA8888 rows into tightly packed RGBA8888. False
// (nothing written) for a null source, an empty size, an alignment other than
// 1, 2, 4 or 8, a size that overflows, or a source shorter than the rows need.
bool bgra8888_to_rgba(std::vector<u8> &out, const void *source, std::size_t source_size, std::size_t width,
    std::size_t rows, std::size_t pixels_per_line, u32 alignment);

class ogl_texture : public texture {
public:
    // One defined image of the texture, as it went to GL.
    struct image_record {
        int kind = 0;
        int level = 0;
        vec3 size;
        texture_format internal_format = texture_format::none;
        texture_format format = texture_format::none;
        texture_data_type data_type = texture_data_type::none; // none: compressed
        std::vector<u8> compressed;
    };

private:
    int kind_ = 0;
    vec3 size_;
    texture_format internal_format_ = texture_format::none;
    texture_format format_ = texture_format::none;
    texture_data_type data_type_ = texture_data_type::none;
    std::size_t pixels_per_line_ = 0;
    u32 texture_ = 0;
    u32 saved_binding_ = 0;
    GLint saved_active_unit_ = 0;
    u32 bound_unit_ = 0;
    std::vector<image_record> images_;
    // Kept across a lost context: parameters and the pixels of each image.
    struct kept_state {
        GLint params[10] = {};
        std::vector<std::vector<u8>> pixels;
        bool kept = false;
    } kept_;

    image_record *find_image(int kind, int level);
    void update_compressed_copy(int level, const vec3 &offset, const vec3 &size, const void *data,
        std::size_t data_size);

public:
    ogl_texture() = default;
    ~ogl_texture() override;

    void bind(graphics_driver *driver, int binding) override;
    void unbind(graphics_driver *driver) override;
    vec2 get_size() const override {
        return vec2{ size_.x, size_.y };
    }
    texture_format get_format() const override {
        return internal_format_;
    }
    int get_total_dimensions() const override {
        return kind_;
    }
    u64 native_handle() override {
        return texture_;
    }
    int drawable_kind() const override {
        return drawable_kind_texture;
    }

    bool create(graphics_driver *driver, int kind, int level, const vec3 &size, texture_format internal_format,
        texture_format format, texture_data_type data_type, const void *data, std::size_t data_size,
        std::size_t pixels_per_line = 0, u32 unpack_alignment = 4) override;
    void set_filter_minmag(bool minification, filter_option option) override;
    void set_addressing_mode(addressing_direction direction, addressing_option option) override;
    void set_channel_swizzle(std::array<channel_swizzle, 4> swizzle) override;
    void generate_mips() override;
    void set_max_mip_level(u32 level) override;
    void update_data(graphics_driver *driver, int mip_level, const vec3 &offset, const vec3 &size,
        std::size_t pixels_per_line, texture_format format, texture_data_type data_type, const void *data,
        std::size_t data_size, u32 unpack_alignment = 4) override;
    texture_data_type get_data_type() const override {
        return data_type_;
    }
    bool copy_from(graphics_driver *driver, texture &source) override;

    const std::vector<image_record> &images() const {
        return images_;
    }
    // The target of binding and parameters (0 for an invalid kind).
    GLenum target() const;
    // The target of image calls for an image kind (0 for an invalid kind).
    static GLenum image_target(int kind);
    vec3 get_size3() const {
        return size_;
    }

    // For a lost context: reads the images back and deletes the GL texture
    // (with the old context current), then makes it again on the new one.
    void release_gl();
    void restore_gl();
};

class ogl_renderbuffer : public renderbuffer {
    vec2 size_;
    texture_format format_ = texture_format::none;
    u32 renderbuffer_ = 0;
    GLint saved_binding_ = 0;

public:
    ogl_renderbuffer() = default;
    ~ogl_renderbuffer() override;

    void bind(graphics_driver *driver, int binding) override;
    void unbind(graphics_driver *driver) override;
    vec2 get_size() const override {
        return size_;
    }
    texture_format get_format() const override {
        return format_;
    }
    int get_total_dimensions() const override {
        return 2;
    }
    u64 native_handle() override {
        return renderbuffer_;
    }
    int drawable_kind() const override {
        return drawable_kind_renderbuffer;
    }

    void create(graphics_driver *driver, const vec2 &size, texture_format format) override;
    bool copy_from(graphics_driver *driver, renderbuffer &source) override;

    // For a lost context: the storage is made again, the contents are not kept.
    void release_gl();
    void restore_gl();
};

// The attachment point of an image of a format.
GLenum attachment_point_of(texture_format format);

// Two temporary framebuffers for copying images by blit; restores the
// framebuffer bindings and the scissor test when it goes away.
class image_blitter {
    u32 framebuffers_[2] = { 0, 0 };
    GLint saved_read_ = 0;
    GLint saved_draw_ = 0;
    bool scissor_was_on_ = false;

public:
    image_blitter();
    ~image_blitter();

    u32 read_framebuffer() const {
        return framebuffers_[0];
    }
    u32 draw_framebuffer() const {
        return framebuffers_[1];
    }
    bool blit(GLenum attachment, int width, int height);
};

} // namespace tavrin::drivers
