#pragma once

// The OpenGL ES 1.1 rendering context: the whole fixed-function state held
// on the host, folded into generated shaders at each draw. Guest OS thread,
// inside dispatch calls under the kernel lock; nothing here is locked.

#include "libraries/gles_shared/gles_context.h"

#include <glm/glm.hpp>

#include <common/types.h>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <stack>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::dispatch {

using gles_matrix_stack = std::stack<glm::mat4, std::deque<glm::mat4>>;

// One texture unit's environment, packed: mode, sources, operands and the
// combine functions (see the shader generator for the field layout).
struct gles_texture_env_info {
    enum source_type : u32 {
        source_texture = 0,
        source_texture0 = 1,
        source_texture1 = 2,
        source_texture2 = 3,
        source_constant = 4,
        source_primary_color = 5,
        source_previous = 6
    };

    u64 word = 0x1354130981;

    u32 field(u32 shift, u32 bits) const { return static_cast<u32>((word >> shift) & ((u64{1} << bits) - 1)); }
    void set_field(u32 shift, u32 bits, u32 value) {
        const u64 mask = ((u64{1} << bits) - 1) << shift;
        word = (word & ~mask) | ((u64{value} << shift) & mask);
    }

    u32 env_mode() const { return field(0, 3); }
    u32 src_rgb(int i) const { return field(3 + 3 * i, 3); }
    u32 src_a(int i) const { return field(12 + 3 * i, 3); }
    u32 op_rgb(int i) const { return field(21 + 2 * i, 2); }
    u32 op_a(int i) const { return field(27 + 2 * i, 2); }
    u32 combine_rgb() const { return field(33, 3); }
    u32 combine_a() const { return field(36, 3); }
};

struct gles1_texture_unit {
    u32 index = 0;
    gles_matrix_stack texture_mat_stack;
    u32 binded_texture_name = 0;
    gles_vertex_attrib texcoord_attrib{4, 0x1406, 0, 0, 0}; // GL_FLOAT
    gles_texture_env_info env_info;
    u8 alpha_scale = 1;
    u8 rgb_scale = 1;
    float current_texcoord[4] = {0, 0, 0, 1};
    float env_color[4] = {0, 0, 0, 0};
    bool texturing = false;
    bool point_coord_replace = false;

    gles1_texture_unit();

    u32 set_point_coord_replace(double value);
    // glGetTexEnv* of this unit; the GL error, 0 for none.
    u32 get_env(u32 target, u32 pname, void *out, gles_get_data_type type) const;
};

struct gles1_light_info {
    float ambient[4] = {0, 0, 0, 1};
    float diffuse[4] = {0, 0, 0, 0};
    float specular[4] = {0, 0, 0, 0};
    float position[4] = {0, 0, 1, 0};
    float spot_direction[3] = {0, 0, -1};
    float spot_exponent = 0.0f;
    float spot_cutoff = 180.0f;
    float attenuation[3] = {1, 0, 0};
    float eye_position[4] = {0, 0, 1, 0};
    float eye_spot_direction[3] = {0, 0, 1};
};

// Bits of vertex_state_flags.
namespace gles1_vertex {
constexpr u64 vertex_array = 1u << 0;
constexpr u64 color_array = 1u << 1;
constexpr u64 normal_array = 1u << 2;
constexpr u64 rescale_normal = 1u << 4;
constexpr u64 normalize = 1u << 5;
constexpr u64 texcoord_array0 = 1u << 6;
constexpr u64 matrix_index_array = 1u << 14;
constexpr u64 weight_array = 1u << 15;
constexpr u64 matrix_palette = 1u << 16;
constexpr u32 vertex_units_shift = 17;
constexpr u64 lighting = 1u << 19;
constexpr u64 light0 = 1u << 20;
constexpr u64 two_side = 1u << 28;
constexpr u64 color_material = 1u << 29;
constexpr u64 point_size_array = 1u << 30;
constexpr u64 points = 1u << 31;
// The form of each enabled light, known when the draw is prepared and kept
// out of vertex_state_flags: bit 32 + i when light i is directional (its
// eye position has w 0), bit 40 + i when it is a positional spot light.
constexpr u32 light_directional_shift = 32;
constexpr u32 light_spot_shift = 40;
} // namespace gles1_vertex

// Bits of fragment_state_flags, with the per-draw bits above 13.
namespace gles1_fragment {
constexpr u64 alpha_test = 1u << 0;
constexpr u32 alpha_func_shift = 1;
constexpr u64 flat = 1u << 4;
constexpr u64 fog = 1u << 5;
constexpr u32 fog_mode_shift = 6;
constexpr u64 clip_plane0 = 1u << 8;
constexpr u64 coord_replace0 = 1u << 14;
constexpr u64 point_sprite = 1u << 17;
constexpr u64 logic_op = 1u << 18;
constexpr u32 logic_op_shift = 19;
} // namespace gles1_fragment

class gles1_shaderman;
struct gles1_shader_variables_info;

class egl_context_es1 : public egl_context_es_shared {
public:
    static constexpr std::size_t max_model_view_depth = 16;
    static constexpr std::size_t max_projection_depth = 2;
    static constexpr std::size_t max_texture_depth = 2;
    static constexpr u32 texture_unit_count = 3;

    gles_matrix_stack model_view_mat_stack;
    gles_matrix_stack projection_mat_stack;
    std::array<glm::mat4, 16> palette_mats;
    std::array<gles1_texture_unit, 3> texture_units;
    u32 active_client_texture = 0;
    u32 active_mat_stack = 0x1700; // GL_MODELVIEW
    u32 current_palette_mat_index = 0;
    // GL_FLOAT, GL_UNSIGNED_BYTE for the matrix indices
    gles_vertex_attrib vertex_attrib{4, 0x1406, 0, 0, 0};
    gles_vertex_attrib color_attrib{4, 0x1406, 0, 0, 0};
    gles_vertex_attrib normal_attrib{3, 0x1406, 0, 0, 0};
    gles_vertex_attrib matrix_index_attrib{0, 0x1401, 0, 0, 0};
    gles_vertex_attrib weight_attrib{0, 0x1406, 0, 0, 0};
    gles_vertex_attrib point_size_attrib{1, 0x1406, 0, 0, 0};
    float point_size = 1.0f;
    float point_min_size = 0.0f;
    std::optional<float> point_max_size;
    float point_fade_threshold_size = 1.0f;
    float point_dist_attenuation[3] = {1, 0, 0};
    bool point_sprite_enabled = false;
    u64 input_descs = 0;
    s32 input_descs_first = 0;
    // The vertices the kept layout's buffer ranges were checked for: a draw
    // of more checks them again.
    s32 input_descs_vertex_count = 0;
    float current_color[4] = {1, 1, 1, 1};
    float current_normal[3] = {0, 0, 1};
    float material_ambient[4] = {0.2f, 0.2f, 0.2f, 1.0f};
    float material_diffuse[4] = {0.8f, 0.8f, 0.8f, 1.0f};
    float material_specular[4] = {0, 0, 0, 1};
    float material_emission[4] = {0, 0, 0, 1};
    float material_shininess = 0.0f;
    float fog_density = 1.0f;
    float fog_start = 0.0f;
    float fog_end = 1.0f;
    float fog_color[4] = {0, 0, 0, 0};
    std::array<gles1_light_info, 8> lights;
    float light_model_ambient[4] = {0.2f, 0.2f, 0.2f, 1.0f};
    float clip_planes[6][4] = {};
    float eye_clip_planes[6][4] = {};
    u64 vertex_state_flags = 0;
    u64 fragment_state_flags = 0x4E;
    float alpha_test_ref = 0.0f;
    u32 logic_op = 0x1503; // GL_COPY
    u64 logic_op_dest_texture = 0;
    s32 logic_op_dest_size[2] = {0, 0};
    // The copy of the draw surface a logic-op draw reads, on the context's account.
    common::host_memory_charge logic_op_dest_memory;

    explicit egl_context_es1(std::shared_ptr<gles_object_namespace> ns = nullptr);

    void destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) override;
    egl_context_type context_type() const override { return egl_context_type::es1; }
    void snapshot_state(kernel::state_archive &archive) override;
    void on_buffer_deleted(u32 name) override;
    gles_driver_texture *binded_texture() override;
    bool prepare_for_draw(drivers::graphics_driver *driver, egl_controller &controller, kernel::process *process,
                          s32 first, s32 count, drivers::graphics_primitive_mode mode) override;
    bool enable(u32 cap) override;
    bool disable(u32 cap) override;
    bool is_enabled(u32 cap, bool &out) override;
    u32 get_data(drivers::graphics_driver *driver, u32 pname, void *out, gles_get_data_type type) override;
    u32 bind_texture(u32 target, u32 name) override;
    bool needs_logic_op_emulation() const override;
    // Without positions nothing is drawn, and nothing is reported.
    bool skips_draw() const override { return !(vertex_state_flags & gles1_vertex::vertex_array); }
    void draw_logic_op(drivers::graphics_driver *driver, egl_controller &controller,
                       drivers::graphics_primitive_mode mode, s32 count, const u8 *indices, u32 index_size) override;

    glm::mat4 &active_matrix();
    bool set_logic_op(u32 op);
    float point_size_max(drivers::graphics_driver *driver) const;
    u32 set_point_parameter(u32 pname, const float *params);

    bool prepare_vertex_buffer_and_descriptors(drivers::graphics_driver *driver, kernel::process *process, s32 first,
                                               s32 count, u32 textured);
    // False, GL_OUT_OF_MEMORY kept as the draw's error, when the context's
    // account cannot take a program not yet made.
    bool prepare_shader_program_for_draw(drivers::graphics_driver *driver, egl_controller &controller,
                                         u32 active_texture_mask);

    // A new list knows no uniform values: they are all uploaded again.
    void on_list_restarted() override {
        egl_context_es_shared::on_list_restarted();
        uniform_shadows_.clear();
        current_shadow_ = nullptr;
    }

protected:
    void forget_sent_state() override {
        egl_context_es_shared::forget_sent_state();
        current_program_ = 0;
        bound_layout_ = 0;
    }

private:
    void upload_uniforms(drivers::graphics_driver *driver, const gles1_shader_variables_info &vars, u64 fragment_flags,
                         u32 active_texture_mask);
    bool set_switch(u32 cap, bool on);
    u32 draw_error_ = 0;
    // The values this context's list has given each program's uniforms, by
    // slot: a value already given is not uploaded again. Other contexts'
    // lists run between this context's lists, so a list starts with none.
    // A slot holds at most a matrix; the palette has its own room.
    struct uniform_shadow {
        static constexpr std::size_t slot_bytes = 64;
        std::array<std::array<u8, slot_bytes>, 107> values;
        std::array<bool, 107> given{};
        std::array<glm::mat4, 16> palette;
        // Units whose sampler uniform this list has set.
        u32 samplers_given = 0;
        // Each light as its uniforms were last given, whole: a light that
        // equals it needs no look at its eight uniforms.
        std::array<gles1_light_info, 8> lights;
        u32 lights_given = 0;
    };
    std::unordered_map<u64, std::unique_ptr<uniform_shadow>> uniform_shadows_;
    uniform_shadow *current_shadow_ = nullptr;
    // The program this list uses now, 0 before its first draw.
    u64 current_program_ = 0;
    // The input layout this list has bound, 0 before its first draw: only
    // this context's binds reach the driver within its list.
    u64 bound_layout_ = 0;
    // A layout built on client arrays, kept while each array's guest bytes
    // equal the ones staged for it in the same pusher epoch: a draw that
    // gives the same bytes binds it again without building it. Valid while
    // attrib_changed stays clear and the states it was built for hold.
    struct kept_client_array {
        u32 address = 0;
        u64 size = 0;
        u64 offset = 0;
        u8 slot = 0;
    };
    std::array<kept_client_array, 9> kept_arrays_{};
    u32 kept_array_count_ = 0;
    bool layout_kept_for_arrays_ = false;
    u64 kept_epoch_ = 0;
    u64 kept_vertex_flags_ = 0;
    u32 kept_textured_ = 0;
    bool kept_arrays_unchanged(kernel::process *process);

public:
    // The GL error of the last failed vertex preparation (0 when it was
    // dropped without one).
    u32 last_draw_error() const { return draw_error_; }
};

// The index list that splits a draw into single primitives, and its length
// for count vertices, known before it is built.
std::vector<u32> gles1_logic_op_indices(drivers::graphics_primitive_mode mode, s32 count, const u8 *indices,
                                        u32 index_size);
u64 gles1_logic_op_index_count(drivers::graphics_primitive_mode mode, s32 count);

// Surface pixels one emulated draw may copy for its destination, and
// copies it may record: each copy takes the whole surface, and a draw of
// many primitives would keep the driver busy for minutes.
inline constexpr u64 gles1_logic_op_copied_pixels = u64{1} << 26;
inline constexpr u64 gles1_logic_op_max_copies = 4096;

// Primitives drawn after each copy of a width x height surface: one as
// long as the draw stays within both bounds, else as few as keep it there
// (primitives of one batch that overlap then see the destination from
// before the batch).
u64 gles1_logic_op_batch(u64 primitives, s32 width, s32 height);

// The extension string of OpenGL ES 1 is the dispatcher's get_es1_extensions.

} // namespace tavrin::dispatch
