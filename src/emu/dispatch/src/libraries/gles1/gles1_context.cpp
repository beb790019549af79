// The OpenGL ES 1 context: construction, capability switches, queries,
// texture binding and the logic-op emulation. Guest OS thread, inside
// dispatch calls under the kernel lock.

#include "libraries/gles1/gles1_context.h"
#include "libraries/egl/egl_controller.h"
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

constexpr u32 gl_texture_env = 0x2300;
constexpr u32 gl_point_sprite_oes = 0x8861;
constexpr u32 gl_coord_replace_oes = 0x8862;

// The ES 1 query table's conversions for one result type.
template <typename T>
struct es1_writer {
    T *out;
    u32 written = 0;

    T &at(int i) {
        written = std::max(written, static_cast<u32>(i) + 1);
        return out[i];
    }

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
    void value(int i, u32 v) {
        if constexpr (std::is_same_v<T, u8>) {
            at(i) = v != 0;
        } else if constexpr (std::is_same_v<T, s32>) {
            at(i) = static_cast<s32>(v);
        } else {
            at(i) = static_cast<T>(v);
        }
    }
    void matrix(const glm::mat4 &m) {
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                real(c * 4 + r, m[c][r]);
            }
        }
    }
};

template <typename T>
u32 get_data_impl_es1(egl_context_es1 *ctx, u32 pname, T *out, u32 colour_scale) {
    es1_writer<T> w{out};
    gles1_texture_unit &unit = ctx->texture_units[ctx->active_texture_unit];
    const gles1_texture_unit &client_unit = ctx->texture_units[ctx->active_client_texture];
    const egl_config config = ctx->draw_surface ? ctx->draw_surface->config : egl_config{};
    const auto attrib = [&](const gles_vertex_attrib &a, int what) {
        w.value(0, what == 0 ? static_cast<u32>(a.size) : what == 1 ? a.data_type : static_cast<u32>(a.stride));
    };
    switch (pname) {
    case 0x0B00:
        for (int i = 0; i < 4; ++i) {
            w.colour(i, ctx->current_color[i], colour_scale);
        }
        return w.written;
    case 0x0B02:
        for (int i = 0; i < 3; ++i) {
            w.real(i, ctx->current_normal[i]);
        }
        return w.written;
    case 0x0B03:
        for (int i = 0; i < 4; ++i) {
            w.real(i, unit.current_texcoord[i]);
        }
        return w.written;
    case 0x0B54:
        w.value(0, (ctx->fragment_state_flags & gles1_fragment::flat) ? 0x1D00 : 0x1D01);
        return w.written;
    case 0x0BA0:
        w.value(0, ctx->active_mat_stack);
        return w.written;
    case 0x0BA3:
        w.value(0, static_cast<u32>(ctx->model_view_mat_stack.size()));
        return w.written;
    case 0x0BA4:
        w.value(0, static_cast<u32>(ctx->projection_mat_stack.size()));
        return w.written;
    case 0x0BA5:
        w.value(0, static_cast<u32>(unit.texture_mat_stack.size()));
        return w.written;
    case 0x0BA6:
        w.matrix(ctx->model_view_mat_stack.top());
        return w.written;
    case 0x0BA7:
        w.matrix(ctx->projection_mat_stack.top());
        return w.written;
    case 0x0BA8:
        w.matrix(unit.texture_mat_stack.top());
        return w.written;
    case 0x0BC1:
        w.value(0, 0x0200 + static_cast<u32>((ctx->fragment_state_flags >> gles1_fragment::alpha_func_shift) & 7));
        return w.written;
    case 0x0BC2:
        w.real(0, ctx->alpha_test_ref);
        return w.written;
    case 0x0BF0:
        w.value(0, ctx->logic_op);
        return w.written;
    case 0x0D31:
        w.value(0, 8);
        return w.written;
    case 0x0D32:
        w.value(0, 6);
        return w.written;
    case 0x0D36:
    case 0x8842:
        w.value(0, 16);
        return w.written;
    case 0x0D38:
    case 0x0D39:
        w.value(0, 2);
        return w.written;
    case 0x0D50:
    case 0x86A4:
        w.value(0, 4);
        return w.written;
    case 0x0D52:
        w.value(0, config.red_bits());
        return w.written;
    case 0x0D53:
        w.value(0, config.green_bits());
        return w.written;
    case 0x0D54:
        w.value(0, config.blue_bits());
        return w.written;
    case 0x0D55:
        w.value(0, config.alpha_bits());
        return w.written;
    case 0x0D56:
        w.value(0, config.depth_bits());
        return w.written;
    case 0x0D57:
        w.value(0, config.stencil_bits());
        return w.written;
    case 0x807A:
    case 0x807B:
    case 0x807C:
        attrib(ctx->vertex_attrib, static_cast<int>(pname - 0x807A));
        return w.written;
    case 0x807E:
    case 0x807F:
        attrib(ctx->normal_attrib, static_cast<int>(pname - 0x807E + 1));
        return w.written;
    case 0x8081:
    case 0x8082:
    case 0x8083:
        attrib(ctx->color_attrib, static_cast<int>(pname - 0x8081));
        return w.written;
    case 0x8088:
    case 0x8089:
    case 0x808A:
        attrib(client_unit.texcoord_attrib, static_cast<int>(pname - 0x8088));
        return w.written;
    case 0x808E:
        w.value(0, ctx->vertex_attrib.offset);
        return w.written;
    case 0x808F:
        w.value(0, ctx->normal_attrib.offset);
        return w.written;
    case 0x84E1:
        w.value(0, 0x84C0 + ctx->active_client_texture);
        return w.written;
    case 0x84E2:
        w.value(0, 3);
        return w.written;
    case 0x8843:
        w.value(0, ctx->current_palette_mat_index);
        return w.written;
    case 0x8896:
        w.value(0, ctx->vertex_attrib.buffer_obj);
        return w.written;
    case 0x8897:
        w.value(0, ctx->normal_attrib.buffer_obj);
        return w.written;
    case 0x8898:
        w.value(0, ctx->color_attrib.buffer_obj);
        return w.written;
    case 0x889A:
        w.value(0, client_unit.texcoord_attrib.buffer_obj);
        return w.written;
    case 0x898A:
    case 0x898B:
        attrib(ctx->point_size_attrib, static_cast<int>(pname - 0x898A + 1));
        return w.written;
    case 0x8B9F:
        w.value(0, ctx->point_size_attrib.buffer_obj);
        return w.written;
    default:
        return 0;
    }
}

// Point state: integers rounded. The count of values written.
template <typename T>
u32 write_point_values(T *out, const float *values, int count) {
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

u32 env_mode_enum(u32 code) {
    constexpr u32 modes[] = {0x0104, 0x2100, 0x2101, 0x0BE2, 0x1E01, 0x8570};
    return code < 6 ? modes[code] : 0;
}

u32 combine_enum(u32 code) {
    constexpr u32 functions[] = {0x1E01, 0x2100, 0x0104, 0x8574, 0x8575, 0x84E7, 0x86AE, 0x86AF};
    return functions[code & 7];
}

u32 source_enum(u32 code) {
    constexpr u32 sources[] = {0x1702, 0x84C0, 0x84C1, 0x84C2, 0x8576, 0x8577, 0x8578};
    return code < 7 ? sources[code] : 0;
}

} // namespace

gles1_texture_unit::gles1_texture_unit() {
    texture_mat_stack.push(glm::mat4(1.0f));
}

u32 gles1_texture_unit::set_point_coord_replace(double value) {
    if (value != 0.0 && value != 1.0) {
        return gl_error::invalid_enum;
    }
    point_coord_replace = value != 0.0;
    return 0;
}

u32 gles1_texture_unit::get_env(u32 target, u32 pname, void *out, gles_get_data_type type) const {
    if (type != gles_get_data_type::integer && type != gles_get_data_type::real &&
        type != gles_get_data_type::fixed) {
        return gl_error::invalid_enum;
    }
    // One unscaled value (enums) or one scale.
    const auto single = [&](u32 value, bool scaled) {
        if (type == gles_get_data_type::real) {
            *static_cast<float *>(out) = static_cast<float>(value);
        } else if (type == gles_get_data_type::fixed && scaled) {
            *static_cast<s32 *>(out) = to_fixed(value);
        } else {
            *static_cast<s32 *>(out) = static_cast<s32>(std::min<u32>(value, 0x7FFFFFFF));
        }
        return 0u;
    };
    if (target == gl_point_sprite_oes) {
        if (pname != gl_coord_replace_oes) {
            return gl_error::invalid_enum;
        }
        return single(point_coord_replace ? 1 : 0, false);
    }
    if (target != gl_texture_env) {
        return gl_error::invalid_enum;
    }
    switch (pname) {
    case 0x2200:
        return single(env_mode_enum(env_info.env_mode()), false);
    case 0x8571:
        return single(combine_enum(env_info.combine_rgb()), false);
    case 0x8572:
        return single(combine_enum(env_info.combine_a()), false);
    case 0x8580:
    case 0x8581:
    case 0x8582:
        return single(source_enum(env_info.src_rgb(static_cast<int>(pname - 0x8580))), false);
    case 0x8588:
    case 0x8589:
    case 0x858A:
        return single(source_enum(env_info.src_a(static_cast<int>(pname - 0x8588))), false);
    case 0x8590:
    case 0x8591:
    case 0x8592:
        return single(0x0300 + env_info.op_rgb(static_cast<int>(pname - 0x8590)), false);
    case 0x8598:
    case 0x8599:
    case 0x859A:
        return single(0x0300 + env_info.op_a(static_cast<int>(pname - 0x8598)), false);
    case 0x8573:
        return single(rgb_scale, true);
    case 0x0D1C:
        return single(alpha_scale, true);
    case 0x2201:
        for (int i = 0; i < 4; ++i) {
            const double v = env_color[i];
            if (type == gles_get_data_type::real) {
                static_cast<float *>(out)[i] = env_color[i];
            } else if (type == gles_get_data_type::fixed) {
                static_cast<s32 *>(out)[i] = to_fixed(v);
            } else {
                static_cast<s32 *>(out)[i] = round_to_s32(v * (v < 0 ? 2147483648.0 : 2147483647.0));
            }
        }
        return 0;
    default:
        return gl_error::invalid_enum;
    }
}

egl_context_es1::egl_context_es1(std::shared_ptr<gles_object_namespace> ns)
    : egl_context_es_shared(std::move(ns)) {
    model_view_mat_stack.push(glm::mat4(1.0f));
    projection_mat_stack.push(glm::mat4(1.0f));
    palette_mats.fill(glm::mat4(1.0f));
    for (u32 i = 0; i < texture_unit_count; ++i) {
        texture_units[i].index = i;
    }
    for (float &v : lights[0].diffuse) {
        v = 1.0f;
    }
    for (float &v : lights[0].specular) {
        v = 1.0f;
    }
}

void egl_context_es1::destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) {
    if (input_descs != 0) {
        builder.destroy(input_descs);
        input_descs = 0;
    }
    if (logic_op_dest_texture != 0) {
        builder.destroy(logic_op_dest_texture);
        logic_op_dest_texture = 0;
    }
    egl_context_es_shared::destroy(driver, builder);
}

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

u32 egl_context_es1::bind_texture(u32 target, u32 name) {
    gles_object_namespace &ns = *object_namespace;
    if (std::unique_ptr<gles_driver_object> *slot = ns.objects.get(name)) {
        gles_driver_object *object = slot->get();
        if (!object) {
            object = ns.put_object(name, std::make_unique<gles_driver_texture>(ns));
        }
        if (object->object_type() == gles_object_type::texture) {
            if (const u32 e = static_cast<gles_driver_texture *>(object)->try_bind(target)) {
                return e;
            }
        }
    }
    texture_units[active_texture_unit].binded_texture_name = name;
    return 0;
}

bool egl_context_es1::set_switch(u32 cap, bool on) {
    const auto flag = [on](u64 &word, u64 bit) {
        word = on ? (word | bit) : (word & ~bit);
    };
    switch (cap) {
    case 0x0B50:
        flag(vertex_state_flags, gles1_vertex::lighting);
        return true;
    case 0x0B57:
        flag(vertex_state_flags, gles1_vertex::color_material);
        return true;
    case 0x0B60:
        flag(fragment_state_flags, gles1_fragment::fog);
        return true;
    case 0x0BA1:
        flag(vertex_state_flags, gles1_vertex::normalize);
        return true;
    case 0x0BC0:
        flag(fragment_state_flags, gles1_fragment::alpha_test);
        return true;
    case 0x0BF2:
        flag(enabled_caps, gles_cap::colour_logic_op);
        cmd_builder.set_feature(drivers::graphics_feature::blend, on ? false : (enabled_caps & gles_cap::blend) != 0);
        return true;
    case 0x0DE1:
        texture_units[active_texture_unit].texturing = on;
        return true;
    case 0x803A:
        flag(vertex_state_flags, gles1_vertex::rescale_normal);
        return true;
    case 0x8840:
        flag(vertex_state_flags, gles1_vertex::matrix_palette);
        return true;
    case 0x8861:
        point_sprite_enabled = on;
        return true;
    default:
        break;
    }
    if (cap >= 0x3000 && cap <= 0x3005) {
        flag(fragment_state_flags, gles1_fragment::clip_plane0 << (cap - 0x3000));
        return true;
    }
    if (cap >= 0x4000 && cap <= 0x4007) {
        flag(vertex_state_flags, gles1_vertex::light0 << (cap - 0x4000));
        return true;
    }
    return false;
}

bool egl_context_es1::enable(u32 cap) {
    return egl_context_es_shared::enable(cap) || set_switch(cap, true);
}

bool egl_context_es1::disable(u32 cap) {
    return egl_context_es_shared::disable(cap) || set_switch(cap, false);
}

bool egl_context_es1::is_enabled(u32 cap, bool &out) {
    if (egl_context_es_shared::is_enabled(cap, out)) {
        return true;
    }
    const auto bit = [&out](u64 word, u64 b) {
        out = (word & b) != 0;
        return true;
    };
    switch (cap) {
    case 0x0B50:
        return bit(vertex_state_flags, gles1_vertex::lighting);
    case 0x0B57:
        return bit(vertex_state_flags, gles1_vertex::color_material);
    case 0x0B60:
        return bit(fragment_state_flags, gles1_fragment::fog);
    case 0x0BA1:
        return bit(vertex_state_flags, gles1_vertex::normalize);
    case 0x0BC0:
        return bit(fragment_state_flags, gles1_fragment::alpha_test);
    case 0x0BF2:
        return bit(enabled_caps, gles_cap::colour_logic_op);
    case 0x0DE1:
        out = texture_units[active_texture_unit].texturing;
        return true;
    case 0x803A:
        return bit(vertex_state_flags, gles1_vertex::rescale_normal);
    case 0x8840:
        return bit(vertex_state_flags, gles1_vertex::matrix_palette);
    case 0x8861:
        out = point_sprite_enabled;
        return true;
    case 0x8074:
        return bit(vertex_state_flags, gles1_vertex::vertex_array);
    case 0x8075:
        return bit(vertex_state_flags, gles1_vertex::normal_array);
    case 0x8076:
        return bit(vertex_state_flags, gles1_vertex::color_array);
    case 0x8078:
        return bit(vertex_state_flags, gles1_vertex::texcoord_array0 << active_client_texture);
    case 0x8B9C:
        return bit(vertex_state_flags, gles1_vertex::point_size_array);
    default:
        break;
    }
    if (cap >= 0x3000 && cap <= 0x3005) {
        return bit(fragment_state_flags, gles1_fragment::clip_plane0 << (cap - 0x3000));
    }
    if (cap >= 0x4000 && cap <= 0x4007) {
        return bit(vertex_state_flags, gles1_vertex::light0 << (cap - 0x4000));
    }
    return false;
}

u32 egl_context_es1::get_data(drivers::graphics_driver *driver, u32 pname, void *out, gles_get_data_type type) {
    float point_values[3] = {};
    int point_count = 0;
    switch (pname) {
    case 0x0B11:
        point_values[0] = point_size;
        point_count = 1;
        break;
    case 0x8126:
        point_values[0] = point_min_size;
        point_count = 1;
        break;
    case 0x8127:
        point_values[0] = point_size_max(driver);
        point_count = 1;
        break;
    case 0x8128:
        point_values[0] = point_fade_threshold_size;
        point_count = 1;
        break;
    case 0x8129:
        std::copy_n(point_dist_attenuation, 3, point_values);
        point_count = 3;
        break;
    case 0x846D:
        point_values[0] = point_values[1] = 1.0f;
        if (driver) {
            driver->query_extension_value(drivers::graphics_driver_extension_query::point_size_range, point_values);
        }
        point_count = 2;
        break;
    default:
        break;
    }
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

glm::mat4 &egl_context_es1::active_matrix() {
    switch (active_mat_stack) {
    case 0x1701:
        return projection_mat_stack.top();
    case 0x1702:
        return texture_units[active_texture_unit].texture_mat_stack.top();
    case 0x8840:
        return palette_mats[current_palette_mat_index];
    default:
        return model_view_mat_stack.top();
    }
}

bool egl_context_es1::set_logic_op(u32 op) {
    if ((op & ~0xFu) != 0x1500) {
        return false;
    }
    logic_op = op;
    return true;
}

bool egl_context_es1::needs_logic_op_emulation() const {
    return (enabled_caps & gles_cap::colour_logic_op) && logic_op != 0x1503;
}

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

u32 egl_context_es1::set_point_parameter(u32 pname, const float *params) {
    if (pname == 0x8129) {
        std::copy_n(params, 3, point_dist_attenuation);
        return 0;
    }
    if (pname != 0x8126 && pname != 0x8127 && pname != 0x8128) {
        return gl_error::invalid_enum;
    }
    const float value = params[0];
    if (value < 0.0f) {
        return gl_error::invalid_value;
    }
    if (pname == 0x8126) {
        point_min_size = value;
    } else if (pname == 0x8127) {
        point_max_size = value;
    } else {
        point_fade_threshold_size = value;
    }
    return 0;
}

u64 gles1_logic_op_index_count(drivers::graphics_primitive_mode mode, s32 count) {
    const u64 n = static_cast<u64>(std::max(count, 0));
    using m = drivers::graphics_primitive_mode;
    switch (mode) {
    case m::points:
        return n;
    case m::lines:
        return n / 2 * 2;
    case m::line_loop:
        return n >= 2 ? 2 * n : 0;
    case m::line_strip:
        return n >= 2 ? 2 * (n - 1) : 0;
    case m::triangles:
        return n / 3 * 3;
    case m::triangle_strip:
    case m::triangle_fan:
        return n >= 3 ? 3 * (n - 2) : 0;
    default:
        return 0;
    }
}

std::vector<u32> gles1_logic_op_indices(drivers::graphics_primitive_mode mode, s32 count, const u8 *indices,
                                        u32 index_size) {
    std::vector<u32> list;
    list.reserve(static_cast<std::size_t>(gles1_logic_op_index_count(mode, count)));
    const auto at = [&](s32 i) -> u32 {
        if (!indices) {
            return static_cast<u32>(i);
        }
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
                list.insert(list.end(), {at(i + 1), at(i), at(i + 2)});
            }
        }
        break;
    case m::triangle_fan:
        for (s32 i = 1; i + 1 < count; ++i) {
            list.insert(list.end(), {at(0), at(i), at(i + 1)});
        }
        break;
    default:
        break;
    }
    return list;
}

void egl_context_es1::draw_logic_op(drivers::graphics_driver *driver, egl_controller &controller,
                                    drivers::graphics_primitive_mode mode, s32 count, const u8 *indices,
                                    u32 index_size) {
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
    const s32 w = static_cast<s32>(static_cast<float>(draw_surface->size.x) * draw_surface->current_scale);
    const s32 h = static_cast<s32>(static_cast<float>(draw_surface->size.y) * draw_surface->current_scale);
    if (logic_op_dest_texture == 0) {
        logic_op_dest_texture =
            drivers::create_texture(driver, 2, 0, drivers::texture_format::rgba, drivers::texture_format::rgba,
                                    drivers::texture_data_type::ubyte, nullptr, 0, vec3(w, h, 0), 0, 4);
        if (logic_op_dest_texture == 0) {
            controller.push_error(this, gl_error::out_of_memory);
            return;
        }
        cmd_builder.set_texture_filter(logic_op_dest_texture, true, drivers::filter_option::nearest);
        cmd_builder.set_texture_filter(logic_op_dest_texture, false, drivers::filter_option::nearest);
    } else if (logic_op_dest_size[0] != w || logic_op_dest_size[1] != h) {
        cmd_builder.recreate_texture(logic_op_dest_texture, 2, 0, drivers::texture_format::rgba,
                                     drivers::texture_format::rgba, drivers::texture_data_type::ubyte, nullptr, 0,
                                     vec3(w, h, 0), 0, 4);
    }
    logic_op_dest_size[0] = w;
    logic_op_dest_size[1] = h;
    cmd_builder.bind_texture(logic_op_dest_texture, 3);
    u64 buffer = 0;
    u64 offset = 0;
    if (!push_client_bytes(index_buffer_pusher, index_pusher_size, driver, reinterpret_cast<const u8 *>(list.data()),
                           list.size() * sizeof(u32), buffer, offset)) {
        controller.push_error(this, gl_error::out_of_memory);
        return;
    }
    cmd_builder.set_index_buffer(buffer);
    using m = drivers::graphics_primitive_mode;
    const u32 per = mode == m::points ? 1 : (mode == m::lines || mode == m::line_loop || mode == m::line_strip) ? 2 : 3;
    const m primitive = per == 1 ? m::points : per == 2 ? m::lines : m::triangles;
    const rect whole(vec2(0, 0), vec2(w, h));
    for (std::size_t k = 0; k * per < list.size(); ++k) {
        if (cmd_builder.size() > 11999) {
            flush_to_driver(controller, driver, false);
            cmd_builder.set_index_buffer(buffer);
        }
        cmd_builder.copy_framebuffer_to_texture(draw_surface->driver_bitmap, logic_op_dest_texture, 2, 0, whole, whole,
                                                false);
        cmd_builder.draw_indexed(primitive, static_cast<int>(per), drivers::data_format::uint,
                                 static_cast<int>(offset + k * per * 4), 0);
    }
}

void egl_context_es1::snapshot_state(kernel::state_archive &archive) {
    egl_context_es_shared::snapshot_state(archive);
    for (gles1_texture_unit &unit : texture_units) {
        archive.visit(unit.texture_mat_stack);
        archive(unit.binded_texture_name, unit.texcoord_attrib, unit.env_info, unit.alpha_scale, unit.rgb_scale,
                unit.current_texcoord, unit.env_color, unit.texturing, unit.point_coord_replace);
    }
    archive.visit(model_view_mat_stack);
    archive.visit(projection_mat_stack);
    archive(palette_mats, active_client_texture, active_mat_stack, current_palette_mat_index, vertex_attrib,
            color_attrib, normal_attrib, matrix_index_attrib, weight_attrib, point_size_attrib, point_size,
            point_min_size, point_max_size, point_fade_threshold_size, point_dist_attenuation, point_sprite_enabled,
            input_descs_first, current_color, current_normal);
    archive(material_ambient, material_diffuse, material_specular, material_emission, material_shininess, fog_density,
            fog_start, fog_end, fog_color, lights, light_model_ambient, clip_planes, eye_clip_planes,
            vertex_state_flags, fragment_state_flags, alpha_test_ref, logic_op);
}

} // namespace tavrin::dispatch
