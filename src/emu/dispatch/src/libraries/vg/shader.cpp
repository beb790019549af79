// Guest OS thread only; compilation waits for the driver thread.

#include "libraries/vg/shader.h"
#include "libraries/vg/shader_text.h"

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <drivers/graphics/objects.h>

#include <common/log.h>

namespace tavrin::gnuVG {

namespace {
// Turns a capability set into a linked GLSL program and records the uniform, texture and draw
// commands that use it. The cache at the end builds a Shader on the first request for a set; the
// constructor generates both texts, logs them, links the program and looks up a binding for each
// name in this table. The table is indexed by Shader::uniform, so both orders must stay the same.
// A draw goes from set_builder through use_shader and the setters to one render call, which drops
// the builder again.
const char *const uniform_names[Shader::uniform_count] = {
    "u_textureMatrix", "u_textureSampler", "v_color",         "modelview_projection", "pre_translation",
    "m_texture",       "pxl_n_half_pxl_size", "p_texture",    "p_projection",         "surf2paint",
    "ctransform_scale", "ctransform_bias", "linear_normal",   "linear_start",         "linear_length",
    "radial",          "radius2",          "radial_denom",    "stop_colors",          "stop_invfactor",
    "stop_offsets",    "nr_stops",
};
} // namespace

// Numbers the lines in hexadecimal from 0, so the eleventh is shown as "a". Blank lines inside the
// text are kept, but a final newline adds no empty entry: after "x\n" the second pass finds an
// empty tail and stops.
void print_shader(const std::string &title, const std::string &text) {
    LOG_ERROR(hle_dispatcher, "{}", title);
    std::size_t start = 0;
    u32 line = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos && piece.empty()) {
            break;
        }
        LOG_ERROR(hle_dispatcher, "{:x}: {}", line++, piece);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

std::string Shader::build_vertex_shader(Capabilities caps) { return build_vertex_shader_text(caps); }

std::string Shader::build_fragment_shader(Capabilities caps) {
    LOG_ERROR(hle_dispatcher, "caps: {:x} -- gradient_spread_mask: {:x} -- {:x}", caps, caps::spread_mask,
              caps & caps::spread_mask);
    return build_fragment_shader_text(caps);
}

// Returns the linked program, or 0 after logging the driver's error. The modules serve just as
// input to the link, so their destruction is submitted after it whether or not it succeeded; the
// program handle passes to the caller.
u64 Shader::create_program(drivers::graphics_driver *driver, const std::string &vertex, const std::string &fragment,
                           drivers::shader_program_metadata &metadata) {
    std::string error;
    const u64 vs = drivers::create_shader_module(driver, vertex.data(), vertex.size(),
                                                 drivers::shader_module_type::vertex, &error);
    if (!vs) {
        LOG_ERROR(hle_dispatcher, "Vertex shader failed to compile with error: {}", error);
        return 0;
    }
    const u64 fs = drivers::create_shader_module(driver, fragment.data(), fragment.size(),
                                                 drivers::shader_module_type::fragment, &error);
    const u64 program = drivers::create_shader_program(driver, vs, fs, &metadata, &error);
    drivers::graphics_command_builder builder;
    builder.destroy(vs);
    if (fs) {
        builder.destroy(fs);
    }
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);
    if (!program) {
        LOG_ERROR(hle_dispatcher, "Program failed to link with error: {}", error);
        return 0;
    }
    return program;
}

Shader::Shader(drivers::graphics_driver *driver, Capabilities caps)
    : caps_(caps) {
    // The bindings stay at -1 when there is no driver or the program fails, so binding() has a
    // defined answer in those cases too.
    for (int &b : bindings_) {
        b = -1;
    }
    const std::string vertex = build_vertex_shader(caps);
    const std::string fragment = build_fragment_shader(caps);
    if (caps & (caps::gauss_horizontal | caps::gauss_vertical)) {
        LOG_ERROR(hle_dispatcher, "Caps debug, gauss: {:x}", caps);
    }
    print_shader("Vertex Shader:", vertex);
    print_shader("Fragment Shader:", fragment);
    // A null driver still gets the texts generated and logged, but program() stays 0 and no
    // uniform is looked up.
    if (!driver) {
        return;
    }
    // The header goes in front because GLSL wants #version before any other statement. It is not
    // part of the logged listing, so the compiled source has one line more than the listing on a
    // strict driver and two more otherwise.
    const std::string header = shader_version_header(driver->is_stricted());
    drivers::shader_program_metadata metadata;
    program_ = create_program(driver, header + vertex, header + fragment, metadata);
    if (!program_) {
        return;
    }
    for (int u = 0; u < uniform_count; ++u) {
        bindings_[u] = metadata.get_uniform_binding(uniform_names[u]);
    }
}

// The size is in bytes and must agree with the type: 64 for a mat4, 36 for a mat3, 16 for one
// vec4. Without a builder the value is dropped and not kept for a later draw.
void Shader::uniform_value(uniform u, drivers::shader_var_type type, const void *data, std::size_t size) {
    if (builder_) {
        builder_->set_dynamic_uniform(bindings_[u], type, data, size);
    }
}

void Shader::use_shader() {
    if (builder_) {
        builder_->use_program(program_);
    }
}

void Shader::set_matrix(const float m[16]) {
    uniform_value(modelview_projection, drivers::shader_var_type::mat4, m, 64);
}
void Shader::set_pre_translation(const float t[2]) {
    uniform_value(pre_translation, drivers::shader_var_type::real_vec2, t, 8);
}
void Shader::set_surf2paint_matrix(const float m[16]) {
    uniform_value(surf2paint, drivers::shader_var_type::mat4, m, 64);
}
void Shader::set_pattern_matrix(const float m[16]) {
    uniform_value(p_projection, drivers::shader_var_type::mat4, m, 64);
}
// Packs the size of a texel in xy and half of it in zw, as the blur call in the fragment text
// reads them. A 256 by 128 pattern gives 1/256, 1/128, 1/512 and 1/256. Both sizes are divisors
// and must not be zero.
void Shader::set_pattern_size(float width, float height) {
    const float v[4] = {1.0f / width, 1.0f / height, 0.5f / width, 0.5f / height};
    uniform_value(pxl_n_half_pxl_size, drivers::shader_var_type::real_vec4, v, 16);
}
void Shader::set_color(const float rgba[4]) { uniform_value(v_color, drivers::shader_var_type::real_vec4, rgba, 16); }
// The layout of p is start x, start y, normal x, normal y, length. The fragment text divides by
// the length, so it must not be zero.
void Shader::set_linear_parameters(const float p[5]) {
    uniform_value(linear_start, drivers::shader_var_type::real_vec2, p, 8);
    uniform_value(linear_normal, drivers::shader_var_type::real_vec2, p + 2, 8);
    uniform_value(linear_length, drivers::shader_var_type::real, p + 4, 4);
}
void Shader::set_radial_parameters(const float p[6]) {
    uniform_value(radial, drivers::shader_var_type::real_vec4, p, 16);
    uniform_value(radius2, drivers::shader_var_type::real, p + 4, 4);
    uniform_value(radial_denom, drivers::shader_var_type::real, p + 5, 4);
}
// The shader arrays hold 32 stops and the text reads stop_colors[nr_stops - 1], so n must lie
// between 1 and 32. Each colour is four floats: three stops send 12 bytes of offsets, 12 of
// factors and 48 of colours.
void Shader::set_color_ramp(int n, const float *offsets, const float *inverse_factors, const float *colours) {
    uniform_value(stop_offsets, drivers::shader_var_type::real, offsets, 4 * static_cast<std::size_t>(n));
    uniform_value(stop_invfactor, drivers::shader_var_type::real, inverse_factors, 4 * static_cast<std::size_t>(n));
    uniform_value(stop_colors, drivers::shader_var_type::real_vec4, colours, 16 * static_cast<std::size_t>(n));
    uniform_value(nr_stops, drivers::shader_var_type::integer, &n, 4);
}
void Shader::set_color_transform(const float scale[4], const float bias[4]) {
    uniform_value(ctransform_scale, drivers::shader_var_type::real_vec4, scale, 16);
    uniform_value(ctransform_bias, drivers::shader_var_type::real_vec4, bias, 16);
}
void Shader::set_texture_matrix(const float m[9]) {
    uniform_value(u_textureMatrix, drivers::shader_var_type::mat3, m, 36);
}
// The mask uses slot 1, the pattern 2 and the image 3, so one draw can have all three bound
// without one replacing another.
void Shader::set_mask_texture(u64 texture) {
    if (builder_) {
        builder_->bind_texture(texture, 1);
        builder_->set_texture_for_shader(1, bindings_[m_texture], drivers::shader_module_type::fragment);
    }
}
void Shader::set_pattern_texture(u64 texture, drivers::addressing_option addressing) {
    if (builder_) {
        builder_->set_texture_addressing_mode(texture, drivers::addressing_direction::s, addressing);
        builder_->set_texture_addressing_mode(texture, drivers::addressing_direction::t, addressing);
        builder_->bind_texture(texture, 2);
        builder_->set_texture_for_shader(2, bindings_[p_texture], drivers::shader_module_type::fragment);
    }
}
void Shader::set_texture(u64 texture) {
    if (builder_) {
        builder_->bind_texture(texture, 3);
        builder_->set_texture_for_shader(3, bindings_[u_textureSampler], drivers::shader_module_type::fragment);
    }
}
// Both render calls clear the builder, even when there was none to draw with. The next draw must
// call set_builder again, or its setters and its draw record nothing.
void Shader::render_triangles(int first, int count) {
    if (builder_) {
        builder_->draw_arrays(drivers::graphics_primitive_mode::triangles, first, count, 1);
    }
    builder_ = nullptr;
}
void Shader::render_elements(u64 index_buffer, u64 offset, int count) {
    if (builder_) {
        builder_->set_index_buffer(index_buffer);
        builder_->draw_indexed(drivers::graphics_primitive_mode::triangles, count, drivers::data_format::uint,
                               static_cast<int>(offset), 0);
    }
    builder_ = nullptr;
}

// The driver matters just on the first request for a set; later calls return the stored shader
// whatever driver they pass. The map owns the shader, and its address stays the same while other
// sets are added.
Shader *ShaderMan::get_shader(drivers::graphics_driver *driver, Shader::Capabilities caps) {
    auto &slot = shaders_[static_cast<s32>(caps)];
    if (!slot) {
        slot = std::make_unique<Shader>(driver, caps);
    }
    return slot.get();
}

} // namespace tavrin::gnuVG
