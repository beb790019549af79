#pragma once

// The OpenVG context: one per guest EGL context of the OpenVG kind, kept by
// the EGL controller. It holds the OpenVG parameter state, the matrices, the
// paints, the error slot, the object table and the render targets, and
// records every drawing operation into the command builder it inherits.
// Guest OS thread only, inside dispatch calls under the kernel lock; the
// recorded commands run later on the graphics driver's thread.

#include "libraries/egl/egl_context.h"
#include "libraries/gles_shared/buffer_pusher.h"
#include "libraries/vg/geometry.h"
#include "libraries/vg/object.h"
#include "libraries/vg/vg_enums.h"

#include <common/host_memory_ledger.h>
#include <common/types.h>

#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

namespace tavrin {
class system;
}

namespace tavrin::dispatch {
class egl_controller;
}

namespace tavrin::gnuVG {

class Paint;
class Shader;

struct Color {
    float r = 0, g = 0, b = 0, a = 0;
};

class Context : public dispatch::egl_context {
public:
    enum gnuVGPipeline : u32 { pipeline_regular = 0 };
    enum Blending : u32 {
        blend_src_over = 0x0000,
        blend_src = 0x1000,
        blend_dst_over = 0x2000,
        blend_src_in = 0x3000,
        blend_dst_in = 0x4000,
        blend_multiply = 0x5000,
        blend_screen = 0x6000,
        blend_darken = 0x7000,
        blend_lighten = 0x8000,
        blend_additive = 0x9000,
    };
    enum MatrixMode : u32 { path_user_to_surface, image_user_to_surface, fill_paint_to_user, stroke_paint_to_user,
                            glyph_user_to_surface };
    enum gnuVGFrameBuffer : u32 { current_target = 0, temporary_a = 1, temporary_b = 2, mask_buffer = 3 };

    struct FrameBuffer {
        u64 framebuffer = 0;
        u64 texture = 0;
        u64 depth_stencil = 0;
        s32 width = 128;
        s32 height = 128;
        float scale = -1.0f; // <= 0: unscaled, width x height texels
        u32 format = 0;
        s32 users = 1;
        // The host storage of the texture and of the depth-stencil, on the
        // account of the process that made them.
        common::host_memory_charge colour_memory, depth_memory;
    };
    struct FrameBufferSubsetInfo {
        s32 x = -1, y = -1, width = -1, height = -1;
        bool is_subset() const { return width >= 0; }
    };

    static constexpr u64 state_scissor_rects_changed = 1;
    static constexpr u64 state_scissoring_changed = 2;
    static constexpr u64 state_blend_changed = 4;
    static constexpr int max_scissors = 32;
    // Temporary framebuffers kept for reuse between blurs.
    static constexpr std::size_t max_pooled_temporaries = 4;

    Context();
    ~Context() override;

    // The egl_context operations.
    void destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) override;
    void flush_to_driver(dispatch::egl_controller &controller, drivers::graphics_driver *driver,
                         bool final_frame) override;
    dispatch::egl_context_type context_type() const override { return dispatch::egl_context_type::vg; }
    void init_context_state() override;
    void on_surface_changed(drivers::graphics_driver *driver, dispatch::egl_surface *previous_read,
                            dispatch::egl_surface *previous_draw) override;
    void on_draw_surface_resized(drivers::graphics_driver *driver) override;
    void on_being_set_current() override;
    void on_restored(dispatch::egl_controller &controller, drivers::graphics_driver *driver) override;
    // Another caller handed the list over: what the last flush left in it
    // is no longer known.
    void on_list_restarted() override { flushed_size_ = unknown_size; }
    // Saved states: the EGL controller calls these around a save and a load.
    void snapshot_state(kernel::state_archive &archive) override;
    std::vector<u64 *> snapshot_textures() override;
    u64 snapshot_texture_bytes() override;

    // The host memory guest requests hold: the calling process's account,
    // noted at the start of every call (null without a kernel).
    const std::shared_ptr<common::host_memory_account> &memory_account() const { return memory_account_; }
    void note_memory_account(std::shared_ptr<common::host_memory_account> account) {
        memory_account_ = std::move(account);
    }
    // Holds `bytes` on the charge for the calling process; false, with
    // VG_OUT_OF_MEMORY_ERROR recorded, past the budget.
    bool charge(common::host_memory_charge &held, u64 bytes);

    // Errors.
    void set_error(u32 code) { error_ = code; }
    u32 get_error() {
        const u32 e = error_;
        error_ = vg::no_error;
        return e;
    }

    // Parameters.
    void vgSetf(s32 name, float value);
    void vgSeti(const GraphicState &state, s32 name, s32 value);
    void vgSetfv(s32 name, s32 count, const float *values);
    void vgSetiv(const GraphicState &state, s32 name, s32 count, const s32 *values);
    float vgGetf(s32 name);
    s32 vgGeti(s32 name);
    s32 vgGetVectorSize(s32 name);
    void vgGetfv(s32 name, s32 count, float *values);

    // Paints.
    void vgSetPaint(const std::shared_ptr<Paint> &paint, u32 modes);
    std::shared_ptr<Paint> vgGetPaint(u32 mode);
    std::shared_ptr<Paint> fill_paint() const { return fill_paint_; }
    std::shared_ptr<Paint> stroke_paint() const { return stroke_paint_; }

    // Stroke parameters and glyph origin.
    float get_stroke_width() const { return stroke_width_; }
    float get_miter_limit() const { return miter_limit_; }
    u32 get_cap_style() const { return cap_style_; }
    u32 get_join_style() const { return join_style_; }
    std::vector<float> get_dash_pattern() const { return dash_pattern_; }
    float get_dash_phase() const { return dash_phase_; }
    bool get_dash_phase_reset() const { return dash_phase_reset_; }
    void use_glyph_origin_as_pre_translation(const Point &p);
    void adjust_glyph_origin(const Point &escapement);
    void reset_pre_translation();
    u32 image_mode() const { return image_mode_; }

    // Matrices.
    void vgLoadIdentity();
    void vgLoadMatrix(const float m[9]);
    void vgGetMatrix(float m[9]) const;
    void vgMultMatrix(const float m[9]);
    void vgTranslate(float tx, float ty);
    void vgScale(float sx, float sy);
    void vgShear(float shx, float shy);
    void vgRotate(float degrees);
    void matrix_resize(s32 width, s32 height);
    void select_conversion_matrix(u32 index);
    bool prepare_framebuffer_matrix(const FrameBuffer &fb, const FrameBufferSubsetInfo *subset, u32 index);
    Point map_point(const Point &p) const { return user_[matrix_mode_].map_point(p); }
    const Matrix &user_matrix(u32 index) const { return user_[index]; }
    const Matrix &surface_matrix() const { return surface_; }
    u32 conversion_mode() const { return conversion_mode_; }
    void transform_bounding_box(const Point corners[4], float out[4]);
    void calculate_bounding_box(const Point corners[4]);
    void reset_bounding_box() { bounding_box_reset_ = true; }
    void get_bounding_box(float out[4]) const;
    void get_pixelsize(s32 &width, s32 &height) const;

    // Render targets.
    // A zeroed framebuffer holds what an upload of zero bytes in its format
    // leaves; otherwise its texels are undefined.
    bool create_framebuffer(const GraphicState &state, FrameBuffer *fb, u32 format, s32 width, s32 height,
                            u32 quality, bool unscaled, bool zeroed = false);
    // Zeroed textures up to this size take their zeros in their create
    // command; larger ones are cleared on the GPU, so that no host buffer of
    // their size is made.
    static constexpr u64 max_zero_fill_bytes = u64{1} << 22;
    bool link_buffers_for_framebuffer_and_scale(const GraphicState &state, FrameBuffer *fb);
    bool render_to_framebuffer(const GraphicState &state, FrameBuffer *fb);
    void save_current_framebuffer();
    void restore_current_framebuffer(const GraphicState &state);
    FrameBuffer *get_temporary_framebuffer(const GraphicState &state, u32 format, s32 width, s32 height,
                                           u32 quality);
    void return_temporary_framebuffer(FrameBuffer *fb);
    std::size_t pooled_temporaries() const { return temporary_pool_.size(); }
    std::size_t pooled_textures() const { return texture_handles_.size(); }
    FrameBuffer *get_internal_framebuffer(u32 kind);
    void delete_framebuffer(const GraphicState &state, FrameBuffer *fb);
    // The record's handles go to the pools and its charges back.
    void delete_framebuffer_data_impl(FrameBuffer *fb);
    void release_framebuffer_links(FrameBuffer *fb);
    void recreate_buffers(const GraphicState &state);
    bool ensure_mask_buffers(const GraphicState &state);
    void render_scissors(const GraphicState &state);
    void snapshot_framebuffer(kernel::state_archive &archive, FrameBuffer *fb);
    // A texture whose wrapping another setting changed: its next use as a
    // new framebuffer sets its parameters again.
    void forget_sampler(u64 texture) { samplers_.erase(texture); }
    void set_scissors_state(bool) {}
    void resize(const GraphicState &state, s32 width, s32 height);
    FrameBuffer *drawing_surface() { return &surface_fb_; }
    FrameBuffer *current_render_target() const { return current_fb_; }
    float surface_scale() const { return surface_fb_.scale > 0 ? surface_fb_.scale : 1.0f; }

    // The drawing pipeline.
    void apply_state_changes(const GraphicState &state);
    void sync_blend_mode();
    void use_pipeline(const GraphicState &state, gnuVGPipeline pipeline, u32 paint_mode, u32 extra_caps);
    void render_elements(const GraphicState &state, const u32 *indices, s32 count);
    void render_triangles(s32 first, s32 count);
    void setup_buffers_and_descriptors(drivers::graphics_driver *driver, const float *vertices, u64 vertex_bytes,
                                       s32 vertex_stride, const float *texcoords, u64 texcoord_bytes,
                                       s32 texcoord_stride);
    void trivial_render_elements(const GraphicState &state, const float *vertices, s32 vertex_floats,
                                 const u32 *indices, s32 index_count, float r, float g, float b, float a);
    void trivial_fill_area(const GraphicState &state, s32 x, s32 y, s32 width, s32 height, float r, float g,
                           float b, float a);
    void clear(const GraphicState &state, s32 x, s32 y, s32 width, s32 height);
    void trivial_render_framebuffer(const GraphicState &state, FrameBuffer *source, s32 kx, s32 ky, u32 tiling,
                                    const FrameBufferSubsetInfo *subset, bool as_glyph, bool through_paint);
    void flush_to_driver(const GraphicState &state, bool final_frame);
    u32 blending() const { return blending_; }
    void set_blending(u32 code) {
        blending_ = code;
        state_flags_ |= state_blend_changed;
    }
    u64 state_flags() const { return state_flags_; }
    void raise_state_flags(u64 flags) { state_flags_ |= flags; }
    bool masking() const { return masking_; }
    void set_masking(bool on) { masking_ = on; }
    bool color_transform_on() const { return color_transform_; }
    void set_color_transform_on(bool on) { color_transform_ = on; }
    Point pre_translation() const { return Point(pre_translation_[0], pre_translation_[1]); }
    // The same two floats, unchecked (they may not be numbers).
    const float *pre_translation_values() const { return pre_translation_; }
    void set_pre_translation(const Point &p) {
        pre_translation_[0] = p.x;
        pre_translation_[1] = p.y;
    }
    void replace_paints(const std::shared_ptr<Paint> &fill, const std::shared_ptr<Paint> &stroke) {
        fill_paint_ = fill;
        stroke_paint_ = stroke;
    }
    Shader *current_shader() const { return current_shader_; }
    // The system's shader cache, for the work that the EGL layer starts
    // without handing one over (surface changes, the pushers' flushes).
    void note_shader_cache(ShaderMan *shaders) { shaders_for_flush_ = shaders; }

    // Pixel transfers.
    void copy_framebuffer_to_memory(const GraphicState &state, FrameBuffer *source,
                                    const FrameBufferSubsetInfo *subset, u8 *data, s64 stride, u32 format, s32 sx,
                                    s32 sy, s32 width, s32 height);
    void copy_memory_to_framebuffer(const GraphicState &state, FrameBuffer *target,
                                    const FrameBufferSubsetInfo *subset, const u8 *data, s64 stride, u32 format,
                                    s32 dx, s32 dy, s32 width, s32 height);
    void copy_framebuffer_to_framebuffer(const GraphicState &state, FrameBuffer *destination, FrameBuffer *source,
                                         s32 dx, s32 dy, s32 sx, s32 sy, s32 width, s32 height,
                                         const FrameBufferSubsetInfo *destination_subset,
                                         const FrameBufferSubsetInfo *source_subset);

    // Objects.
    template <typename T, typename... Args>
    std::shared_ptr<T> create(Args &&...args) {
        common::host_memory_charge entry = charge_entry();
        auto object = std::make_shared<T>(this, std::forward<Args>(args)...);
        enter(object, std::move(entry));
        return object;
    }
    // What an object and its entry hold on the host, whatever its kind (a
    // guest could otherwise make objects without end).
    static constexpr u64 object_entry_bytes = 1024;
    // The charge of one more object's entry, taken before the object is
    // made; throws host_memory_refused past the budget.
    common::host_memory_charge charge_entry();
    // Gives the object a handle and puts it in the table (for objects made
    // with make_shared when their constructor may throw), with the charge
    // of its entry.
    void enter(const std::shared_ptr<Object> &object, common::host_memory_charge entry);
    std::shared_ptr<Object> get_by_handle(u32 handle);
    // An object of another kind than asked is treated as no object.
    template <typename T>
    std::shared_ptr<T> get(u32 handle) {
        const std::shared_ptr<Object> base = get_by_handle(handle);
        if (!base) {
            return nullptr;
        }
        auto o = std::dynamic_pointer_cast<T>(base);
        if (!o) {
            set_error(vg::bad_handle_error);
        }
        return o;
    }
    bool is_registered(const Object &object) const;
    void dereference(const GraphicState &state, u32 handle);
    const std::map<u32, std::shared_ptr<Object>> &objects() const { return objects_; }
    const std::vector<std::shared_ptr<Object>> &deferred_release() const { return deferred_; }
    IDAllocator<u32> &id_allocator() { return ids_; }
    s32 max_texture_size() const { return max_texture_size_; }

    // The state that the entry functions and tests look at.
    const Color &clear_colour() const { return clear_color_; }
    s32 scissor_count() const { return scissor_count_; }

private:
    friend struct context_test_access;

    void rebuild_surface_matrix(s32 width, s32 height);
    void raise_matrix_dirty();
    void push_vertices_and_draw(const GraphicState &state, const float *vertices, const float *texcoords,
                                const u32 *indices, s32 index_count);
    bool formats_for(u32 format, bool strict, int &internal, int &upload, int &type, int swizzle[4]);
    // A pooled texture given its new image by `record(handle)`; 0 when the
    // pool is empty.
    template <typename Record>
    u64 remake_pooled_texture(Record &&record);
    void bind_current_target();
    // Fills a new framebuffer's texture on the GPU as create_framebuffer's
    // zeros would.
    void clear_new_framebuffer(const GraphicState &state, u64 texture, u32 format);
    // True when something was recorded since the last flush, which then
    // left only the next list's opening state in the builder.
    bool has_unflushed_commands() const { return cmd_builder.size() != flushed_size_; }
    drivers::graphics_driver *driver_for_flush_ = nullptr;
    ShaderMan *shaders_for_flush_ = nullptr;

    // Saved state, in the order the saved state keeps it.
    u32 pipeline_ = 0;
    u32 paint_mode_ = 0;
    u32 blending_ = blend_src_over;
    u32 image_mode_ = vg::draw_image_normal;
    u32 error_ = vg::no_error;
    u32 matrix_mode_ = 0;
    u32 conversion_mode_ = 0;
    Matrix user_[5];
    float pre_translation_[2] = {0, 0};
    Point bbox_min_{0, 0}, bbox_max_{0, 0};
    bool bounding_box_reset_ = true;
    float glyph_origin_[2] = {0, 0};
    std::vector<float> dash_pattern_;
    float stroke_width_ = 1.0f;
    float dash_phase_ = 0.0f;
    bool dash_phase_reset_ = false;
    float miter_limit_ = 4.0f;
    u32 cap_style_ = 0x1700;
    u32 join_style_ = 0x1800;
    Color clear_color_;
    std::shared_ptr<Paint> default_fill_paint_, default_stroke_paint_, fill_paint_, stroke_paint_;
    bool color_transform_ = false;
    float color_transform_scale_[4] = {1, 1, 1, 1};
    float color_transform_bias_[4] = {0, 0, 0, 0};
    float scissor_vertices_[max_scissors * 8] = {};
    u32 scissor_indices_[max_scissors * 6] = {};
    s32 scissor_count_ = 0;
    bool scissoring_ = false;
    bool masking_ = false;

    s32 max_texture_size_ = dispatch::egl_surface::max_side;
    std::map<u32, std::shared_ptr<Object>> objects_;
    std::vector<std::shared_ptr<Object>> deferred_;
    IDAllocator<u32> ids_{1, 32};

    Matrix surface_;
    Matrix combined_[5];
    float conversion_[16] = {};
    float fill_surf2paint_[16] = {};
    float stroke_surf2paint_[16] = {};
    float pattern_[16] = {};
    bool matrix_dirty_[5] = {true, true, true, true, true};

    FrameBuffer surface_fb_, mask_fb_, temp_a_fb_, temp_b_fb_;
    FrameBuffer *current_fb_ = &surface_fb_;
    s32 last_viewport_[2] = {0, 0};
    std::deque<FrameBuffer *> fb_stack_;
    std::vector<FrameBuffer *> temporary_pool_;
    std::queue<u64> framebuffer_handles_;
    std::queue<u64> texture_handles_;
    // The swizzle and filter create_framebuffer last gave a texture (with
    // clamped wrapping), while nothing else changed them: a pooled texture
    // made again with the same ones needs none of them sent again.
    struct sampler_state {
        int swizzle[4];
        int filter;
        bool operator==(const sampler_state &) const = default;
    };
    std::unordered_map<u64, sampler_state> samplers_;
    // The framebuffer large new images are cleared through, their texture
    // attached only for the clear, and the texel it holds otherwise.
    u64 clear_framebuffer_ = 0;
    u64 clear_texel_ = 0;
    // Zeros for new framebuffers' create commands, at most
    // max_zero_fill_bytes of them.
    std::vector<u8> zero_fill_;
    static constexpr u64 unknown_size = ~u64{0};
    u64 flushed_size_ = unknown_size;

    u64 state_flags_ = 0;
    dispatch::graphics_buffer_pusher vertex_pusher_, index_pusher_;
    u64 input_layout_ = 0;
    Shader *current_shader_ = nullptr;
    std::vector<u64> own_buffers_; // uploads too large for a staging buffer, destroyed at the next flush
    std::shared_ptr<common::host_memory_account> memory_account_;
    // A handle taken into the texture pool, its image cut to one texel:
    // what the pool keeps is charged to no one. Not while the context goes
    // (it destroys the pool, and its own list is not sent).
    void pool_texture(u64 handle);
    bool tearing_down_ = false;
};

// The calling guest thread's current OpenVG context, or null after recording
// VG_NO_CONTEXT_ERROR for the thread; flushes a long command list first.
Context *get_active_context(system *sys, GraphicState *state);

// The same context found without recording or flushing anything (null when
// there is none): for answering a failure.
Context *find_current_context(system *sys);

} // namespace tavrin::gnuVG
