// Guest OS thread only, inside dispatch calls under the kernel lock: the
// context's parameters, paints, matrices, object table and life.

#include "libraries/vg/context.h"
#include "libraries/egl/egl_controller.h"
#include "libraries/vg/paint.h"
#include "libraries/vg/shader.h"

#include <dispatch/dispatcher.h>
#include <drivers/graphics/graphics.h>
#include <kernel/kernel.h>
#include <kernel/thread.h>
#include <system/system.h>

#include <common/log.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::gnuVG {

namespace {
// Keeps the drawing state of one OpenVG context and turns it into what drawing needs. Calls reach
// it through get_active_context, which finds the calling thread's context and readies its caches,
// memory account and command buffer. Setters store values and raise state flags or dirty marks;
// select_conversion_matrix and prepare_framebuffer_matrix later build the combined matrices from
// them, the first one first, since the second reads the mode it stores. Guest objects live in a
// handle table, and those still in use when their handle goes are kept aside until teardown. A
// change of surface updates the surface framebuffer and any mask buffers that exist.
constexpr u32 blend_codes[10] = {Context::blend_src,      Context::blend_src_over, Context::blend_dst_over,
                                 Context::blend_src_in,   Context::blend_dst_in,   Context::blend_multiply,
                                 Context::blend_screen,   Context::blend_darken,   Context::blend_lighten,
                                 Context::blend_additive};

// Parameters the scalar setters accept without effect. They are listed so that setting one raises
// no illegal argument error, as a name found neither here nor in the setter's own switch does. The
// glyph origin is here because only vgSetfv can store its two values.
bool ignored_parameter(s32 name) {
    switch (name) {
    case vg::fill_rule:
    case vg::image_quality:
    case vg::rendering_quality:
    case vg::tile_fill_color:
    case vg::glyph_origin:
    case vg::pixel_layout:
    case vg::screen_layout:
    case vg::filter_format_linear:
    case vg::filter_format_premultiplied:
    case vg::filter_channel_mask:
        return true;
    default:
        return false;
    }
}
} // namespace

// The default paints are held apart from the current ones, so that vgSetPaint can fall back to
// them and vgGetPaint can tell by pointer whether the guest has set a paint of its own.
Context::Context() {
    default_fill_paint_ = create<Paint>();
    default_stroke_paint_ = create<Paint>();
    fill_paint_ = default_fill_paint_;
    stroke_paint_ = default_stroke_paint_;
}

Context::~Context() = default;

namespace {
// The controller and the calling thread's id; false without them.
bool calling_thread(system *sys, dispatch::egl_controller *&controller, u64 &thread) {
    if (!sys) {
        return false;
    }
    dispatch::host_dispatcher *disp = dispatch::get_host_dispatcher(sys);
    kernel_system *kern = sys->get_kernel_system();
    if (!disp || !kern || !kern->crr_thread()) {
        return false;
    }
    // Both outputs may be written even when the result is false, so callers use them only after
    // true.
    controller = disp->get_egl_controller();
    thread = kern->crr_thread()->unique_id();
    return controller != nullptr;
}

// The type tag is checked before the cast, so a thread whose current context belongs to another
// API gets null here, as does a thread with no context.
Context *as_vg(dispatch::egl_context *found) {
    return found && found->context_type() == dispatch::egl_context_type::vg ? static_cast<Context *>(found)
                                                                             : nullptr;
}
} // namespace

// A plain lookup: unlike get_active_context it raises no error, flushes nothing and leaves the
// context as it was.
Context *find_current_context(system *sys) {
    dispatch::egl_controller *controller = nullptr;
    u64 thread = 0;
    return calling_thread(sys, controller, thread) ? as_vg(controller->current_context(thread)) : nullptr;
}

// Entry step for a call that needs a context. A null result means the call must stop; the error is
// then already recorded if the thread was known. The state argument may be null for callers that
// need neither driver nor shaders, and it is filled only on success.
Context *get_active_context(system *sys, GraphicState *state) {
    dispatch::egl_controller *controller = nullptr;
    u64 thread = 0;
    if (!calling_thread(sys, controller, thread)) {
        return nullptr;
    }
    Context *context = as_vg(controller->current_context(thread));
    if (!context) {
        // There is no context to hold this error, so it goes to the controller under the thread's
        // id.
        controller->push_error(thread, vg::no_context_error);
        return nullptr;
    }
    // The shader cache and the account of the current process are noted on each call, before
    // anything can flush or charge memory with them.
    context->note_shader_cache(&controller->vg_shaderman());
    kernel_system *kern = sys->get_kernel_system();
    context->note_memory_account(kern->host_memory_account(kern->crr_process()));
    drivers::graphics_driver *driver = sys->get_graphics_driver();
    // Commands pile up across calls, so a long run without a frame end is sent off here once it
    // reaches the threshold. This happens between calls, before the new one adds its commands, and
    // is not marked as a final frame.
    if (context->cmd_builder.size() >= dispatch::egl_context::flush_command_threshold) {
        context->flush_to_driver(*controller, driver, false);
    }
    if (state) {
        state->driver = driver;
        state->shaders = &controller->vg_shaderman();
    }
    return context;
}

// Parameters.

void Context::vgSetf(s32 name, float value) {
    switch (name) {
    case vg::stroke_line_width:
        stroke_width_ = value;
        return;
    case vg::stroke_miter_limit:
        // A miter limit under 1 is raised to 1 without an error, so 0.5 is stored, and read back,
        // as 1.
        miter_limit_ = value < 1.0f ? 1.0f : value;
        return;
    case vg::stroke_dash_phase:
        dash_phase_ = value;
        return;
    // These take integer values through vgSeti; the float form is accepted and changes nothing.
    case vg::blend_mode:
    case vg::image_mode:
        return;
    default:
        if (ignored_parameter(name)) {
            return;
        }
        set_error(vg::illegal_argument_error);
    }
}

void Context::vgSeti(const GraphicState &state, s32 name, s32 value) {
    // The unsigned copy lets one range check turn away negative values too: -1 becomes 0xFFFFFFFF
    // and lies above each upper bound below.
    const u32 v = static_cast<u32>(value);
    switch (name) {
    case vg::matrix_mode:
        if (v >= 0x1400 && v <= 0x1404) {
            // Stored as an index from 0 to 4 into user_ and matrix_dirty_, so the range check
            // above also guards those arrays. The matrix calls act on the entry chosen here, and
            // vgGeti adds 0x1400 back.
            matrix_mode_ = v - 0x1400;
            return;
        }
        break;
    case vg::blend_mode:
        if (v >= 0x2000 && v <= 0x2009) {
            // The table is in the order of the guest's values: 0x2003 gives index 3, blend_src_in.
            // vgGeti searches the same table backwards, so its order and its ten entries must
            // match the range here and the loop there.
            blending_ = blend_codes[v - 0x2000];
            state_flags_ |= state_blend_changed;
            return;
        }
        break;
    case vg::image_mode:
        if (v >= vg::draw_image_normal && v <= vg::draw_image_stencil) {
            image_mode_ = v;
            return;
        }
        break;
    case vg::stroke_cap_style:
        if (v >= 0x1700 && v <= 0x1702) {
            cap_style_ = v;
            return;
        }
        break;
    case vg::stroke_join_style:
        if (v >= 0x1800 && v <= 0x1802) {
            join_style_ = v;
            return;
        }
        break;
    case vg::stroke_dash_phase_reset:
        dash_phase_reset_ = value != 0;
        return;
    case vg::masking:
        // Masking needs its buffers before a draw can read them. If they cannot be made, the call
        // ends here and the old setting stays.
        if (value == 1 && !ensure_mask_buffers(state)) {
            return;
        }
        masking_ = value != 0;
        return;
    case vg::scissoring:
        scissoring_ = value != 0;
        state_flags_ |= state_scissoring_changed;
        return;
    case vg::color_transform:
        color_transform_ = value != 0;
        return;
    default:
        if (ignored_parameter(name)) {
            return;
        }
        break;
    }
    set_error(vg::illegal_argument_error);
}

void Context::vgSetfv(s32 name, s32 count, const float *values) {
    switch (name) {
    case vg::stroke_dash_pattern: {
        // The old pattern goes first, so a count under 1 turns dashing off and is no error.
        dash_pattern_.clear();
        if (count < 1) {
            return;
        }
        float sum = 0.0f;
        // Values past max_dash_values are dropped without an error.
        for (s32 i = 0; i < count && i < static_cast<s32>(vg::max_dash_values); ++i) {
            dash_pattern_.push_back(values[i]);
            sum += values[i];
        }
        // A pattern with no length would never advance along a path, so it is treated as no
        // dashes: {0, 0} is cleared, {4, 2} with sum 6 is kept. Written as a negated test so that
        // a NaN sum clears it too.
        if (!(sum > 0.0f)) {
            dash_pattern_.clear();
        }
        return;
    }
    case vg::clear_color:
        if (count == 4) {
            clear_color_ = {values[0], values[1], values[2], values[3]};
            return;
        }
        break;
    case vg::glyph_origin:
        if (count == 2) {
            glyph_origin_[0] = values[0];
            glyph_origin_[1] = values[1];
            return;
        }
        break;
    case vg::color_transform_values:
        if (count == 8) {
            // The first four values are the scale and the last four the bias, one of each per
            // channel; vgGetfv returns them in the same order.
            std::copy(values, values + 4, color_transform_scale_);
            std::copy(values + 4, values + 8, color_transform_bias_);
            return;
        }
        break;
    default:
        break;
    }
    set_error(vg::illegal_argument_error);
}

// Replaces the whole scissor list, building four corners and two triangles for each rectangle, so
// that the list can be drawn as indexed geometry. A count of 0 leaves an empty list.
void Context::vgSetiv(const GraphicState &, s32 name, s32 count, const s32 *values) {
    if (name != vg::scissor_rects) {
        set_error(vg::illegal_argument_error);
        return;
    }
    // 128 integers are 32 rectangles at four each; the loop also stops at max_scissors and skips a
    // last group of fewer than four.
    count = std::min(count, 128);
    scissor_count_ = 0;
    for (s32 i = 0; i + 4 <= count && scissor_count_ < max_scissors; i += 4) {
        const s32 x = values[i], y = values[i + 1], w = values[i + 2], h = values[i + 3];
        // Empty rectangles cover nothing and take no slot, so the stored count, which
        // vgGetVectorSize reports, can be lower than what the guest passed.
        if (w == 0 || h == 0) {
            continue;
        }
        const s32 k = scissor_count_++;
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        // The sum is made in 64 bits because x + w can pass the 32-bit range. For 10, 20, 30, 40
        // the far corner is (40, 60).
        const float fx2 = static_cast<float>(static_cast<s64>(x) + w), fy2 = static_cast<float>(static_cast<s64>(y) + h);
        const float corners[8] = {fx, fy, fx2, fy, fx2, fy2, fx, fy2};
        std::copy(corners, corners + 8, scissor_vertices_ + 8 * k);
        // Each rectangle owns four vertices, so the second one (k = 1) starts at 4 and has the
        // indices 4, 5, 6, 6, 7, 4.
        const u32 b = 4 * static_cast<u32>(k);
        const u32 idx[6] = {b, b + 1, b + 2, b + 2, b + 3, b};
        std::copy(idx, idx + 6, scissor_indices_ + 6 * k);
    }
    state_flags_ |= state_scissor_rects_changed;
}

float Context::vgGetf(s32 name) {
    switch (name) {
    case vg::stroke_line_width:
        return stroke_width_;
    case vg::stroke_miter_limit:
        return miter_limit_;
    case vg::stroke_dash_phase:
        return dash_phase_;
    case vg::max_dash_count:
    case vg::max_kernel_size:
    case vg::max_separable_kernel_size:
    case vg::max_image_width:
    case vg::max_image_height:
    case vg::max_image_pixels:
    case vg::max_image_bytes:
        // Shares the limits of the integer query. A large value may be rounded on the way, as a
        // float keeps 24 significant bits: 536870911 becomes 536870912.
        return static_cast<float>(vgGeti(name));
    case vg::max_float:
        return std::numeric_limits<float>::max();
    case vg::max_gaussian_std_deviation:
        return vg::max_std_deviation;
    default:
        set_error(vg::illegal_argument_error);
        return 0.0f;
    }
}

s32 Context::vgGeti(s32 name) {
    const u64 side = static_cast<u64>(max_texture_size_);
    // Capped at 2^29 - 1 so that the byte limit, four times as much, still fits a signed 32-bit
    // result: 536870911 * 4 is 2147483644. With a side of 2048 the answers are 4194304 pixels and
    // 16777216 bytes.
    const u32 pixels = static_cast<u32>(std::min<u64>(side * side, 536870911));
    switch (name) {
    case vg::matrix_mode:
        return static_cast<s32>(0x1400 + matrix_mode_);
    case vg::blend_mode:
        // Only the driver-side code is stored, so the guest's value is found again by its place in
        // the table.
        for (u32 i = 0; i < 10; ++i) {
            if (blend_codes[i] == blending_) {
                return static_cast<s32>(0x2000 + i);
            }
        }
        break;
    case vg::image_mode:
        return static_cast<s32>(image_mode_);
    case vg::stroke_cap_style:
        return static_cast<s32>(cap_style_);
    case vg::stroke_join_style:
        return static_cast<s32>(join_style_);
    case vg::stroke_dash_phase_reset:
        return dash_phase_reset_ ? 1 : 0;
    case vg::masking:
        return masking_ ? 1 : 0;
    case vg::scissoring:
        return scissoring_ ? 1 : 0;
    case vg::color_transform:
        return color_transform_ ? 1 : 0;
    case vg::max_scissor_rects:
        return max_scissors;
    case vg::max_dash_count:
        return static_cast<s32>(vg::max_dash_values);
    case vg::max_kernel_size:
        return 7;
    case vg::max_separable_kernel_size:
        return 15;
    case vg::max_color_ramp_stops:
        return 32;
    case vg::max_image_width:
    case vg::max_image_height:
        return max_texture_size_;
    case vg::max_image_pixels:
        return static_cast<s32>(pixels);
    case vg::max_image_bytes:
        return static_cast<s32>(pixels << 2);
    case vg::max_gaussian_std_deviation:
        return 16;
    default:
        break;
    }
    set_error(vg::illegal_argument_error);
    return -1;
}

// Number of values a parameter holds at present. The scissor and dash answers follow the stored
// lists; an unknown name gives 0 and raises no error.
s32 Context::vgGetVectorSize(s32 name) {
    switch (name) {
    case vg::scissor_rects:
        return 4 * scissor_count_;
    case vg::stroke_dash_pattern:
        return static_cast<s32>(dash_pattern_.size());
    case vg::tile_fill_color:
    case vg::clear_color:
        return 4;
    case vg::glyph_origin:
        return 2;
    case vg::color_transform_values:
        return 8;
    case vg::matrix_mode:
    case vg::fill_rule:
    case vg::image_quality:
    case vg::rendering_quality:
    case vg::blend_mode:
    case vg::image_mode:
    case vg::stroke_line_width:
    case vg::stroke_cap_style:
    case vg::stroke_join_style:
    case vg::stroke_miter_limit:
    case vg::stroke_dash_phase:
    case vg::stroke_dash_phase_reset:
    case vg::masking:
    case vg::scissoring:
    case vg::pixel_layout:
    case vg::screen_layout:
    case vg::filter_format_linear:
    case vg::filter_format_premultiplied:
    case vg::filter_channel_mask:
    case vg::max_scissor_rects:
    case vg::max_dash_count:
    case vg::max_kernel_size:
    case vg::max_separable_kernel_size:
    case vg::max_color_ramp_stops:
    case vg::max_image_width:
    case vg::max_image_height:
    case vg::max_image_pixels:
    case vg::max_image_bytes:
    case vg::max_float:
    case vg::max_gaussian_std_deviation:
    case vg::color_transform:
        return 1;
    default:
        return 0;
    }
}

// A count that does not match leaves the guest's buffer untouched and raises no error; only an
// unknown name does.
void Context::vgGetfv(s32 name, s32 count, float *values) {
    if (name == vg::glyph_origin) {
        if (count == 2) {
            values[0] = glyph_origin_[0];
            values[1] = glyph_origin_[1];
        }
        return;
    }
    if (name == vg::color_transform_values) {
        if (count == 8) {
            std::copy(color_transform_scale_, color_transform_scale_ + 4, values);
            std::copy(color_transform_bias_, color_transform_bias_ + 4, values + 4);
        }
        return;
    }
    set_error(vg::illegal_argument_error);
}

// Paints, stroke and glyph state.

void Context::vgSetPaint(const std::shared_ptr<Paint> &paint, u32 modes) {
    if (modes & vg::fill_path) {
        fill_paint_ = paint ? paint : default_fill_paint_;
    }
    if (modes & vg::stroke_path) {
        stroke_paint_ = paint ? paint : default_stroke_paint_;
    }
}

// Takes exactly one mode, unlike vgSetPaint; both bits together match neither test and raise an
// error. A default paint is reported as null, since the guest did not set it.
std::shared_ptr<Paint> Context::vgGetPaint(u32 mode) {
    if (mode == vg::stroke_path) {
        return stroke_paint_ == default_stroke_paint_ ? nullptr : stroke_paint_;
    }
    if (mode == vg::fill_path) {
        return fill_paint_ == default_fill_paint_ ? nullptr : fill_paint_;
    }
    set_error(vg::illegal_argument_error);
    return nullptr;
}

// Shifts a glyph so that its own origin p lands on the current glyph origin: with the origin at
// (10, 20) and p at (3, 4) the shift is (7, 16). It stays in force until reset_pre_translation.
void Context::use_glyph_origin_as_pre_translation(const Point &p) {
    pre_translation_[0] = glyph_origin_[0] - p.x;
    pre_translation_[1] = glyph_origin_[1] - p.y;
}

void Context::adjust_glyph_origin(const Point &e) {
    glyph_origin_[0] += e.x;
    glyph_origin_[1] += e.y;
}

void Context::reset_pre_translation() { pre_translation_[0] = pre_translation_[1] = 0.0f; }

// Size of the framebuffer being drawn to, which need not be the surface.
void Context::get_pixelsize(s32 &width, s32 &height) const {
    width = current_fb_->width;
    height = current_fb_->height;
}

// Matrices.

void Context::raise_matrix_dirty() {
    for (bool &d : matrix_dirty_) {
        d = true;
    }
}

void Context::vgLoadIdentity() {
    user_[matrix_mode_].init_identity();
    matrix_dirty_[matrix_mode_] = true;
}

void Context::vgLoadMatrix(const float m[9]) {
    user_[matrix_mode_].load_column_major(m);
    matrix_dirty_[matrix_mode_] = true;
}

void Context::vgGetMatrix(float m[9]) const { user_[matrix_mode_].store_column_major(m); }

// The current matrix is the left operand, so the guest's matrix acts on points first, as OpenVG
// asks. The product is built in a separate matrix because the current one is still being read.
void Context::vgMultMatrix(const float m[9]) {
    Matrix g;
    g.load_column_major(m);
    Matrix product;
    product.multiply(user_[matrix_mode_], g);
    user_[matrix_mode_] = product;
    matrix_dirty_[matrix_mode_] = true;
}

void Context::vgTranslate(float tx, float ty) {
    user_[matrix_mode_].translate(tx, ty);
    matrix_dirty_[matrix_mode_] = true;
}

void Context::vgScale(float sx, float sy) {
    user_[matrix_mode_].scale(sx, sy);
    matrix_dirty_[matrix_mode_] = true;
}

void Context::vgShear(float shx, float shy) {
    user_[matrix_mode_].shear(shx, shy);
    matrix_dirty_[matrix_mode_] = true;
}

void Context::vgRotate(float degrees) {
    // Degrees times pi over 180, the last factor being 1/180 as a float: 90 gives about 1.5708.
    const float radians = static_cast<float>(static_cast<double>(degrees) * 3.141592653589793) * 0.0055555557f;
    user_[matrix_mode_].rotate(radians);
    matrix_dirty_[matrix_mode_] = true;
}

// Maps pixels to the -1 to 1 range of clip space. With a width of 240, x = 0 goes to -1, 120 to 0
// and 240 to 1. Calling this alone leaves the combined matrices stale; matrix_resize also marks
// them dirty.
void Context::rebuild_surface_matrix(s32 width, s32 height) {
    surface_.init_identity();
    surface_.translate(-1.0f, -1.0f);
    surface_.scale(2.0f, 2.0f);
    surface_.scale(1.0f / static_cast<float>(width), 1.0f / static_cast<float>(height));
}

void Context::matrix_resize(s32 width, s32 height) {
    rebuild_surface_matrix(width, height);
    raise_matrix_dirty();
}

// Makes user_[index] the matrix for geometry and derives from it the two inverse matrices that
// lead from the surface back to fill and stroke paint space. The products are redone only when the
// mode changes or one of the three inputs is dirty. A change to surface_ is not seen by this test,
// so it must come with raise_matrix_dirty.
void Context::select_conversion_matrix(u32 index) {
    if (conversion_mode_ != index || matrix_dirty_[index] || matrix_dirty_[2] || matrix_dirty_[3]) {
        matrix_dirty_[index] = matrix_dirty_[2] = matrix_dirty_[3] = false;
        combined_[index].multiply(surface_, user_[index]);
        // Copied because combined_[2] and combined_[3] are overwritten below, and index may name
        // one of them.
        const Matrix base = combined_[index];
        // A paint matrix works inside the user space of the path, so it is multiplied after the
        // geometry matrix and the whole is then inverted. This is why a new mode makes both paint
        // results stale even if the paint matrices did not change.
        combined_[2].multiply(base, user_[2]);
        combined_[2].invert();
        combined_[3].multiply(base, user_[3]);
        combined_[3].invert();
    }
    conversion_mode_ = index;
    combined_[index].widen_affine(conversion_);
    combined_[2].widen_affine(fill_surf2paint_);
    combined_[3].widen_affine(stroke_surf2paint_);
}

// Builds pattern_, which leads from the surface back to texture coordinates of fb. It first forms
// the forward path, from unit coordinates through pixels and the user matrix to clip space, then
// inverts it. The result is false when no inverse exists, for instance after a scale by 0;
// pattern_ is written in that case too.
bool Context::prepare_framebuffer_matrix(const FrameBuffer &fb, const FrameBufferSubsetInfo *subset, u32 index) {
    Matrix a;
    // Fill and stroke patterns also pass through the geometry matrix chosen by the last
    // select_conversion_matrix; other indices use their own user matrix alone.
    if (index == 2 || index == 3) {
        Matrix inner;
        inner.multiply(user_[conversion_mode_], user_[index]);
        a.multiply(surface_, inner);
    } else {
        a.multiply(surface_, user_[index]);
    }
    Matrix b;
    // Moves the subset's corner to the local origin. With a framebuffer 64 wide and a subset at x
    // = 16, the coordinate 0.25 becomes pixel 16 and then 0.
    if (subset && subset->x >= 0) {
        b.translate(static_cast<float>(-subset->x), static_cast<float>(-subset->y));
    }
    b.scale(static_cast<float>(fb.width), static_cast<float>(fb.height));
    Matrix p;
    p.multiply(a, b);
    const bool inverted = p.invert();
    p.widen_projective(pattern_);
    return inverted;
}

// Box of the four mapped corners in surface pixels, as minimum x and y, then maximum x and y. All
// four are needed, since a rotation can make any of them the outermost.
void Context::transform_bounding_box(const Point corners[4], float out[4]) {
    const Matrix &m = user_[conversion_mode_];
    Point mn = m.map_point(corners[0]), mx = mn;
    for (int i = 1; i < 4; ++i) {
        const Point p = m.map_point(corners[i]);
        mn = Point(std::min(mn.x, p.x), std::min(mn.y, p.y));
        mx = Point(std::max(mx.x, p.x), std::max(mx.y, p.y));
    }
    out[0] = mn.x, out[1] = mn.y, out[2] = mx.x, out[3] = mx.y;
}

// Unlike transform_bounding_box, this grows a box kept in the context, so several calls add up to
// one box around everything passed since the last reset.
void Context::calculate_bounding_box(const Point corners[4]) {
    const Matrix &m = user_[conversion_mode_];
    for (int i = 0; i < 4; ++i) {
        const Point p = m.map_point(corners[i]);
        // The first point after a reset becomes both ends of the box; otherwise the old box would
        // still count.
        if (bounding_box_reset_) {
            bounding_box_reset_ = false;
            bbox_min_ = bbox_max_ = p;
            continue;
        }
        bbox_min_ = Point(std::min(bbox_min_.x, p.x), std::min(bbox_min_.y, p.y));
        bbox_max_ = Point(std::max(bbox_max_.x, p.x), std::max(bbox_max_.y, p.y));
    }
}

void Context::get_bounding_box(float out[4]) const {
    out[0] = bbox_min_.x, out[1] = bbox_min_.y, out[2] = bbox_max_.x, out[3] = bbox_max_.y;
}

// Objects.

bool Context::charge(common::host_memory_charge &held, u64 bytes) {
    if (held.hold(memory_account_, bytes)) {
        return true;
    }
    set_error(vg::out_of_memory_error);
    return false;
}

// Books the cost of a table entry before the object gets a handle. A refusal leaves by exception,
// so no half-entered object stays in the table.
common::host_memory_charge Context::charge_entry() {
    common::host_memory_charge entry;
    if (!charge(entry, object_entry_bytes)) {
        throw host_memory_refused{};
    }
    return entry;
}

// The charge moves into the object, not the table, so it is held for as long as the object lives,
// even after its handle is gone.
void Context::enter(const std::shared_ptr<Object> &object, common::host_memory_charge entry) {
    const u32 id = ids_.get_id();
    object->allocate_and_mark_properly_created(id);
    objects_[id] = object;
    object->entry_memory = std::move(entry);
}

std::shared_ptr<Object> Context::get_by_handle(u32 handle) {
    const auto it = objects_.find(handle);
    if (it == objects_.end()) {
        set_error(vg::bad_handle_error);
        return nullptr;
    }
    return it->second;
}

// Finding the handle is not enough: dereference gives ids back for reuse, so the entry may by now
// be another object. The pointers are compared as well.
bool Context::is_registered(const Object &object) const {
    const u32 id = object.get_handle();
    const auto it = objects_.find(id);
    return it != objects_.end() && it->second.get() == &object;
}

// Ends the life of a handle, though not always that of its object. The handle is invalid from here
// on in both cases, and its id may be given out again.
void Context::dereference(const GraphicState &state, u32 handle) {
    const auto it = objects_.find(handle);
    if (it == objects_.end()) {
        set_error(vg::bad_handle_error);
        return;
    }
    // A count above 1 means something besides the table holds the object, such as a paint that is
    // still set. Its driver resources must outlast that use, so it is kept in deferred_, which
    // destroy goes through.
    if (it->second.use_count() > 1) {
        deferred_.push_back(it->second);
    } else {
        it->second->free_resources(state);
    }
    // Erased only after the branch above, because this may drop the last reference and the
    // resources have to be freed before that.
    objects_.erase(it);
    ids_.free_id(handle);
}

// Life.

void Context::on_surface_changed(drivers::graphics_driver *driver, dispatch::egl_surface *,
                                 dispatch::egl_surface *) {
    // Images, mask layers and blur temporaries stay at the phone's scale,
    // as surfaces do, however large the host's textures may be.
    if (driver) {
        max_texture_size_ = static_cast<s32>(std::min<u32>(static_cast<u32>(driver->max_texture_size()),
                                                           static_cast<u32>(dispatch::egl_surface::max_side)));
    }
    // The texture limit above is updated even without a draw surface; the rest needs one.
    if (!draw_surface) {
        return;
    }
    surface_fb_.framebuffer = surface_fb_.texture = draw_surface->driver_bitmap;
    surface_fb_.width = draw_surface->size.x;
    surface_fb_.height = draw_surface->size.y;
    surface_fb_.scale = draw_surface->current_scale > 0 ? draw_surface->current_scale : 1.0f;
    const GraphicState state{driver, shaders_for_flush_};
    // Set up again only if the surface is the current target, so that drawing into another
    // framebuffer is not interrupted.
    if (current_fb_ == &surface_fb_) {
        render_to_framebuffer(state, nullptr);
    }
    // Mask buffers follow the surface size, but only once a guest has caused them to be made.
    if (mask_fb_.texture) {
        ensure_mask_buffers(state);
    }
}

void Context::on_draw_surface_resized(drivers::graphics_driver *driver) {
    on_surface_changed(driver, draw_surface, draw_surface);
}

// Marks all matrices dirty so that the next selection recomputes them instead of relying on
// earlier results.
void Context::on_being_set_current() { raise_matrix_dirty(); }

// Changes only the size of the surface framebuffer; its bitmap and scale stay as
// on_surface_changed left them.
void Context::resize(const GraphicState &state, s32 width, s32 height) {
    surface_fb_.width = width;
    surface_fb_.height = height;
    if (current_fb_ == &surface_fb_) {
        render_to_framebuffer(state, nullptr);
    }
    if (mask_fb_.texture) {
        ensure_mask_buffers(state);
    }
}

// Releases the context's driver objects through the given builder. Framebuffers and guest objects
// go first and the handle queues are drained after them, so a handle that one of those steps puts
// in a queue is destroyed too. The base class comes last.
void Context::destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) {
    tearing_down_ = true;
    vertex_pusher_.destroy(builder);
    index_pusher_.destroy(builder);
    for (FrameBuffer *fb : temporary_pool_) {
        delete_framebuffer_data_impl(fb);
        delete fb;
    }
    temporary_pool_.clear();
    for (FrameBuffer *fb : {&mask_fb_, &temp_a_fb_, &temp_b_fb_}) {
        delete_framebuffer_data_impl(fb);
        *fb = FrameBuffer{};
    }
    // No shader cache is passed, so free_resources must manage without one during teardown.
    const GraphicState state{driver, nullptr};
    for (auto &[handle, object] : objects_) {
        object->free_resources(state);
    }
    for (auto &object : deferred_) {
        object->free_resources(state);
    }
    while (!framebuffer_handles_.empty()) {
        builder.destroy(framebuffer_handles_.front());
        framebuffer_handles_.pop();
    }
    for (u64 *handle : {&clear_framebuffer_, &clear_texel_}) {
        if (*handle) {
            builder.destroy(*handle);
            *handle = 0;
        }
    }
    samplers_.clear();
    while (!texture_handles_.empty()) {
        builder.destroy(texture_handles_.front());
        texture_handles_.pop();
    }
    for (u64 handle : own_buffers_) {
        builder.destroy(handle);
    }
    own_buffers_.clear();
    if (input_layout_) {
        builder.destroy(input_layout_);
        input_layout_ = 0;
    }
    egl_context::destroy(driver, builder);
}

void Context::flush_to_driver(dispatch::egl_controller &controller, drivers::graphics_driver *driver,
                              bool final_frame) {
    note_shader_cache(&controller.vg_shaderman());
    flush_to_driver(GraphicState{driver, &controller.vg_shaderman()}, final_frame);
}

// Points the context at the restored surface bitmap and sets up its driver state afresh. The
// bitmap has to be in place before render_to_framebuffer uses it.
void Context::on_restored(dispatch::egl_controller &controller, drivers::graphics_driver *driver) {
    const GraphicState state{driver, &controller.vg_shaderman()};
    if (draw_surface) {
        surface_fb_.framebuffer = surface_fb_.texture = draw_surface->driver_bitmap;
    }
    init_context_state();
    // No real surface is 0 by 0, so the next viewport counts as a change.
    last_viewport_[0] = last_viewport_[1] = 0;
    render_to_framebuffer(state, nullptr);
    state_flags_ = 0;
}

} // namespace tavrin::gnuVG
