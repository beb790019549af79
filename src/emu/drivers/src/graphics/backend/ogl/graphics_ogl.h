#pragma once

#include <graphics/backend/graphics_driver_shared.h>

#include "common_ogl.h"
#include "fb_ogl.h"
#include "shader_ogl.h"
#include "texture_ogl.h"

#include <drivers/graphics/context.h>
#include <drivers/graphics/request_queue.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::drivers {

enum ogl_feature_flag : u32 {
    feature_native_etc2 = 0x1,
    feature_native_pvrtc = 0x2,
    feature_anisotropic_filtering = 0x4,
    feature_es31_compatibility = 0x8,
    feature_es2_compatibility = 0x10
};

// Uniform and attribute locations of one built-in program (-1: absent).
struct builtin_program_locations {
    GLint color = -1;
    GLint proj = -1;
    GLint model = -1;
    GLint invert = -1;
    GLint tex = -1;
    GLint mask = -1;
    GLint flat = -1;
    GLint texel_delta = -1;
    GLint pixel_delta = -1;
    GLint point_size = -1;
    GLint pattern = -1;
    GLint viewport = -1;
    GLint in_position = 0;
    GLint in_texcoord = 1;
};

// The last values a run of 2D draws sent to one built-in program's uniforms,
// so that each draw sends only what changed. `known` holds one bit per field.
struct builtin_uniform_values {
    std::array<float, 16> model{};
    std::array<float, 16> proj{};
    std::array<float, 4> color{};
    std::array<float, 2> viewport{};
    std::array<float, 2> texel_delta{};
    std::array<float, 2> pixel_delta{};
    float point_size = 0.0f;
    float invert = 0.0f;
    float flat = 0.0f;
    u32 pattern = 0;
    GLint tex = 0;
    GLint mask = 0;
    u32 known = 0;
};

// What a run of 2D commands has bound, so that its draws skip rebinding what
// did not change. It holds only while 2D commands follow one another: any
// other command may rebind or touch the built-in objects, and so does the
// frontend between lists. GL thread only, as is all drawing.
struct draw_2d_state {
    static constexpr GLuint unknown = ~0u;
    GLuint program = unknown;
    GLuint vertex_array = unknown;
    GLuint array_buffer = unknown;
    GLenum active_unit = 0;
    const drawable *unit_source[2] = {};
    // Attribute locations the sprite vertex array points at (-1: not yet).
    GLint sprite_position = -1;
    GLint sprite_texcoord = -1;
    // What the pen vertex array's attribute 0 reads: 0 unknown, 1 floats
    // (lines), 2 integers (polygon outlines).
    int pen_format = 0;
    // The sprite buffer's vertices, valid while sprite_vertices_known.
    float sprite_vertices[16] = {};
    bool sprite_vertices_known = false;
    builtin_uniform_values sprite, mask, upscaled, brush, pen;
};

// The GL state the frontend had before the core drew (opcodes 67 and 68).
struct ogl_saved_state {
    GLint program = 0;
    GLint texture_2d = 0;
    GLint active_texture = GL_TEXTURE0;
    GLint array_buffer = 0;
    GLint element_buffer = 0;
    GLint vertex_array = 0;
    GLint blend_src_rgb = GL_ONE;
    GLint blend_src_alpha = GL_ONE;
    GLint blend_dst_rgb = GL_ZERO;
    GLint blend_dst_alpha = GL_ZERO;
    GLint blend_equation_rgb = GL_FUNC_ADD;
    GLint blend_equation_alpha = GL_FUNC_ADD;
    GLint viewport[4] = {};
    GLint scissor[4] = {};
    u8 blend = 0;
    u8 cull_face = 0;
    u8 depth_test = 0;
    u8 scissor_test = 0;
};

// The OpenGL driver: the queue of lists, the run loop on the thread that owns
// the GL context, and the executors that need OpenGL.
class ogl_graphics_driver : public shared_graphics_driver {
    request_queue<command_list> list_queue{ 128 };

    std::unique_ptr<ogl_shader_program> sprite_program;
    std::unique_ptr<ogl_shader_program> brush_program;
    std::unique_ptr<ogl_shader_program> mask_program;
    std::unique_ptr<ogl_shader_program> pen_program;
    std::unique_ptr<ogl_shader_program> upscaled_program;
    builtin_program_locations sprite_loc;
    builtin_program_locations brush_loc;
    builtin_program_locations mask_loc;
    builtin_program_locations pen_loc;
    builtin_program_locations upscaled_loc;

    GLuint sprite_vertex_array = 0;
    GLuint sprite_vertex_buffer = 0;
    GLuint quad_index_buffer = 0;
    GLuint brush_vertex_array = 0;
    GLuint brush_vertex_buffer = 0;
    GLuint pen_vertex_array = 0;
    GLuint pen_vertex_buffer = 0;
    GLuint polygon_index_buffer = 0;
    // Bytes of storage in the pen and polygon index buffers, reused by later
    // draws that fit.
    GLsizeiptr pen_buffer_bytes = 0;
    GLsizeiptr polygon_index_bytes = 0;
    draw_2d_state draw_2d;
    // Lines waiting to be drawn together, two points each: consecutive line
    // commands share their pen, and anything else draws them first.
    std::vector<float> pending_lines;

    ogl_saved_state saved_state;
    std::atomic<bool> driver_aborted{ false };
    std::atomic<bool> surface_update_pending{ false };
    u64 active_input_layout = 0; // handle of the bound input descriptors, 0 none
    std::array<u32, max_vertex_buffer_slots> vertex_buffer_slots{};
    u32 index_buffer = 0;
    void *new_surface = nullptr;
    vec2 new_surface_size{ 0, 0 };
    bool stricted = false;
    bool force_bgra_conversion = false;
    bool line_width_supported = true;
    int max_texture_dimension = 2048;
    float point_size = 1.0f;
    u8 current_pen_style = 0;
    u32 feature_flags = 0;
    std::unique_ptr<graphics::gl_context> context;

    // The filter names are set from any thread and read on the GL thread.
    mutable std::mutex upscale_lock;
    std::string pending_upscale_shader;
    std::string active_upscale_shader = "Default";
    // GL thread only. The filter `upscaled_program` was built from, and the
    // others built before, by name: the window server chooses a filter again
    // at every change of focus. A null entry did not build.
    std::string upscaled_program_filter;
    std::map<std::string, std::unique_ptr<ogl_shader_program>> kept_upscale_programs;
    u32 upscale_filter_builds = 0;

    float max_anisotropy = 1.0f;
    float point_size_range[2] = { 1.0f, 1.0f };

    void find_host_features();
    void look_up_locations(ogl_shader_program *program, builtin_program_locations &loc, bool attributes);
    void destroy_builtin_objects();

    // 2D drawing.
    void clip_rect(command &cmd, bool bitmap_rect);
    void clear(command &cmd);
    void draw_bitmap(command &cmd);
    void draw_rectangle(const rect &r);
    void draw_line(command &cmd);
    void draw_polygon(command &cmd);
    void clip_region(command &cmd);
    void set_line_width(command &cmd);
    bool prepare_draw_lines_shared();
    void use_builtin(ogl_shader_program *program);
    void bind_2d_vertex_array(GLuint vertex_array, GLuint array_buffer);
    void bind_2d_source(drawable *source, int unit);
    void fill_2d_buffer(GLenum target, GLsizeiptr &capacity, GLsizeiptr bytes, const void *data);
    // Ends a run of 2D commands: the GL state is then what the draws left
    // before they kept it, and nothing is assumed about it any more.
    void end_2d_run();
    void draw_pending_lines();

    // Render state and 3D drawing.
    void set_feature(command &cmd);
    void blend_formula(command &cmd);
    void set_stencil_pass_condition(command &cmd);
    void set_stencil_action(command &cmd);
    void set_stencil_mask(command &cmd);
    void set_texture_anisotrophy(command &cmd);
    void set_uniform(command &cmd);
    void bind_vertex_buffers(command &cmd);
    void bind_index_buffer(command &cmd);
    void bind_framebuffer(command &cmd);
    void set_texture_for_shader(command &cmd);
    void draw_array(command &cmd);
    void draw_indexed(command &cmd);
    void bind_input_descriptors(command &cmd);
    void read_framebuffer(command &cmd);
    void save_gl_state();
    void load_gl_state();
    void copy_framebuffer_to_texture(command &cmd);
    void present(command &cmd);

    void execute_list(command_list &list);
    template <typename F>
    void for_each_gl_object(F &&visit);

    input_descriptors_ogl *active_input_descriptors();

    // Which buffer each vertex slot and the index buffer named, by handle,
    // across a rebuild (the GL names change). While released no list runs.
    std::array<u64, max_vertex_buffer_slots> kept_slot_handles{};
    u64 kept_index_handle = 0;
    bool gl_released = false;

public:
    explicit ogl_graphics_driver(const window_system_info &info);
    // With a context made elsewhere (a host other than the frontend's).
    ogl_graphics_driver(const window_system_info &info, std::unique_ptr<graphics::gl_context> gl_context);
    ~ogl_graphics_driver() override;

    void run() override;
    void abort() override;
    bool aborted() const override {
        return driver_aborted.load();
    }
    void wait_for(int *status) override;
    bool is_stricted() const override {
        return stricted;
    }
    int max_texture_size() const override {
        return max_texture_dimension;
    }
    bool run_once(int timeout) override;
    void set_viewport(const rect &viewport) override;
    void update_surface(void *surface) override;
    void update_surface_size(const vec2 &size) override;
    void submit_command_list(command_list &list) override;
    void set_upscale_shader(const std::string &name) override;
    std::string get_active_upscale_shader() const override;
    bool support_extension(graphics_driver_extension extension) override;
    bool query_extension_value(graphics_driver_extension_query query, void *data) override;
    void dispatch(command &cmd) override;
    void bind_swapchain_framebuf() override;

    void do_init();
    void commit_upscale_shader_change();

    // Reads back bitmaps, textures and buffers and deletes every GL object,
    // keeping the handle tables; the rebuild makes them again with those
    // contents and links the programs again from their kept sources.
    void release_gl_objects() override;
    void rebuild_gl_objects() override;

    bool has_context() const {
        return context != nullptr;
    }
    graphics::gl_context *get_context() const {
        return context.get();
    }
    u32 get_feature_flags() const {
        return feature_flags;
    }
    ogl_host_facts host_facts() const;
    // The programs' state, for inspection.
    bool builtin_programs_ready() const {
        return sprite_program != nullptr;
    }
    // How many times a filter's program has been compiled and linked.
    u32 upscale_filter_build_count() const {
        return upscale_filter_builds;
    }
    u32 active_upscale_program_name() const {
        return upscaled_program ? upscaled_program->program_name() : 0;
    }
    u32 swapchain_framebuffer() const {
        return context ? context->swapchain_framebuffer() : 0;
    }
};

// The OpenGL backend's object constructors, for the object factories.
const struct graphics_object_makers &ogl_object_makers();

} // namespace tavrin::drivers
