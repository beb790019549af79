/*
 * Declares the OpenGL framebuffer, buffer and vertex layout objects of the driver. Each holds one
 * GL name, which release_gl gives up and restore_gl makes again around a context loss. Attachments
 * are restored before their framebuffers, and buffer names are fetched again before a layout is
 * activated, because the names change.
 */
#pragma once

#include <drivers/graphics/objects.h>

#include "common_ogl.h"

#include <array>
#include <vector>

namespace tavrin::drivers {

class ogl_framebuffer : public framebuffer {
    // Not owned: nothing in this class deletes the attachments, so they must outlive their use
    // here.
    drawable *depth_ = nullptr;
    drawable *stencil_ = nullptr;
    u32 framebuffer_ = 0;
    // -1 means that no binding is saved; 0 is a real value, the default framebuffer.
    GLint previous_binding_ = -1;
    framebuffer_bind_type bind_type_ = framebuffer_bind_type::read_draw;
    GLint max_color_attachments_ = 0;
    // One entry per element of color_buffers, in the same order.
    std::vector<int> color_levels_;
    int depth_level_ = 0;
    int stencil_level_ = 0;

    void attach_all();

public:
    ogl_framebuffer(std::vector<drawable *> color_attachments, const std::vector<int> &levels, drawable *depth,
        drawable *stencil, int depth_level, int stencil_level);
    ~ogl_framebuffer() override;

    void bind(graphics_driver *driver, framebuffer_bind_type bind_type) override;
    void unbind(graphics_driver *driver) override;
    bool set_draw_buffer(int attachment) override;
    bool set_read_buffer(int attachment) override;
    bool set_depth_stencil_buffer(drawable *depth, drawable *stencil, int depth_level, int stencil_level) override;
    int set_color_buffer(drawable *color, int level, int attachment) override;
    bool blit(const rect &source, const rect &destination, u32 buffer_mask, filter_option filter) override;
    void remove_color_buffer(int attachment) override;
    bool read(texture_format format, texture_data_type data_type, const vec2 &position, const object_size &size,
        u8 *buffer) override;

    u32 framebuffer_name() const {
        return framebuffer_;
    }

    // For a lost context; restore after the attachments are restored.
    void release_gl();
    void restore_gl();
};

class ogl_buffer : public buffer {
    u32 buffer_ = 0;
    GLint previous_binding_ = 0;
    GLenum usage_ = GL_STATIC_DRAW;
    // Bytes in the GL store; update_data compares against it to decide whether to grow.
    u64 size_ = 0;

public:
    ogl_buffer() = default;
    ~ogl_buffer() override;

    void bind(graphics_driver *driver) override;
    void unbind(graphics_driver *driver) override;
    bool create(graphics_driver *driver, const void *data, std::size_t size, buffer_upload_hint hint) override;
    void update_data(graphics_driver *driver, const void *data, std::size_t offset, std::size_t size) override;
    bool copy_from(graphics_driver *driver, buffer &source) override;

    u32 buffer_name() const {
        return buffer_;
    }
    u64 size() const {
        return size_;
    }

    // For a lost context: keeps the contents, deletes, and makes them again.
    void release_gl();
    void restore_gl();

private:
    std::vector<u8> kept_contents_;
    // True between release_gl and restore_gl if a GL buffer existed, so an object that had none
    // gets none on restore.
    bool kept_ = false;
};

// Slot numbers run from 0 to 9.
constexpr int max_vertex_buffer_slots = 10;

class input_descriptors_ogl : public input_descriptors {
    struct source {
        input_descriptor descriptor;
        // False until activate has sent the attribute to the vertex array.
        bool applied;
    };
    std::vector<source> descriptors_;
    u32 vertex_array_ = 0;
    // Buffer names of the slots at the last activation that changed something, compared with the
    // new ones to skip GL calls.
    std::array<u32, max_vertex_buffer_slots> applied_slots_{};

public:
    input_descriptors_ogl() = default;
    ~input_descriptors_ogl() override;

    bool modify(graphics_driver *driver, input_descriptor *descriptors, int count) override;
    // Binds the vertex array and specifies the attributes whose buffer
    // changed since the last activation.
    void activate(const u32 *slots);

    u32 vertex_array() const {
        return vertex_array_;
    }

    void release_gl();
    void restore_gl();
};

} // namespace tavrin::drivers
