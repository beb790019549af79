// The GL entry functions both OpenGL ES versions implement alike. Guest OS
// thread, inside dispatch calls under the kernel lock. Each changes the
// calling thread's context and records driver commands; no host GL call.

#include "libraries/gles_shared/gl_enums.h"
#include "libraries/gles_shared/gles_conversions.h"
#include "libraries/gles_shared/gles_entry.h"

#include <dispatch/dispatcher.h>

#include <bridge/guest_view.h>
#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/kernel.h>
#include <kernel/thread.h>

#include <algorithm>
#include <limits>

namespace tavrin::dispatch {

namespace {

// Set by tests that call rows without a system; OS thread only.
host_dispatcher *dispatcher_without_system = nullptr;

} // namespace

// A real system takes precedence over the dispatcher set for tests. With neither, the result is
// null, and the context lookup and glGetError each test for that before they use it.
host_dispatcher *gles_host_dispatcher(system *sys) {
    return sys ? get_host_dispatcher(sys) : dispatcher_without_system;
}

// Keeps the bare pointer and takes no ownership, so the dispatcher must outlive the calls made
// through it. Passing null puts the lookup back to finding nothing when there is no system.
void set_gles_dispatcher_without_system(host_dispatcher *dispatcher) {
    dispatcher_without_system = dispatcher;
}

// Walks from the system to the dispatcher, its EGL controller and the kernel's current thread,
// then asks the controller for that thread's context. Each step is guarded, so a missing link
// gives the default-built call and not a null dereference. The context fields are filled in only
// when all checks have passed.
gles_call<egl_context_es_shared> get_es_context_of_type(system *sys, egl_context_type wanted) {
    gles_call<egl_context_es_shared> call;
    host_dispatcher *disp = gles_host_dispatcher(sys);
    egl_controller *controller = disp ? disp->get_egl_controller() : nullptr;
    kernel_system *kern = disp ? disp->get_kernel_system() : nullptr;
    kernel::thread *thr = kern ? kern->crr_thread() : nullptr;
    // No error is pushed here: errors are kept by the controller under a thread id, and one of the
    // two is absent.
    if (!controller || !thr) {
        return call;
    }
    // Contexts are current per thread, so two guest threads can get different contexts from the
    // same controller. A thread without one gets the default-built call, with no error recorded.
    egl_context *current = controller->current_context(thr->unique_id());
    if (!current) {
        return call;
    }
    const egl_context_type type = current->context_type();
    // A vg context is refused whatever was wanted. As a wanted type, vg turns off the version
    // check instead, so with vg wanted an es2 context passes, while with es2 wanted a context of
    // any other type gets invalid_operation.
    if (type == egl_context_type::vg || (wanted != egl_context_type::vg && type != wanted)) {
        controller->push_error(thr->unique_id(), gl_error::invalid_operation);
        return call;
    }
    // The cast is unchecked and relies on the type test above having turned vg contexts away.
    call.ctx = static_cast<egl_context_es_shared *>(current);
    call.controller = controller;
    call.driver = controller->graphics_driver();
    call.process = kern->crr_process();
    call.kern = kern;
    // The object namespace is told on every successful lookup which context is calling, so it
    // follows a switch between contexts that use the same namespace.
    call.ctx->object_namespace->active_context = call.ctx;
    return call;
}

// Without a kernel there is no account to charge, and the result is null.
std::shared_ptr<common::host_memory_account> gles_memory_account(kernel_system *kern, kernel::process *pr) {
    return kern ? kern->host_memory_account(pr) : nullptr;
}

gles_call<egl_context_es_shared> get_es_shared_active_context(system *sys) {
    // vg as the wanted type means either OpenGL ES version.
    return get_es_context_of_type(sys, egl_context_type::vg);
}

// The clear and draw entries below call this after recording, so the command list is handed over
// once it reaches the threshold and does not grow until the guest flushes. The test is on the size
// after the command, so a list may pass the threshold by what one entry recorded.
void flush_if_full(const shared_call &call) {
    if (call->cmd_builder.size() >= egl_context::flush_command_threshold) {
        call->flush_to_driver(*call.controller, call.driver, false);
    }
}

namespace {

// Clear values set no change bit: gl_clear_emu reads them straight from the context when a clear
// is recorded. A later change of colour therefore leaves clears already recorded as they were.
void gl_clear_color_emu(system *sys, float r, float g, float b, float a) {
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) {
        c.clear_color[0] = r;
        c.clear_color[1] = g;
        c.clear_color[2] = b;
        c.clear_color[3] = a;
    });
}

// Fixed-point entries convert and then call the float one, so checks and storage stay in one
// place. For example 0x8000 is 32768 / 65536 = 0.5, and 0x10000 is 1.0.
void gl_clear_colorx_emu(system *sys, s32 r, s32 g, s32 b, s32 a) {
    gl_clear_color_emu(sys, fixed_to_float(r), fixed_to_float(g), fixed_to_float(b), fixed_to_float(a));
}

void gl_clear_depthf_emu(system *sys, float depth) {
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) { c.clear_depth = depth; });
}

void gl_clear_depthx_emu(system *sys, s32 depth) {
    gl_clear_depthf_emu(sys, fixed_to_float(depth));
}

// The integer is stored as given; scaling to the driver's float range waits until gl_clear_emu.
void gl_clear_stencil(system *sys, s32 s) {
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) { c.clear_stencil = s; });
}

// Packs the selected clear values into one six-float vector: 0 to 3 hold the colour, 4 the depth
// and 5 the stencil. The flags tell the driver which of them count: 1 colour, 2 depth, 4 stencil.
// A mask of colour and stencil gives flags 5, with slot 4 left at zero.
void gl_clear_emu(system *sys, u32 mask) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (mask == 0) {
            return;
        }
        // All six are zeroed first because the whole vector goes to the driver, including slots
        // whose buffer was not asked for.
        vecx<float, 6> values;
        for (int i = 0; i < 6; ++i) {
            values[i] = 0.0f;
        }
        u8 flags = 0;
        if (mask & GL_COLOR_BUFFER_BIT) {
            for (int i = 0; i < 4; ++i) {
                values[i] = c.clear_color[i];
            }
            flags |= 1;
        }
        if (mask & GL_DEPTH_BUFFER_BIT) {
            values[4] = c.clear_depth;
            flags |= 2;
        }
        if (mask & GL_STENCIL_BUFFER_BIT) {
            // The stencil value travels as a fraction of 255, so 255 becomes 1.0 and 51 becomes
            // 0.2.
            values[5] = static_cast<float>(c.clear_stencil) / 255.0f;
            flags |= 4;
        }
        // This comes before the clear is recorded, and when it fails nothing is recorded by this
        // entry and no GL error is raised here.
        if (!c.prepare_for_clear(call.driver, *call.controller)) {
            return;
        }
        c.cmd_builder.clear(values, flags);
        flush_if_full(call);
    });
}

// Finds the thread by itself and does not go through the context lookup, since that lookup can
// push an error of its own. Errors belong to the thread, so they can be read with no context
// current. Each call takes one error off the controller.
u32 gl_get_error_emu(system *sys) {
    host_dispatcher *disp = gles_host_dispatcher(sys);
    egl_controller *controller = disp ? disp->get_egl_controller() : nullptr;
    kernel_system *kern = disp ? disp->get_kernel_system() : nullptr;
    kernel::thread *thr = kern ? kern->crr_thread() : nullptr;
    // With no controller or no current thread there is no error store to read, so the caller gets
    // invalid_operation directly.
    if (!controller || !thr) {
        return gl_error::invalid_operation;
    }
    return controller->pop_error(thr->unique_id());
}

// The driver's value is stored at once and the change bit marks it as not yet sent. The default
// branch returns before the bit is set, so a bad mode leaves both the mode and the pending changes
// alone.
void gl_cull_face_emu(system *sys, u32 mode) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        switch (mode) {
        case GL_FRONT:
            c.cull_face_mode = drivers::rendering_face::front;
            break;
        case GL_BACK:
            c.cull_face_mode = drivers::rendering_face::back;
            break;
        case GL_FRONT_AND_BACK:
            c.cull_face_mode = drivers::rendering_face::back_and_front;
            break;
        default:
            call.error(gl_error::invalid_enum);
            return;
        }
        c.state_changes |= gles_change::cull_face;
    });
}

void gl_front_face_emu(system *sys, u32 mode) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (mode != GL_CW && mode != GL_CCW) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The check above leaves two possible modes, so anything that is not GL_CW here is GL_CCW.
        c.front_face_rule = mode == GL_CW ? drivers::rendering_face_determine_rule::clockwise
                                          : drivers::rendering_face_determine_rule::counter_clockwise;
        c.state_changes |= gles_change::front_face;
    });
}

// A negative size is GL_INVALID_VALUE and leaves the rectangle as it was.
void gl_scissor_emu(system *sys, s32 x, s32 y, s32 width, s32 height) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        // A size of zero is accepted; x and y may be negative.
        if (width < 0 || height < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        c.scissor_box = rect(vec2(x, y), vec2(width, height));
        c.state_changes |= gles_change::scissor;
    });
}

void gl_viewport_emu(system *sys, s32 x, s32 y, s32 width, s32 height) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        // Same rule as for the scissor: both sizes are checked before the rectangle is replaced,
        // so a refused call changes nothing.
        if (width < 0 || height < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        c.viewport = rect(vec2(x, y), vec2(width, height));
        c.state_changes |= gles_change::viewport;
    });
}

void gl_color_mask_emu(system *sys, u8 red, u8 green, u8 blue, u8 alpha) {
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) {
        // Any non-zero byte counts as on, and the four channels become bits 0 to 3. Red and alpha
        // alone give 1 | 8 = 9; all four give 15.
        c.color_mask = static_cast<u8>((red ? 1 : 0) | (green ? 2 : 0) | (blue ? 4 : 0) | (alpha ? 8 : 0));
        c.state_changes |= gles_change::colour_mask;
    });
}

// The factors are converted to the driver's enum here, into a local array in the order source RGB,
// destination RGB, source alpha, destination alpha. The indices used when storing must keep to
// that order.
void gl_blend_func_separate_emu(system *sys, u32 src_rgb, u32 dst_rgb, u32 src_alpha, u32 dst_alpha) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        drivers::blend_factor f[4];
        const u32 in[4] = {src_rgb, dst_rgb, src_alpha, dst_alpha};
        // Every factor is checked before any is stored.
        for (int i = 0; i < 4; ++i) {
            if (!convert_gl_factor_to_driver_enum(in[i], f[i])) {
                call.error(gl_error::invalid_enum);
                return;
            }
        }
        c.source_factor_rgb = f[0];
        c.dest_factor_rgb = f[1];
        c.source_factor_a = f[2];
        c.dest_factor_a = f[3];
        c.state_changes |= gles_change::blend;
    });
}

// The plain form is the separate form with one pair of factors used for both colour and alpha.
void gl_blend_func_emu(system *sys, u32 src, u32 dst) {
    gl_blend_func_separate_emu(sys, src, dst, src, dst);
}

// Maps a GL equation to the driver's. On false, out is left unset, so a caller must not read it.
bool blend_equation_of(u32 mode, drivers::blend_equation &out) {
    switch (mode) {
    case GL_FUNC_ADD:
        out = drivers::blend_equation::add;
        return true;
    case GL_FUNC_SUBTRACT:
        out = drivers::blend_equation::sub;
        return true;
    case GL_FUNC_REVERSE_SUBTRACT:
        out = drivers::blend_equation::isub;
        return true;
    default:
        return false;
    }
}

void gl_blend_equation_separate_emu(system *sys, u32 rgb, u32 alpha) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        drivers::blend_equation e_rgb, e_a;
        // Both modes are converted into locals before either is stored, so a good RGB mode with a
        // bad alpha mode leaves the old pair in place.
        if (!blend_equation_of(rgb, e_rgb) || !blend_equation_of(alpha, e_a)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        c.blend_equation_rgb = e_rgb;
        c.blend_equation_a = e_a;
        // Equations share the blend change bit with the factors, so a change to either marks the
        // whole blend state.
        c.state_changes |= gles_change::blend;
    });
}

void gl_blend_equation_emu(system *sys, u32 mode) {
    gl_blend_equation_separate_emu(sys, mode, mode);
}

// The constant colour has its own change bit, apart from the factors and equations. The components
// are stored as given, without limiting them to 0 to 1.
void gl_blend_color_emu(system *sys, float r, float g, float b, float a) {
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) {
        c.blend_colour[0] = r;
        c.blend_colour[1] = g;
        c.blend_colour[2] = b;
        c.blend_colour[3] = a;
        c.state_changes |= gles_change::blend_colour;
    });
}

// The faces a face enum selects: bit 0 front, bit 1 back; 0 when unknown.
int faces_of(u32 face) {
    // Callers test the result with & 1 and & 2, so GL_FRONT_AND_BACK as 3 passes both tests, and 0
    // doubles as the sign for an invalid enum.
    switch (face) {
    case GL_FRONT:
        return 1;
    case GL_BACK:
        return 2;
    case GL_FRONT_AND_BACK:
        return 3;
    default:
        return 0;
    }
}

// The faces are compared and marked separately. If the front mask is already 0xFF and the back is
// 0x0F, setting both to 0xFF marks just the back, and repeating the call marks nothing.
void gl_stencil_mask_separate_emu(system *sys, u32 face, u32 mask) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        const int faces = faces_of(face);
        if (!faces) {
            call.error(gl_error::invalid_enum);
            return;
        }
        if ((faces & 1) && c.stencil_mask_front != mask) {
            c.stencil_mask_front = mask;
            c.state_changes |= gles_change::stencil_mask_front;
        }
        if ((faces & 2) && c.stencil_mask_back != mask) {
            c.stencil_mask_back = mask;
            c.state_changes |= gles_change::stencil_mask_back;
        }
    });
}

void gl_stencil_mask_emu(system *sys, u32 mask) {
    gl_stencil_mask_separate_emu(sys, GL_FRONT_AND_BACK, mask);
}

// The flag is kept as the guest's raw value and compared that way, so going from 1 to 2 counts as
// a change though both are non-zero.
void gl_depth_mask_emu(system *sys, u32 flag) {
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) {
        if (c.depth_mask != flag) {
            c.depth_mask = flag;
            c.state_changes |= gles_change::depth_mask;
        }
    });
}

// Unlike the cull mode and the blend factors, the function is stored as the GL enum itself. The
// validity check therefore has to stand here, before the value enters the context.
void gl_depth_func_emu(system *sys, u32 func) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (!is_valid_gl_emu_func(func)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        if (c.depth_func != func) {
            c.depth_func = func;
            c.state_changes |= gles_change::depth_func;
        }
    });
}

// The face and the function are both checked before either side is touched. Function, reference
// and mask form one unit per face: if any of the three differs, all are stored and that face's
// change bit is set.
void gl_stencil_func_separate_emu(system *sys, u32 face, u32 func, s32 ref, u32 mask) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        const int faces = faces_of(face);
        if (!faces || !is_valid_gl_emu_func(func)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // Takes the fields by reference, so the same comparison serves the front set and the back
        // set, each with its own change bit. The new values come from the enclosing call.
        const auto store = [&](u32 &f, s32 &r, u32 &m, u64 bit) {
            if (f != func || r != ref || m != mask) {
                f = func;
                r = ref;
                m = mask;
                c.state_changes |= bit;
            }
        };
        if (faces & 1) {
            store(c.stencil_func_front, c.stencil_func_ref_front, c.stencil_func_mask_front,
                  gles_change::stencil_func_front);
        }
        if (faces & 2) {
            store(c.stencil_func_back, c.stencil_func_ref_back, c.stencil_func_mask_back,
                  gles_change::stencil_func_back);
        }
    });
}

void gl_stencil_func_emu(system *sys, u32 func, s32 ref, u32 mask) {
    gl_stencil_func_separate_emu(sys, GL_FRONT_AND_BACK, func, ref, mask);
}

// The operations a stencil call may name; anything else makes the caller raise invalid_enum.
bool is_stencil_op(u32 op) {
    return op == GL_ZERO || op == GL_INVERT || op == GL_KEEP || op == GL_REPLACE || op == GL_INCR || op == GL_DECR;
}

// Takes the actions for stencil failure, depth failure and depth pass in that order. All three
// must be valid before any is stored, so one bad action leaves both faces unchanged.
void gl_stencil_op_separate_emu(system *sys, u32 face, u32 fail, u32 zfail, u32 zpass) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        const int faces = faces_of(face);
        if (!faces || !is_stencil_op(fail) || !is_stencil_op(zfail) || !is_stencil_op(zpass)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The three references must be passed in the order fail, depth fail, depth pass. They have
        // the same type, so swapped arguments would still compile.
        const auto store = [&](u32 &f, u32 &zf, u32 &zp, u64 bit) {
            if (f != fail || zf != zfail || zp != zpass) {
                f = fail;
                zf = zfail;
                zp = zpass;
                c.state_changes |= bit;
            }
        };
        if (faces & 1) {
            store(c.stencil_fail_action_front, c.stencil_depth_fail_action_front, c.stencil_depth_pass_action_front,
                  gles_change::stencil_op_front);
        }
        if (faces & 2) {
            store(c.stencil_fail_action_back, c.stencil_depth_fail_action_back, c.stencil_depth_pass_action_back,
                  gles_change::stencil_op_back);
        }
    });
}

void gl_stencil_op_emu(system *sys, u32 fail, u32 zfail, u32 zpass) {
    gl_stencil_op_separate_emu(sys, GL_FRONT_AND_BACK, fail, zfail, zpass);
}

// Changes are marked without comparing with the old width, so setting the same width again still
// sets the bit.
void gl_line_width_emu(system *sys, float width) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (width < 0.0f) {
            call.error(gl_error::invalid_value);
            return;
        }
        c.line_width = width;
        c.state_changes |= gles_change::line_width;
    });
}

void gl_line_widthx_emu(system *sys, s32 width) {
    gl_line_width_emu(sys, fixed_to_float(width));
}

// Factor and units go together under one change bit. The fixed-point form below converts both and
// ends up here.
void gl_polygon_offset_emu(system *sys, float factor, float units) {
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) {
        c.polygon_offset_factor = factor;
        c.polygon_offset_units = units;
        c.state_changes |= gles_change::polygon_offset;
    });
}

void gl_polygon_offsetx_emu(system *sys, s32 factor, s32 units) {
    gl_polygon_offset_emu(sys, fixed_to_float(factor), fixed_to_float(units));
}

// Near and far are stored as one pair when either differs. Their order is not checked, so a near
// value larger than the far one is kept as given.
void gl_depth_rangef_emu(system *sys, float n, float f) {
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) {
        if (c.depth_range_min != n || c.depth_range_max != f) {
            c.depth_range_min = n;
            c.depth_range_max = f;
            c.state_changes |= gles_change::depth_range;
        }
    });
}

void gl_depth_rangex_emu(system *sys, s32 n, s32 f) {
    gl_depth_rangef_emu(sys, fixed_to_float(n), fixed_to_float(f));
}

void gl_pixel_storei_emu(system *sys, u32 pname, s32 param) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        // The value is checked before the name, so a call wrong in both gets invalid_value. The
        // alignments are context fields without a change bit.
        if (param != 1 && param != 2 && param != 4 && param != 8) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (pname == GL_UNPACK_ALIGNMENT) {
            c.unpack_alignment = static_cast<u32>(param);
        } else if (pname == GL_PACK_ALIGNMENT) {
            c.pack_alignment = static_cast<u32>(param);
        } else {
            call.error(gl_error::invalid_enum);
        }
    });
}

// The argument is an enum counting up from GL_TEXTURE0, but the context stores the index from
// zero. With es2, units 0 to 7 are accepted, so GL_TEXTURE0 + 7 stores 7; otherwise the limit is 3
// and GL_TEXTURE0 + 3 is refused.
void gl_active_texture_emu(system *sys, u32 unit) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        const u32 units = c.context_type() == egl_context_type::es2 ? 8 : 3;
        if (unit < GL_TEXTURE0 || unit >= GL_TEXTURE0 + units) {
            call.error(gl_error::invalid_enum);
            return;
        }
        c.active_texture_unit = unit - GL_TEXTURE0;
    });
}

// The context does the binding and returns a GL error code, with 0 for success, which is passed on
// to the thread.
void gl_bind_texture_emu(system *sys, u32 target, u32 name) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (const u32 e = c.bind_texture(target, name)) {
            call.error(e);
        }
    });
}

bool gl_is_texture_emu(system *sys, u32 name) {
    // The result is set inside the callback, so it must start as the answer to give when the
    // callback does not run.
    bool result = false;
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) {
        result = c.object_namespace->texture(name) != nullptr;
    });
    return result;
}

// glGenTextures and glGenBuffers.
void gen_gles_objects_generic(system *sys, gles_object_type kind, s32 n, hle::guest_view<> names) {
    // Makes names in stages that can each fail without leaving objects behind: the arguments, the
    // guest array, the share group's limit, then the memory entries. Creation starts only after
    // all of these have passed.
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (n < 0 || !names) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (n == 0) {
            return;
        }
        // The whole array must be writable before a name is made.
        if (!hle::guest_view<u32>(names.process(), names.guest_address())
                 .mapped(static_cast<u64>(n), hle::guest_access::write)) {
            call.error(gl_error::invalid_value);
            return;
        }
        // No more names than the share group may hold: nothing is made then.
        gles_object_namespace &ns = *c.object_namespace;
        // The count is known to be positive here, so widening it to unsigned keeps its value.
        const u64 wanted = static_cast<u64>(n);
        if (kind == gles_object_type::buffer ? !ns.room_for_buffers(wanted) : !ns.room_for_objects(wanted)) {
            call.error(gl_error::out_of_memory);
            return;
        }
        // One charge per object is taken up front. Fewer charges than names means the account
        // could not cover them all, and the call then makes none.
        std::vector<common::host_memory_charge> entries = take_object_entries(call.memory_account(), wanted);
        if (entries.size() != wanted) {
            call.error(gl_error::out_of_memory);
            return;
        }
        std::vector<u32> made(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < made.size(); ++i) {
            // Each object takes over its own charge by move, so entry i must not be used again
            // after this. Buffers are made through the context, while textures are added to the
            // namespace directly.
            made[i] = kind == gles_object_type::buffer
                          ? c.generate_buffer(std::move(entries[i]))
                          : ns.add_object(std::make_unique<gles_driver_texture>(ns), std::move(entries[i]));
        }
        names.write_bytes(0, made.data(), made.size() * sizeof(u32));
    });
}

void delete_gles_objects_generic(system *sys, gles_object_type kind, s32 n, hle::guest_view<> names) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (n < 0 || !names) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The count comes from the guest, so the array is checked as mapped before a host list of
        // that size is allocated.
        if (!hle::guest_view<u32>(names.process(), names.guest_address()).mapped(static_cast<u64>(n))) {
            call.error(gl_error::invalid_value);
            return;
        }
        std::vector<u32> list(static_cast<std::size_t>(n));
        // The whole list is read before the first deletion, so a failed read deletes nothing.
        if (!names.read_bytes(0, list.data(), list.size() * sizeof(u32))) {
            call.error(gl_error::invalid_value);
            return;
        }
        for (const u32 name : list) {
            if (kind == gles_object_type::buffer) {
                c.delete_buffer(name);
            } else if (c.object_namespace->texture(name)) {
                c.object_namespace->objects.remove(name);
            }
        }
    });
}

void gl_gen_textures_emu(system *sys, s32 n, hle::guest_view<> names) {
    gen_gles_objects_generic(sys, gles_object_type::texture, n, names);
}
void gl_gen_buffers_emu(system *sys, s32 n, hle::guest_view<> names) {
    gen_gles_objects_generic(sys, gles_object_type::buffer, n, names);
}
void gl_delete_textures_emu(system *sys, s32 n, hle::guest_view<> names) {
    delete_gles_objects_generic(sys, gles_object_type::texture, n, names);
}
void gl_delete_buffers_emu(system *sys, s32 n, hle::guest_view<> names) {
    delete_gles_objects_generic(sys, gles_object_type::buffer, n, names);
}

bool gl_is_buffer_emu(system *sys, u32 name) {
    bool result = false;
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) { result = c.is_buffer(name); });
    return result;
}

// As with textures, the context returns the error code, and 0 means the buffer is bound.
void gl_bind_buffer_emu(system *sys, u32 target, u32 name) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (const u32 e = c.bind_buffer(target, name)) {
            call.error(e);
        }
    });
}

// Replaces the whole storage of the bound buffer. The order matters: arguments, size limit, guest
// read and memory charge all come before the driver's storage is touched, so those failures keep
// the old contents and size.
void gl_buffer_data_emu(system *sys, u32 target, s32 size, hle::guest_view<> data, u32 usage) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        gles_driver_buffer *buffer = c.binded_buffer(target == GL_ARRAY_BUFFER);
        if (!buffer) {
            call.error(gl_error::invalid_operation);
            return;
        }
        if (size < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        drivers::buffer_upload_hint hint;
        if (usage == GL_STATIC_DRAW) {
            hint = drivers::buffer_upload_static | drivers::buffer_upload_draw;
        } else if (usage == GL_DYNAMIC_DRAW) {
            hint = drivers::buffer_upload_dynamic | drivers::buffer_upload_draw;
        } else {
            call.error(gl_error::invalid_enum);
            return;
        }
        // More than a buffer may hold is refused before anything is made.
        if (static_cast<u64>(size) > gles_driver_buffer::max_data_size) {
            call.error(gl_error::out_of_memory);
            return;
        }
        // The data is first copied to host memory. If the guest passes null, source stays null and
        // storage of the given size is still made, with no contents supplied.
        std::vector<u8> bytes;
        const u8 *source = nullptr;
        if (data) {
            if (!data.mapped(static_cast<u64>(size))) {
                call.error(gl_error::invalid_value);
                return;
            }
            bytes.resize(static_cast<std::size_t>(size));
            if (!data.read_bytes(0, bytes.data(), bytes.size())) {
                call.error(gl_error::invalid_value);
                return;
            }
            source = bytes.data();
        }
        // The driver's storage, and the copy the element target keeps.
        const u64 held_before = buffer->memory.bytes();
        // An element buffer counts twice, for the driver's storage and the host copy used to find
        // index ranges. For 1000 bytes the charge is 2000, against 1000 for an array buffer.
        if (!call.charge(buffer->memory, static_cast<u64>(size) * (target == GL_ELEMENT_ARRAY_BUFFER ? 2 : 1))) {
            return;
        }
        // A handle is sought in three steps: the one this buffer already has, then a spare from
        // the pool, then a new one from the driver. The first two have their storage remade by a
        // recorded command, while the last calls the driver at once.
        u64 handle = buffer->driver_handle();
        if (handle == 0 && !c.object_namespace->buffer_pool.empty()) {
            handle = c.object_namespace->buffer_pool.top();
            // The handle leaves the pool as it is taken, so a second buffer cannot be given the
            // same one.
            c.object_namespace->buffer_pool.pop();
        }
        if (handle != 0) {
            c.cmd_builder.recreate_buffer(handle, source, static_cast<std::size_t>(size), hint);
        } else {
            handle = drivers::create_buffer(call.driver, source, static_cast<std::size_t>(size), hint);
            if (handle == 0) {
                buffer->memory.hold(call.memory_account(), held_before);
                call.error(gl_error::invalid_operation);
                return;
            }
        }
        buffer->assign_driver_handle(handle);
        buffer->data_size = static_cast<u32>(size);
        // Draws later ask this copy for the largest index, so it must be set together with the new
        // size.
        buffer->assign_index_data(target, source, static_cast<u32>(size));
        // A vertex layout checked against the old size is checked again.
        c.attrib_changed = true;
    });
}

// Overwrites part of the storage without changing its size, so data_size stays as it is. The
// buffer must already have a driver handle, which glBufferData assigns.
void gl_buffer_sub_data_emu(system *sys, u32 target, s32 offset, s32 size, hle::guest_view<> data) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        gles_driver_buffer *buffer = c.binded_buffer(target == GL_ARRAY_BUFFER);
        if (!buffer || buffer->driver_handle() == 0) {
            call.error(gl_error::invalid_operation);
            return;
        }
        // The sum is taken in 64 bits, since two large s32 values could overflow. With 100 bytes
        // stored, offset 90 and size 10 just fit, while size 11 is refused.
        if (offset < 0 || size < 0 || s64{offset} + size > buffer->data_size) {
            call.error(gl_error::invalid_value);
            return;
        }
        // A size of zero needs no data, so a null pointer is accepted in that case.
        if (size > 0 && (!data || !data.mapped(static_cast<u64>(size)))) {
            call.error(gl_error::invalid_value);
            return;
        }
        std::vector<u8> bytes(static_cast<std::size_t>(size));
        if (size > 0 && !data.read_bytes(0, bytes.data(), bytes.size())) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The command takes arrays of chunks and sizes; here there is one chunk, hence the count
        // of 1 and the addresses of two locals.
        const void *chunk = bytes.data();
        const u32 chunk_size = static_cast<u32>(size);
        c.cmd_builder.update_buffer_data(buffer->driver_handle(), static_cast<std::size_t>(offset), 1, &chunk,
                                         &chunk_size);
        // The host copy gets the same bytes at the same offset, since later index ranges are
        // worked out from it and must match what the driver holds.
        buffer->update_index_data(static_cast<u32>(offset), bytes.data(), chunk_size);
    });
}

void log_prepare_failure() {
    LOG_ERROR(hle_dispatcher, "Error while preparing GLES draw. This should not happen!");
}

// Checks the arguments, lets the context prepare state and vertices, then records the draw.
void gl_draw_arrays_emu(system *sys, u32 mode, s32 first, s32 count) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        drivers::graphics_primitive_mode prim;
        if (!convert_gl_enum_to_primitive_mode(mode, prim)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        if (count < 0 || first < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        // Placed after the argument checks, so an invalid call still raises its error even when
        // nothing would be drawn.
        if (count == 0 || c.skips_draw()) {
            return;
        }
        if (!c.prepare_for_draw(call.driver, *call.controller, call.process, first, count, prim)) {
            log_prepare_failure();
            return;
        }
        if (c.needs_logic_op_emulation()) {
            c.draw_logic_op(call.driver, *call.controller, prim, count, nullptr, 0);
        } else {
            // The guest's first vertex has already been passed to prepare_for_draw, so the
            // recorded draw starts at 0. For first 30 and count 6, the preparation gets 30 and 6,
            // and the command gets 0 and 6.
            c.cmd_builder.draw_arrays(prim, 0, count, 0);
        }
        flush_if_full(call);
    });
}

// The last argument has two meanings: a byte offset when an element buffer is bound, otherwise a
// guest address. Both paths work out the range of vertices in use, which prepare_for_draw needs,
// and the index source. The end of the function then records either an emulated logic op draw or a
// normal indexed one.
void gl_draw_elements_emu(system *sys, u32 mode, s32 count, u32 type, u32 indices) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        drivers::graphics_primitive_mode prim;
        if (!convert_gl_enum_to_primitive_mode(mode, prim)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        if (count < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        drivers::data_format index_format;
        u32 index_size;
        if (type == GL_UNSIGNED_BYTE) {
            index_format = drivers::data_format::ubyte;
            index_size = 1;
        } else if (type == GL_UNSIGNED_SHORT) {
            index_format = drivers::data_format::ushort;
            index_size = 2;
        } else {
            call.error(gl_error::invalid_enum);
            return;
        }
        if (count == 0 || c.skips_draw()) {
            return;
        }
        // Computed in 64 bits: with two-byte indices a count near the s32 limit gives close to 4
        // GB, which would not fit in s32.
        const u64 bytes = u64{index_size} * static_cast<u64>(count);
        s32 first_vertex = 0;
        s32 vertex_count = count;
        const u8 *index_data = nullptr;
        std::vector<u8> host_copy;
        gles_driver_buffer *element_buffer = c.binded_buffer(false);
        if (element_buffer) {
            // Indices past the buffer's end would have the driver read past it.
            if (u64{indices} + bytes > element_buffer->data_size) {
                call.error(gl_error::invalid_operation);
                return;
            }
            // With the buffer's copy the range is known; a buffer filled
            // through another target has none, and the range is a guess up
            // to the largest index its data could hold.
            const u32 largest = element_buffer->max_index(indices, count, type);
            // 0xFFFFFFFF is the sign that no range could be found from a host copy. It cannot be a
            // real index, as the types accepted above reach at most 65535.
            if (largest != 0xFFFFFFFF) {
                first_vertex = 0;
                // The count is one more than the largest index, because vertex 0 is included: a
                // largest index of 99 gives 100 vertices. The limit keeps the value within s32.
                vertex_count = static_cast<s32>(std::min<u64>(u64{largest} + 1, 0x7FFFFFFF));
                // The same byte offset applies to the host copy, so this points at the first index
                // of the draw.
                index_data = element_buffer->index_data.data() + indices;
            } else {
                const u32 bound = element_buffer->index_bound(indices, type);
                if (bound == 0xFFFFFFFF) {
                    call.error(gl_error::invalid_operation);
                    return;
                }
                // The -1 marks the range as a guess, and the count is still one more than the
                // bound: 255 gives 256. index_data stays null on this path, which matters for
                // logic op emulation below.
                first_vertex = -1;
                vertex_count = static_cast<s32>(bound + 1);
            }
        } else {
            // With no element buffer the value is a guest address, so 0 is refused. In the branch
            // above, 0 is an ordinary offset meaning the buffer's start.
            if (indices == 0) {
                LOG_ERROR(hle_dispatcher, "Interpreting indices pointer as a real pointer, but invalid!");
                call.error(gl_error::invalid_operation);
                return;
            }
            // Mapped first: the count is the guest's.
            if (!hle::guest_view<>(call.process, indices).mapped(bytes)) {
                call.error(gl_error::invalid_value);
                return;
            }
            // More than the index pusher holds could never be drawn.
            if (bytes > egl_context_es_shared::index_pusher_size) {
                call.error(gl_error::out_of_memory);
                return;
            }
            // The indices are copied once, and the range is found from that copy. The guest's own
            // memory is not read again, so the range and the indices drawn agree.
            host_copy.resize(static_cast<std::size_t>(bytes));
            if (!hle::read_guest(call.process, indices, host_copy.data(), host_copy.size())) {
                call.error(gl_error::invalid_value);
                return;
            }
            // Reads index i from the raw bytes, low byte first for the two-byte type. The bytes
            // 0x2C and 0x01 give 0x2C | 0x100 = 300.
            const auto at = [&](s32 i) {
                return index_size == 2 ? static_cast<u32>(host_copy[2 * i] | (host_copy[2 * i + 1] << 8))
                                       : host_copy[i];
            };
            u32 smallest = std::numeric_limits<u32>::max();
            u32 largest = 0;
            // The count is at least 1 here, so the loop runs and both limits end up holding real
            // indices.
            for (s32 i = 0; i < count; ++i) {
                const u32 v = at(i);
                smallest = std::min(smallest, v);
                largest = std::max(largest, v);
            }
            // When the smallest index is 200 or more, the indices are shifted down to start at 0.
            // For indices 300 to 309 they become 0 to 9, with first vertex 300 and 10 vertices.
            // Below 200 they stay as they are, and indices 10 to 19 give first vertex 0 and 20
            // vertices.
            if (smallest >= 200) {
                // Only the vertices in use are pushed.
                for (s32 i = 0; i < count; ++i) {
                    // Rewriting in place works because each index is read before its own bytes are
                    // replaced, and no later step reads it again. The shift makes values smaller,
                    // so they still fit the index type.
                    const u32 v = at(i) - smallest;
                    if (index_size == 2) {
                        host_copy[2 * i] = static_cast<u8>(v);
                        host_copy[2 * i + 1] = static_cast<u8>(v >> 8);
                    } else {
                        host_copy[i] = static_cast<u8>(v);
                    }
                }
                // This must match the amount taken off the indices, so that index 0 now means the
                // vertex that was the smallest before.
                first_vertex = static_cast<s32>(smallest);
                vertex_count = static_cast<s32>(largest + 1 - smallest);
            } else {
                first_vertex = 0;
                vertex_count = static_cast<s32>(largest + 1);
            }
            index_data = host_copy.data();
        }
        if (c.needs_logic_op_emulation()) {
            // Each primitive is drawn from the indices themselves.
            if (!index_data) {
                call.error(gl_error::invalid_operation);
                return;
            }
            if (!c.prepare_for_draw(call.driver, *call.controller, call.process, first_vertex, vertex_count, prim)) {
                log_prepare_failure();
                return;
            }
            // Takes the host pointer and the index size in bytes, unlike draw_indexed, which takes
            // a format and an offset into a driver buffer.
            c.draw_logic_op(call.driver, *call.controller, prim, count, index_data, index_size);
            flush_if_full(call);
            return;
        }
        // The vertices first: a draw whose arrays cannot be had records no
        // index buffer either.
        if (!c.prepare_for_draw(call.driver, *call.controller, call.process, first_vertex, vertex_count, prim)) {
            log_prepare_failure();
            return;
        }
        s32 index_offset = 0;
        // A bound element buffer is already in the driver, so its handle and the guest's byte
        // offset are used directly. Client indices have to be pushed into a driver buffer first,
        // which returns the handle and the offset where they landed.
        if (element_buffer) {
            c.cmd_builder.set_index_buffer(element_buffer->driver_handle());
            index_offset = static_cast<s32>(indices);
        } else {
            u64 buffer = 0;
            u64 offset = 0;
            // The size was checked against index_pusher_size when the indices were read. A push
            // that still fails ends the draw with out_of_memory, before an index buffer is set.
            if (!c.push_client_bytes(c.index_buffer_pusher, egl_context_es_shared::index_pusher_size, call.driver,
                                     index_data, bytes, buffer, offset)) {
                call.error(gl_error::out_of_memory);
                return;
            }
            c.cmd_builder.set_index_buffer(buffer);
            index_offset = static_cast<s32>(offset);
        }
        // The base vertex is 0 because any shift is already in the indices and in the first vertex
        // given to prepare_for_draw.
        c.cmd_builder.draw_indexed(prim, count, index_format, index_offset, 0);
        flush_if_full(call);
    });
}

// Hands the recorded commands over whatever their number, where flush_if_full waits for the
// threshold.
void gl_flush_emu(system *sys) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        c.flush_to_driver(*call.controller, call.driver, false);
    });
}

void gl_finish_emu(system *sys) {
    with_any_gles_context(sys, [&](const shared_call &, egl_context_es_shared &c) {
        // The surface, its pointer and the callable behind it may each be absent, so all three are
        // tested in this order before the call.
        if (c.draw_surface && c.draw_surface->copy_to_native && *c.draw_surface->copy_to_native) {
            (*c.draw_surface->copy_to_native)();
        }
    });
}

// Returns a guest-side value for a static string, or 0 with invalid_enum when the name is unknown
// or no string is found.
u32 gl_get_string_emu(system *sys, u32 name) {
    u32 result = 0;
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        host_dispatcher *disp = gles_host_dispatcher(sys);
        u32 id = 0;
        if (name >= GL_VENDOR && name <= GL_EXTENSIONS) {
            // The four names from GL_VENDOR to GL_EXTENSIONS are consecutive, so adding 4 gives
            // es2 a set of ids of its own right after them. GL_VENDOR is 0x1F00 and becomes 0x1F04
            // there; otherwise the name serves as the id.
            id = name + (c.context_type() == egl_context_type::es2 ? 4 : 0);
        } else if (name == GL_SHADING_LANGUAGE_VERSION) {
            id = name;
        }
        result = id && disp ? disp->retrieve_static_string(id) : 0;
        if (result == 0) {
            call.error(gl_error::invalid_enum);
        }
    });
    return result;
}

// The four typed getters share this. The context converts to the wanted type and returns how many
// values it wrote, with 0 meaning an unknown name.
void gl_get_implv_emu(system *sys, u32 pname, hle::guest_view<> params, gles_get_data_type type) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (!params) {
            call.error(gl_error::invalid_value);
            return;
        }
        // Written into a host buffer first, then only the values the query
        // wrote go to the guest.
        u32 values[egl_context_es_shared::max_query_values];
        const u32 count = c.get_data(call.driver, pname, values, type);
        if (count == 0) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // Booleans take one byte each and the other types four, so a four-value query writes 4 or
        // 16 bytes. This relies on get_data packing booleans byte by byte at the start of the
        // buffer.
        const std::size_t unit = type == gles_get_data_type::boolean ? 1 : 4;
        if (!params.write_bytes(0, values, count * unit)) {
            call.error(gl_error::invalid_value);
        }
    });
}

void gl_get_floatv_emu(system *sys, u32 pname, hle::guest_view<> params) {
    gl_get_implv_emu(sys, pname, params, gles_get_data_type::real);
}
void gl_get_integerv_emu(system *sys, u32 pname, hle::guest_view<> params) {
    gl_get_implv_emu(sys, pname, params, gles_get_data_type::integer);
}
void gl_get_fixedv_emu(system *sys, u32 pname, hle::guest_view<> params) {
    gl_get_implv_emu(sys, pname, params, gles_get_data_type::fixed);
}
void gl_get_booleanv_emu(system *sys, u32 pname, hle::guest_view<> params) {
    gl_get_implv_emu(sys, pname, params, gles_get_data_type::boolean);
}

// The context knows which capabilities exist for its version; false from it means the enum is not
// one of them.
void gl_enable_emu(system *sys, u32 cap) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (!c.enable(cap)) {
            call.error(gl_error::invalid_enum);
        }
    });
}

void gl_disable_emu(system *sys, u32 cap) {
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        if (!c.disable(cap)) {
            call.error(gl_error::invalid_enum);
        }
    });
}

s32 gl_is_enabled_emu(system *sys, u32 cap) {
    s32 result = 0;
    with_any_gles_context(sys, [&](const shared_call &call, egl_context_es_shared &c) {
        // Two answers are kept apart: the return value says whether the capability is known, and
        // on says whether it is enabled. An unknown one raises invalid_enum and leaves the result
        // at 0.
        bool on = false;
        if (c.is_enabled(cap, on)) {
            result = on ? 1 : 0;
        } else {
            call.error(gl_error::invalid_enum);
        }
    });
    return result;
}

} // namespace

// Each row ties a number to a handler and its GL name. The number and the handler must stay
// paired, as a handler moved to another row would be reached under the wrong number.
void register_gles_shared_functions(table_builder &rows) {
    rows.add(0x1119, &gl_active_texture_emu, "glActiveTexture");
    rows.add(0x111C, &gl_bind_texture_emu, "glBindTexture");
    rows.add(0x111D, &gl_blend_func_emu, "glBlendFunc");
    rows.add(0x111E, &gl_clear_emu, "glClear");
    rows.add(0x111F, &gl_clear_color_emu, "glClearColor");
    rows.add(0x1120, &gl_clear_colorx_emu, "glClearColorx");
    rows.add(0x1121, &gl_clear_depthf_emu, "glClearDepthf");
    rows.add(0x1122, &gl_clear_depthx_emu, "glClearDepthx");
    rows.add(0x1123, &gl_clear_stencil, "glClearStencil");
    rows.add(0x1127, &gl_color_mask_emu, "glColorMask");
    rows.add(0x112D, &gl_cull_face_emu, "glCullFace");
    rows.add(0x112E, &gl_delete_textures_emu, "glDeleteTextures");
    rows.add(0x112F, &gl_depth_func_emu, "glDepthFunc");
    rows.add(0x1130, &gl_depth_mask_emu, "glDepthMask");
    rows.add(0x1131, &gl_depth_rangef_emu, "glDepthRangef");
    rows.add(0x1132, &gl_depth_rangex_emu, "glDepthRangex");
    rows.add(0x1133, &gl_disable_emu, "glDisable");
    rows.add(0x1135, &gl_draw_arrays_emu, "glDrawArrays");
    rows.add(0x1136, &gl_draw_elements_emu, "glDrawElements");
    rows.add(0x1137, &gl_enable_emu, "glEnable");
    rows.add(0x1139, &gl_finish_emu, "glFinish");
    rows.add(0x113A, &gl_flush_emu, "glFlush");
    rows.add(0x113F, &gl_front_face_emu, "glFrontFace");
    rows.add(0x1142, &gl_gen_textures_emu, "glGenTextures");
    rows.add(0x1143, &gl_get_error_emu, "glGetError");
    rows.add(0x1144, &gl_get_integerv_emu, "glGetIntegerv");
    rows.add(0x1145, &gl_get_string_emu, "glGetString");
    rows.add(0x114F, &gl_line_width_emu, "glLineWidth");
    rows.add(0x1150, &gl_line_widthx_emu, "glLineWidthx");
    rows.add(0x1163, &gl_pixel_storei_emu, "glPixelStorei");
    rows.add(0x1166, &gl_polygon_offset_emu, "glPolygonOffset");
    rows.add(0x1167, &gl_polygon_offsetx_emu, "glPolygonOffsetx");
    rows.add(0x1172, &gl_scissor_emu, "glScissor");
    rows.add(0x1174, &gl_stencil_func_emu, "glStencilFunc");
    rows.add(0x1175, &gl_stencil_mask_emu, "glStencilMask");
    rows.add(0x1176, &gl_stencil_op_emu, "glStencilOp");
    rows.add(0x1183, &gl_viewport_emu, "glViewport");
    rows.add(0x1185, &gl_bind_buffer_emu, "glBindBuffer");
    rows.add(0x1186, &gl_buffer_data_emu, "glBufferData");
    rows.add(0x1187, &gl_buffer_sub_data_emu, "glBufferSubData");
    rows.add(0x118B, &gl_delete_buffers_emu, "glDeleteBuffers");
    rows.add(0x118C, &gl_gen_buffers_emu, "glGenBuffers");
    rows.add(0x118D, &gl_get_booleanv_emu, "glGetBooleanv");
    rows.add(0x1191, &gl_get_fixedv_emu, "glGetFixedv");
    rows.add(0x1192, &gl_get_floatv_emu, "glGetFloatv");
    rows.add(0x119E, &gl_is_buffer_emu, "glIsBuffer");
    rows.add(0x119F, &gl_is_enabled_emu, "glIsEnabled");
    rows.add(0x11A0, &gl_is_texture_emu, "glIsTexture");
    rows.add(0x11C4, &gl_blend_color_emu, "glBlendColor");
    rows.add(0x11C5, &gl_blend_equation_emu, "glBlendEquation");
    rows.add(0x11C6, &gl_blend_equation_separate_emu, "glBlendEquationSeparate");
    rows.add(0x11C7, &gl_blend_func_separate_emu, "glBlendFuncSeparate");
    rows.add(0x11F0, &gl_stencil_func_separate_emu, "glStencilFuncSeparate");
    rows.add(0x11F1, &gl_stencil_mask_separate_emu, "glStencilMaskSeparate");
    rows.add(0x11F2, &gl_stencil_op_separate_emu, "glStencilOpSeparate");
    // The texture entries add their rows to the same builder, so their numbers must not clash with
    // those above.
    register_gles_texture_functions(rows);
}

} // namespace tavrin::dispatch
