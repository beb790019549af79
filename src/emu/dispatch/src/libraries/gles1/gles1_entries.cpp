// The entry functions only OpenGL ES 1 has: matrices, current values,
// client arrays, points, material, lights, fog, texture environments, clip
// planes, alpha test and logic op. They change state only. Guest OS thread,
// inside dispatch calls under the kernel lock.

#include "libraries/gles1/gles1_context.h"
#include "libraries/gles1/gles1_entries.h"
#include "libraries/gles_shared/gles_conversions.h"
#include "libraries/gles_shared/gles_entry.h"

#include <bridge/guest_view.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cmath>
#include <cstring>

namespace tavrin::dispatch {

namespace {

using es1_call = gles_call<egl_context_es1>;

// A thread whose current context is of another version gets
// GL_INVALID_OPERATION, and nothing changes.
template <typename F>
void with_es1(system *sys, F &&fn) {
    with_gles_context<egl_context_es1>(sys, egl_context_type::es1, std::forward<F>(fn));
}

// n values of a guest array as floats, fixed point converted; false for a
// null or unmapped array.
template <typename T>
bool read_floats(const hle::guest_view<> &view, int n, float *out) {
    // Sixteen values, a 4x4 matrix, is the largest request; a larger n is refused before the read,
    // so raw cannot overflow. The whole array is read before the first conversion, so out is
    // untouched when the result is false.
    T raw[16];
    if (!view || n > 16 || !view.read_bytes(0, raw, sizeof(T) * n)) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        // The element type picks the meaning: s32 is GL's 16.16 fixed point, so 0x00018000 becomes
        // 1.5, while float passes through unchanged.
        if constexpr (std::is_same_v<T, s32>) {
            out[i] = fixed_to_float(raw[i]);
        } else {
            out[i] = raw[i];
        }
    }
    return true;
}

// Matrices.

void gl_matrix_mode_emu(system *sys, u32 mode) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // The four modes are model-view, projection, texture and matrix palette, in that order.
        // Letting no other value through is what allows mode_stack to treat its default case as
        // model-view.
        if (mode != 0x1700 && mode != 0x1701 && mode != 0x1702 && mode != 0x8840) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // Only the mode is stored, not a stack. mode_stack looks the stack up again on each push
        // or pop, so in texture mode a later change of the active texture unit moves those calls
        // to that unit's stack.
        c.active_mat_stack = mode;
    });
}

// The stack of the matrix mode with its depth limit; null in palette mode.
gles_matrix_stack *mode_stack(egl_context_es1 &c, std::size_t &limit) {
    // In palette mode limit is left as the caller set it, so callers test for null before they
    // compare sizes. The texture stack belongs to active_texture_unit, not to
    // active_client_texture, which serves the client arrays.
    switch (c.active_mat_stack) {
    case 0x1701:
        limit = egl_context_es1::max_projection_depth;
        return &c.projection_mat_stack;
    case 0x1702:
        limit = egl_context_es1::max_texture_depth;
        return &c.texture_units[c.active_texture_unit].texture_mat_stack;
    case 0x8840:
        return nullptr;
    default:
        limit = egl_context_es1::max_model_view_depth;
        return &c.model_view_mat_stack;
    }
}

void gl_push_matrix_emu(system *sys) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        std::size_t limit = 0;
        gles_matrix_stack *stack = mode_stack(c, limit);
        // Palette mode has no stack to push or pop, which makes both calls an invalid operation
        // there instead of an overflow or underflow.
        if (!stack) {
            call.error(gl_error::invalid_operation);
        } else if (stack->size() >= limit) {
            call.error(gl_error::stack_overflow);
        } else {
            // The copy of the top becomes the new top, so the current matrix has the same value
            // before and after a push.
            stack->push(stack->top());
        }
    });
}

void gl_pop_matrix_emu(system *sys) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        std::size_t limit = 0;
        gles_matrix_stack *stack = mode_stack(c, limit);
        if (!stack) {
            call.error(gl_error::invalid_operation);
        } else if (stack->size() <= 1) {
            call.error(gl_error::stack_underflow);
        } else {
            stack->pop();
        }
    });
}

void gl_load_identity_emu(system *sys) {
    // No matrix mode is refused here. The target comes from active_matrix(), as in load_or_mult
    // and multiply, and not from mode_stack, so palette mode raises no error of its own.
    with_es1(sys, [&](const es1_call &, egl_context_es1 &c) { c.active_matrix() = glm::mat4(1.0f); });
}

// Shared body of the four load and multiply entries: T is the guest's element type and mult
// chooses between replacing the current matrix and multiplying it.
template <typename T>
void load_or_mult(system *sys, hle::guest_view<> m, bool mult) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        float values[16];
        // All 16 values are read before the current matrix is touched, so a bad array leaves it as
        // it was.
        if (!read_floats<T>(m, 16, values)) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The guest's array is column-major, as GL defines it, and make_mat4 expects the same
        // order, so no transpose is needed.
        const glm::mat4 given = glm::make_mat4(values);
        glm::mat4 &target = c.active_matrix();
        // The given matrix goes on the right, so it acts on a vertex before the transforms already
        // there: after a translate and then a scale, vertices are scaled first and moved second.
        // Swapping the operands would reverse that for guests.
        target = mult ? target * given : given;
    });
}

void gl_load_matrixf_emu(system *sys, hle::guest_view<> m) { load_or_mult<float>(sys, m, false); }
void gl_load_matrixx_emu(system *sys, hle::guest_view<> m) { load_or_mult<s32>(sys, m, false); }
void gl_mult_matrixf_emu(system *sys, hle::guest_view<> m) { load_or_mult<float>(sys, m, true); }
void gl_mult_matrixx_emu(system *sys, hle::guest_view<> m) { load_or_mult<s32>(sys, m, true); }

// Common end of the projection, rotate, scale and translate entries, which build their matrix
// first and leave the context check to this function. As in load_or_mult, the new matrix is the
// right-hand operand.
void multiply(system *sys, const glm::mat4 &by) {
    with_es1(sys, [&](const es1_call &, egl_context_es1 &c) {
        glm::mat4 &target = c.active_matrix();
        target = target * by;
    });
}

void gl_orthof_emu(system *sys, float l, float r, float b, float t, float n, float f) {
    // glm indexes by column and then row, so o[3] is the translation column. With l = 0 and r =
    // 960 the x scale is 2/960 and the x offset is -1, which sends x = 0 to -1 and x = 960 to 1.
    // The z scale is negative because the eye looks down the negative z axis.
    glm::mat4 o(0.0f);
    o[0][0] = 2.0f / (r - l);
    o[1][1] = 2.0f / (t - b);
    o[2][2] = -2.0f / (f - n);
    o[3][0] = -(r + l) / (r - l);
    o[3][1] = -(t + b) / (t - b);
    o[3][2] = -(f + n) / (f - n);
    o[3][3] = 1.0f;
    multiply(sys, o);
}

void gl_orthox_emu(system *sys, s32 l, s32 r, s32 b, s32 t, s32 n, s32 f) {
    // The fixed-point entries convert their arguments and call the float version, so checks and
    // arithmetic are kept in one place. The other pairs in this file mostly follow the same
    // pattern.
    gl_orthof_emu(sys, fixed_to_float(l), fixed_to_float(r), fixed_to_float(b), fixed_to_float(t), fixed_to_float(n),
                  fixed_to_float(f));
}

void gl_frustumf_emu(system *sys, float l, float r, float b, float t, float n, float f) {
    // The -1 in m[2][3] puts -z into the clip w, which gives the perspective divide. With n = 1
    // and f = 3, m[2][2] is -2 and m[3][2] is -3: z = -1 gives -1/1 = -1 at the near plane, and z
    // = -3 gives 3/3 = 1 at the far plane.
    glm::mat4 m(0.0f);
    m[0][0] = 2.0f * n / (r - l);
    m[1][1] = 2.0f * n / (t - b);
    m[2][0] = (r + l) / (r - l);
    m[2][1] = (t + b) / (t - b);
    m[2][2] = -(f + n) / (f - n);
    m[2][3] = -1.0f;
    m[3][2] = -2.0f * f * n / (f - n);
    multiply(sys, m);
}

void gl_frustumx_emu(system *sys, s32 l, s32 r, s32 b, s32 t, s32 n, s32 f) {
    gl_frustumf_emu(sys, fixed_to_float(l), fixed_to_float(r), fixed_to_float(b), fixed_to_float(t),
                    fixed_to_float(n), fixed_to_float(f));
}

void gl_rotatef_emu(system *sys, float angle, float x, float y, float z) {
    // A zero axis has no direction, and normalising it would divide by zero and fill the matrix
    // with NaN. The call ends here without a change or an error.
    if (x == 0.0f && y == 0.0f && z == 0.0f) {
        return;
    }
    // GL gives the angle in degrees while cos and sin take radians; 90 becomes about 1.5708.
    const float a = angle * 0.017453292f;
    const float c = std::cos(a);
    const float s = std::sin(a);
    // len holds the reciprocal of the axis length, so the axis is normalised by multiplying: (0,
    // 0, 2) gives 0.5 and becomes (0, 0, 1). The terms below form a pure rotation only for a unit
    // axis.
    const float len = 1.0f / std::sqrt(x * x + y * y + z * z);
    x *= len;
    y *= len;
    z *= len;
    glm::mat4 r(1.0f);
    // Each vec4 is a column of the axis-angle rotation matrix. For 90 degrees about z, c is 0 and
    // s is 1, so the first column is (0, 1, 0) and the second (-1, 0, 0): x turns into y,
    // counter-clockwise.
    r[0] = glm::vec4(c + (1 - c) * x * x, (1 - c) * x * y + s * z, (1 - c) * x * z - s * y, 0);
    r[1] = glm::vec4((1 - c) * y * x - s * z, c + (1 - c) * y * y, (1 - c) * y * z + s * x, 0);
    r[2] = glm::vec4((1 - c) * z * x + s * y, (1 - c) * z * y - s * x, c + (1 - c) * z * z, 0);
    multiply(sys, r);
}

void gl_rotatex_emu(system *sys, s32 angle, s32 x, s32 y, s32 z) {
    // The angle is fixed point as well, still in degrees: 90 degrees arrives as 90 * 65536 =
    // 5898240.
    gl_rotatef_emu(sys, fixed_to_float(angle), fixed_to_float(x), fixed_to_float(y), fixed_to_float(z));
}

void gl_scalef_emu(system *sys, float x, float y, float z) {
    multiply(sys, glm::scale(glm::mat4(1.0f), glm::vec3(x, y, z)));
}

void gl_scalex_emu(system *sys, s32 x, s32 y, s32 z) {
    gl_scalef_emu(sys, fixed_to_float(x), fixed_to_float(y), fixed_to_float(z));
}

void gl_translatef_emu(system *sys, float x, float y, float z) {
    multiply(sys, glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)));
}

void gl_translatex_emu(system *sys, s32 x, s32 y, s32 z) {
    gl_translatef_emu(sys, fixed_to_float(x), fixed_to_float(y), fixed_to_float(z));
}

// Current values and simple state.

void gl_alpha_func_emu(system *sys, u32 func, float ref) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (!is_valid_gl_emu_func(func)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The compare functions are eight consecutive codes from 0x0200, so the difference fits
        // the three-bit field; 0x0204 is stored as 4. The old bits are cleared first, or the two
        // codes would merge. The mask is 64 bits wide before it is inverted, because an inverted
        // 32-bit mask would wipe the upper flags.
        c.fragment_state_flags = (c.fragment_state_flags & ~(u64{7} << gles1_fragment::alpha_func_shift)) |
                                 (u64{func - 0x0200} << gles1_fragment::alpha_func_shift);
        c.alpha_test_ref = ref;
    });
}

void gl_alpha_func_x_emu(system *sys, u32 func, s32 ref) {
    gl_alpha_func_emu(sys, func, fixed_to_float(ref));
}

void gl_shade_model_emu(system *sys, u32 mode) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // A single bit carries the shade model, with smooth shading being the bit's absence. An
        // unknown mode leaves the bit alone.
        if (mode == 0x1D00) {
            c.fragment_state_flags |= gles1_fragment::flat;
        } else if (mode == 0x1D01) {
            c.fragment_state_flags &= ~gles1_fragment::flat;
        } else {
            call.error(gl_error::invalid_enum);
        }
    });
}

void gl_logic_op_emu(system *sys, u32 op) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // The context checks the operation itself, and its false result is turned into the GL
        // error here.
        if (!c.set_logic_op(op)) {
            call.error(gl_error::invalid_enum);
        }
    });
}

void gl_normal_3f_emu(system *sys, float x, float y, float z) {
    with_es1(sys, [&](const es1_call &, egl_context_es1 &c) {
        // The normal is kept as given, without normalising it to unit length.
        c.current_normal[0] = x;
        c.current_normal[1] = y;
        c.current_normal[2] = z;
    });
}

void gl_normal_3x_emu(system *sys, s32 x, s32 y, s32 z) {
    gl_normal_3f_emu(sys, fixed_to_float(x), fixed_to_float(y), fixed_to_float(z));
}

void gl_color_4f_emu(system *sys, float r, float g, float b, float a) {
    with_es1(sys, [&](const es1_call &, egl_context_es1 &c) {
        c.current_color[0] = r;
        c.current_color[1] = g;
        c.current_color[2] = b;
        c.current_color[3] = a;
    });
}

void gl_color_4x_emu(system *sys, s32 r, s32 g, s32 b, s32 a) {
    gl_color_4f_emu(sys, fixed_to_float(r), fixed_to_float(g), fixed_to_float(b), fixed_to_float(a));
}

void gl_color_4ub_emu(system *sys, u8 r, u8 g, u8 b, u8 a) {
    // Division by 255 makes the full byte exactly 1.0, and 51 becomes 0.2.
    gl_color_4f_emu(sys, r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
}

void gl_multi_tex_coord_4f_emu(system *sys, u32 target, float s, float t, float r, float q) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // There are three texture units, so the valid targets are 0x84C0 to 0x84C2. The range
        // check also protects the index below, as target - 0x84C0 is used directly on
        // texture_units.
        if (target < 0x84C0 || target > 0x84C2) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The unit is named by the target, so neither the active unit nor the client-active unit
        // plays a part.
        float *to = c.texture_units[target - 0x84C0].current_texcoord;
        to[0] = s;
        to[1] = t;
        to[2] = r;
        to[3] = q;
    });
}

void gl_multi_tex_coord_4x_emu(system *sys, u32 target, s32 s, s32 t, s32 r, s32 q) {
    gl_multi_tex_coord_4f_emu(sys, target, fixed_to_float(s), fixed_to_float(t), fixed_to_float(r),
                              fixed_to_float(q));
}

void gl_client_active_texture_emu(system *sys, u32 texture) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (texture < 0x84C0 || texture > 0x84C2) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // Stored as an index from 0 to 2, so later calls can index texture_units without a check.
        // It selects the unit for texture-coordinate arrays only; texture matrices and
        // environments go by active_texture_unit.
        c.active_client_texture = texture - 0x84C0;
    });
}

// Client arrays.

u64 client_state_bit(const egl_context_es1 &c, u32 array) {
    // Maps a client array name to its flag; 0 means the name is unknown, which client_state
    // reports as an error.
    switch (array) {
    case 0x8074:
        return gles1_vertex::vertex_array;
    case 0x8076:
        return gles1_vertex::color_array;
    case 0x8075:
        return gles1_vertex::normal_array;
    case 0x8078:
        // The units' coordinate flags must be consecutive bits: with client unit 2 active, the
        // result is texcoord_array0 shifted left by two.
        return gles1_vertex::texcoord_array0 << c.active_client_texture;
    case 0x8844:
        return gles1_vertex::matrix_index_array;
    case 0x86AD:
        return gles1_vertex::weight_array;
    case 0x8B9C:
        return gles1_vertex::point_size_array;
    default:
        return 0;
    }
}

void client_state(system *sys, u32 array, bool on) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        const u64 bit = client_state_bit(c, array);
        if (!bit) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The old flags are kept for comparison, so enabling an array that is already on does not
        // mark the attributes as changed.
        const u64 before = c.vertex_state_flags;
        c.vertex_state_flags = on ? (before | bit) : (before & ~bit);
        // The layout holds an input per enabled array (the position's is
        // always there).
        if (before != c.vertex_state_flags && bit != gles1_vertex::vertex_array) {
            c.attrib_changed = true;
        }
    });
}

void gl_enable_client_state_emu(system *sys, u32 array) { client_state(sys, array, true); }
void gl_disable_client_state_emu(system *sys, u32 array) { client_state(sys, array, false); }

// Last step of most of the pointer entries, which check size and stride before they come here. The
// array buffer bound at this moment is handed over with the pointer, so the order of the guest's
// bind and pointer calls matters.
void fill_array(const es1_call &call, egl_context_es1 &c, gles_vertex_attrib &attrib, s32 size, u32 type, s32 stride,
                u32 pointer) {
    // The type is judged by assign_vertex_attrib_gles, given the size too; a refusal is reported
    // as an invalid enum and leaves attrib_changed as it was.
    if (!assign_vertex_attrib_gles(attrib, size, type, stride, pointer, c.binded_array_buffer)) {
        call.error(gl_error::invalid_enum);
        return;
    }
    c.attrib_changed = true;
}

void gl_vertex_pointer_emu(system *sys, s32 size, u32 type, s32 stride, u32 pointer) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // Size and stride are tested before the type, so a call that has both a bad size and a bad
        // type reports invalid_value.
        if (size < 2 || size > 4 || stride < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        fill_array(call, c, c.vertex_attrib, size, type, stride, pointer);
    });
}

void gl_color_pointer_emu(system *sys, s32 size, u32 type, s32 stride, u32 pointer) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // Colours are accepted with four components only, unlike positions and texture
        // coordinates, which may have two to four.
        if (size != 4 || stride < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        fill_array(call, c, c.color_attrib, size, type, stride, pointer);
    });
}

void gl_normal_pointer_emu(system *sys, u32 type, s32 stride, u32 pointer) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (stride < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The entry has no size argument, since a normal has three components.
        fill_array(call, c, c.normal_attrib, 3, type, stride, pointer);
    });
}

void gl_texcoord_pointer_emu(system *sys, s32 size, u32 type, s32 stride, u32 pointer) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (size < 2 || size > 4 || stride < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The array goes to the client-active unit, the same one whose flag client_state_bit
        // picks, so a guest sets both after one glClientActiveTexture call.
        fill_array(call, c, c.texture_units[c.active_client_texture].texcoord_attrib, size, type, stride, pointer);
    });
}

void gl_point_size_pointer_oes_emu(system *sys, u32 type, s32 stride, u32 pointer) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // The type is limited to two values here, before the stride is looked at. A bad type
        // together with a negative stride therefore reports invalid_enum.
        if (type != 0x1406 && type != 0x140C) {
            call.error(gl_error::invalid_enum);
            return;
        }
        if (stride < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        fill_array(call, c, c.point_size_attrib, 1, type, stride, pointer);
    });
}

void gl_get_pointerv_emu(system *sys, u32 pname, hle::guest_view<> params) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // A null destination is reported before the name is checked, so it takes precedence over
        // an unknown pname.
        if (!params) {
            call.error(gl_error::invalid_value);
            return;
        }
        u32 value = 0;
        switch (pname) {
        case 0x808E:
            value = c.vertex_attrib.offset;
            break;
        case 0x808F:
            value = c.normal_attrib.offset;
            break;
        case 0x8090:
            value = c.color_attrib.offset;
            break;
        case 0x8092:
            // As every texture-coordinate array query: the client-active unit.
            value = c.texture_units[c.active_client_texture].texcoord_attrib.offset;
            break;
        case 0x898C:
            value = c.point_size_attrib.offset;
            break;
        default:
            call.error(gl_error::invalid_enum);
            return;
        }
        // Guest pointers are 32 bits wide, so four bytes are written. An unmapped destination
        // shows up as a failed write.
        if (!params.write_bytes(0, &value, 4)) {
            call.error(gl_error::invalid_value);
        }
    });
}

// Points.

void gl_point_size_emu(system *sys, float size) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // sizes; size <= 0 would let NaN through.
        if (!(size > 0.0f)) {
            call.error(gl_error::invalid_value);
            return;
        }
        c.point_size = size;
    });
}

void gl_point_sizex_emu(system *sys, s32 size) { gl_point_size_emu(sys, fixed_to_float(size)); }

void gl_point_parameter_f_emu(system *sys, u32 pname, float param) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // This parameter has three components, as the read in point_parameter_v shows. The scalar
        // form has a single float to point at, so the name is refused before its address goes to
        // set_point_parameter.
        if (pname == 0x8129) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The result is 0 on success and otherwise the GL error to raise, a convention tex_envi
        // and get_env follow as well.
        if (const u32 e = c.set_point_parameter(pname, &param)) {
            call.error(e);
        }
    });
}

void gl_point_parameter_x_emu(system *sys, u32 pname, s32 param) {
    gl_point_parameter_f_emu(sys, pname, fixed_to_float(param));
}

template <typename T>
void point_parameter_v(system *sys, u32 pname, hle::guest_view<> params) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        float values[3] = {};
        // The values are read before the name is judged, with one value for an unknown name. A
        // null array with a bad pname therefore reports invalid_value.
        if (!read_floats<T>(params, pname == 0x8129 ? 3 : 1, values)) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (const u32 e = c.set_point_parameter(pname, values)) {
            call.error(e);
        }
    });
}

void gl_point_parameter_fv_emu(system *sys, u32 pname, hle::guest_view<> p) { point_parameter_v<float>(sys, pname, p); }
void gl_point_parameter_xv_emu(system *sys, u32 pname, hle::guest_view<> p) { point_parameter_v<s32>(sys, pname, p); }

// Material, lights, light model, fog.

void gl_material_f_emu(system *sys, u32 face, u32 pname, float param) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // Shininess is the one material parameter with a single value, so the scalar form takes no
        // other name.
        if (face != 0x0408 || pname != 0x1601) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // Both ends are allowed: 0 and 128 are valid exponents.
        if (param < 0.0f || param > 128.0f) {
            call.error(gl_error::invalid_value);
            return;
        }
        c.material_shininess = param;
    });
}

void gl_material_x_emu(system *sys, u32 face, u32 pname, s32 param) {
    gl_material_f_emu(sys, face, pname, fixed_to_float(param));
}

template <typename T>
void material_v(system *sys, u32 pname, hle::guest_view<> params) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // Two slots are needed because 0x1602 sets the ambient and diffuse colours together; the
        // other names fill the first slot and leave the second null.
        float *targets[2] = {nullptr, nullptr};
        int n = 4;
        switch (pname) {
        case 0x1200:
            targets[0] = c.material_ambient;
            break;
        case 0x1201:
            targets[0] = c.material_diffuse;
            break;
        case 0x1202:
            targets[0] = c.material_specular;
            break;
        case 0x1600:
            targets[0] = c.material_emission;
            break;
        case 0x1602:
            targets[0] = c.material_ambient;
            targets[1] = c.material_diffuse;
            break;
        case 0x1601:
            targets[0] = &c.material_shininess;
            n = 1;
            break;
        default:
            // A null array takes precedence over an unknown name. For known names the read below
            // catches the null.
            if (!params) {
                call.error(gl_error::invalid_value);
                return;
            }
            call.error(gl_error::invalid_enum);
            return;
        }
        float values[4];
        if (!read_floats<T>(params, n, values)) {
            call.error(gl_error::invalid_value);
            return;
        }
        // This runs after the whole array has been read, so a failed read cannot leave one of the
        // two colours updated and the other old.
        for (float *to : targets) {
            if (to) {
                std::memcpy(to, values, sizeof(float) * n);
            }
        }
    });
}

void gl_material_fv_emu(system *sys, u32, u32 pname, hle::guest_view<> p) { material_v<float>(sys, pname, p); }
void gl_material_xv_emu(system *sys, u32, u32 pname, hle::guest_view<> p) { material_v<s32>(sys, pname, p); }

// The single-value light parameters are five consecutive names: spot exponent, spot cutoff and
// then the three attenuation factors.
bool is_light_scalar(u32 pname) {
    return pname >= 0x1205 && pname <= 0x1209;
}

// The caller must have checked pname with is_light_scalar. The default case uses it as an index,
// so 0x1208 goes to attenuation[1], and a name outside the range would write outside the array.
void set_light_scalar(gles1_light_info &light, u32 pname, float value) {
    switch (pname) {
    case 0x1205:
        light.spot_exponent = value;
        break;
    case 0x1206:
        light.spot_cutoff = value;
        break;
    default:
        light.attenuation[pname - 0x1207] = value;
        break;
    }
}

void gl_light_f_emu(system *sys, u32 light, u32 pname, float param) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // The eight lights are 0x4000 to 0x4007; checking the range here keeps the index into
        // lights within bounds.
        if (light < 0x4000 || light > 0x4007 || !is_light_scalar(pname)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        set_light_scalar(c.lights[light - 0x4000], pname, param);
    });
}

void gl_light_x_emu(system *sys, u32 light, u32 pname, s32 param) {
    gl_light_f_emu(sys, light, pname, fixed_to_float(param));
}

template <typename T>
void light_v(system *sys, u32 light, u32 pname, hle::guest_view<> params) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (!params) {
            call.error(gl_error::invalid_value);
            return;
        }
        // n is the number of values the name takes, and 0 marks an unknown name. It has to be
        // known before the read, so that no more guest memory is touched than the parameter
        // covers.
        int n = 0;
        if (pname >= 0x1200 && pname <= 0x1203) {
            n = 4;
        } else if (pname == 0x1204) {
            n = 3;
        } else if (is_light_scalar(pname)) {
            n = 1;
        }
        if (light < 0x4000 || light > 0x4007 || n == 0) {
            call.error(gl_error::invalid_enum);
            return;
        }
        float v[4];
        if (!read_floats<T>(params, n, v)) {
            call.error(gl_error::invalid_value);
            return;
        }
        gles1_light_info &info = c.lights[light - 0x4000];
        // This is the model-view matrix at the time of the call, whatever the current matrix mode
        // is.
        const glm::mat4 &m = c.model_view_mat_stack.top();
        switch (pname) {
        case 0x1200:
            std::memcpy(info.ambient, v, 16);
            break;
        case 0x1201:
            std::memcpy(info.diffuse, v, 16);
            break;
        case 0x1202:
            std::memcpy(info.specular, v, 16);
            break;
        case 0x1203: {
            std::memcpy(info.position, v, 16);
            // The position is moved to eye space now, as GL requires, so later matrix changes do
            // not move the light. A guest that wants the light to follow an object sets it again
            // after changing the matrix.
            const glm::vec4 eye = m * glm::make_vec4(v);
            info.eye_position[0] = eye.x;
            info.eye_position[1] = eye.y;
            info.eye_position[2] = eye.z;
            // w is taken from the input. With an affine model-view matrix the transformed w would
            // be the same value, and a 0 here, meaning a directional light, stays exactly 0.
            info.eye_position[3] = v[3];
            break;
        }
        case 0x1204: {
            std::memcpy(info.spot_direction, v, 12);
            // The 3x3 part leaves out the translation, which must not affect a direction. The
            // result is negated, so the eye-space vector points back towards the light: with an
            // identity matrix (0, 0, -1) is stored as (0, 0, 1), while spot_direction keeps the
            // guest's value.
            const glm::vec3 eye = -(glm::mat3(m) * glm::make_vec3(v));
            info.eye_spot_direction[0] = eye.x;
            info.eye_spot_direction[1] = eye.y;
            info.eye_spot_direction[2] = eye.z;
            break;
        }
        default:
            // The remaining names are the scalars, since n was 0 for unknown ones and those have
            // already left.
            set_light_scalar(info, pname, v[0]);
            break;
        }
    });
}

void gl_light_fv_emu(system *sys, u32 light, u32 pname, hle::guest_view<> p) { light_v<float>(sys, light, pname, p); }
void gl_light_xv_emu(system *sys, u32 light, u32 pname, hle::guest_view<> p) { light_v<s32>(sys, light, pname, p); }

void gl_light_model_f_emu(system *sys, u32 pname, float param) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (pname != 0x0B52) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The parameter is a switch, and a value other than zero turns two-sided lighting on.
        if (param != 0.0f) {
            c.vertex_state_flags |= gles1_vertex::two_side;
        } else {
            c.vertex_state_flags &= ~gles1_vertex::two_side;
        }
    });
}

void gl_light_model_x_emu(system *sys, u32 pname, s32 param) {
    // The integer is cast, not scaled from fixed point. The value is only compared with zero, so
    // either conversion would give the same answer.
    gl_light_model_f_emu(sys, pname, static_cast<float>(param));
}

template <typename T>
void light_model_v(system *sys, u32 pname, hle::guest_view<> params) {
    // The two-sided switch is read in its own context call and then passed to the scalar entry
    // once that call has ended, so the two are not nested. With the wrong context ok stays false,
    // and the error is raised once. A raw fixed-point 1 becomes 1/65536, which still counts as on.
    if (pname == 0x0B52) {
        float v = 0;
        bool ok = false;
        with_es1(sys, [&](const es1_call &call, egl_context_es1 &) {
            ok = read_floats<T>(params, 1, &v);
            if (!ok) {
                call.error(gl_error::invalid_value);
            }
        });
        if (ok) {
            gl_light_model_f_emu(sys, pname, v);
        }
        return;
    }
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (!params) {
            call.error(gl_error::invalid_value);
            return;
        }
        if (pname != 0x0B53) {
            // By now the two-sided name has been dealt with, leaving the ambient colour as the
            // only name still valid.
            call.error(gl_error::invalid_enum);
            return;
        }
        float v[4];
        if (!read_floats<T>(params, 4, v)) {
            call.error(gl_error::invalid_value);
            return;
        }
        std::memcpy(c.light_model_ambient, v, 16);
    });
}

void gl_light_model_fv_emu(system *sys, u32 pname, hle::guest_view<> p) { light_model_v<float>(sys, pname, p); }
void gl_light_model_xv_emu(system *sys, u32 pname, hle::guest_view<> p) { light_model_v<s32>(sys, pname, p); }

// The fog mode value as given: a truncated float or a raw fixed integer.
void fog_scalar(const es1_call &call, egl_context_es1 &c, u32 pname, float value, u32 mode_value) {
    // value serves density, start and end; mode_value serves the mode alone. Callers pass both
    // because the mode is an enum, which must not go through the fixed-point scaling.
    switch (pname) {
    case 0x0B62:
        c.fog_density = value;
        return;
    case 0x0B63:
        c.fog_start = value;
        return;
    case 0x0B64:
        c.fog_end = value;
        return;
    case 0x0B65: {
        // The three modes are renumbered 0 to 2 to fit a two-bit field: 0x0801 is stored as 2. An
        // unknown mode returns before the flags are changed.
        u32 code;
        if (mode_value == 0x2601) {
            code = 0;
        } else if (mode_value == 0x0800) {
            code = 1;
        } else if (mode_value == 0x0801) {
            code = 2;
        } else {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The old mode is cleared before the new one is set, or going from code 1 to code 2 would
        // leave 3.
        c.fragment_state_flags = (c.fragment_state_flags & ~(u64{3} << gles1_fragment::fog_mode_shift)) |
                                 (u64{code} << gles1_fragment::fog_mode_shift);
        return;
    }
    default:
        call.error(gl_error::invalid_enum);
        return;
    }
}

void gl_fog_f_emu(system *sys, u32 pname, float param) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // A float can carry the enum exactly: 9729.0 becomes 0x2601. The clamping matters because
        // in C++ a plain cast of a float outside the integer's range is undefined.
        fog_scalar(call, c, pname, param, to_u32_clamped(param));
    });
}

void gl_fog_x_emu(system *sys, u32 pname, s32 param) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // The mode is taken from the raw integer. Scaled as fixed point, 0x2601 would become about
        // 0.148 and match no mode.
        fog_scalar(call, c, pname, fixed_to_float(param), static_cast<u32>(param));
    });
}

template <typename T>
void fog_v(system *sys, u32 pname, hle::guest_view<> params) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (!params) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The colour is the only fog parameter with four values and has no scalar form, so it is
        // handled apart from fog_scalar.
        if (pname == 0x0B66) {
            float v[4];
            if (!read_floats<T>(params, 4, v)) {
                call.error(gl_error::invalid_value);
                return;
            }
            std::memcpy(c.fog_color, v, 16);
            return;
        }
        // The name is checked before the array is read, so an unknown name reports invalid_enum
        // even if the array is unmapped.
        if (pname < 0x0B62 || pname > 0x0B65) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The value is read unconverted instead of through read_floats, because the fixed-point
        // variant needs both the raw integer for the mode and the scaled number for the rest.
        T raw{};
        if (!params.read_bytes(0, &raw, sizeof(T))) {
            call.error(gl_error::invalid_value);
            return;
        }
        if constexpr (std::is_same_v<T, s32>) {
            fog_scalar(call, c, pname, fixed_to_float(raw), static_cast<u32>(raw));
        } else {
            fog_scalar(call, c, pname, raw, to_u32_clamped(raw));
        }
    });
}

void gl_fog_fv_emu(system *sys, u32 pname, hle::guest_view<> p) { fog_v<float>(sys, pname, p); }
void gl_fog_xv_emu(system *sys, u32 pname, hle::guest_view<> p) { fog_v<s32>(sys, pname, p); }

// Clip planes.

template <typename T>
void clip_plane(system *sys, u32 plane, hle::guest_view<> equation) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (!equation) {
            call.error(gl_error::invalid_value);
            return;
        }
        // Six planes, 0x3000 to 0x3005; the check bounds the index i used below.
        if (plane < 0x3000 || plane > 0x3005) {
            call.error(gl_error::invalid_enum);
            return;
        }
        float v[4];
        if (!read_floats<T>(equation, 4, v)) {
            call.error(gl_error::invalid_value);
            return;
        }
        const u32 i = plane - 0x3000;
        std::memcpy(c.clip_planes[i], v, 16);
        // A plane transforms by the inverse transpose of the matrix that moves points. If the
        // model-view matrix moves points by 5 along x, the plane (1, 0, 0, 0) becomes (1, 0, 0,
        // -5), so x >= 0 in object space is x >= 5 in eye space. Like light positions, it is fixed
        // at the time of the call.
        const glm::vec4 eye = glm::transpose(glm::inverse(c.model_view_mat_stack.top())) * glm::make_vec4(v);
        c.eye_clip_planes[i][0] = eye.x;
        c.eye_clip_planes[i][1] = eye.y;
        c.eye_clip_planes[i][2] = eye.z;
        c.eye_clip_planes[i][3] = eye.w;
    });
}

void gl_clip_plane_f_emu(system *sys, u32 plane, hle::guest_view<> e) { clip_plane<float>(sys, plane, e); }
void gl_clip_plane_x_emu(system *sys, u32 plane, hle::guest_view<> e) { clip_plane<s32>(sys, plane, e); }

// Texture environment.

u32 tex_envi(egl_context_es1 &c, u32 target, u32 pname, s32 param) {
    gles1_texture_unit &unit = c.texture_units[c.active_texture_unit];
    if (target == 0x8861) {
        if (pname != 0x8862) {
            return gl_error::invalid_enum;
        }
        return unit.set_point_coord_replace(param);
    }
    if (target != 0x2300) {
        return gl_error::invalid_enum;
    }
    gles_texture_env_info &env = unit.env_info;
    const u32 value = static_cast<u32>(param);
    switch (pname) {
    case 0x2200: {
        // The position in this list is the stored code, so 0x0BE2 is kept as 3 in bits 0 to 2.
        // Reordering the list would change what the field means to its readers.
        constexpr u32 modes[] = {0x0104, 0x2100, 0x2101, 0x0BE2, 0x1E01, 0x8570};
        for (u32 i = 0; i < 6; ++i) {
            if (modes[i] == value) {
                env.set_field(0, 3, i);
                return 0;
            }
        }
        return gl_error::invalid_enum;
    }
    case 0x8571:
    case 0x8572: {
        // Again the position is the code, and the eight entries use up the three bits. The RGB
        // function sits at bit 33 and the alpha function at bit 36.
        constexpr u32 functions[] = {0x1E01, 0x2100, 0x0104, 0x8574, 0x8575, 0x84E7, 0x86AE, 0x86AF};
        for (u32 i = 0; i < 8; ++i) {
            if (functions[i] == value) {
                env.set_field(pname == 0x8571 ? 33 : 36, 3, i);
                return 0;
            }
        }
        return gl_error::invalid_enum;
    }
    case 0x8580:
    case 0x8581:
    case 0x8582:
    case 0x8588:
    case 0x8589:
    case 0x858A: {
        gles_texture_env_info::source_type source;
        // The source is converted to our own numbering first, because the GL names are too large
        // for a three-bit field.
        if (!convert_gl_texenv_src_to_our_enum(value, source)) {
            return gl_error::invalid_enum;
        }
        // The three RGB sources take bits 3, 6 and 9 and the three alpha sources bits 12, 15 and
        // 18. For 0x8589 the shift is 12 + 3 * 1 = 15.
        const u32 shift = pname <= 0x8582 ? 3 + 3 * (pname - 0x8580) : 12 + 3 * (pname - 0x8588);
        env.set_field(shift, 3, source);
        return 0;
    }
    case 0x8590:
    case 0x8591:
    case 0x8592:
        if (value < 0x0300 || value > 0x0303) {
            return gl_error::invalid_enum;
        }
        // The RGB operands are two bits each at 21, 23 and 25, holding the offset from 0x0300:
        // 0x0302 is stored as 2.
        env.set_field(21 + 2 * (pname - 0x8590), 2, value - 0x0300);
        return 0;
    case 0x8598:
    case 0x8599:
    case 0x859A:
        // The alpha operands accept just the last two of the four codes, but use the same offsets,
        // 2 and 3. Their fields start at bits 27, 29 and 31, so the last one crosses the 32-bit
        // boundary.
        if (value != 0x0302 && value != 0x0303) {
            return gl_error::invalid_enum;
        }
        env.set_field(27 + 2 * (pname - 0x8598), 2, value - 0x0300);
        return 0;
    case 0x8573:
    case 0x0D1C:
        // The scales are numbers, not names, so a wrong one is an invalid value rather than an
        // invalid enum. They are kept in members of their own, outside the packed fields.
        if (param != 1 && param != 2 && param != 4) {
            return gl_error::invalid_value;
        }
        (pname == 0x8573 ? unit.rgb_scale : unit.alpha_scale) = static_cast<u8>(param);
        return 0;
    default:
        return gl_error::invalid_enum;
    }
}

void gl_tex_envi_emu(system *sys, u32 target, u32 pname, s32 param) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (const u32 e = tex_envi(c, target, pname, param)) {
            call.error(e);
        }
    });
}

void gl_tex_envf_emu(system *sys, u32 target, u32 pname, float param) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        u32 e;
        // The point sprite switch gets the float as it is, so a fraction is not cut off on the
        // way. The other targets expect enums or small whole numbers, for which the clamped
        // integer is enough.
        if (target == 0x8861) {
            e = pname == 0x8862 ? c.texture_units[c.active_texture_unit].set_point_coord_replace(param)
                                : gl_error::invalid_enum;
        } else {
            e = tex_envi(c, target, pname, clamp_to_s32(param));
        }
        if (e) {
            call.error(e);
        }
    });
}

// Of the fixed-point parameters only the two scales are real numbers, so 0x00020000 becomes 2. The
// others are enums given unscaled, and converting them would destroy them.
s32 envx_param(u32 pname, s32 param) {
    return (pname == 0x8573 || pname == 0x0D1C) ? static_cast<s32>(fixed_to_float(param)) : param;
}

void gl_tex_envx_emu(system *sys, u32 target, u32 pname, s32 param) {
    gl_tex_envi_emu(sys, target, pname, envx_param(pname, param));
}

// Tells tex_env_v how to read the guest's four-byte words: as whole numbers, floats or 16.16 fixed
// point.
enum class env_kind { integer, real, fixed };

template <env_kind K>
void tex_env_v(system *sys, u32 target, u32 pname, hle::guest_view<> params) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (!params) {
            call.error(gl_error::invalid_value);
            return;
        }
        // The environment colour is the only four-value parameter and exists in the array form
        // alone; tex_envi has no case for it.
        const bool colour = target == 0x2300 && pname == 0x2201;
        // The words are kept as raw bits until K decides what they mean. The same read then serves
        // the three variants, as their elements are all four bytes long.
        u32 raw[4];
        if (!params.read_bytes(0, raw, colour ? 16 : 4)) {
            call.error(gl_error::invalid_value);
            return;
        }
        // Converts one colour component. The integer variant divides by 255, so 255 is 1.0. The
        // float variant copies the bits with memcpy, because reading a u32 through a float pointer
        // would break C++'s aliasing rules.
        const auto as_float = [&](int i) {
            if constexpr (K == env_kind::real) {
                float f;
                std::memcpy(&f, &raw[i], 4);
                return f;
            } else if constexpr (K == env_kind::fixed) {
                return fixed_to_float(static_cast<s32>(raw[i]));
            } else {
                return static_cast<float>(static_cast<s32>(raw[i])) / 255.0f;
            }
        };
        if (colour) {
            float *to = c.texture_units[c.active_texture_unit].env_color;
            for (int i = 0; i < 4; ++i) {
                to[i] = as_float(i);
            }
            return;
        }
        u32 e;
        if constexpr (K == env_kind::real) {
            float f;
            std::memcpy(&f, &raw[0], 4);
            // Takes the same route as gl_tex_envf_emu: the float goes straight to the point sprite
            // switch, and other targets get the clamped integer.
            e = target == 0x8861 ? (pname == 0x8862 ? c.texture_units[c.active_texture_unit].set_point_coord_replace(f)
                                                    : gl_error::invalid_enum)
                                 : tex_envi(c, target, pname, clamp_to_s32(f));
        } else if constexpr (K == env_kind::fixed) {
            e = tex_envi(c, target, pname, envx_param(pname, static_cast<s32>(raw[0])));
        } else {
            e = tex_envi(c, target, pname, static_cast<s32>(raw[0]));
        }
        if (e) {
            call.error(e);
        }
    });
}

void gl_tex_enviv_emu(system *sys, u32 t, u32 p, hle::guest_view<> v) { tex_env_v<env_kind::integer>(sys, t, p, v); }
void gl_tex_envfv_emu(system *sys, u32 t, u32 p, hle::guest_view<> v) { tex_env_v<env_kind::real>(sys, t, p, v); }
void gl_tex_envxv_emu(system *sys, u32 t, u32 p, hle::guest_view<> v) { tex_env_v<env_kind::fixed>(sys, t, p, v); }

void get_tex_env(system *sys, u32 target, u32 pname, hle::guest_view<> params, gles_get_data_type type) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (!params) {
            call.error(gl_error::invalid_value);
            return;
        }
        // get_env fills these words in the representation that type asks for, so they can be
        // copied to the guest without knowing what they hold.
        u32 values[4];
        if (const u32 e = c.texture_units[c.active_texture_unit].get_env(target, pname, values, type)) {
            call.error(e);
            return;
        }
        // One word is written except for the colour, which has four. The count must match the
        // parameter, as the guest may have provided room for a single value only.
        const std::size_t n = (target == 0x2300 && pname == 0x2201) ? 4 : 1;
        if (!params.write_bytes(0, values, n * 4)) {
            call.error(gl_error::invalid_value);
        }
    });
}

void gl_get_tex_env_fv_emu(system *sys, u32 t, u32 p, hle::guest_view<> v) {
    get_tex_env(sys, t, p, v, gles_get_data_type::real);
}
void gl_get_tex_env_iv_emu(system *sys, u32 t, u32 p, hle::guest_view<> v) {
    get_tex_env(sys, t, p, v, gles_get_data_type::integer);
}
void gl_get_tex_env_xv_emu(system *sys, u32 t, u32 p, hle::guest_view<> v) {
    get_tex_env(sys, t, p, v, gles_get_data_type::fixed);
}

// Matrix palette and hints.

void gl_hint_emu(system *) {}

void gl_current_palette_matrix_oes_emu(system *sys, u32 index) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // The mode is checked before the index, so outside palette mode even an index that is too
        // large reports invalid_operation.
        if (c.active_mat_stack != 0x8840) {
            call.error(gl_error::invalid_operation);
        } else if (index > 15) {
            call.error(gl_error::invalid_value);
        } else {
            c.current_palette_mat_index = index;
        }
    });
}

void gl_load_palette_from_model_view_matrix_oes_emu(system *sys) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (c.active_mat_stack != 0x8840) {
            call.error(gl_error::invalid_operation);
            return;
        }
        // Copies the model-view top into the selected palette entry while palette mode stays
        // active, so later model-view changes do not reach the entry until it is loaded again.
        c.palette_mats[c.current_palette_mat_index] = c.model_view_mat_stack.top();
    });
}

void gl_weight_pointer_oes_emu(system *sys, s32 size, u32 type, s32 stride, u32 pointer) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        // The type is checked together with size and stride, so a wrong type reports invalid_value
        // here, unlike in gl_point_size_pointer_oes_emu.
        if (stride < 0 || size < 1 || size > 4 || (type != 0x140C && type != 0x1406)) {
            call.error(gl_error::invalid_value);
            return;
        }
        fill_array(call, c, c.weight_attrib, size, type, stride, pointer);
    });
}

void gl_matrix_index_pointer_oes_emu(system *sys, s32 size, u32 type, s32 stride, u32 pointer) {
    with_es1(sys, [&](const es1_call &call, egl_context_es1 &c) {
        if (size < 1 || size > 4 || type != 0x1401 || stride < 0) {
            call.error(gl_error::invalid_value);
            return;
        }
        // Does not go through fill_array, which returns nothing: the unit count below may change
        // only if the array was accepted.
        if (!assign_vertex_attrib_gles(c.matrix_index_attrib, size, type, stride, pointer, c.binded_array_buffer)) {
            call.error(gl_error::invalid_enum);
            return;
        }
        // The number of matrices per vertex, 1 to 4, is stored less one to fit two bits, so a size
        // of 3 is kept as 2. It is set by the index array alone; the weight array's size does not
        // change it.
        c.vertex_state_flags = (c.vertex_state_flags & ~(u64{3} << gles1_vertex::vertex_units_shift)) |
                               (u64(size - 1) << gles1_vertex::vertex_units_shift);
        c.attrib_changed = true;
    });
}

} // namespace

// Gives the combiner sources our own numbering. On false, out is not written, so callers must
// check the result before they use it.
bool convert_gl_texenv_src_to_our_enum(u32 source, gles_texture_env_info::source_type &out) {
    switch (source) {
    case 0x1702:
        out = gles_texture_env_info::source_texture;
        return true;
    case 0x84C0:
    case 0x84C1:
    case 0x84C2:
        // Relies on the enum giving units 0 to 2 the consecutive values 1 to 3: 0x84C1 becomes 2.
        out = static_cast<gles_texture_env_info::source_type>(source - 0x84C0 + 1);
        return true;
    case 0x8576:
        out = gles_texture_env_info::source_constant;
        return true;
    case 0x8577:
        out = gles_texture_env_info::source_primary_color;
        return true;
    case 0x8578:
        out = gles_texture_env_info::source_previous;
        return true;
    default:
        return false;
    }
}

// The handlers have internal linkage, so a new one stays out of reach until it has a row here.
// Float and fixed-point variants often differ only in argument types, so a row must pair the GL
// name with the matching handler, or numbers would be read in the wrong format.
void register_gles1_functions(table_builder &rows) {
    rows.add(0x111A, &gl_alpha_func_emu, "glAlphaFunc");
    rows.add(0x111B, &gl_alpha_func_x_emu, "glAlphaFuncx");
    rows.add(0x1124, &gl_client_active_texture_emu, "glClientActiveTexture");
    rows.add(0x1125, &gl_color_4f_emu, "glColor4f");
    rows.add(0x1126, &gl_color_4x_emu, "glColor4x");
    rows.add(0x1128, &gl_color_pointer_emu, "glColorPointer");
    rows.add(0x1134, &gl_disable_client_state_emu, "glDisableClientState");
    rows.add(0x1138, &gl_enable_client_state_emu, "glEnableClientState");
    rows.add(0x113B, &gl_fog_f_emu, "glFogf");
    rows.add(0x113C, &gl_fog_fv_emu, "glFogfv");
    rows.add(0x113D, &gl_fog_x_emu, "glFogx");
    rows.add(0x113E, &gl_fog_xv_emu, "glFogxv");
    rows.add(0x1140, &gl_frustumf_emu, "glFrustumf");
    rows.add(0x1141, &gl_frustumx_emu, "glFrustumx");
    // The row lets the guest call glHint, but its handler takes none of the guest's arguments and
    // changes no state, so hints are accepted and dropped.
    rows.add(0x1146, &gl_hint_emu, "glHint");
    rows.add(0x1147, &gl_light_model_f_emu, "glLightModelf");
    rows.add(0x1148, &gl_light_model_fv_emu, "glLightModelfv");
    rows.add(0x1149, &gl_light_model_x_emu, "glLightModelx");
    rows.add(0x114A, &gl_light_model_xv_emu, "glLightModelxv");
    rows.add(0x114B, &gl_light_f_emu, "glLightf");
    rows.add(0x114C, &gl_light_fv_emu, "glLightfv");
    rows.add(0x114D, &gl_light_x_emu, "glLightx");
    rows.add(0x114E, &gl_light_xv_emu, "glLightxv");
    rows.add(0x1151, &gl_load_identity_emu, "glLoadIdentity");
    rows.add(0x1152, &gl_load_matrixf_emu, "glLoadMatrixf");
    rows.add(0x1153, &gl_load_matrixx_emu, "glLoadMatrixx");
    rows.add(0x1154, &gl_logic_op_emu, "glLogicOp");
    rows.add(0x1155, &gl_material_f_emu, "glMaterialf");
    rows.add(0x1156, &gl_material_fv_emu, "glMaterialfv");
    rows.add(0x1157, &gl_material_x_emu, "glMaterialx");
    rows.add(0x1158, &gl_material_xv_emu, "glMaterialxv");
    rows.add(0x1159, &gl_matrix_mode_emu, "glMatrixMode");
    rows.add(0x115A, &gl_mult_matrixf_emu, "glMultMatrixf");
    rows.add(0x115B, &gl_mult_matrixx_emu, "glMultMatrixx");
    rows.add(0x115C, &gl_multi_tex_coord_4f_emu, "glMultiTexCoord4f");
    rows.add(0x115D, &gl_multi_tex_coord_4x_emu, "glMultiTexCoord4x");
    rows.add(0x115E, &gl_normal_3f_emu, "glNormal3f");
    rows.add(0x115F, &gl_normal_3x_emu, "glNormal3x");
    rows.add(0x1160, &gl_normal_pointer_emu, "glNormalPointer");
    rows.add(0x1161, &gl_orthof_emu, "glOrthof");
    rows.add(0x1162, &gl_orthox_emu, "glOrthox");
    rows.add(0x1164, &gl_point_size_emu, "glPointSize");
    rows.add(0x1165, &gl_point_sizex_emu, "glPointSizex");
    rows.add(0x1168, &gl_pop_matrix_emu, "glPopMatrix");
    rows.add(0x1169, &gl_push_matrix_emu, "glPushMatrix");
    rows.add(0x116C, &gl_rotatef_emu, "glRotatef");
    rows.add(0x116D, &gl_rotatex_emu, "glRotatex");
    rows.add(0x1170, &gl_scalef_emu, "glScalef");
    rows.add(0x1171, &gl_scalex_emu, "glScalex");
    rows.add(0x1173, &gl_shade_model_emu, "glShadeModel");
    rows.add(0x1177, &gl_texcoord_pointer_emu, "glTexCoordPointer");
    rows.add(0x1178, &gl_tex_envf_emu, "glTexEnvf");
    rows.add(0x1179, &gl_tex_envfv_emu, "glTexEnvfv");
    rows.add(0x117A, &gl_tex_envx_emu, "glTexEnvx");
    rows.add(0x117B, &gl_tex_envxv_emu, "glTexEnvxv");
    rows.add(0x1180, &gl_translatef_emu, "glTranslatef");
    rows.add(0x1181, &gl_translatex_emu, "glTranslatex");
    rows.add(0x1182, &gl_vertex_pointer_emu, "glVertexPointer");
    rows.add(0x1188, &gl_clip_plane_f_emu, "glClipPlanef");
    rows.add(0x1189, &gl_clip_plane_x_emu, "glClipPlanex");
    rows.add(0x118A, &gl_color_4ub_emu, "glColor4ub");
    rows.add(0x1197, &gl_get_pointerv_emu, "glGetPointerv");
    rows.add(0x1198, &gl_get_tex_env_fv_emu, "glGetTexEnvfv");
    rows.add(0x1199, &gl_get_tex_env_iv_emu, "glGetTexEnviv");
    rows.add(0x119A, &gl_get_tex_env_xv_emu, "glGetTexEnvxv");
    rows.add(0x11A1, &gl_point_parameter_f_emu, "glPointParameterf");
    rows.add(0x11A2, &gl_point_parameter_fv_emu, "glPointParameterfv");
    rows.add(0x11A3, &gl_point_parameter_x_emu, "glPointParameterx");
    rows.add(0x11A4, &gl_point_parameter_xv_emu, "glPointParameterxv");
    rows.add(0x11A5, &gl_point_size_pointer_oes_emu, "glPointSizePointerOES");
    rows.add(0x11A6, &gl_tex_envi_emu, "glTexEnvi");
    rows.add(0x11A7, &gl_tex_enviv_emu, "glTexEnviv");
    rows.add(0x11B4, &gl_current_palette_matrix_oes_emu, "glCurrentPaletteMatrixOES");
    rows.add(0x11BD, &gl_load_palette_from_model_view_matrix_oes_emu, "glLoadPaletteFromModelViewMatrixOES");
    rows.add(0x11BE, &gl_matrix_index_pointer_oes_emu, "glMatrixIndexPointerOES");
    rows.add(0x11BF, &gl_weight_pointer_oes_emu, "glWeightPointerOES");
}

} // namespace tavrin::dispatch
