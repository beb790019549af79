// The OpenGL ES 1 context: construction, capability switches, queries,
// texture binding and the logic-op emulation. Guest OS thread, inside
// dispatch calls under the kernel lock.

#include "libraries/gles1/gles1_context.h"
#include "libraries/egl/egl_controller.h"
#include "libraries/gles_shared/gl_enums.h"
#include "libraries/gles_shared/gles_conversions.h"

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <kernel/state_archive.h>
#include <drivers/graphics/graphics.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrin::dispatch {

namespace {

// The ES 1 query table's conversions for one result type.
template <typename T>
struct es1_writer {
    // The result type picks the conversion: get_data instantiates this with u8 for boolean
    // queries, s32 for fixed, u32 for integer and float for real ones.
    T *out;
    // One more than the highest index stored, not a count of stores. It becomes the query's return
    // value, so 0 tells the caller that nothing was answered.
    u32 written = 0;

    // Every store goes through here so that written stays right. Writing out directly would leave
    // the count short and make an answered query look unknown.
    T &at(int i) {
        written = std::max(written, static_cast<u32>(i) + 1);
        return out[i];
    }

    // For quantities that are real numbers in GL, such as normals, matrices and the alpha
    // reference. A fixed query gets them in fixed point, while an integer query gets them clamped
    // to the u32 range.
    void real(int i, double v) {
        if constexpr (std::is_same_v<T, u8>) {
            at(i) = v != 0.0;
        } else if constexpr (std::is_same_v<T, s32>) {
            at(i) = to_fixed(v);
        } else if constexpr (std::is_same_v<T, u32>) {
            at(i) = to_u32_clamped(v);
        } else {
            at(i) = static_cast<float>(v);
        }
    }
    // Differs from real in the integer branch alone, where the component is multiplied by scale
    // first: with the 255 that get_data passes for integer queries, a component of 1.0 is stored
    // as 255.
    void colour(int i, double v, u32 scale) {
        if constexpr (std::is_same_v<T, u8>) {
            at(i) = v != 0.0;
        } else if constexpr (std::is_same_v<T, s32>) {
            at(i) = to_fixed(v);
        } else if constexpr (std::is_same_v<T, u32>) {
            at(i) = to_u32_clamped(v * scale);
        } else {
            at(i) = static_cast<float>(v);
        }
    }
    // For enums, counts, sizes and names. These are taken over as they are, so a fixed query gets
    // the plain number here and not a fixed-point one.
    void value(int i, u32 v) {
        if constexpr (std::is_same_v<T, u8>) {
            at(i) = v != 0;
        } else if constexpr (std::is_same_v<T, s32>) {
            at(i) = static_cast<s32>(v);
        } else {
            at(i) = static_cast<T>(v);
        }
    }
    // glm indexes by column first, so the sixteen values come out column by column, as GL lays out
    // matrices: the x translation m[3][0] lands at index 12.
    void matrix(const glm::mat4 &m) {
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                real(c * 4 + r, m[c][r]);
            }
        }
    }
};

// Answers the queries that belong to ES 1 alone; get_data calls it last, after the point state and
// the shared table. It returns the number of values stored, or 0 for a pname it doesn't know, and
// then leaves out untouched.
template <typename T>
u32 get_data_impl_es1(egl_context_es1 *ctx, u32 pname, T *out, u32 colour_scale) {
    es1_writer<T> w{out};
    // GL keeps two unit selectors. Current coordinates and the texture matrix follow the active
    // unit, while the texture coordinate array follows the client active unit, hence the second
    // reference below.
    gles1_texture_unit &unit = ctx->texture_units[ctx->active_texture_unit];
    const gles1_texture_unit &client_unit = ctx->texture_units[ctx->active_client_texture];
    // Without a draw surface the bit depth queries are answered from a default-constructed config,
    // so they need no null check of their own.
    const egl_config config = ctx->draw_surface ? ctx->draw_surface->config : egl_config{};
    // Serves the size, type and stride queries of a vertex array by number: 0 is the size, 1 the
    // type, 2 the stride. The callers get that number by subtracting enums, which works because GL
    // numbers the three consecutively.
    const auto attrib = [&](const gles_vertex_attrib &a, int what) {
        w.value(0, what == 0 ? static_cast<u32>(a.size) : what == 1 ? a.data_type : static_cast<u32>(a.stride));
    };
    switch (pname) {
    case GL_CURRENT_COLOR:
        for (int i = 0; i < 4; ++i) {
            w.colour(i, ctx->current_color[i], colour_scale);
        }
        return w.written;
    case GL_CURRENT_NORMAL:
        for (int i = 0; i < 3; ++i) {
            w.real(i, ctx->current_normal[i]);
        }
        return w.written;
    case GL_CURRENT_TEXTURE_COORDS:
        for (int i = 0; i < 4; ++i) {
            w.real(i, unit.current_texcoord[i]);
        }
        return w.written;
    case GL_SHADE_MODEL:
        w.value(0, (ctx->fragment_state_flags & gles1_fragment::flat) ? GL_FLAT : GL_SMOOTH);
        return w.written;
    case GL_MATRIX_MODE:
        w.value(0, ctx->active_mat_stack);
        return w.written;
    case GL_MODELVIEW_STACK_DEPTH:
        // The constructor pushes one identity matrix on each stack, so a fresh context reports a
        // depth of 1 and the top() calls below have an element to read.
        w.value(0, static_cast<u32>(ctx->model_view_mat_stack.size()));
        return w.written;
    case GL_PROJECTION_STACK_DEPTH:
        w.value(0, static_cast<u32>(ctx->projection_mat_stack.size()));
        return w.written;
    case GL_TEXTURE_STACK_DEPTH:
        w.value(0, static_cast<u32>(unit.texture_mat_stack.size()));
        return w.written;
    case GL_MODELVIEW_MATRIX:
        w.matrix(ctx->model_view_mat_stack.top());
        return w.written;
    case GL_PROJECTION_MATRIX:
        w.matrix(ctx->projection_mat_stack.top());
        return w.written;
    case GL_TEXTURE_MATRIX:
        w.matrix(unit.texture_mat_stack.top());
        return w.written;
    case GL_ALPHA_TEST_FUNC:
        // The comparison is kept as a three-bit offset from GL_NEVER inside the fragment flags. A
        // stored 4 gives 0x200 + 4, which is GL_GREATER.
        w.value(0, GL_NEVER + static_cast<u32>((ctx->fragment_state_flags >> gles1_fragment::alpha_func_shift) & 7));
        return w.written;
    case GL_ALPHA_TEST_REF:
        w.real(0, ctx->alpha_test_ref);
        return w.written;
    case GL_LOGIC_OP_MODE:
        w.value(0, ctx->logic_op);
        return w.written;
    case GL_MAX_LIGHTS:
        // Agrees with set_switch and is_enabled, which accept GL_LIGHT0 to GL_LIGHT7; the six clip
        // planes below match their range in the same way. Change such a limit together with those
        // range checks.
        w.value(0, 8);
        return w.written;
    case GL_MAX_CLIP_PLANES:
        w.value(0, 6);
        return w.written;
    case GL_MAX_MODELVIEW_STACK_DEPTH:
    case GL_MAX_PALETTE_MATRICES_OES:
        w.value(0, 16);
        return w.written;
    case GL_MAX_PROJECTION_STACK_DEPTH:
    case GL_MAX_TEXTURE_STACK_DEPTH:
        w.value(0, 2);
        return w.written;
    case GL_SUBPIXEL_BITS:
    case GL_MAX_VERTEX_UNITS_OES:
        w.value(0, 4);
        return w.written;
    case GL_RED_BITS:
        w.value(0, config.red_bits());
        return w.written;
    case GL_GREEN_BITS:
        w.value(0, config.green_bits());
        return w.written;
    case GL_BLUE_BITS:
        w.value(0, config.blue_bits());
        return w.written;
    case GL_ALPHA_BITS:
        w.value(0, config.alpha_bits());
        return w.written;
    case GL_DEPTH_BITS:
        w.value(0, config.depth_bits());
        return w.written;
    case GL_STENCIL_BITS:
        w.value(0, config.stencil_bits());
        return w.written;
    case GL_VERTEX_ARRAY_SIZE:
    case GL_VERTEX_ARRAY_TYPE:
    case GL_VERTEX_ARRAY_STRIDE:
        attrib(ctx->vertex_attrib, static_cast<int>(pname - GL_VERTEX_ARRAY_SIZE));
        return w.written;
    case GL_NORMAL_ARRAY_TYPE:
    case GL_NORMAL_ARRAY_STRIDE:
        // Normals have no size query, so the first enum of the group is the type. Adding 1 skips
        // the size: the type query passes 1 and the stride query 2.
        attrib(ctx->normal_attrib, static_cast<int>(pname - GL_NORMAL_ARRAY_TYPE + 1));
        return w.written;
    case GL_COLOR_ARRAY_SIZE:
    case GL_COLOR_ARRAY_TYPE:
    case GL_COLOR_ARRAY_STRIDE:
        attrib(ctx->color_attrib, static_cast<int>(pname - GL_COLOR_ARRAY_SIZE));
        return w.written;
    case GL_TEXTURE_COORD_ARRAY_SIZE:
    case GL_TEXTURE_COORD_ARRAY_TYPE:
    case GL_TEXTURE_COORD_ARRAY_STRIDE:
        // Reads the unit chosen by the client active texture, which may differ from the unit whose
        // matrix or current coordinates are reported above.
        attrib(client_unit.texcoord_attrib, static_cast<int>(pname - GL_TEXTURE_COORD_ARRAY_SIZE));
        return w.written;
    case GL_VERTEX_ARRAY_POINTER:
        w.value(0, ctx->vertex_attrib.offset);
        return w.written;
    case GL_NORMAL_ARRAY_POINTER:
        w.value(0, ctx->normal_attrib.offset);
        return w.written;
    case GL_CLIENT_ACTIVE_TEXTURE:
        w.value(0, GL_TEXTURE0 + ctx->active_client_texture);
        return w.written;
    case GL_MAX_TEXTURE_UNITS:
        // Matches the three units whose arrays on_buffer_deleted walks. The logic-op emulation
        // binds its own texture at index 3, just past them, so raising this limit would collide
        // with it.
        w.value(0, 3);
        return w.written;
    case GL_CURRENT_PALETTE_MATRIX_OES:
        w.value(0, ctx->current_palette_mat_index);
        return w.written;
    case GL_VERTEX_ARRAY_BUFFER_BINDING:
        w.value(0, ctx->vertex_attrib.buffer_obj);
        return w.written;
    case GL_NORMAL_ARRAY_BUFFER_BINDING:
        w.value(0, ctx->normal_attrib.buffer_obj);
        return w.written;
    case GL_COLOR_ARRAY_BUFFER_BINDING:
        w.value(0, ctx->color_attrib.buffer_obj);
        return w.written;
    case GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING:
        w.value(0, client_unit.texcoord_attrib.buffer_obj);
        return w.written;
    case GL_POINT_SIZE_ARRAY_TYPE_OES:
    case GL_POINT_SIZE_ARRAY_STRIDE_OES:
        // As with normals, there is no size query for this array, so the offset starts at 1, the
        // type.
        attrib(ctx->point_size_attrib, static_cast<int>(pname - GL_POINT_SIZE_ARRAY_TYPE_OES + 1));
        return w.written;
    case GL_POINT_SIZE_ARRAY_BUFFER_BINDING_OES:
        w.value(0, ctx->point_size_attrib.buffer_obj);
        return w.written;
    default:
        // The caller passes this 0 on as its own result, meaning that the pname was not
        // recognised.
        return 0;
    }
}

// Point state: integers rounded. The count of values written.
template <typename T>
u32 write_point_values(T *out, const float *values, int count) {
    // Unlike es1_writer, the integer branch rounds instead of going through the clamping
    // conversion, so a point size of 2.7 is reported as 3. The caller guarantees that out has room
    // for count values.
    for (int i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<T, u8>) {
            out[i] = values[i] != 0.0f;
        } else if constexpr (std::is_same_v<T, s32>) {
            out[i] = to_fixed(values[i]);
        } else if constexpr (std::is_same_v<T, u32>) {
            out[i] = static_cast<u32>(round_to_s32(values[i]));
        } else {
            out[i] = values[i];
        }
    }
    return static_cast<u32>(count);
}

// Turns the compact code kept in env_info back into the GL enum. The array order is the encoding,
// so it must stay in step with the code that stores the mode. Code 1 gives GL_MODULATE, and a code
// of 6 or more gives 0.
u32 env_mode_enum(u32 code) {
    constexpr u32 modes[] = {GL_ADD, GL_MODULATE, GL_DECAL, GL_BLEND, GL_REPLACE, GL_COMBINE};
    return code < 6 ? modes[code] : 0;
}

// The mask keeps the index inside the eight entries whatever the code is, so no range check is
// needed. The colour and alpha queries share this table.
u32 combine_enum(u32 code) {
    constexpr u32 functions[] = {GL_REPLACE,     GL_MODULATE, GL_ADD,      GL_ADD_SIGNED,
                                 GL_INTERPOLATE, GL_SUBTRACT, GL_DOT3_RGB, GL_DOT3_RGBA};
    return functions[code & 7];
}

// Seven sources are defined, so a code of 7 or more reads nothing from the table and gives 0. Code
// 4, for example, gives GL_CONSTANT.
u32 source_enum(u32 code) {
    constexpr u32 sources[] = {GL_TEXTURE,  GL_TEXTURE0,      GL_TEXTURE1, GL_TEXTURE2,
                               GL_CONSTANT, GL_PRIMARY_COLOR, GL_PREVIOUS};
    return code < 7 ? sources[code] : 0;
}

} // namespace

// The stack must never be empty, since active_matrix and the matrix queries call top() without
// checking. The identity is also GL's initial texture matrix.
gles1_texture_unit::gles1_texture_unit() {
    texture_mat_stack.push(glm::mat4(1.0f));
}

// Accepts exactly 0 and 1. Another value returns the error and leaves the old setting in place; a
// return of 0 means success, as in the other setters here.
u32 gles1_texture_unit::set_point_coord_replace(double value) {
    if (value != 0.0 && value != 1.0) {
        return gl_error::invalid_enum;
    }
    point_coord_replace = value != 0.0;
    return 0;
}

// Returns a GL error code, with 0 for success, and not a count of values as get_data does. On an
// error nothing is written to out.
u32 gles1_texture_unit::get_env(u32 target, u32 pname, void *out, gles_get_data_type type) const {
    // Boolean queries are refused up front, so the code below can treat a type that is neither
    // real nor fixed as integer.
    if (type != gles_get_data_type::integer && type != gles_get_data_type::real &&
        type != gles_get_data_type::fixed) {
        return gl_error::invalid_enum;
    }
    // One unscaled value (enums) or one scale.
    const auto single = [&](u32 value, bool scaled) {
        // Only a scale is converted to fixed point: an rgb_scale of 2 is returned as 2 * 65536 =
        // 131072 to a fixed query. Enums go out unscaled, since the guest compares them with GL
        // constants.
        if (type == gles_get_data_type::real) {
            *static_cast<float *>(out) = static_cast<float>(value);
        } else if (type == gles_get_data_type::fixed && scaled) {
            *static_cast<s32 *>(out) = to_fixed(value);
        } else {
            *static_cast<s32 *>(out) = static_cast<s32>(std::min<u32>(value, 0x7FFFFFFF));
        }
        return 0u;
    };
    // The point sprite target has a single parameter, so it is settled before the GL_TEXTURE_ENV
    // parameters are looked at.
    if (target == GL_POINT_SPRITE_OES) {
        if (pname != GL_COORD_REPLACE_OES) {
            return gl_error::invalid_enum;
        }
        return single(point_coord_replace ? 1 : 0, false);
    }
    if (target != GL_TEXTURE_ENV) {
        return gl_error::invalid_enum;
    }
    switch (pname) {
    case GL_TEXTURE_ENV_MODE:
        return single(env_mode_enum(env_info.env_mode()), false);
    case GL_COMBINE_RGB:
        return single(combine_enum(env_info.combine_rgb()), false);
    case GL_COMBINE_ALPHA:
        return single(combine_enum(env_info.combine_a()), false);
    case GL_SRC0_RGB:
    case GL_SRC1_RGB:
    case GL_SRC2_RGB:
        // The three source enums are consecutive, so the subtraction yields the argument index 0
        // to 2. The operand queries below rely on the same numbering.
        return single(source_enum(env_info.src_rgb(static_cast<int>(pname - GL_SRC0_RGB))), false);
    case GL_SRC0_ALPHA:
    case GL_SRC1_ALPHA:
    case GL_SRC2_ALPHA:
        return single(source_enum(env_info.src_a(static_cast<int>(pname - GL_SRC0_ALPHA))), false);
    case GL_OPERAND0_RGB:
    case GL_OPERAND1_RGB:
    case GL_OPERAND2_RGB:
        // Operands are stored as offsets from GL_SRC_COLOR (0x300): 0 is the source colour, 1 its
        // complement, 2 the source alpha and 3 its complement.
        return single(GL_SRC_COLOR + env_info.op_rgb(static_cast<int>(pname - GL_OPERAND0_RGB)), false);
    case GL_OPERAND0_ALPHA:
    case GL_OPERAND1_ALPHA:
    case GL_OPERAND2_ALPHA:
        // Uses the same base as the colour operands, so GL_SRC_ALPHA (0x302) is reported for a
        // code of 2, not 0.
        return single(GL_SRC_COLOR + env_info.op_a(static_cast<int>(pname - GL_OPERAND0_ALPHA)), false);
    case GL_RGB_SCALE:
        return single(rgb_scale, true);
    case GL_ALPHA_SCALE:
        return single(alpha_scale, true);
    case GL_TEXTURE_ENV_COLOR:
        for (int i = 0; i < 4; ++i) {
            const double v = env_color[i];
            if (type == gles_get_data_type::real) {
                static_cast<float *>(out)[i] = env_color[i];
            } else if (type == gles_get_data_type::fixed) {
                static_cast<s32 *>(out)[i] = to_fixed(v);
            } else {
                // Integer queries map -1..1 onto the full signed range, which is one longer on the
                // negative side: 1.0 becomes 2147483647 and -1.0 becomes -2147483648. The product
                // is formed in double because a float can't hold 2147483647 and would round it up
                // past the range.
                static_cast<s32 *>(out)[i] = round_to_s32(v * (v < 0 ? 2147483648.0 : 2147483647.0));
            }
        }
        return 0;
    default:
        return gl_error::invalid_enum;
    }
}

// Sets up the state that isn't zero at the start in GL. The matrix stacks must get their first
// element here, as the rest of the class reads top() unconditionally.
egl_context_es1::egl_context_es1(std::shared_ptr<gles_object_namespace> ns)
    : egl_context_es_shared(std::move(ns)) {
    model_view_mat_stack.push(glm::mat4(1.0f));
    projection_mat_stack.push(glm::mat4(1.0f));
    palette_mats.fill(glm::mat4(1.0f));
    for (u32 i = 0; i < texture_unit_count; ++i) {
        texture_units[i].index = i;
    }
    // In GL light 0 starts with white diffuse and specular colours, unlike the other lights, so it
    // alone is adjusted here.
    for (float &v : lights[0].diffuse) {
        v = 1.0f;
    }
    for (float &v : lights[0].specular) {
        v = 1.0f;
    }
}

// Queues the destruction of this context's own driver objects, then lets the base class do the
// same for the shared part. Each handle is zeroed once queued, so a second call doesn't destroy it
// again.
void egl_context_es1::destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) {
    if (input_descs != 0) {
        builder.destroy(input_descs);
        input_descs = 0;
    }
    if (logic_op_dest_texture != 0) {
        builder.destroy(logic_op_dest_texture);
        logic_op_dest_texture = 0;
        // The charge goes with the texture it pays for; keeping it would count memory against the
        // account after the texture is gone.
        logic_op_dest_memory.release();
    }
    egl_context_es_shared::destroy(driver, builder);
}

// A deleted name may be handed out again, so an array still holding it would silently read the new
// buffer. The list is written out by hand: an attribute or texture unit added to the context has
// to be added here too.
void egl_context_es1::on_buffer_deleted(u32 name) {
    for (gles_vertex_attrib *a : {&vertex_attrib, &color_attrib, &normal_attrib, &matrix_index_attrib,
                                  &weight_attrib, &point_size_attrib, &texture_units[0].texcoord_attrib,
                                  &texture_units[1].texcoord_attrib, &texture_units[2].texcoord_attrib}) {
        if (a->buffer_obj == name) {
            a->buffer_obj = 0;
        }
    }
}

gles_driver_texture *egl_context_es1::binded_texture() {
    return texture_of_binding(texture_units[active_texture_unit].binded_texture_name);
}

// Returns 0 or a GL error, and on an error the unit keeps its previous binding. The object behind
// a name is made on first bind, not when the name is handed out.
u32 egl_context_es1::bind_texture(u32 target, u32 name) {
    gles_object_namespace &ns = *object_namespace;
    // A name the table doesn't know yields no slot, and the binding is then simply recorded at the
    // end.
    if (std::unique_ptr<gles_driver_object> *slot = ns.objects.get(name)) {
        gles_driver_object *object = slot->get();
        // The slot exists but is empty: the name was reserved and hasn't been used yet, so this
        // bind decides that it is a texture.
        if (!object) {
            common::host_memory_charge entry;
            // The memory is charged before the object is built, so a refusal leaves the name
            // without an object and the binding unchanged. The charge then moves into the table
            // along with the object.
            if (!entry.hold(memory_account, gles_driver_object::entry_host_bytes)) {
                return gl_error::out_of_memory;
            }
            object = ns.put_object(name, std::make_unique<gles_driver_texture>(ns), std::move(entry));
        }
        if (object->object_type() == gles_object_type::texture) {
            // The texture itself judges whether it can be used with this target. This has to come
            // before the name is stored, or a refused bind would still take effect.
            if (const u32 e = static_cast<gles_driver_texture *>(object)->try_bind(target)) {
                return e;
            }
        }
    }
    texture_units[active_texture_unit].binded_texture_name = name;
    return 0;
}

// Handles the switches that the shared context doesn't know, and returns false for an unknown cap
// so that the caller can report it. Most cases just change a flag, which is read back by
// is_enabled.
bool egl_context_es1::set_switch(u32 cap, bool on) {
    const auto flag = [on](u64 &word, u64 bit) {
        word = on ? (word | bit) : (word & ~bit);
    };
    switch (cap) {
    case GL_LIGHTING:
        flag(vertex_state_flags, gles1_vertex::lighting);
        return true;
    case GL_COLOR_MATERIAL:
        flag(vertex_state_flags, gles1_vertex::color_material);
        return true;
    case GL_FOG:
        flag(fragment_state_flags, gles1_fragment::fog);
        return true;
    case GL_NORMALIZE:
        flag(vertex_state_flags, gles1_vertex::normalize);
        return true;
    case GL_ALPHA_TEST:
        flag(fragment_state_flags, gles1_fragment::alpha_test);
        return true;
    case GL_COLOR_LOGIC_OP:
        flag(enabled_caps, gles_cap::colour_logic_op);
        // In GL an enabled logic op takes the place of blending, so driver blending is forced off
        // meanwhile. The guest's own blend setting stays in enabled_caps and is put back from
        // there when the logic op is switched off.
        cmd_builder.set_feature(drivers::graphics_feature::blend, on ? false : (enabled_caps & gles_cap::blend) != 0);
        return true;
    case GL_TEXTURE_2D:
        // Texturing is a property of the unit, so the result depends on the active unit at the
        // time of the call.
        texture_units[active_texture_unit].texturing = on;
        return true;
    case GL_RESCALE_NORMAL:
        flag(vertex_state_flags, gles1_vertex::rescale_normal);
        return true;
    case GL_MATRIX_PALETTE_OES:
        flag(vertex_state_flags, gles1_vertex::matrix_palette);
        return true;
    case GL_POINT_SPRITE_OES:
        point_sprite_enabled = on;
        return true;
    default:
        break;
    }
    // The plane enums are consecutive and so are the flag bits: GL_CLIP_PLANE2 sets clip_plane0
    // shifted left by 2. The lights below work the same way.
    if (cap >= GL_CLIP_PLANE0 && cap <= GL_CLIP_PLANE5) {
        flag(fragment_state_flags, gles1_fragment::clip_plane0 << (cap - GL_CLIP_PLANE0));
        return true;
    }
    if (cap >= GL_LIGHT0 && cap <= GL_LIGHT7) {
        flag(vertex_state_flags, gles1_vertex::light0 << (cap - GL_LIGHT0));
        return true;
    }
    return false;
}

// The shared context is asked first, and set_switch runs only if that declines the cap. A cap
// handled by both would therefore never reach the ES 1 code.
bool egl_context_es1::enable(u32 cap) {
    return egl_context_es_shared::enable(cap) || set_switch(cap, true);
}

bool egl_context_es1::disable(u32 cap) {
    return egl_context_es_shared::disable(cap) || set_switch(cap, false);
}

// The return value says whether the cap is known, and out holds its state. For an unknown cap this
// function leaves out as it was, so check the result before using it.
bool egl_context_es1::is_enabled(u32 cap, bool &out) {
    if (egl_context_es_shared::is_enabled(cap, out)) {
        return true;
    }
    const auto bit = [&out](u64 word, u64 b) {
        out = (word & b) != 0;
        return true;
    };
    switch (cap) {
    case GL_LIGHTING:
        return bit(vertex_state_flags, gles1_vertex::lighting);
    case GL_COLOR_MATERIAL:
        return bit(vertex_state_flags, gles1_vertex::color_material);
    case GL_FOG:
        return bit(fragment_state_flags, gles1_fragment::fog);
    case GL_NORMALIZE:
        return bit(vertex_state_flags, gles1_vertex::normalize);
    case GL_ALPHA_TEST:
        return bit(fragment_state_flags, gles1_fragment::alpha_test);
    case GL_COLOR_LOGIC_OP:
        return bit(enabled_caps, gles_cap::colour_logic_op);
    case GL_TEXTURE_2D:
        out = texture_units[active_texture_unit].texturing;
        return true;
    case GL_RESCALE_NORMAL:
        return bit(vertex_state_flags, gles1_vertex::rescale_normal);
    case GL_MATRIX_PALETTE_OES:
        return bit(vertex_state_flags, gles1_vertex::matrix_palette);
    case GL_POINT_SPRITE_OES:
        out = point_sprite_enabled;
        return true;
    // The array caps can be queried here but are absent from set_switch, because GL turns them on
    // and off with glEnableClientState and not with glEnable.
    case GL_VERTEX_ARRAY:
        return bit(vertex_state_flags, gles1_vertex::vertex_array);
    case GL_NORMAL_ARRAY:
        return bit(vertex_state_flags, gles1_vertex::normal_array);
    case GL_COLOR_ARRAY:
        return bit(vertex_state_flags, gles1_vertex::color_array);
    case GL_TEXTURE_COORD_ARRAY:
        // There is one bit per texture unit, picked by the client active unit: with unit 2
        // selected the bit tested is texcoord_array0 shifted left by 2.
        return bit(vertex_state_flags, gles1_vertex::texcoord_array0 << active_client_texture);
    case GL_POINT_SIZE_ARRAY_OES:
        return bit(vertex_state_flags, gles1_vertex::point_size_array);
    default:
        break;
    }
    if (cap >= GL_CLIP_PLANE0 && cap <= GL_CLIP_PLANE5) {
        return bit(fragment_state_flags, gles1_fragment::clip_plane0 << (cap - GL_CLIP_PLANE0));
    }
    if (cap >= GL_LIGHT0 && cap <= GL_LIGHT7) {
        return bit(vertex_state_flags, gles1_vertex::light0 << (cap - GL_LIGHT0));
    }
    return false;
}

// Tries three sources in turn: the point state, the shared context, then the ES 1 table. The
// result is the number of values written, with 0 for an unknown pname or type, so a source that
// returns 0 passes the query on.
u32 egl_context_es1::get_data(drivers::graphics_driver *driver, u32 pname, void *out, gles_get_data_type type) {
    float point_values[3] = {};
    int point_count = 0;
    switch (pname) {
    case GL_POINT_SIZE:
        point_values[0] = point_size;
        point_count = 1;
        break;
    case GL_POINT_SIZE_MIN:
        point_values[0] = point_min_size;
        point_count = 1;
        break;
    case GL_POINT_SIZE_MAX:
        // Goes through point_size_max so that a query before the guest has set a maximum reports
        // the driver's limit.
        point_values[0] = point_size_max(driver);
        point_count = 1;
        break;
    case GL_POINT_FADE_THRESHOLD_SIZE:
        point_values[0] = point_fade_threshold_size;
        point_count = 1;
        break;
    case GL_POINT_DISTANCE_ATTENUATION:
        std::copy_n(point_dist_attenuation, 3, point_values);
        point_count = 3;
        break;
    case GL_ALIASED_POINT_SIZE_RANGE:
        // Both ends are preset to 1, which is the answer when there is no driver to ask.
        point_values[0] = point_values[1] = 1.0f;
        if (driver) {
            driver->query_extension_value(drivers::graphics_driver_extension_query::point_size_range, point_values);
        }
        point_count = 2;
        break;
    default:
        break;
    }
    // A nonzero count means the switch recognised the pname, so the query ends here even if the
    // type is not supported, and the shared table is not consulted.
    if (point_count) {
        switch (type) {
        case gles_get_data_type::integer:
            return write_point_values(static_cast<u32 *>(out), point_values, point_count);
        case gles_get_data_type::real:
            return write_point_values(static_cast<float *>(out), point_values, point_count);
        case gles_get_data_type::fixed:
            return write_point_values(static_cast<s32 *>(out), point_values, point_count);
        case gles_get_data_type::boolean:
            return write_point_values(static_cast<u8 *>(out), point_values, point_count);
        default:
            return 0;
        }
    }
    if (const u32 written = egl_context_es_shared::get_data(driver, pname, out, type)) {
        return written;
    }
    switch (type) {
    case gles_get_data_type::integer:
        return get_data_impl_es1(this, pname, static_cast<u32 *>(out), 255);
    case gles_get_data_type::real:
        return get_data_impl_es1(this, pname, static_cast<float *>(out), 1);
    case gles_get_data_type::fixed:
        return get_data_impl_es1(this, pname, static_cast<s32 *>(out), 65536);
    case gles_get_data_type::boolean:
        return get_data_impl_es1(this, pname, static_cast<u8 *>(out), 1);
    default:
        return 0;
    }
}

// Returns a reference into the live state, so matrix calls modify it in place. It names the matrix
// on top at this moment; after a push, a pop or a change of mode or unit it must be fetched again.
glm::mat4 &egl_context_es1::active_matrix() {
    switch (active_mat_stack) {
    case GL_PROJECTION:
        return projection_mat_stack.top();
    case GL_TEXTURE:
        return texture_units[active_texture_unit].texture_mat_stack.top();
    case GL_MATRIX_PALETTE_OES:
        return palette_mats[current_palette_mat_index];
    default:
        return model_view_mat_stack.top();
    }
}

// The sixteen logic ops run from GL_CLEAR (0x1500) to 0x150F, so clearing the low four bits must
// leave GL_CLEAR: 0x1503 passes and 0x1510 is refused. A refused op leaves the current one in
// force.
bool egl_context_es1::set_logic_op(u32 op) {
    if ((op & ~0xFu) != GL_CLEAR) {
        return false;
    }
    logic_op = op;
    return true;
}

// GL_COPY writes the source colour unchanged, which ordinary drawing does anyway, so the costly
// path through draw_logic_op is kept for the other ops.
bool egl_context_es1::needs_logic_op_emulation() const {
    return (enabled_caps & gles_cap::colour_logic_op) && logic_op != GL_COPY;
}

// A maximum set by the guest wins; until then it is the upper end of the driver's range, or 1
// without a driver.
float egl_context_es1::point_size_max(drivers::graphics_driver *driver) const {
    if (point_max_size) {
        return *point_max_size;
    }
    if (!driver) {
        return 1.0f;
    }
    float range[2] = {1.0f, 1.0f};
    driver->query_extension_value(drivers::graphics_driver_extension_query::point_size_range, range);
    return range[1];
}

// Reads three floats from params for the attenuation and one for the other parameters, so the
// caller must supply as many. Nothing is changed when an error is returned.
u32 egl_context_es1::set_point_parameter(u32 pname, const float *params) {
    if (pname == GL_POINT_DISTANCE_ATTENUATION) {
        std::copy_n(params, 3, point_dist_attenuation);
        return 0;
    }
    // The name is checked before the value, so an unknown pname gives invalid_enum even if its
    // value is negative.
    if (pname != GL_POINT_SIZE_MIN && pname != GL_POINT_SIZE_MAX && pname != GL_POINT_FADE_THRESHOLD_SIZE) {
        return gl_error::invalid_enum;
    }
    const float value = params[0];
    if (value < 0.0f) {
        return gl_error::invalid_value;
    }
    if (pname == GL_POINT_SIZE_MIN) {
        point_min_size = value;
    } else if (pname == GL_POINT_SIZE_MAX) {
        point_max_size = value;
    } else {
        point_fade_threshold_size = value;
    }
    return 0;
}

// Predicts the length of the list that gles1_logic_op_indices builds, so that draw_logic_op can
// refuse a large draw without allocating it. The two must agree for every mode. The arithmetic is
// 64-bit because a strip can need almost three times as many indices as vertices.
u64 gles1_logic_op_index_count(drivers::graphics_primitive_mode mode, s32 count) {
    const u64 n = static_cast<u64>(std::max(count, 0));
    using m = drivers::graphics_primitive_mode;
    switch (mode) {
    case m::points:
        return n;
    case m::lines:
        // An unpaired last vertex draws nothing: 5 vertices give 4 indices. Triangles drop
        // incomplete ones likewise, so 7 vertices give 6.
        return n / 2 * 2;
    case m::line_loop:
        // A loop has as many edges as vertices: 4 vertices make 4 lines, or 8 indices. Two
        // vertices still count as two edges, there and back, just as the builder emits them.
        return n >= 2 ? 2 * n : 0;
    case m::line_strip:
        return n >= 2 ? 2 * (n - 1) : 0;
    case m::triangles:
        return n / 3 * 3;
    case m::triangle_strip:
    case m::triangle_fan:
        // Each vertex after the second adds a triangle, so 5 vertices make 3 triangles and 9
        // indices.
        return n >= 3 ? 3 * (n - 2) : 0;
    default:
        return 0;
    }
}

// Unrolls strips, fans and loops into separate points, lines or triangles, so that draw_logic_op
// can cut the list between any two primitives. A null indices pointer means the vertices are taken
// in order from 0.
std::vector<u32> gles1_logic_op_indices(drivers::graphics_primitive_mode mode, s32 count, const u8 *indices,
                                        u32 index_size) {
    std::vector<u32> list;
    list.reserve(static_cast<std::size_t>(gles1_logic_op_index_count(mode, count)));
    const auto at = [&](s32 i) -> u32 {
        if (!indices) {
            return static_cast<u32>(i);
        }
        // Indices are read byte by byte, low byte first, so the pointer needs no alignment: the
        // bytes 0x34 0x12 give 0x1234. A size other than 2 is read as single bytes.
        const u8 *p = indices + static_cast<std::size_t>(i) * index_size;
        return index_size == 2 ? static_cast<u32>(p[0] | (p[1] << 8)) : p[0];
    };
    using m = drivers::graphics_primitive_mode;
    switch (mode) {
    case m::points:
        for (s32 i = 0; i < count; ++i) {
            list.push_back(at(i));
        }
        break;
    case m::lines:
        for (s32 i = 0; i + 1 < count; i += 2) {
            list.insert(list.end(), {at(i), at(i + 1)});
        }
        break;
    case m::line_loop:
        if (count >= 2) {
            for (s32 i = 0; i + 1 < count; ++i) {
                list.insert(list.end(), {at(i), at(i + 1)});
            }
            // The edge from the last vertex back to the first is what sets a loop apart from a
            // strip.
            list.insert(list.end(), {at(count - 1), at(0)});
        }
        break;
    case m::line_strip:
        for (s32 i = 0; i + 1 < count; ++i) {
            list.insert(list.end(), {at(i), at(i + 1)});
        }
        break;
    case m::triangles:
        for (s32 i = 0; i + 2 < count; i += 3) {
            list.insert(list.end(), {at(i), at(i + 1), at(i + 2)});
        }
        break;
    case m::triangle_strip:
        for (s32 i = 0; i + 2 < count; ++i) {
            if (i % 2 == 0) {
                list.insert(list.end(), {at(i), at(i + 1), at(i + 2)});
            } else {
                // Every second triangle of a strip runs the other way round, so its first two
                // vertices are swapped to keep one winding for face culling: in the strip 0 1 2 3
                // the second triangle becomes 2 1 3. The last vertex stays last, as flat shading
                // takes its colour from there.
                list.insert(list.end(), {at(i + 1), at(i), at(i + 2)});
            }
        }
        break;
    case m::triangle_fan:
        // Vertex 0 is shared by the whole fan, so 4 vertices give the triangles 0 1 2 and 0 2 3.
        for (s32 i = 1; i + 1 < count; ++i) {
            list.insert(list.end(), {at(0), at(i), at(i + 1)});
        }
        break;
    default:
        break;
    }
    return list;
}

// Chooses how many primitives share one copy of the framebuffer. More copies follow overlaps more
// closely but cost more, so their number is limited by a fixed maximum and by a pixel budget that
// a large surface uses up sooner.
u64 gles1_logic_op_batch(u64 primitives, s32 width, s32 height) {
    // The area is at least 1, since it is the divisor in the next step and a surface size may be
    // zero.
    const u64 area = std::max<u64>(u64(std::max(width, 0)) * u64(std::max(height, 0)), 1);
    const u64 copies = std::min({primitives, gles1_logic_op_max_copies,
                                 std::max<u64>(gles1_logic_op_copied_pixels / area, 1)});
    // Rounds up so that the batches cover everything: 10 primitives with 4 copies give (10 + 3) /
    // 4 = 3, drawn as 3, 3, 3 and 1. With no primitives the result is 1, which avoids dividing by
    // zero and keeps the caller's loop step nonzero.
    return copies == 0 ? 1 : (primitives + copies - 1) / copies;
}

// Logic ops need the colour already in the framebuffer, so that is copied to a texture the draw
// can read, and the primitives are drawn in batches with a new copy before each. Where memory runs
// out, GL_OUT_OF_MEMORY is recorded and nothing is drawn.
void egl_context_es1::draw_logic_op(drivers::graphics_driver *driver, egl_controller &controller,
                                    drivers::graphics_primitive_mode mode, s32 count, const u8 *indices,
                                    u32 index_size) {
    // Without a vertex array or a surface there is nothing to draw, and that is not an error.
    if (!(vertex_state_flags & gles1_vertex::vertex_array) || !draw_surface) {
        return;
    }
    // The list goes through the index pusher: one longer than it holds is
    // refused before it is built.
    if (gles1_logic_op_index_count(mode, count) * sizeof(u32) > index_pusher_size) {
        controller.push_error(this, gl_error::out_of_memory);
        return;
    }
    const std::vector<u32> list = gles1_logic_op_indices(mode, count, indices, index_size);
    if (list.empty()) {
        return;
    }
    // The copy has to match the driver bitmap, which is the guest's size times the surface's
    // current scale, so a scale change also leads to a new texture size below.
    const s32 w = static_cast<s32>(static_cast<float>(draw_surface->size.x) * draw_surface->current_scale);
    const s32 h = static_cast<s32>(static_cast<float>(draw_surface->size.y) * draw_surface->current_scale);
    const u64 copy_bytes = static_cast<u64>(std::max(w, 0)) * static_cast<u64>(std::max(h, 0)) * 4;
    // Four bytes per pixel are charged before the texture is created or resized, so a refused size
    // leaves the existing texture as it was.
    if (!logic_op_dest_memory.hold(memory_account, copy_bytes)) {
        controller.push_error(this, gl_error::out_of_memory);
        return;
    }
    if (logic_op_dest_texture == 0) {
        logic_op_dest_texture =
            drivers::create_texture(driver, 2, 0, drivers::texture_format::rgba, drivers::texture_format::rgba,
                                    drivers::texture_data_type::ubyte, nullptr, 0, vec3(w, h, 0), 0, 4);
        if (logic_op_dest_texture == 0) {
            // No texture was made, so its charge is given back.
            logic_op_dest_memory.release();
            controller.push_error(this, gl_error::out_of_memory);
            return;
        }
        // With nearest filtering a sample returns exactly one copied pixel; blending neighbours
        // would feed the logic op bits that were never in the framebuffer.
        cmd_builder.set_texture_filter(logic_op_dest_texture, true, drivers::filter_option::nearest);
        cmd_builder.set_texture_filter(logic_op_dest_texture, false, drivers::filter_option::nearest);
    } else if (logic_op_dest_size[0] != w || logic_op_dest_size[1] != h) {
        cmd_builder.recreate_texture(logic_op_dest_texture, 2, 0, drivers::texture_format::rgba,
                                     drivers::texture_format::rgba, drivers::texture_data_type::ubyte, nullptr, 0,
                                     vec3(w, h, 0), 0, 4);
    }
    // Remembered so that the next draw reuses the texture unless the surface size or scale has
    // changed.
    logic_op_dest_size[0] = w;
    logic_op_dest_size[1] = h;
    bind_unit_texture(logic_op_dest_texture, 3);
    u64 buffer = 0;
    u64 offset = 0;
    if (!push_client_bytes(index_buffer_pusher, index_pusher_size, driver, reinterpret_cast<const u8 *>(list.data()),
                           list.size() * sizeof(u32), buffer, offset)) {
        controller.push_error(this, gl_error::out_of_memory);
        return;
    }
    cmd_builder.set_index_buffer(buffer);
    using m = drivers::graphics_primitive_mode;
    // Counts indices per primitive after unrolling, so strips, loops and fans count like the plain
    // lines or triangles they have become. A line strip therefore has 2 and is drawn as lines.
    const u32 per = mode == m::points ? 1 : (mode == m::lines || mode == m::line_loop || mode == m::line_strip) ? 2 : 3;
    const m primitive = per == 1 ? m::points : per == 2 ? m::lines : m::triangles;
    const rect whole(vec2(0, 0), vec2(w, h));
    const u64 primitives = list.size() / per;
    const u64 batch = gles1_logic_op_batch(primitives, w, h);
    for (u64 k = 0; k < primitives; k += batch) {
        // Each batch adds commands, so a long draw is handed to the driver in pieces. The index
        // buffer is set again afterwards for the batches still to come.
        if (cmd_builder.size() > 11999) {
            flush_to_driver(controller, driver, false);
            cmd_builder.set_index_buffer(buffer);
        }
        // The last batch may be short: for 10 primitives in batches of 3, the one starting at 9
        // draws a single primitive.
        const u64 drawn = std::min(batch, primitives - k);
        // The copy has to come directly before its draw, so that this batch sees what the earlier
        // ones wrote. Primitives within one batch all read the same copy.
        cmd_builder.copy_framebuffer_to_texture(draw_surface->driver_bitmap, logic_op_dest_texture, 2, 0, whole, whole,
                                                false);
        // The start is a byte offset: the list's place in the pushed buffer plus 4 bytes per index
        // already drawn. For triangles, the batch starting at primitive 3 begins 3 * 3 * 4 = 36
        // bytes in.
        cmd_builder.draw_indexed(primitive, static_cast<int>(drawn * per), drivers::data_format::uint,
                                 static_cast<int>(offset + k * per * 4), 0);
    }
}

// The order of the visits is the layout of the archive, so the base class goes first and a new
// field must keep one fixed place. State added to the context has to be listed here or it will be
// missing from a saved state. The logic-op texture is left out, since draw_logic_op refills it
// before every batch.
void egl_context_es1::snapshot_state(kernel::state_archive &archive) {
    egl_context_es_shared::snapshot_state(archive);
    for (gles1_texture_unit &unit : texture_units) {
        archive.visit(unit.texture_mat_stack);
        // The binding is kept as a name, not a pointer. The unit's index is not listed because the
        // constructor sets it from the unit's position.
        archive(unit.binded_texture_name, unit.texcoord_attrib, unit.env_info, unit.alpha_scale, unit.rgb_scale,
                unit.current_texcoord, unit.env_color, unit.texturing, unit.point_coord_replace);
    }
    archive.visit(model_view_mat_stack);
    archive.visit(projection_mat_stack);
    archive(palette_mats, active_client_texture, active_mat_stack, current_palette_mat_index, vertex_attrib,
            color_attrib, normal_attrib, matrix_index_attrib, weight_attrib, point_size_attrib, point_size,
            point_min_size, point_max_size, point_fade_threshold_size, point_dist_attenuation, point_sprite_enabled,
            input_descs_first, input_descs_vertex_count, current_color, current_normal);
    archive(material_ambient, material_diffuse, material_specular, material_emission, material_shininess, fog_density,
            fog_start, fog_end, fog_color, lights, light_model_ambient, clip_planes, eye_clip_planes,
            vertex_state_flags, fragment_state_flags, alpha_test_ref, logic_op);
}

} // namespace tavrin::dispatch
