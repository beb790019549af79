#pragma once

// A generated OpenVG shader program for one capability set, with the
// uniform setters that record driver commands, and the system's cache of
// them (owned by the EGL controller). Guest OS thread only.

#include <drivers/graphics/common.h>

#include <common/types.h>

#include <map>
#include <memory>
#include <string>

namespace tavrin::drivers {
class graphics_driver;
class graphics_command_builder;
class shader_program_metadata;
} // namespace tavrin::drivers

namespace tavrin::gnuVG {

void print_shader(const std::string &title, const std::string &text);

class Shader {
public:
    using Capabilities = u32;

    enum uniform : int {
        u_textureMatrix,
        u_textureSampler,
        v_color,
        modelview_projection,
        pre_translation,
        m_texture,
        pxl_n_half_pxl_size,
        p_texture,
        p_projection,
        surf2paint,
        ctransform_scale,
        ctransform_bias,
        linear_normal,
        linear_start,
        linear_length,
        radial,
        radius2,
        radial_denom,
        stop_colors,
        stop_invfactor,
        stop_offsets,
        nr_stops,
        uniform_count
    };

    Shader(drivers::graphics_driver *driver, Capabilities caps);

    static std::string build_vertex_shader(Capabilities caps);
    static std::string build_fragment_shader(Capabilities caps);
    static u64 create_program(drivers::graphics_driver *driver, const std::string &vertex,
                              const std::string &fragment, drivers::shader_program_metadata &metadata);

    u64 program() const { return program_; }
    int binding(uniform u) const { return bindings_[u]; }
    Capabilities capabilities() const { return caps_; }

    // The builder the next calls record into.
    void set_builder(drivers::graphics_command_builder *builder) { builder_ = builder; }

    void use_shader();
    void set_matrix(const float m[16]);
    void set_pre_translation(const float t[2]);
    void set_surf2paint_matrix(const float m[16]);
    void set_pattern_matrix(const float m[16]);
    void set_pattern_size(float width, float height);
    void set_color(const float rgba[4]);
    void set_linear_parameters(const float p[5]);
    void set_radial_parameters(const float p[6]);
    void set_color_ramp(int count, const float *offsets, const float *inverse_factors, const float *colours);
    void set_color_transform(const float scale[4], const float bias[4]);
    void set_texture_matrix(const float m[9]);
    void set_mask_texture(u64 texture);
    void set_pattern_texture(u64 texture, drivers::addressing_option addressing);
    void set_texture(u64 texture);
    void render_triangles(int first, int count);
    void render_elements(u64 index_buffer, u64 offset, int count);

private:
    void uniform_value(uniform u, drivers::shader_var_type type, const void *data, std::size_t size);

    u64 program_ = 0;
    int bindings_[uniform_count];
    Capabilities caps_;
    drivers::graphics_command_builder *builder_ = nullptr;
};

class ShaderMan {
public:
    // The cached shader for exactly this set, built now when it is new (also
    // when its program failed: it is not tried again).
    Shader *get_shader(drivers::graphics_driver *driver, Shader::Capabilities caps);
    std::size_t size() const { return shaders_.size(); }

private:
    std::map<s32, std::unique_ptr<Shader>> shaders_;
};

} // namespace tavrin::gnuVG
