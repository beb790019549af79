// Guest OS thread only: render targets, the framebuffer stack and pool,
// the handle queues, the mask buffers and the scissor stencil.

#include "libraries/vg/context.h"
#include "libraries/vg/pixel_format.h"

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/state_archive.h>

#include <common/log.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace tavrin::gnuVG {

namespace {
using drivers::channel_swizzle;
using drivers::texture_data_type;
using drivers::texture_format;

// ⌊s × n⌋ in single precision, held in an int: saturated at its limits, 0
// for NaN.
s32 scaled_floor(float s, s32 n) {
    const float v = std::floor(s * static_cast<float>(n));
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483648.0f) {
        return std::numeric_limits<s32>::max();
    }
    return v < -2147483648.0f ? std::numeric_limits<s32>::min() : static_cast<s32>(v);
}

vec3 texture_size(float scale, s32 width, s32 height) {
    const float s = scale < 1.0f ? 1.0f : scale;
    return vec3(std::max(1, scaled_floor(s, width)), std::max(1, scaled_floor(s, height)), 0);
}

// The driver keeps a colour texel in 4 bytes whatever the format (it may
// widen it), and a depth-stencil texel in 4.
u64 texture_bytes(const vec3 &size) { return static_cast<u64>(size.x) * static_cast<u64>(size.y) * 4; }
} // namespace

void Context::pool_texture(u64 handle) {
    texture_handles_.push(handle);
    if (tearing_down_) {
        return;
    }
    try {
        cmd_builder.recreate_texture(handle, 2, 0, texture_format::rgba, texture_format::rgba,
                                     texture_data_type::ubyte, nullptr, 0, vec3(1, 1, 0), 0, 4);
    } catch (const std::bad_alloc &) {
        // The pool keeps the image until the handle is used again; the
        // record that gave it up is released all the same.
    }
}

bool Context::formats_for(u32 format, bool strict, int &internal, int &upload, int &type, int swizzle[4]) {
    const int rgba[4] = {0, 1, 2, 3};
    std::copy(rgba, rgba + 4, swizzle);
    type = static_cast<int>(texture_data_type::ubyte);
    switch (format) {
    case vg::sRGBA_8888:
    case vg::sRGBA_8888_PRE:
    case vg::sARGB_8888:
    case vg::sARGB_8888_PRE:
        internal = upload = static_cast<int>(texture_format::rgba);
        return true;
    case vg::sRGB_565:
        internal = static_cast<int>(strict ? texture_format::rgb : texture_format::rgba);
        upload = static_cast<int>(texture_format::rgb);
        type = static_cast<int>(texture_data_type::ushort_565);
        return true;
    case vg::sRGBA_5551:
        internal = upload = static_cast<int>(texture_format::rgba);
        type = static_cast<int>(texture_data_type::ushort_5551);
        return true;
    case vg::A_8:
        internal = static_cast<int>(strict ? texture_format::r8 : texture_format::rgba);
        upload = static_cast<int>(texture_format::r);
        swizzle[0] = swizzle[1] = swizzle[2] = static_cast<int>(channel_swizzle::one);
        swizzle[3] = static_cast<int>(channel_swizzle::red);
        return true;
    case vg::sXRGB_8888:
        internal = upload = static_cast<int>(texture_format::rgba);
        swizzle[3] = static_cast<int>(channel_swizzle::one);
        return true;
    case vg::sBGRA_8888:
        internal = upload = static_cast<int>(texture_format::bgra);
        return true;
    default:
        return false;
    }
}

template <typename Record>
u64 Context::remake_pooled_texture(Record &&record) {
    if (texture_handles_.empty()) {
        return 0;
    }
    // The pool keeps the handle until its new image is recorded: a failed
    // recording loses none.
    const u64 h = texture_handles_.front();
    record(h);
    texture_handles_.pop();
    return h;
}

bool Context::create_framebuffer(const GraphicState &state, FrameBuffer *fb, u32 format, s32 width, s32 height,
                                 u32 quality, bool unscaled, bool zeroed) {
    const bool strict = state.driver && state.driver->is_stricted();
    int internal = 0, upload = 0, type = 0, swizzle[4];
    if (!formats_for(format, strict, internal, upload, type, swizzle)) {
        return false;
    }
    const float scale = unscaled ? -1.0f : surface_scale();
    const vec3 size = texture_size(scale, width, height);
    common::host_memory_charge colour_memory;
    if (!charge(colour_memory, texture_bytes(size))) {
        return false;
    }
    // Zeros in the upload layout, rows padded to the create's alignment of
    // 4; sXRGB's X is uploaded as 255.
    const u64 row_bytes = (u64{transfer_bytes_per_pixel(format)} * static_cast<u64>(size.x) + 3) & ~u64{3};
    const u64 fill_bytes = row_bytes * static_cast<u64>(size.y);
    const bool fill_in_create = zeroed && fill_bytes <= max_zero_fill_bytes;
    const u8 *fill = nullptr;
    std::vector<u8> opaque_fill;
    if (fill_in_create && format == vg::sXRGB_8888) {
        opaque_fill.assign(fill_bytes, 0);
        for (u64 i = 3; i < fill_bytes; i += 4) {
            opaque_fill[i] = 255;
        }
        fill = opaque_fill.data();
    } else if (fill_in_create) {
        // Only ever zeros: grown, never written.
        if (zero_fill_.size() < fill_bytes) {
            zero_fill_.resize(fill_bytes);
        }
        fill = zero_fill_.data();
    }
    const std::size_t fill_size = fill ? static_cast<std::size_t>(fill_bytes) : 0;
    u64 texture = remake_pooled_texture([&](u64 pooled) {
        cmd_builder.recreate_texture(pooled, 2, 0, static_cast<texture_format>(internal),
                                     static_cast<texture_format>(upload), static_cast<texture_data_type>(type), fill,
                                     fill_size, size, 0, 4);
    });
    if (!texture) {
        texture = drivers::create_texture(state.driver, 2, 0, static_cast<texture_format>(internal),
                                          static_cast<texture_format>(upload), static_cast<texture_data_type>(type),
                                          fill, fill_size, size, 0, 4);
        if (!texture) {
            return false;
        }
        samplers_.erase(texture);
    }
    // The record takes the texture only once it is made; until then a
    // failure gives it back to the pool.
    try {
        const auto filter = quality == vg::image_quality_better ? drivers::filter_option::linear
                                                                 : drivers::filter_option::nearest;
        // Texture parameters outlive a new image of the texture.
        const sampler_state wanted{{swizzle[0], swizzle[1], swizzle[2], swizzle[3]}, static_cast<int>(filter)};
        if (const auto known = samplers_.find(texture); known == samplers_.end() || !(known->second == wanted)) {
            samplers_.erase(texture);
            cmd_builder.set_swizzle(texture, static_cast<channel_swizzle>(swizzle[0]),
                                    static_cast<channel_swizzle>(swizzle[1]), static_cast<channel_swizzle>(swizzle[2]),
                                    static_cast<channel_swizzle>(swizzle[3]));
            cmd_builder.set_texture_addressing_mode(texture, drivers::addressing_direction::s,
                                                    drivers::addressing_option::clamp_to_edge);
            cmd_builder.set_texture_addressing_mode(texture, drivers::addressing_direction::t,
                                                    drivers::addressing_option::clamp_to_edge);
            cmd_builder.set_texture_filter(texture, true, filter);
            cmd_builder.set_texture_filter(texture, false, filter);
            samplers_[texture] = wanted;
        }
        if (zeroed && !fill_in_create) {
            clear_new_framebuffer(state, texture, format);
        }
    } catch (...) {
        try {
            texture_handles_.push(texture);
        } catch (...) {
            // The pool could not grow: the handle is lost, the row still
            // answers.
        }
        throw;
    }
    fb->scale = scale;
    fb->width = width;
    fb->height = height;
    fb->format = format;
    fb->texture = texture;
    fb->framebuffer = 0;
    fb->depth_stencil = 0;
    fb->colour_memory = std::move(colour_memory);
    fb->depth_memory.release();
    return true;
}

bool Context::link_buffers_for_framebuffer_and_scale(const GraphicState &state, FrameBuffer *fb) {
    if (!fb->texture) {
        return false;
    }
    const float s = surface_scale();
    const bool strict = state.driver && state.driver->is_stricted();
    if (fb->scale > 0 && fb->scale != s) {
        int internal = 0, upload = 0, type = 0, swizzle[4];
        if (!formats_for(fb->format, strict, internal, upload, type, swizzle)) {
            return false;
        }
        const vec3 size = texture_size(s, fb->width, fb->height);
        if (!charge(fb->colour_memory, texture_bytes(size)) ||
            (fb->depth_stencil && !charge(fb->depth_memory, texture_bytes(size)))) {
            return false;
        }
        cmd_builder.recreate_texture(fb->texture, 2, 0, static_cast<texture_format>(internal),
                                     static_cast<texture_format>(upload), static_cast<texture_data_type>(type),
                                     nullptr, 0, size, 0, 4);
        fb->scale = s;
        if (fb->depth_stencil) {
            cmd_builder.recreate_texture(fb->depth_stencil, 2, 0, texture_format::depth24_stencil8,
                                         texture_format::depth_stencil, texture_data_type::uint_24_8, nullptr, 0,
                                         size, 0, 4);
        }
    }
    if (fb->framebuffer) {
        return true;
    }
    const vec3 size = texture_size(fb->scale, fb->width, fb->height);
    if (!fb->depth_stencil) {
        if (!charge(fb->depth_memory, texture_bytes(size))) {
            return false;
        }
        u64 ds = remake_pooled_texture([&](u64 pooled) {
            cmd_builder.recreate_texture(pooled, 2, 0, texture_format::depth24_stencil8,
                                         texture_format::depth_stencil, texture_data_type::uint_24_8, nullptr, 0, size,
                                         0, 4);
        });
        samplers_.erase(ds);
        if (!ds) {
            ds = drivers::create_texture(state.driver, 2, 0, texture_format::depth24_stencil8,
                                         texture_format::depth_stencil, texture_data_type::uint_24_8, nullptr, 0,
                                         size, 0, 4);
            if (!ds) {
                fb->depth_memory.release();
                return false;
            }
        }
        fb->depth_stencil = ds;
    }
    if (framebuffer_handles_.empty()) {
        const u64 colour = fb->texture;
        const int level = 0;
        fb->framebuffer =
            drivers::create_framebuffer(state.driver, &colour, &level, 1, fb->depth_stencil, 0, fb->depth_stencil, 0);
        return fb->framebuffer != 0;
    }
    fb->framebuffer = framebuffer_handles_.front();
    framebuffer_handles_.pop();
    // Attachment 0 replaces the colour buffer the handle had before.
    cmd_builder.set_framebuffer_color_buffer(fb->framebuffer, fb->texture, 0, 0);
    cmd_builder.set_framebuffer_depth_stencil_buffer(fb->framebuffer, fb->depth_stencil, 0, fb->depth_stencil, 0);
    return true;
}

bool Context::render_to_framebuffer(const GraphicState &state, FrameBuffer *fb) {
    FrameBuffer *previous = current_fb_;
    current_fb_ = fb ? fb : &surface_fb_;
    if (current_fb_ == &surface_fb_) {
        if (draw_surface) {
            surface_fb_.framebuffer = surface_fb_.texture = draw_surface->driver_bitmap;
            surface_fb_.width = draw_surface->size.x;
            surface_fb_.height = draw_surface->size.y;
            surface_fb_.scale = draw_surface->current_scale > 0 ? draw_surface->current_scale : 1.0f;
        }
        cmd_builder.bind_bitmap(surface_fb_.texture);
    } else {
        if (!link_buffers_for_framebuffer_and_scale(state, current_fb_)) {
            return false;
        }
        cmd_builder.bind_framebuffer(current_fb_->framebuffer, drivers::framebuffer_bind_type::read_draw);
    }
    // An unscaled target is width x height texels, whatever the surface's
    // scale: its viewport is compared and set in texels.
    const float s = current_fb_->scale > 0 ? surface_scale() : 1.0f;
    const s32 vw = scaled_floor(s, current_fb_->width);
    const s32 vh = scaled_floor(s, current_fb_->height);
    if (vw != last_viewport_[0] || vh != last_viewport_[1]) {
        last_viewport_[0] = vw;
        last_viewport_[1] = vh;
        cmd_builder.set_viewport(rect(vec2(0, 0), vec2(vw, -vh)));
        matrix_resize(current_fb_->width, current_fb_->height);
        state_flags_ &= ~(state_scissor_rects_changed | state_scissoring_changed);
        render_scissors(state);
    } else if (previous != current_fb_) {
        if (current_fb_->width != previous->width || current_fb_->height != previous->height) {
            matrix_resize(current_fb_->width, current_fb_->height);
        }
        if (scissoring_ && scissor_count_ > 0) {
            state_flags_ &= ~(state_scissor_rects_changed | state_scissoring_changed);
            render_scissors(state);
        }
    }
    return true;
}

void Context::clear_new_framebuffer(const GraphicState &state, u64 texture, u32 format) {
    const int level = 0;
    if (!clear_framebuffer_) {
        // Made on a texel of its own, so that it is complete whenever it is
        // made and holds nothing that may go before it.
        if (!clear_texel_) {
            clear_texel_ = drivers::create_texture(state.driver, 2, 0, texture_format::rgba, texture_format::rgba,
                                                   texture_data_type::ubyte, nullptr, 0, vec3(1, 1, 0), 0, 4);
        }
        if (clear_texel_) {
            clear_framebuffer_ = drivers::create_framebuffer(state.driver, &clear_texel_, &level, 1, 0, 0, 0, 0);
        }
        if (!clear_framebuffer_) {
            return;
        }
    }
    // The zeros leave alpha at one where the texture has no alpha of its
    // own to take: RGB data, alpha-only data in red, and the X of sXRGB,
    // which is uploaded as 255.
    const bool opaque = format == vg::sRGB_565 || format == vg::A_8 || format == vg::sXRGB_8888;
    // The clear framebuffer is bound for the clear only: the room for the
    // whole sequence is taken first, so that a failure leaves none of it
    // and the current target stays bound.
    cmd_builder.reserve(6);
    cmd_builder.set_framebuffer_color_buffer(clear_framebuffer_, texture, level, 0);
    cmd_builder.bind_framebuffer(clear_framebuffer_, drivers::framebuffer_bind_type::read_draw);
    cmd_builder.set_color_mask(15);
    cmd_builder.clear({0.0f, 0.0f, 0.0f, opaque ? 1.0f : 0.0f, 0.0f, 0.0f}, drivers::clear_bit_color_buffer);
    bind_current_target();
    cmd_builder.set_framebuffer_color_buffer(clear_framebuffer_, clear_texel_, level, 0);
}

void Context::save_current_framebuffer() { fb_stack_.push_back(current_fb_); }

void Context::restore_current_framebuffer(const GraphicState &state) {
    if (fb_stack_.empty()) {
        return;
    }
    FrameBuffer *top = fb_stack_.back();
    fb_stack_.pop_back();
    render_to_framebuffer(state, top == &surface_fb_ ? nullptr : top);
}

Context::FrameBuffer *Context::get_temporary_framebuffer(const GraphicState &state, u32 format, s32 width,
                                                         s32 height, u32 quality) {
    for (auto it = temporary_pool_.begin(); it != temporary_pool_.end(); ++it) {
        if ((*it)->width == width && (*it)->height == height) {
            FrameBuffer *fb = *it;
            temporary_pool_.erase(it);
            return fb;
        }
    }
    auto fb = std::make_unique<FrameBuffer>();
    if (!create_framebuffer(state, fb.get(), format, width, height, quality, false)) {
        return nullptr;
    }
    return fb.release();
}

void Context::return_temporary_framebuffer(FrameBuffer *fb) {
    temporary_pool_.push_back(fb);
    // Records are kept per size: the oldest beyond the bound gives its
    // handles back for reuse, so that blurs of ever new sizes do not keep a
    // texture of each.
    while (temporary_pool_.size() > max_pooled_temporaries && temporary_pool_.front() != current_fb_) {
        FrameBuffer *oldest = temporary_pool_.front();
        temporary_pool_.erase(temporary_pool_.begin());
        std::replace(fb_stack_.begin(), fb_stack_.end(), oldest, &surface_fb_);
        delete_framebuffer_data_impl(oldest);
        delete oldest;
    }
}

Context::FrameBuffer *Context::get_internal_framebuffer(u32 kind) {
    switch (kind) {
    case current_target:
        return current_fb_;
    case temporary_a:
        return &temp_a_fb_;
    case temporary_b:
        return &temp_b_fb_;
    case mask_buffer:
        return &mask_fb_;
    default:
        LOG_ERROR(hle_dispatcher, "Context::get_internal_framebuffer() returning nullptr\n");
        return nullptr;
    }
}

void Context::delete_framebuffer_data_impl(FrameBuffer *fb) {
    if (fb->framebuffer) {
        framebuffer_handles_.push(fb->framebuffer);
    }
    if (fb->texture) {
        pool_texture(fb->texture);
    }
    if (fb->depth_stencil) {
        pool_texture(fb->depth_stencil);
    }
    fb->colour_memory.release();
    fb->depth_memory.release();
}

void Context::release_framebuffer_links(FrameBuffer *fb) {
    if (fb->framebuffer) {
        framebuffer_handles_.push(fb->framebuffer);
    }
    if (fb->depth_stencil) {
        texture_handles_.push(fb->depth_stencil);
    }
    fb->framebuffer = 0;
    fb->depth_stencil = 0;
    fb->depth_memory.release();
}

void Context::delete_framebuffer(const GraphicState &state, FrameBuffer *fb) {
    // The stack must not keep a record that goes (first: binding the surface
    // records commands, which may fail).
    std::replace(fb_stack_.begin(), fb_stack_.end(), fb, &surface_fb_);
    if (current_fb_ == fb) {
        render_to_framebuffer(state, nullptr);
    }
    delete_framebuffer_data_impl(fb);
    fb->framebuffer = fb->texture = fb->depth_stencil = 0;
}

void Context::recreate_buffers(const GraphicState &state) {
    const char *names[3] = {"mask", "temporary_a", "temporary_b"};
    FrameBuffer *records[3] = {&mask_fb_, &temp_a_fb_, &temp_b_fb_};
    for (int i = 0; i < 3; ++i) {
        FrameBuffer *fb = records[i];
        if (fb->texture) {
            if (current_fb_ == fb) {
                render_to_framebuffer(state, nullptr);
            }
            delete_framebuffer_data_impl(fb);
            fb->texture = fb->framebuffer = fb->depth_stencil = 0;
        }
        if (!create_framebuffer(state, fb, vg::sRGBA_8888, surface_fb_.width, surface_fb_.height,
                                vg::image_quality_faster, false)) {
            LOG_ERROR(hle_dispatcher, "failed to create framebuffer for {}.\n", names[i]);
        }
    }
}

bool Context::ensure_mask_buffers(const GraphicState &state) {
    FrameBuffer *records[3] = {&mask_fb_, &temp_a_fb_, &temp_b_fb_};
    const auto all_made = [&] {
        return std::all_of(records, records + 3, [](const FrameBuffer *fb) { return fb->texture != 0; });
    };
    if (all_made() && mask_fb_.width == surface_fb_.width && mask_fb_.height == surface_fb_.height) {
        return true;
    }
    recreate_buffers(state);
    bool ready = all_made();
    if (ready) {
        save_current_framebuffer();
        // Cleared only once bound: a mask that cannot be bound must not
        // clear the target bound before it.
        ready = render_to_framebuffer(state, &mask_fb_);
        if (ready) {
            cmd_builder.set_color_mask(15);
            cmd_builder.clear({0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}, drivers::clear_bit_color_buffer);
        }
        restore_current_framebuffer(state);
    }
    if (!ready) {
        // None is kept half made (past the budget, say): the next try makes
        // and clears all three, and nothing draws through a missing mask.
        for (FrameBuffer *fb : records) {
            if (fb->texture) {
                delete_framebuffer(state, fb);
            }
        }
        masking_ = false;
        set_error(vg::out_of_memory_error);
    }
    return ready;
}

void Context::render_scissors(const GraphicState &state) {
    using drivers::rendering_face;
    if (!scissoring_ || scissor_count_ == 0) {
        cmd_builder.set_feature(drivers::graphics_feature::depth_test, false);
        cmd_builder.set_feature(drivers::graphics_feature::stencil_test, false);
        return;
    }
    if (!state.shaders) {
        // Drawn at the next operation that brings a shader cache.
        state_flags_ |= state_scissor_rects_changed;
        return;
    }
    cmd_builder.set_feature(drivers::graphics_feature::depth_test, false);
    cmd_builder.set_feature(drivers::graphics_feature::stencil_test, true);
    cmd_builder.set_color_mask(0);
    cmd_builder.set_stencil_mask(rendering_face::back_and_front, 0xFF);
    cmd_builder.clear({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, drivers::clear_bit_stencil_buffer);
    cmd_builder.set_stencil_pass_condition(rendering_face::back_and_front, drivers::condition_func::always, 1, 1);
    cmd_builder.set_stencil_action(rendering_face::back_and_front, drivers::stencil_action::replace,
                                   drivers::stencil_action::replace, drivers::stencil_action::replace);
    trivial_render_elements(state, scissor_vertices_, 8 * scissor_count_, scissor_indices_, 6 * scissor_count_, 1.0f,
                            0.0f, 0.0f, 0.5f);
    cmd_builder.set_stencil_pass_condition(rendering_face::back_and_front, drivers::condition_func::equal, 1, 1);
    cmd_builder.set_stencil_action(rendering_face::back_and_front, drivers::stencil_action::keep,
                                   drivers::stencil_action::keep, drivers::stencil_action::keep);
    cmd_builder.set_color_mask(15);
    cmd_builder.set_stencil_mask(rendering_face::back_and_front, 0);
}

void Context::snapshot_framebuffer(kernel::state_archive &archive, FrameBuffer *fb) {
    u8 has_texture = fb->texture != 0 ? 1 : 0;
    common::host_memory_hold colour = fb->colour_memory.held();
    archive(fb->width, fb->height, fb->scale, fb->format, has_texture);
    archive.visit(colour);
    if (!archive.is_loading()) {
        return;
    }
    release_framebuffer_links(fb);
    if (!has_texture && fb->texture) {
        texture_handles_.push(fb->texture);
        fb->texture = 0;
    }
    // The texture comes back at its saved size, or goes to the pool: so
    // does what it holds on the account of the process that made it.
    if (has_texture) {
        fb->colour_memory.restore(colour);
    } else {
        fb->colour_memory.release();
    }
}

} // namespace tavrin::gnuVG
