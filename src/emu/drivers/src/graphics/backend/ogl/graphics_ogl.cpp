/*
 * Runs queued command lists on OpenGL: submit_command_list queues a list, run or run_once takes it
 * off on the thread that has the context, and dispatch turns its commands into GL calls. 2D draws
 * share built-in programs and quads, and draw_2d remembers what a run of them has bound or sent so
 * that repeats are skipped; dispatch ends the run before commands that may change those bindings.
 * 3D commands record buffers and layouts, which reach GL at the draw. release_gl_objects and
 * rebuild_gl_objects carry the objects across a lost context.
 */
#include "graphics_ogl.h"

#include <graphics/object_makers.h>

#include <drivers/graphics/context_libretro.h>

#include <common/log.h>
#include <common/path.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavrin::drivers {

namespace {
// Many command words pack two 32-bit values: 0x0000000200000001 gives 1 from lo32 and 2 from hi32.
u32 lo32(u64 v) {
    return static_cast<u32>(v);
}
u32 hi32(u64 v) {
    return static_cast<u32>(v >> 32);
}
// Copies the bits with no numeric conversion: 0x3F800000 becomes 1.0f. memcpy is used because
// reading a u32 through a float pointer breaks the aliasing rules.
float float_bits(u32 v) {
    float f = 0.0f;
    std::memcpy(&f, &v, 4);
    return f;
}
// Turns a command word back into the pointer it carries. Nothing is copied, so the memory must
// stay valid until the command has run.
template <typename T>
T *word_ptr(u64 v) {
    return reinterpret_cast<T *>(static_cast<std::uintptr_t>(v));
}
// The halves are signed: a low half of 0xFFFFFFFF gives x = -1.
vec2 word_vec2(u64 v) {
    return vec2{ static_cast<s32>(lo32(v)), static_cast<s32>(hi32(v)) };
}
// Uses two consecutive words, the position at index at and the size in the next one.
rect word_rect(const command &cmd, int at) {
    return rect{ word_vec2(cmd.data_[at]), word_vec2(cmd.data_[at + 1]) };
}

// Column-major 4x4 matrices for the 2D model transform.
using mat4 = std::array<float, 16>;

mat4 identity() {
    mat4 m{};
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    return m;
}

// Element (row, column) is at column * 4 + row. The product applies b first and a second, which
// fixes the order of the factors in draw_rectangle and draw_bitmap.
mat4 multiply(const mat4 &a, const mat4 &b) {
    mat4 r{};
    for (int c = 0; c < 4; c++) {
        for (int row = 0; row < 4; row++) {
            float sum = 0.0f;
            for (int k = 0; k < 4; k++) {
                sum += a[k * 4 + row] * b[c * 4 + k];
            }
            r[c * 4 + row] = sum;
        }
    }
    return r;
}

// The offsets sit in the fourth column, at 12 and 13, so they are added to a point whose w is 1.
mat4 translation(float x, float y) {
    mat4 m = identity();
    m[12] = x;
    m[13] = y;
    return m;
}

mat4 scaling(float x, float y) {
    mat4 m = identity();
    m[0] = x;
    m[5] = y;
    return m;
}

// A positive angle turns (1, 0) towards (0, 1): at 90 degrees the first column is (0, 1) and the
// second (-1, 0).
mat4 rotation_z(float radians) {
    mat4 m = identity();
    m[0] = std::cos(radians);
    m[1] = std::sin(radians);
    m[4] = -std::sin(radians);
    m[5] = std::cos(radians);
    return m;
}

// Two triangles, 0-1-2 and 0-3-1, share the diagonal from corner 0 at (0, 1) to corner 1 at (1, 0)
// and have the same winding. The quads below must keep this corner order.
constexpr u16 quad_indices[6] = { 0, 1, 2, 0, 3, 1 };
constexpr float brush_quad[8] = { 0, 1, 1, 0, 0, 0, 1, 1 };
// Four floats per corner: x, y, u, v. The flipped version has 1 - v in place of v, so corner (0,
// 1) reads v = 0 instead of 1.
constexpr float sprite_quad[16] = { 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1 };
constexpr float sprite_quad_flipped[16] = { 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0 };

// Indexed by pen style. Styles 1 to 5 pass the check in prepare_draw_lines_shared; entry 0 keeps
// the index equal to the style.
constexpr u16 pen_patterns[6] = { 0, 0xFFFF, 0x6666, 0x3F3F, 0xFF18, 0x7E66 };

// Bits of builtin_uniform_values::known. Each built-in program has its own set of values, because
// GL stores uniforms per program. A clear bit means the program's value is not known and has to be
// sent.
enum builtin_uniform_bit : u32 {
    uniform_model = 1 << 0,
    uniform_proj = 1 << 1,
    uniform_color = 1 << 2,
    uniform_viewport = 1 << 3,
    uniform_texel_delta = 1 << 4,
    uniform_pixel_delta = 1 << 5,
    uniform_point_size = 1 << 6,
    uniform_invert = 1 << 7,
    uniform_flat = 1 << 8,
    uniform_pattern = 1 << 9,
    uniform_tex = 1 << 10,
    uniform_mask = 1 << 11
};

// True when the value differs, bit for bit, from the one last sent (which it
// then replaces): only then does the uniform go to GL.
template <typename T>
bool uniform_changed(builtin_uniform_values &values, u32 bit, T &sent, const T &value) {
    // The known bit is tested first, since sent says nothing about the program before the first
    // upload. Comparing bits treats 0.0 and -0.0 as different, which costs no more than an extra
    // upload.
    if ((values.known & bit) && std::memcmp(&sent, &value, sizeof(T)) == 0) {
        return false;
    }
    std::memcpy(&sent, &value, sizeof(T));
    values.known |= bit;
    return true;
}

// The commands a run of 2D draws may hold without losing what it has bound:
// they touch no program, vertex array, buffer or texture binding.
bool keeps_2d_state(u32 opcode) {
    switch (opcode) {
    case graphics_driver_clip_rect:
    case graphics_driver_clip_bitmap_rect:
    case graphics_driver_set_viewport:
    case graphics_driver_set_bitmap_viewport:
    case graphics_driver_set_swapchain_size:
    case graphics_driver_set_ortho_size:
    case graphics_driver_clear:
    case graphics_driver_set_brush_color:
    case graphics_driver_draw_bitmap:
    case graphics_driver_draw_rectangle:
    case graphics_driver_draw_line:
    case graphics_driver_draw_polygon:
    case graphics_driver_set_point_size:
    case graphics_driver_set_pen_style:
    case graphics_driver_clip_bitmap_region:
    case graphics_driver_set_line_width:
        return true;
    // An opcode not listed ends the run, which costs some rebinding. A wrong entry above would be
    // worse: draw_2d would describe bindings that no longer hold.
    default:
        return false;
    }
}

// The index is the feature number in the command, so the order is fixed, and the limit of 11 in
// set_feature has to match the length.
constexpr GLenum feature_capabilities[12] = { GL_DEPTH_TEST, GL_STENCIL_TEST, GL_SCISSOR_TEST, GL_BLEND,
    GL_CULL_FACE, GL_LINE_SMOOTH, GL_MULTISAMPLE, GL_POLYGON_OFFSET_FILL, GL_SAMPLE_ALPHA_TO_COVERAGE,
    GL_SAMPLE_ALPHA_TO_ONE, GL_SAMPLE_COVERAGE, GL_DITHER };

host_path resource(const char *relative) {
    return runtime_resource_path(host_path(relative));
}

// A plain file name: no separator, no "..", not empty.
bool is_plain_filter_name(const std::string &name) {
    // The name is later joined to the resources/upscale directory, where a separator or ".." would
    // lead to a file elsewhere.
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos
        && name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

template <typename T>
std::unique_ptr<T> make_plain() {
    return std::make_unique<T>();
}

std::unique_ptr<buffer> make_ogl_buffer() {
    return std::make_unique<ogl_buffer>();
}
std::unique_ptr<texture> make_ogl_texture() {
    return std::make_unique<ogl_texture>();
}
std::unique_ptr<renderbuffer> make_ogl_renderbuffer() {
    return std::make_unique<ogl_renderbuffer>();
}
std::unique_ptr<shader_module> make_ogl_shader_module() {
    return std::make_unique<ogl_shader_module>();
}
std::unique_ptr<shader_program> make_ogl_shader_program() {
    return std::make_unique<ogl_shader_program>();
}
std::unique_ptr<input_descriptors> make_ogl_input_descriptors() {
    return std::make_unique<input_descriptors_ogl>();
}
// Here each level follows its drawable, while the constructor takes both drawables and then both
// levels, so the arguments are reordered.
std::unique_ptr<framebuffer> make_ogl_framebuffer(const std::vector<drawable *> &color_attachments,
    const std::vector<int> &color_levels, drawable *depth, int depth_level, drawable *stencil, int stencil_level) {
    return std::make_unique<ogl_framebuffer>(color_attachments, color_levels, depth, stencil, depth_level,
        stencil_level);
}
} // namespace

// The table is made at the first call and stays until the program ends, so callers can keep the
// reference.
const graphics_object_makers &ogl_object_makers() {
    static const graphics_object_makers makers{ make_ogl_buffer, make_ogl_texture, make_ogl_renderbuffer,
        make_ogl_shader_module, make_ogl_shader_program, make_ogl_input_descriptors, make_ogl_framebuffer };
    return makers;
}

// Makes a context for the window and delegates to the constructor below, where the setup is done.
ogl_graphics_driver::ogl_graphics_driver(const window_system_info &info)
    : ogl_graphics_driver(info, graphics::make_gl_context(info, false, true)) {
}

ogl_graphics_driver::ogl_graphics_driver(const window_system_info &info,
    std::unique_ptr<graphics::gl_context> gl_context)
    : shared_graphics_driver(graphic_api::opengl) {
    const char *force = std::getenv("TAVRIN_FORCE_BGRA_CONVERSION");
    // Only the exact text 1 turns this on; an unset variable or other text leaves it off.
    force_bgra_conversion = force && std::strcmp(force, "1") == 0;
    context = std::move(gl_context);
    // Without a context the object exists but has done no GL setup. The destructor,
    // release_gl_objects and rebuild_gl_objects test the pointer for this case.
    if (!context) {
        LOG_ERROR(driver_graphics, "OGL context failed to create!");
        return;
    }
    // The order counts: GL functions can be loaded and called only with a current context, and
    // find_host_features needs both the loaded functions and the value of stricted.
    context->make_current();
    init_gl_graphics_library(context->get_mode());
    list_queue.set_capacity(128);
    context->set_swap_interval(1);
    stricted = context->get_mode() == graphics::gl_context::mode::opengl_es;
    find_host_features();
}

// Reads limits and features from the current context. Flags are only added here, so
// rebuild_gl_objects clears them before it asks a new context.
void ogl_graphics_driver::find_host_features() {
    glGetFloatv(stricted ? GL_ALIASED_POINT_SIZE_RANGE : GL_POINT_SIZE_RANGE, point_size_range);
    // Desktop GL ignores the point size written by a vertex shader unless this is enabled. OpenGL
    // ES has no such switch and uses the shader's value.
    if (!stricted) {
        glEnable(GL_PROGRAM_POINT_SIZE);
    }
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    // A query that fails leaves max_size at 0, and the earlier limit stands.
    if (max_size >= 1) {
        max_texture_dimension = max_size;
    }
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);

    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    std::vector<std::string> extensions;
    for (GLint i = 0; i < count; i++) {
        const auto *name = reinterpret_cast<const char *>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        if (name) {
            extensions.emplace_back(name);
        }
    }
    if (!stricted && major <= 3) {
        // The list starts with what is required and loses each name the host reports, so the rest
        // is missing. That is logged, and the setup goes on.
        std::vector<std::string> missing = { "GL_ARB_draw_elements_base_vertex" };
        for (const std::string &name : extensions) {
            missing.erase(std::remove(missing.begin(), missing.end(), name), missing.end());
        }
        if (!missing.empty()) {
            LOG_ERROR(driver_graphics, "Some OpenGL extensions are missing in order for the emulator to work.");
            LOG_ERROR(driver_graphics, "Please upgrade your machine! Here is the list of missing extensions.");
            for (const std::string &name : missing) {
                LOG_ERROR(driver_graphics, "- {}", name);
            }
        }
    } else if (stricted || minor >= 3) {
        // Reached on OpenGL ES, and on desktop versions above 3 with a minor number of at least 3.
        // So 4.3 sets the flag here, while 4.1 depends on GL_ARB_ES3_compatibility in the loop
        // below.
        feature_flags |= feature_native_etc2;
    }
    for (const std::string &name : extensions) {
        if (name == "GL_ARB_ES3_compatibility") {
            feature_flags |= feature_native_etc2;
        } else if (name == "GL_IMG_texture_compression_pvrtc") {
            feature_flags |= feature_native_pvrtc;
        } else if (name == "GL_EXT_texture_filter_anisotropic") {
            feature_flags |= feature_anisotropic_filtering;
            // Set first, so a query that writes nothing leaves 1, which means no anisotropy.
            max_anisotropy = 1.0f;
            glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY, &max_anisotropy);
        } else if (name == "GL_ARB_ES3_1_compatibility") {
            feature_flags |= feature_es31_compatibility;
        } else if (name == "GL_ARB_ES2_compatibility") {
            feature_flags |= feature_es2_compatibility;
        }
    }
    std::string summary;
    if (stricted && force_bgra_conversion) {
        summary += "BGRAConvert;";
    }
    if (feature_flags & feature_native_etc2) {
        summary += "ETC2Dec;";
    }
    if (feature_flags & feature_native_pvrtc) {
        summary += "PVRTDec;";
    }
    if (feature_flags & feature_anisotropic_filtering) {
        summary += "AnisotrophyFiltering;";
    }
    if (feature_flags & feature_es31_compatibility) {
        summary += "ES3.1_Compability;";
    }
    // Each entry ends in a semicolon and the last one is dropped; pop_back on an empty string
    // would be undefined.
    if (!summary.empty()) {
        summary.pop_back();
    }
    LOG_TRACE(driver_graphics, "Supported features (for optimization): {}", summary);
}

// Returns a copy of the present values. rebuild_gl_objects can change the flags, so a copy kept
// across it may be out of date.
ogl_host_facts ogl_graphics_driver::host_facts() const {
    ogl_host_facts facts;
    facts.stricted = stricted;
    facts.force_bgra_conversion = force_bgra_conversion;
    facts.native_etc2 = feature_flags & feature_native_etc2;
    facts.native_pvrtc = feature_flags & feature_native_pvrtc;
    facts.anisotropic_filtering = feature_flags & feature_anisotropic_filtering;
    return facts;
}

// Deletes the 2D programs, arrays and buffers; the null program pointers then make the next 2D
// draw call do_init. It has to run with the context that made the objects. It also works when
// do_init never ran, since the glDelete functions ignore the name 0.
void ogl_graphics_driver::destroy_builtin_objects() {
    sprite_program.reset();
    brush_program.reset();
    mask_program.reset();
    pen_program.reset();
    upscaled_program.reset();
    upscaled_program_filter.clear();
    kept_upscale_programs.clear();
    const GLuint arrays[3] = { sprite_vertex_array, brush_vertex_array, pen_vertex_array };
    glDeleteVertexArrays(3, arrays);
    const GLuint buffers[5] = { sprite_vertex_buffer, brush_vertex_buffer, pen_vertex_buffer, quad_index_buffer,
        polygon_index_buffer };
    glDeleteBuffers(5, buffers);
    sprite_vertex_array = brush_vertex_array = pen_vertex_array = 0;
    sprite_vertex_buffer = brush_vertex_buffer = pen_vertex_buffer = quad_index_buffer = polygon_index_buffer = 0;
    pen_buffer_bytes = polygon_index_bytes = 0;
    // GL may hand out the deleted names again, and an old entry would then pass for a current
    // binding.
    draw_2d = draw_2d_state{};
    pending_lines.clear();
}

ogl_graphics_driver::~ogl_graphics_driver() {
    // GL objects go while the context still exists.
    active_input_layout = 0;
    if (context) {
        destroy_all_tables();
        destroy_builtin_objects();
    }
    context.reset();
}

// Visits the bitmaps' textures, then the object table, then the bitmaps' framebuffers. visit can
// get null, for example for a bitmap without a framebuffer; the visitors use dynamic_cast, which
// turns null into null. Framebuffers in the object table come in the middle, so callers that
// depend on the order of framebuffers and attachments make two passes.
template <typename F>
void ogl_graphics_driver::for_each_gl_object(F &&visit) {
    for (auto &bmp : bitmap_table) {
        if (bmp) {
            visit(bmp->colour_texture.get());
            visit(bmp->depth_stencil_texture.get());
        }
    }
    for (auto &object : object_table) {
        visit(object.get());
    }
    for (auto &bmp : bitmap_table) {
        if (bmp) {
            visit(bmp->fb.get());
        }
    }
}

// Gives up the GL names while the objects and their handles stay. The old context must still be
// current, because buffers read their contents back. gl_released makes a second call do nothing
// and keeps run_once from taking lists until the rebuild.
void ogl_graphics_driver::release_gl_objects() {
    if (!context || gl_released) {
        return;
    }
    kept_slot_handles.fill(0);
    kept_index_handle = 0;
    for (std::size_t i = 0; i < object_table.size(); i++) {
        if (auto *buf = dynamic_cast<ogl_buffer *>(object_table[i].get())) {
            // A handle is the table index plus one: index 4 is handle 5. The slots hold GL names,
            // which change with the context, so the handle is what can be looked up afterwards.
            const u64 handle = i + 1;
            for (int slot = 0; slot < max_vertex_buffer_slots; slot++) {
                // The first test matters: a buffer without a GL name reports 0 and would match the
                // empty slots.
                if (vertex_buffer_slots[slot] && vertex_buffer_slots[slot] == buf->buffer_name()) {
                    kept_slot_handles[slot] = handle;
                }
            }
            if (index_buffer && index_buffer == buf->buffer_name()) {
                kept_index_handle = handle;
            }
        }
    }
    // Framebuffers first: they only refer to their attachments.
    auto release = [](graphics_object *object) {
        if (auto *fb = dynamic_cast<ogl_framebuffer *>(object)) {
            fb->release_gl();
        }
    };
    for_each_gl_object(release);
    for_each_gl_object([](graphics_object *object) {
        if (auto *tex = dynamic_cast<ogl_texture *>(object)) {
            tex->release_gl();
        } else if (auto *rb = dynamic_cast<ogl_renderbuffer *>(object)) {
            rb->release_gl();
        } else if (auto *buf = dynamic_cast<ogl_buffer *>(object)) {
            buf->release_gl();
        } else if (auto *layout = dynamic_cast<input_descriptors_ogl *>(object)) {
            layout->release_gl();
        } else if (auto *module = dynamic_cast<ogl_shader_module *>(object)) {
            module->release_gl();
        } else if (auto *program = dynamic_cast<ogl_shader_program *>(object)) {
            program->release_gl();
        }
    });
    destroy_builtin_objects();
    vertex_buffer_slots.fill(0);
    index_buffer = 0;
    gl_released = true;
}

// Counterpart of release_gl_objects, called once the new context can be made current. The GL
// functions are loaded and the features looked up again, since the new context may differ from the
// old one.
void ogl_graphics_driver::rebuild_gl_objects() {
    if (!context || !gl_released) {
        return;
    }
    context->make_current();
    init_gl_graphics_library(context->get_mode());
    feature_flags = 0;
    find_host_features();
    for_each_gl_object([](graphics_object *object) {
        if (auto *tex = dynamic_cast<ogl_texture *>(object)) {
            tex->restore_gl();
        } else if (auto *rb = dynamic_cast<ogl_renderbuffer *>(object)) {
            rb->restore_gl();
        } else if (auto *buf = dynamic_cast<ogl_buffer *>(object)) {
            buf->restore_gl();
        } else if (auto *layout = dynamic_cast<input_descriptors_ogl *>(object)) {
            layout->restore_gl();
        } else if (auto *module = dynamic_cast<ogl_shader_module *>(object)) {
            module->restore_gl();
        } else if (auto *program = dynamic_cast<ogl_shader_program *>(object)) {
            program->restore_gl();
        }
    });
    // Framebuffers wait for this second pass because attaching reads the native handles of
    // textures and renderbuffers, which the first pass has just renewed.
    for_each_gl_object([](graphics_object *object) {
        if (auto *fb = dynamic_cast<ogl_framebuffer *>(object)) {
            fb->restore_gl();
        }
    });
    for (int slot = 0; slot < max_vertex_buffer_slots; slot++) {
        // The lookup by handle yields the name that restore_gl has just made, so the guest's
        // vertex bindings survive without a new attach command.
        if (auto *buf = dynamic_cast<ogl_buffer *>(get_graphics_object(kept_slot_handles[slot]))) {
            vertex_buffer_slots[slot] = buf->buffer_name();
        }
    }
    if (auto *buf = dynamic_cast<ogl_buffer *>(get_graphics_object(kept_index_handle))) {
        index_buffer = buf->buffer_name();
    }
    kept_slot_handles.fill(0);
    kept_index_handle = 0;
    gl_released = false;
    // The built-in programs come back at the next 2D draw; the chosen filter
    // is compiled again with them.
    const std::lock_guard<std::mutex> guard(upscale_lock);
    // Done under the lock that set_upscale_shader takes, so a choice made on another thread at
    // this moment is not overwritten by an older name.
    pending_upscale_shader = active_upscale_shader;
    if (!stricted) {
        glEnable(GL_PROGRAM_POINT_SIZE);
    }
}

// Starts from the defaults, so no location of a replaced program survives, and a missing program
// keeps just the defaults. The brush and pen programs are looked up without attributes, as their
// draws use attribute 0 directly.
void ogl_graphics_driver::look_up_locations(ogl_shader_program *program, builtin_program_locations &loc,
    bool attributes) {
    loc = builtin_program_locations{};
    if (!program) {
        return;
    }
    auto uniform = [&](const char *name) { return program->get_uniform_location(name); };
    loc.color = uniform("u_color");
    loc.proj = uniform("u_proj");
    loc.model = uniform("u_model");
    loc.invert = uniform("u_invert");
    loc.tex = uniform("u_tex");
    loc.mask = uniform("u_mask");
    loc.flat = uniform("u_flat");
    loc.texel_delta = uniform("u_texelDelta");
    loc.pixel_delta = uniform("u_pixelDelta");
    loc.point_size = uniform("u_pointSize");
    loc.pattern = uniform("u_pattern");
    loc.viewport = uniform("u_viewport");
    if (attributes) {
        loc.in_position = program->get_attrib_location("in_position");
        loc.in_texcoord = program->get_attrib_location("in_texcoord");
    }
}

// Makes the built-in 2D objects. The draws call it when their program pointer is null, which is
// the case at the first draw and again after destroy_builtin_objects. The shader modules are
// locals and go at the end of the function; a linked GL program does not need them any more.
void ogl_graphics_driver::do_init() {
    ogl_shader_module sprite_vert(resource("resources//sprite_norm.vert"), shader_module_type::vertex);
    ogl_shader_module sprite_frag(resource("resources//sprite_norm.frag"), shader_module_type::fragment);
    ogl_shader_module mask_frag(resource("resources//sprite_mask.frag"), shader_module_type::fragment);
    ogl_shader_module upscaled_frag(resource("resources//sprite_upscaled.frag"), shader_module_type::fragment);
    ogl_shader_module brush_vert(resource("resources//brush.vert"), shader_module_type::vertex);
    ogl_shader_module brush_frag(resource("resources//brush.frag"), shader_module_type::fragment);
    ogl_shader_module pen_vert(resource("resources//pen.vert"), shader_module_type::vertex);
    ogl_shader_module pen_frag(resource("resources//pen.frag"), shader_module_type::fragment);

    auto link = [this](ogl_shader_module &v, ogl_shader_module &f) {
        auto program = std::make_unique<ogl_shader_program>();
        program->create(this, &v, &f);
        return program;
    };
    // The sprite, mask and upscaled programs share one vertex shader, so a single quad and vertex
    // array can serve all three.
    sprite_program = link(sprite_vert, sprite_frag);
    mask_program = link(sprite_vert, mask_frag);
    upscaled_program = link(sprite_vert, upscaled_frag);
    // Records which filter is in place, so commit_upscale_shader_change does not build the default
    // one a second time.
    upscaled_program_filter = "Default";
    brush_program = link(brush_vert, brush_frag);
    pen_program = link(pen_vert, pen_frag);

    // The vertex slots are left alone: after a context loss they already
    // name the rebuilt buffers when the built-in objects come back.
    glGenVertexArrays(1, &sprite_vertex_array);
    glGenBuffers(1, &sprite_vertex_buffer);
    glBindVertexArray(sprite_vertex_array);
    glBindBuffer(GL_ARRAY_BUFFER, sprite_vertex_buffer);
    // Storage once; each bitmap draw that changes the vertices overwrites it.
    glBufferData(GL_ARRAY_BUFFER, sizeof(sprite_quad), nullptr, GL_STATIC_DRAW);
    // A vertex takes 16 bytes, with the position at byte 0 and the texture coordinate at byte 8.
    // The pointer calls also record the bound array buffer in the vertex array, so the buffer is
    // bound before them.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void *>(8));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glBindVertexArray(0);

    glGenVertexArrays(1, &brush_vertex_array);
    glGenBuffers(1, &brush_vertex_buffer);
    glBindVertexArray(brush_vertex_array);
    glBindBuffer(GL_ARRAY_BUFFER, brush_vertex_buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(brush_quad), nullptr, GL_STATIC_DRAW);
    glBufferData(GL_ARRAY_BUFFER, sizeof(brush_quad), brush_quad, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
    glEnableVertexAttribArray(0);
    glBindVertexArray(0);

    glGenVertexArrays(1, &pen_vertex_array);
    glGenBuffers(1, &pen_vertex_buffer);
    glBindVertexArray(pen_vertex_array);
    glBindBuffer(GL_ARRAY_BUFFER, pen_vertex_buffer);
    // The pen buffer has no storage yet: fill_2d_buffer allocates it at the first draw, which also
    // sets the attribute format it needs.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
    glEnableVertexAttribArray(0);
    glBindVertexArray(0);

    glGenBuffers(1, &quad_index_buffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, quad_index_buffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(quad_indices), quad_indices, GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glGenBuffers(1, &polygon_index_buffer);

    const bool attributes = !stricted;
    look_up_locations(sprite_program.get(), sprite_loc, attributes);
    look_up_locations(mask_program.get(), mask_loc, attributes);
    look_up_locations(upscaled_program.get(), upscaled_loc, attributes);
    look_up_locations(brush_program.get(), brush_loc, false);
    look_up_locations(pen_program.get(), pen_loc, false);
    // The quads' index list is part of their vertex arrays from now on.
    for (const GLuint vertex_array : { sprite_vertex_array, brush_vertex_array }) {
        // The index buffer binding belongs to the vertex array bound at the time. Recording it
        // here lets the quad draws pass a null index offset without binding the buffer again.
        glBindVertexArray(vertex_array);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, quad_index_buffer);
    }
    glBindVertexArray(0);
    // The new buffers are empty, and the calls above changed bindings that draw_2d did not see, so
    // both records start over.
    pen_buffer_bytes = polygon_index_bytes = 0;
    draw_2d = draw_2d_state{};
}

// Stores the name under the lock and leaves the compiling to commit_upscale_shader_change at the
// next upscaled draw, so the caller needs no GL context. An empty name means Default. A name with
// a path part is refused and the current filter stays.
void ogl_graphics_driver::set_upscale_shader(const std::string &name) {
    const std::lock_guard<std::mutex> guard(upscale_lock);
    if (name.empty()) {
        pending_upscale_shader = "Default";
        active_upscale_shader = "Default";
        return;
    }
    if (name != "Default" && name != "default" && !is_plain_filter_name(name)) {
        LOG_ERROR(driver_graphics, "Upscale filter name {} is not a plain file name; keeping {}", name,
            active_upscale_shader);
        return;
    }
    pending_upscale_shader = name;
    active_upscale_shader = name;
}

std::string ogl_graphics_driver::get_active_upscale_shader() const {
    const std::lock_guard<std::mutex> guard(upscale_lock);
    return active_upscale_shader;
}

// Puts the program of the pending filter in use. The swap also empties pending_upscale_shader, so
// a change is handled once, and the lock is released before files are read or shaders compiled.
// With nothing pending, the call returns at once.
void ogl_graphics_driver::commit_upscale_shader_change() {
    std::string name;
    {
        const std::lock_guard<std::mutex> guard(upscale_lock);
        name.swap(pending_upscale_shader);
    }
    if (name.empty()) {
        return;
    }
    const bool is_default = name == "Default" || name == "default";
    if (is_default) {
        name = "Default";
    }
    if (name == upscaled_program_filter && upscaled_program) {
        return;
    }
    std::unique_ptr<ogl_shader_program> program;
    // The map holds programs that are not in use; the one in use is in upscaled_program. Going
    // from A to B and back to A takes A from here without another build. A null entry marks a
    // filter that failed to build.
    const auto kept = kept_upscale_programs.find(name);
    if (kept != kept_upscale_programs.end()) {
        if (!kept->second) {
            // It did not build before; the shipped files do not change.
            return;
        }
        program = std::move(kept->second);
        kept_upscale_programs.erase(kept);
    } else {
        host_path fragment_path;
        std::string header;
        if (is_default) {
            fragment_path = resource("resources//sprite_upscaled.frag");
        } else {
            fragment_path = runtime_resource_path(host_path("resources/upscale/").join(name + ".frag"));
            // Filter files get their version line from here, since it differs between OpenGL ES
            // and desktop GL. The default shader is loaded with an empty header.
            header = stricted ? "#version 300 es\n" : "#version 140\n";
        }
        ogl_shader_module vertex(resource("resources//sprite_norm.vert"), shader_module_type::vertex);
        ogl_shader_module fragment(fragment_path, shader_module_type::fragment, header);
        program = std::make_unique<ogl_shader_program>();
        upscale_filter_builds++;
        // After a failure the program in use stays, and the null entry prevents another build when
        // the same name is chosen again.
        if (!program->create(this, &vertex, &fragment)) {
            kept_upscale_programs.emplace(name, nullptr);
            return;
        }
    }
    if (upscaled_program) {
        // The replaced program is stored under its own name, so the name must still be the old one
        // here.
        kept_upscale_programs[upscaled_program_filter] = std::move(upscaled_program);
    }
    upscaled_program = std::move(program);
    upscaled_program_filter = name;
    look_up_locations(upscaled_program.get(), upscaled_loc, true);
    // The remembered uniform values belong to the replaced program. Forgetting them and the bound
    // program makes the next draw bind the new one and send all it needs.
    draw_2d.program = draw_2d_state::unknown;
    draw_2d.upscaled = builtin_uniform_values{};
}

// Hands the list to the drawing thread and gives the caller a fresh one to go on recording. An
// empty list, or one that comes after an abort, is discarded here instead of being queued.
void ogl_graphics_driver::submit_command_list(command_list &list) {
    if (list.empty() || driver_aborted.load()) {
        list.discard();
        return;
    }
    // An aborted queue drops the list, which frees what it owns.
    list_queue.push(std::move(list));
    list = command_list{};
}

// Runs the commands in order, then draws the held lines and ends the 2D run, so that no cached
// binding is relied on across lists. The discard comes last, because commands can point to data
// that the list owns.
void ogl_graphics_driver::execute_list(command_list &list) {
    for (u64 i = 0; i < list.size_; i++) {
        dispatch(list.commands_[i]);
    }
    // The frontend may draw before the next list.
    draw_pending_lines();
    end_2d_run();
    list.discard();
}

// Loops until the queue returns no list, which is expected after an abort and logged as an error
// otherwise. The exchange reads and clears answered in one step, so a set flag influences a single
// pop.
void ogl_graphics_driver::run() {
    while (!driver_aborted.load()) {
        std::optional<command_list> list = list_queue.pop(0, answered.exchange(false, std::memory_order_relaxed));
        if (!list) {
            break;
        }
        execute_list(*list);
    }
    if (!driver_aborted.load()) {
        LOG_ERROR(driver_graphics, "Corrupted graphics command list! Emulation halt.");
    }
}

// Runs at most one list and returns whether it did, for callers that drive the loop themselves.
bool ogl_graphics_driver::run_once(int timeout) {
    // Released: the lists wait in the queue for the new context.
    if (driver_aborted.load() || gl_released) {
        return false;
    }
    // A waiter just answered usually sends its next command at once.
    std::optional<command_list> list = list_queue.pop(timeout, answered.exchange(false, std::memory_order_relaxed));
    if (!list) {
        return false;
    }
    execute_list(*list);
    return true;
}

// Blocks until the status leaves graphics_status_pending or the driver is aborted. After an abort
// the status may still be pending, so the caller cannot take a return as an answer.
void ogl_graphics_driver::wait_for(int *status) {
    if (driver_aborted.load()) {
        return;
    }
    // Most synchronous commands are answered within a wake-up's time: look
    // for the answer that long before sleeping on the condition.
    if (look_for_a_while([&] {
            return driver_aborted.load()
                || std::atomic_ref<int>(*status).load(std::memory_order_acquire) != graphics_status_pending;
        })) {
        return;
    }
    std::unique_lock<std::mutex> guard(mut);
    // Tested again after each wake-up, because abort notifies all waiters and a condition variable
    // can also wake without a notification.
    while (*status == graphics_status_pending) {
        if (aborted()) {
            return;
        }
        cond.wait(guard);
    }
}

// The flag is set under the mutex that wait_for holds while it tests. Otherwise a waiter could
// make its test, miss the notification that follows and then sleep on.
void ogl_graphics_driver::abort() {
    list_queue.abort();
    {
        const std::lock_guard<std::mutex> guard(mut);
        driver_aborted = true;
    }
    cond.notify_all();
}

// Only notes the surface; bind_swapchain_framebuf hands it to the context. The pointer is written
// before the atomic flag, so whoever sees the flag set also sees the pointer.
void ogl_graphics_driver::update_surface(void *surface) {
    new_surface = surface;
    surface_update_pending.store(true);
}

void ogl_graphics_driver::update_surface_size(const vec2 &size) {
    new_surface_size = size;
}

void ogl_graphics_driver::bind_swapchain_framebuf() {
    if (surface_update_pending.load()) {
        if (context) {
            context->update_surface(new_surface);
        }
        surface_update_pending.store(false);
    }
    // A size is passed on once and then reset to -1, -1, which fails this test. A size below 1 in
    // either direction is not passed on.
    if (new_surface_size.x >= 1 && new_surface_size.y >= 1) {
        if (context) {
            context->update(static_cast<u32>(new_surface_size.x), static_cast<u32>(new_surface_size.y));
        }
        new_surface_size = vec2{ -1, -1 };
    }
    glBindFramebuffer(GL_FRAMEBUFFER, swapchain_framebuffer());
}

// Numbers not in the switch count as unsupported. An OpenGL ES context answers yes for 2 and 4
// without a look at the flags, which come from desktop compatibility extensions.
bool ogl_graphics_driver::support_extension(graphics_driver_extension extension) {
    switch (static_cast<u32>(extension)) {
    case 1:
        return feature_flags & feature_anisotropic_filtering;
    case 2:
        return stricted || (feature_flags & feature_es31_compatibility);
    case 4:
        return stricted || (feature_flags & feature_es2_compatibility);
    default:
        return false;
    }
}

// data must have room for one float with query 0 and for the whole of point_size_range with query
// 1. When the result is false, nothing has been written.
bool ogl_graphics_driver::query_extension_value(graphics_driver_extension_query query, void *data) {
    if (!data) {
        return false;
    }
    switch (static_cast<u32>(query)) {
    case 0:
        if (!(feature_flags & feature_anisotropic_filtering)) {
            return false;
        }
        std::memcpy(data, &max_anisotropy, sizeof(float));
        return true;
    case 1:
        std::memcpy(data, point_size_range, sizeof(point_size_range));
        return true;
    default:
        return false;
    }
}

// The status is completed last, so a waiting caller goes on only after the swap and the callback.
void ogl_graphics_driver::present(command &cmd) {
    if (context) {
        context->swap_buffers();
    }
    invoke_present_callback();
    complete_status(cmd.status_, 0);
}

// Held lines are drawn before any command that is not a line, since it might change the colour,
// pen, clip or target: line, line, set_brush_color, line gives one draw of two lines and later one
// of the third. Then the 2D run ends unless the command keeps its bindings. Opcodes without a case
// here go to shared_graphics_driver.
void ogl_graphics_driver::dispatch(command &cmd) {
    if (cmd.opcode_ != graphics_driver_draw_line) {
        draw_pending_lines();
    }
    if (!keeps_2d_state(cmd.opcode_)) {
        end_2d_run();
    }
    switch (cmd.opcode_) {
    case graphics_driver_clip_rect:
        clip_rect(cmd, false);
        break;
    case graphics_driver_clip_bitmap_rect:
        clip_rect(cmd, true);
        break;
    case graphics_driver_set_viewport:
    case graphics_driver_set_bitmap_viewport:
        set_viewport(word_rect(cmd, 0));
        break;
    case graphics_driver_clear:
        clear(cmd);
        break;
    case graphics_driver_draw_bitmap:
        draw_bitmap(cmd);
        break;
    case graphics_driver_draw_rectangle: {
        rect r = word_rect(cmd, 0);
        // A zero width or height stands for that of the target: size (0, 20) on a target 320 wide
        // becomes (320, 20).
        if (r.size.x == 0) {
            r.size.x = target_size.x;
        }
        if (r.size.y == 0) {
            r.size.y = target_size.y;
        }
        if (!brush_program) {
            do_init();
        }
        draw_rectangle(r);
        break;
    }
    case graphics_driver_draw_line:
        draw_line(cmd);
        break;
    case graphics_driver_draw_polygon:
        draw_polygon(cmd);
        break;
    case graphics_driver_set_point_size:
        point_size = static_cast<float>(static_cast<u8>(cmd.data_[0]));
        break;
    case graphics_driver_set_pen_style:
        current_pen_style = static_cast<u8>(cmd.data_[0]);
        break;
    case graphics_driver_clip_bitmap_region:
        clip_region(cmd);
        break;
    case graphics_driver_set_line_width:
        set_line_width(cmd);
        break;
    case graphics_driver_set_feature:
        set_feature(cmd);
        break;
    case graphics_driver_blend_formula:
        blend_formula(cmd);
        break;
    case graphics_driver_set_depth_mask:
        glDepthMask(static_cast<GLboolean>(cmd.data_[0] & 0xFF));
        break;
    case graphics_driver_set_stencil_pass_condition:
        set_stencil_pass_condition(cmd);
        break;
    case graphics_driver_set_stencil_action:
        set_stencil_action(cmd);
        break;
    case graphics_driver_set_stencil_mask:
        set_stencil_mask(cmd);
        break;
    case graphics_driver_set_front_face_rule:
        glFrontFace((cmd.data_[0] & 0xFFFF) == 1 ? GL_CCW : GL_CW);
        break;
    case graphics_driver_set_cull_face: {
        const u32 face = cmd.data_[0] & 0xFFFF;
        // Values outside 1 to 3 are ignored, and the current cull face stays.
        if (face >= 1 && face <= 3) {
            glCullFace(rendering_face_to_gl_enum(face));
        }
        break;
    }
    case graphics_driver_set_texture_anisotrophy:
        set_texture_anisotrophy(cmd);
        break;
    case graphics_driver_set_uniform:
        set_uniform(cmd);
        break;
    case graphics_driver_attach_vertex_buffers:
        bind_vertex_buffers(cmd);
        break;
    case graphics_driver_attach_index_buffer:
        bind_index_buffer(cmd);
        break;
    case graphics_driver_bind_framebuffer:
        bind_framebuffer(cmd);
        break;
    case graphics_driver_set_texture_for_shader:
        set_texture_for_shader(cmd);
        break;
    case graphics_driver_draw_array:
        draw_array(cmd);
        break;
    case graphics_driver_draw_indexed:
        draw_indexed(cmd);
        break;
    case graphics_driver_set_color_mask: {
        const u64 m = cmd.data_[0];
        // Bits 0 to 3 stand for red, green, blue and alpha: a mask of 7 writes the colour and
        // leaves alpha alone.
        glColorMask((m & 1) ? GL_TRUE : GL_FALSE, (m & 2) ? GL_TRUE : GL_FALSE, (m & 4) ? GL_TRUE : GL_FALSE,
            (m & 8) ? GL_TRUE : GL_FALSE);
        break;
    }
    case graphics_driver_set_depth_func:
        glDepthFunc(condition_func_to_gl_enum(cmd.data_[0] & 0xFFFF));
        break;
    case graphics_driver_bind_input_descriptor:
        bind_input_descriptors(cmd);
        break;
    case graphics_driver_set_depth_bias: {
        float first = 0.0f;
        float third = 0.0f;
        unpack_to_two_floats(cmd.data_[0], first, third);
        // glPolygonOffset takes the factor first and the units second, the reverse of the packed
        // order.
        glPolygonOffset(third, first);
        break;
    }
    case graphics_driver_set_depth_range: {
        float near_value = 0.0f;
        float far_value = 0.0f;
        unpack_to_two_floats(cmd.data_[0], near_value, far_value);
        // OpenGL ES has the float version of this call; the desktop one takes doubles.
        if (stricted) {
            glDepthRangef(near_value, far_value);
        } else {
            glDepthRange(near_value, far_value);
        }
        break;
    }
    case graphics_driver_set_blend_colour: {
        float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
        unpack_to_two_floats(cmd.data_[0], r, g);
        unpack_to_two_floats(cmd.data_[1], b, a);
        glBlendColor(r, g, b, a);
        break;
    }
    case graphics_driver_read_framebuffer:
        read_framebuffer(cmd);
        break;
    case graphics_driver_backup_state:
        save_gl_state();
        break;
    case graphics_driver_load_backup_state:
        load_gl_state();
        break;
    case graphics_driver_copy_framebuffer_to_texture:
        copy_framebuffer_to_texture(cmd);
        break;
    case graphics_driver_present:
        present(cmd);
        break;
    case graphics_driver_destroy_object: {
        // The current input layout goes with its object: nothing may dangle.
        if (cmd.data_[0] == active_input_layout) {
            active_input_layout = 0;
        }
        shared_graphics_driver::dispatch(cmd);
        break;
    }
    default:
        shared_graphics_driver::dispatch(cmd);
        break;
    }
}

// 2D drawing.

void ogl_graphics_driver::clip_rect(command &cmd, bool bitmap_rect) {
    const rect r = word_rect(cmd, 0);
    int h = r.size.y;
    // While a bitmap is the target, negating the height switches its rectangles to the other
    // convention below.
    if (bitmap_rect && bound_bitmap) {
        h = -h;
    }
    // GL counts y from the bottom. A height of 0 or more marks a rectangle measured from the top,
    // so it is turned over: on a target 240 high, top 10 and height 50 give y = 240 - 50 - 10 =
    // 180. A negative height marks y as already counted from the bottom, and its absolute value is
    // the size.
    const int y = h >= 0 ? target_size.y - h - r.top.y : r.top.y;
    glScissor(r.top.x, y, r.size.x, std::abs(h));
}

void ogl_graphics_driver::set_viewport(const rect &viewport) {
    shared_graphics_driver::set_viewport(viewport);
    const int h = viewport.size.y;
    // Same sign convention as in clip_rect: height -320 at top 0 keeps y at 0 and gives 320 rows.
    const int y = h < 0 ? viewport.top.y : target_size.y - h - viewport.top.y;
    glViewport(viewport.top.x, y, viewport.size.x, std::abs(h));
}

// Words 0 and 1 hold the colour, word 2 depth and stencil, and word 3 the planes to clear. A GL
// clear value is changed only if its plane is in the mask.
void ogl_graphics_driver::clear(command &cmd) {
    float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f, depth = 0.0f, stencil = 0.0f;
    unpack_to_two_floats(cmd.data_[0], r, g);
    unpack_to_two_floats(cmd.data_[1], b, a);
    unpack_to_two_floats(cmd.data_[2], depth, stencil);
    const u64 mask = cmd.data_[3];
    GLbitfield bits = 0;
    if (mask & 1) {
        glClearColor(r, g, b, a);
        bits |= GL_COLOR_BUFFER_BIT;
    }
    if (mask & 2) {
        glClearDepth(static_cast<double>(depth));
        bits |= GL_DEPTH_BUFFER_BIT;
    }
    if (mask & 4) {
        // The stencil value comes as a fraction of 255: 1.0 clears to 255, and 0.5 to 127 since
        // the cast drops the rest.
        glClearStencil(static_cast<GLint>(stencil * 255.0f));
        bits |= GL_STENCIL_BUFFER_BIT;
    }
    glClear(bits);
}

// Compares GL names, so a run of draws with one program binds it once. This relies on draw_2d
// being reset whenever other code binds a program.
void ogl_graphics_driver::use_builtin(ogl_shader_program *program) {
    if (draw_2d.program != program->program_name()) {
        program->use(this);
        draw_2d.program = program->program_name();
    }
}

// The array buffer binding is not part of a vertex array, so it is tracked on its own. Without the
// second step, a later glBufferSubData could write into another buffer.
void ogl_graphics_driver::bind_2d_vertex_array(GLuint vertex_array, GLuint array_buffer) {
    if (draw_2d.vertex_array != vertex_array) {
        glBindVertexArray(vertex_array);
        draw_2d.vertex_array = vertex_array;
    }
    if (draw_2d.array_buffer != array_buffer) {
        glBindBuffer(GL_ARRAY_BUFFER, array_buffer);
        draw_2d.array_buffer = array_buffer;
    }
}

// Binds source to a unit unless this run has already put it there. The comparison is by address,
// which holds because the run ends before an object is destroyed: the destroy command is not in
// keeps_2d_state.
void ogl_graphics_driver::bind_2d_source(drawable *source, int unit) {
    // A renderbuffer binds no texture unit.
    if (source->drawable_kind() != drawable_kind_texture) {
        source->bind(this, unit);
        return;
    }
    const GLenum gl_unit = GL_TEXTURE0 + static_cast<GLenum>(unit);
    if (draw_2d.unit_source[unit] != source) {
        source->bind(this, unit);
        draw_2d.unit_source[unit] = source;
    } else if (draw_2d.active_unit != gl_unit) {
        // The texture is already on this unit, so making the unit active is enough.
        glActiveTexture(gl_unit);
    }
    draw_2d.active_unit = gl_unit;
}

// The buffer must be bound to target, and capacity must be the count of that same buffer. With 64
// bytes allocated, a draw of 32 overwrites the start, and a draw of 96 gets new storage and raises
// capacity to 96.
void ogl_graphics_driver::fill_2d_buffer(GLenum target, GLsizeiptr &capacity, GLsizeiptr bytes, const void *data) {
    // Storage grows only: a draw that fits overwrites what is there.
    if (bytes > capacity) {
        glBufferData(target, bytes, data, GL_STATIC_DRAW);
        capacity = bytes;
    } else {
        glBufferSubData(target, 0, bytes, data);
    }
}

// Forgets the 2D bindings before commands that make their own. It returns early when the run has
// bound neither a program nor a vertex array.
void ogl_graphics_driver::end_2d_run() {
    if (draw_2d.program == draw_2d_state::unknown && draw_2d.vertex_array == draw_2d_state::unknown) {
        return;
    }
    // The quad draws always left no vertex array bound; the pen's stays.
    if (draw_2d.vertex_array == sprite_vertex_array || draw_2d.vertex_array == brush_vertex_array) {
        // If a quad's array stayed bound, the next glBindBuffer on GL_ELEMENT_ARRAY_BUFFER would
        // replace the index list recorded in it.
        glBindVertexArray(0);
    }
    draw_2d = draw_2d_state{};
}

// Draws the unit quad in the brush colour; clip_region also uses it to fill the stencil. The model
// scales first and then moves: top (10, 20) and size (30, 40) send corner (1, 1) to (40, 60).
void ogl_graphics_driver::draw_rectangle(const rect &r) {
    if (!brush_program) {
        do_init();
    }
    use_builtin(brush_program.get());
    builtin_uniform_values &sent = draw_2d.brush;
    const mat4 model = multiply(translation(static_cast<float>(r.top.x), static_cast<float>(r.top.y)),
        scaling(static_cast<float>(r.size.x), static_cast<float>(r.size.y)));
    if (uniform_changed(sent, uniform_model, sent.model, model)) {
        glUniformMatrix4fv(brush_loc.model, 1, GL_FALSE, model.data());
    }
    if (uniform_changed(sent, uniform_proj, sent.proj, ortho_projection)) {
        glUniformMatrix4fv(brush_loc.proj, 1, GL_FALSE, ortho_projection.data());
    }
    if (uniform_changed(sent, uniform_color, sent.color, brush_rgba)) {
        glUniform4fv(brush_loc.color, 1, brush_rgba.data());
    }
    // The brush quad, its layout and its index list live in the vertex array.
    bind_2d_vertex_array(brush_vertex_array, brush_vertex_buffer);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
}

// Word 0 is the source, word 1 an optional mask, 2 and 3 the destination, 4 and 5 the source
// rectangle, 6 the rotation origin, and 7 the angle in degrees with the flags in its high half.
// The method picks a program, fills the quad with texture coordinates and sends the uniforms that
// differ from the last draw with that program.
void ogl_graphics_driver::draw_bitmap(command &cmd) {
    if (!sprite_program) {
        do_init();
    }
    // A handle can name a bitmap, whose colour texture is then used, or an object that is itself
    // drawable. Other handles give null, and the draw is logged and dropped.
    auto texture_of = [this](u64 handle) -> drawable * {
        if (bitmap *bmp = get_bitmap(handle)) {
            return bmp->colour_texture.get();
        }
        return dynamic_cast<drawable *>(get_graphics_object(handle));
    };
    drawable *source = texture_of(cmd.data_[0]);
    if (!source) {
        LOG_ERROR(driver_graphics, "Invalid bitmap handle to draw");
        return;
    }
    drawable *mask = nullptr;
    if (cmd.data_[1]) {
        mask = texture_of(cmd.data_[1]);
        if (!mask) {
            LOG_ERROR(driver_graphics, "Mask handle was provided but invalid!");
            return;
        }
    }
    const rect dest = word_rect(cmd, 2);
    const rect src = word_rect(cmd, 4);
    const vec2 origin = word_vec2(cmd.data_[6]);
    const float rotation = float_bits(lo32(cmd.data_[7]));
    const u32 flags = hi32(cmd.data_[7]);
    const bool upscale = flags & bitmap_draw_flag_use_upscale_shader;

    ogl_shader_program *program = nullptr;
    builtin_program_locations *loc = nullptr;
    builtin_uniform_values *sent = nullptr;
    // The upscale flag wins over the mask program. The pending filter is put in place before the
    // pointer is read, because that call may replace upscaled_program.
    if (upscale) {
        commit_upscale_shader_change();
        program = upscaled_program.get();
        loc = &upscaled_loc;
        sent = &draw_2d.upscaled;
    } else if (mask) {
        program = mask_program.get();
        loc = &mask_loc;
        sent = &draw_2d.mask;
    } else {
        program = sprite_program.get();
        loc = &sprite_loc;
        sent = &draw_2d.sprite;
    }
    use_builtin(program);

    const vec2 tex_size = source->get_size();
    float vertices[16];
    // A source size of 0 by 0 means the whole texture, so the fixed coordinates from 0 to 1 serve.
    if (src.size.x == 0 && src.size.y == 0) {
        std::memcpy(vertices, (flags & bitmap_draw_flag_flip) ? sprite_quad_flipped : sprite_quad, sizeof(vertices));
    } else {
        const float w = static_cast<float>(tex_size.x);
        const float h = static_cast<float>(tex_size.y);
        // Pixels become fractions of the texture size: on a texture 64 wide, left 16 and width 32
        // give 0.25 and 0.75.
        const float ul = static_cast<float>(src.top.x) / w;
        const float ur = static_cast<float>(src.top.x + src.size.x) / w;
        float vt = static_cast<float>(src.top.y) / h;
        float vb = static_cast<float>(src.top.y + src.size.y) / h;
        if (flags & bitmap_draw_flag_flip) {
            // Swapping the v values turns the picture upside down while the quad stays where it
            // is.
            std::swap(vt, vb);
        }
        // Same corner order as sprite_quad, because quad_indices depends on it.
        const float v[16] = { 0, 1, ul, vb, 1, 0, ur, vt, 0, 0, ul, vt, 1, 1, ur, vb };
        std::memcpy(vertices, v, sizeof(vertices));
    }
    bind_2d_vertex_array(sprite_vertex_array, sprite_vertex_buffer);
    // The buffer still holds the quad of the last bitmap draw in this run, so equal vertices need
    // no upload.
    if (!draw_2d.sprite_vertices_known || std::memcmp(draw_2d.sprite_vertices, vertices, sizeof(vertices)) != 0) {
        glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(vertices), vertices);
        std::memcpy(draw_2d.sprite_vertices, vertices, sizeof(vertices));
        draw_2d.sprite_vertices_known = true;
    }
    const GLint position = std::max(loc->in_position, 0);
    const GLint texcoord = std::max(loc->in_texcoord, 0);
    // The programs can have their attributes at different locations, so the layout is written
    // again when these change. The sprite buffer has to be bound by now, as the pointer calls
    // record it.
    if (draw_2d.sprite_position != position || draw_2d.sprite_texcoord != texcoord) {
        glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 16, nullptr);
        glVertexAttribPointer(static_cast<GLuint>(texcoord), 2, GL_FLOAT, GL_FALSE, 16,
            reinterpret_cast<const void *>(8));
        glEnableVertexAttribArray(static_cast<GLuint>(position));
        glEnableVertexAttribArray(static_cast<GLuint>(texcoord));
        draw_2d.sprite_position = position;
        draw_2d.sprite_texcoord = texcoord;
    }

    if (mask) {
        // The mask uniforms of the program in use, which is the upscaled one
        // when the flag asks for it.
        const GLint tex_unit = 0;
        const GLint mask_unit = 1;
        if (uniform_changed(*sent, uniform_tex, sent->tex, tex_unit)) {
            glUniform1i(loc->tex, tex_unit);
        }
        if (uniform_changed(*sent, uniform_mask, sent->mask, mask_unit)) {
            glUniform1i(loc->mask, mask_unit);
        }
        bind_2d_source(source, 0);
        bind_2d_source(mask, 1);
    } else {
        // Without a mask no sampler uniform is sent: GL sets samplers to 0 when it links a
        // program, and 0 is the unit used here.
        bind_2d_source(source, 0);
    }

    // Zero sizes are filled in for each direction on its own, the source from the texture and the
    // destination from the source. A 64 by 32 texture with all sizes 0 is drawn at 64 by 32.
    int source_w = src.size.x ? src.size.x : tex_size.x;
    int source_h = src.size.y ? src.size.y : tex_size.y;
    const int dest_w = dest.size.x ? dest.size.x : source_w;
    const int dest_h = dest.size.y ? dest.size.y : source_h;
    const float ox = static_cast<float>(origin.x);
    const float oy = static_cast<float>(origin.y);
    // Read from the last factor to the first: scale the unit quad, move the origin to (0, 0),
    // rotate, then move to the destination. The origin therefore stays put at any angle: with top
    // (100, 50) and origin (16, 16) it lands on (116, 66). The factor 0.017453292 is pi / 180.
    const mat4 model = multiply(
        multiply(multiply(translation(static_cast<float>(dest.top.x) + ox, static_cast<float>(dest.top.y) + oy),
                     rotation_z(rotation * 0.017453292f)),
            translation(-ox, -oy)),
        scaling(static_cast<float>(dest_w), static_cast<float>(dest_h)));
    if (uniform_changed(*sent, uniform_model, sent->model, model)) {
        glUniformMatrix4fv(loc->model, 1, GL_FALSE, model.data());
    }
    if (uniform_changed(*sent, uniform_proj, sent->proj, ortho_projection)) {
        glUniformMatrix4fv(loc->proj, 1, GL_FALSE, ortho_projection.data());
    }
    constexpr std::array<float, 4> white{ 255.0f, 255.0f, 255.0f, 255.0f };
    // The brush flag counts only without the upscale flag; in the other cases the white constant
    // is sent.
    const bool use_brush = (flags & bitmap_draw_flag_use_brush) && !upscale;
    const std::array<float, 4> &color = use_brush ? brush_rgba : white;
    if (uniform_changed(*sent, uniform_color, sent->color, color)) {
        glUniform4fv(loc->color, 1, color.data());
    }
    if (upscale) {
        // One pixel as a fraction of the source size here, and of the destination size below: a
        // width of 64 gives 1 / 64.
        const std::array<float, 2> texel_delta{ 1.0f / static_cast<float>(source_w),
            1.0f / static_cast<float>(source_h) };
        const std::array<float, 2> pixel_delta{ 1.0f / static_cast<float>(dest_w),
            1.0f / static_cast<float>(dest_h) };
        if (uniform_changed(*sent, uniform_texel_delta, sent->texel_delta, texel_delta)) {
            glUniform2f(loc->texel_delta, texel_delta[0], texel_delta[1]);
        }
        if (uniform_changed(*sent, uniform_pixel_delta, sent->pixel_delta, pixel_delta)) {
            glUniform2f(loc->pixel_delta, pixel_delta[0], pixel_delta[1]);
        }
    }
    if (mask) {
        const float invert = (flags & bitmap_draw_flag_invert_mask) ? 1.0f : 0.0f;
        const float flat = (flags & bitmap_draw_flag_flat_mask) ? 1.0f : 0.0f;
        if (uniform_changed(*sent, uniform_invert, sent->invert, invert)) {
            glUniform1f(loc->invert, invert);
        }
        if (uniform_changed(*sent, uniform_flat, sent->flat, flat)) {
            glUniform1f(loc->flat, flat);
        }
    }
    // The index list is part of the vertex array.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
}

// Puts the pen program in use and sends its uniforms, for draw_line and draw_polygon. An unknown
// style returns false before GL is touched; the same test keeps the index into pen_patterns in
// range.
bool ogl_graphics_driver::prepare_draw_lines_shared() {
    if (current_pen_style < 1 || current_pen_style > 5) {
        LOG_WARN(driver_graphics, "Unrecognised pen style {}!", current_pen_style);
        return false;
    }
    use_builtin(pen_program.get());
    builtin_uniform_values &sent = draw_2d.pen;
    if (uniform_changed(sent, uniform_point_size, sent.point_size, point_size)) {
        glUniform1f(pen_loc.point_size, point_size);
    }
    const u32 pattern = pen_patterns[current_pen_style];
    if (uniform_changed(sent, uniform_pattern, sent.pattern, pattern)) {
        glUniform1ui(pen_loc.pattern, pattern);
    }
    // The points of lines are not scaled or moved as the quads are, so the model stays the
    // identity and is sent once per run.
    const mat4 model = identity();
    if (uniform_changed(sent, uniform_model, sent.model, model)) {
        glUniformMatrix4fv(pen_loc.model, 1, GL_FALSE, model.data());
    }
    if (uniform_changed(sent, uniform_proj, sent.proj, ortho_projection)) {
        glUniformMatrix4fv(pen_loc.proj, 1, GL_FALSE, ortho_projection.data());
    }
    if (uniform_changed(sent, uniform_color, sent.color, brush_rgba)) {
        glUniform4fv(pen_loc.color, 1, brush_rgba.data());
    }
    const std::array<float, 2> viewport{ static_cast<float>(target_size.x), static_cast<float>(target_size.y) };
    if (uniform_changed(sent, uniform_viewport, sent.viewport, viewport)) {
        glUniform2f(pen_loc.viewport, viewport[0], viewport[1]);
    }
    return true;
}

// Collects lines and leaves the drawing to draw_pending_lines. The pen is set up for the first
// line of a batch only. That is enough because dispatch draws the batch before any command that is
// not a line, so pen, colour and projection cannot change within it.
void ogl_graphics_driver::draw_line(command &cmd) {
    if (current_pen_style == 0) {
        return;
    }
    if (!pen_program) {
        do_init();
    }
    const vec2 a = word_vec2(cmd.data_[0]);
    const vec2 b = word_vec2(cmd.data_[1]);
    const float points[4] = { static_cast<float>(a.x), static_cast<float>(a.y), static_cast<float>(b.x),
        static_cast<float>(b.y) };
    // Lines already waiting were set up with this same pen.
    if (pending_lines.empty() && !prepare_draw_lines_shared()) {
        // An unknown style draws alone, with whatever program is current.
        pending_lines.assign(points, points + 4);
        draw_pending_lines();
        return;
    }
    pending_lines.insert(pending_lines.end(), points, points + 4);
    // 4096 floats are 1024 lines of two points. A batch that reaches this is drawn at once, which
    // bounds its size.
    constexpr std::size_t max_pending_floats = 4 * 1024;
    if (pending_lines.size() >= max_pending_floats) {
        draw_pending_lines();
    }
}

void ogl_graphics_driver::draw_pending_lines() {
    if (pending_lines.empty()) {
        return;
    }
    // GL_LINES draws each pair on its own, with its own provoking end: the
    // same pixels as one draw per line, in the same order.
    bind_2d_vertex_array(pen_vertex_array, pen_vertex_buffer);
    fill_2d_buffer(GL_ARRAY_BUFFER, pen_buffer_bytes, static_cast<GLsizeiptr>(pending_lines.size() * sizeof(float)),
        pending_lines.data());
    // The pen array's attribute 0 is used in two formats, 1 for pairs of floats and 2 for the
    // integer pairs of draw_polygon. It is set again when the other one was used last.
    if (draw_2d.pen_format != 1) {
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
        draw_2d.pen_format = 1;
    }
    // Two floats make a point: two lines are 8 floats and 4 vertices.
    glDrawArrays(GL_LINES, 0, static_cast<GLsizei>(pending_lines.size() / 2));
    pending_lines.clear();
}

// Draws an open outline: the last point is not joined to the first. The points are pairs of s32,
// uploaded straight from the memory the command refers to. The upper limit on count keeps the
// number of indices, about twice as large, within GLsizei.
void ogl_graphics_driver::draw_polygon(command &cmd) {
    const u64 count = cmd.data_[0];
    const auto *points = word_ptr<const s32>(cmd.data_[1]);
    // An outline needs two points.
    if (current_pen_style == 0 || count < 2 || !points || count > (u64{ 1 } << 28)) {
        return;
    }
    if (!pen_program) {
        do_init();
    }
    prepare_draw_lines_shared();
    bind_2d_vertex_array(pen_vertex_array, pen_vertex_buffer);
    if (draw_2d.pen_format != 2) {
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_INT, GL_FALSE, 8, nullptr);
        draw_2d.pen_format = 2;
    }
    fill_2d_buffer(GL_ARRAY_BUFFER, pen_buffer_bytes, static_cast<GLsizeiptr>(count * 8), points);
    // Each pair of neighbouring points makes a segment: 3 points give the indices 0, 1, 1, 2.
    std::vector<u32> indices;
    indices.reserve(static_cast<std::size_t>((count - 1) * 2));
    for (u32 i = 0; i + 1 < count; i++) {
        indices.push_back(i);
        indices.push_back(i + 1);
    }
    // Bound after the pen array, so that the binding is recorded there and the quads' arrays keep
    // their own index list.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, polygon_index_buffer);
    fill_2d_buffer(GL_ELEMENT_ARRAY_BUFFER, polygon_index_bytes, static_cast<GLsizeiptr>(indices.size() * 4),
        indices.data());
    glDrawElements(GL_LINES, static_cast<GLsizei>(indices.size()), GL_UNSIGNED_INT, nullptr);
}

// Limits later drawing to a set of rectangles, each given as x, y, width and height. No rectangles
// turn clipping off, one uses the scissor test, and more are drawn into the stencil buffer. Word 2
// holds the factor for the coordinates.
void ogl_graphics_driver::clip_region(command &cmd) {
    const u64 count = cmd.data_[0];
    auto *rects = word_ptr<s32>(cmd.data_[1]);
    const float scale = float_bits(lo32(cmd.data_[2]));
    if (count == 0 || !rects) {
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_STENCIL_TEST);
        return;
    }
    // Edges are scaled instead of sizes, so that neighbours meet. At 1.5, x 1 with width 1 runs
    // from 1 to 3, and a neighbour at x 2 starts at 3; a width scaled by itself would be cut from
    // 1.5 to 1 and leave a gap.
    auto scaled = [scale](s32 v) { return static_cast<s32>(std::trunc(scale * static_cast<float>(v))); };
    if (count == 1) {
        glEnable(GL_SCISSOR_TEST);
        glDisable(GL_STENCIL_TEST);
        const s32 x0 = scaled(rects[0]);
        const s32 y0 = scaled(rects[1]);
        const s32 y1 = scaled(rects[1] + rects[3]);
        const s32 width = scaled(rects[0] + rects[2]) - x0;
        const s32 height = y1 - y0;
        // A bitmap target uses y as it is. Otherwise the lower edge is measured from the bottom:
        // y1 = 60 on a target 240 high gives 180.
        glScissor(x0, bound_bitmap ? y0 : target_size.y - y1, width, height);
        return;
    }
    glEnable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glClearStencil(0);
    glClear(GL_STENCIL_BUFFER_BIT);
    // The test never passes, so each fragment takes the first operation below, which writes the
    // reference value 1. The rectangles thus mark the stencil wherever they cover the target.
    glStencilFunc(GL_NEVER, 1, 0xFF);
    glStencilOp(GL_REPLACE, GL_KEEP, GL_KEEP);
    glStencilMask(0xFF);
    GLboolean saved_mask[4] = { GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE };
    // The guest's colour mask is read before it is turned off, so that it can be put back after
    // the rectangles.
    glGetBooleanv(GL_COLOR_WRITEMASK, saved_mask);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    for (u64 i = 0; i < count; i++) {
        s32 *r = rects + i * 4;
        // Rectangles that are empty or start at a negative coordinate add nothing to the mask.
        if (r[2] <= 0 || r[3] <= 0 || r[0] < 0 || r[1] < 0) {
            continue;
        }
        const s32 x0 = scaled(r[0]);
        const s32 y0 = scaled(r[1]);
        const s32 width = scaled(r[0] + r[2]) - x0;
        const s32 height = scaled(r[1] + r[3]) - y0;
        draw_rectangle(rect{ vec2{ x0, y0 }, vec2{ width, height } });
    }
    glColorMask(saved_mask[0], saved_mask[1], saved_mask[2], saved_mask[3]);
    // From here on, drawing passes where the stencil is 1. The keep operations leave the marks
    // unchanged, so they last for the draws that follow.
    glStencilFunc(GL_EQUAL, 1, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
}

// A width above the host's limit is ignored, and the last width stays in force. Once GL has
// answered GL_INVALID_VALUE, later calls return at the first test.
void ogl_graphics_driver::set_line_width(command &cmd) {
    if (!line_width_supported) {
        return;
    }
    const float width = float_bits(lo32(cmd.data_[0]));
    GLint range[2] = { 1, 1 };
    glGetIntegerv(GL_ALIASED_LINE_WIDTH_RANGE, range);
    if (width > static_cast<float>(range[1])) {
        return;
    }
    // Straight to GL, past the error hook: the error is read here.
    glad_glLineWidth(width);
    if (glad_glGetError() == GL_INVALID_VALUE) {
        LOG_INFO(driver_graphics, "OpenGL driver does not support line width feature. Disabled from now on.");
        line_width_supported = false;
    }
}

// Render state and 3D drawing.

void ogl_graphics_driver::set_feature(command &cmd) {
    const u32 feature = lo32(cmd.data_[0]);
    const bool enable = hi32(cmd.data_[0]) != 0;
    // The table ends at 11; larger numbers have no capability and are ignored.
    if (feature > 11) {
        return;
    }
    // Line smoothing, multisampling and alpha-to-one are not part of core OpenGL ES, where
    // switching them would raise a GL error.
    if (stricted && (feature == 5 || feature == 6 || feature == 9)) {
        return;
    }
    if (enable) {
        glEnable(feature_capabilities[feature]);
    } else {
        glDisable(feature_capabilities[feature]);
    }
}

void ogl_graphics_driver::blend_formula(command &cmd) {
    // Word 0 holds the colour equation in its low half and the alpha equation in its high half.
    // Word 1 has the colour factors, source low and destination high, and word 2 the alpha factors
    // in the same way.
    glBlendEquationSeparate(blend_equation_to_gl_enum(lo32(cmd.data_[0]) & 0xFF),
        blend_equation_to_gl_enum(hi32(cmd.data_[0]) & 0xFF));
    glBlendFuncSeparate(blend_factor_to_gl_enum(lo32(cmd.data_[1])), blend_factor_to_gl_enum(hi32(cmd.data_[1])),
        blend_factor_to_gl_enum(lo32(cmd.data_[2])), blend_factor_to_gl_enum(hi32(cmd.data_[2])));
}

void ogl_graphics_driver::set_stencil_pass_condition(command &cmd) {
    // Word 0 holds the face and the test, word 1 the reference value in its low half and the
    // compare mask in its high half.
    glStencilFuncSeparate(rendering_face_to_gl_enum(lo32(cmd.data_[0]) & 0xFFFF),
        condition_func_to_gl_enum(hi32(cmd.data_[0])), static_cast<GLint>(lo32(cmd.data_[1])), hi32(cmd.data_[1]));
}

void ogl_graphics_driver::set_stencil_action(command &cmd) {
    // The three actions follow GL's order: the stencil test fails, the depth test fails, both
    // pass.
    glStencilOpSeparate(rendering_face_to_gl_enum(lo32(cmd.data_[0]) & 0xFFFF),
        stencil_action_to_gl_enum(hi32(cmd.data_[0]) & 0xFFFF), stencil_action_to_gl_enum(lo32(cmd.data_[1]) & 0xFFFF),
        stencil_action_to_gl_enum(hi32(cmd.data_[1]) & 0xFFFF));
}

void ogl_graphics_driver::set_stencil_mask(command &cmd) {
    glStencilMaskSeparate(rendering_face_to_gl_enum(lo32(cmd.data_[0]) & 0xFFFF), hi32(cmd.data_[0]));
}

void ogl_graphics_driver::set_texture_anisotrophy(command &cmd) {
    if (!(feature_flags & feature_anisotropic_filtering)) {
        return;
    }
    texture *tex = nullptr;
    // Bit 32 marks a bitmap handle; without it the handle is looked up in the object table.
    if (cmd.data_[0] & (u64{ 1 } << 32)) {
        bitmap *bmp = get_bitmap(cmd.data_[0]);
        tex = bmp ? bmp->colour_texture.get() : nullptr;
    } else {
        tex = dynamic_cast<texture *>(get_graphics_object(cmd.data_[0]));
    }
    if (!tex) {
        return;
    }
    // glTexParameterf acts on the bound texture, hence the bind and unbind around it.
    tex->bind(this, 0);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, float_bits(lo32(cmd.data_[1])));
    tex->unbind(this);
}

// Sets a uniform of the program in use. Word 0 has the location in its low half and the type in
// its high half. Inline data starts at word 2, with the byte count in word 1 above the lowest bit,
// so 33 means 16 bytes. Otherwise word 1 is a pointer and word 2 the byte count.
void ogl_graphics_driver::set_uniform(command &cmd) {
    const auto location = static_cast<GLint>(lo32(cmd.data_[0]));
    const u32 type = hi32(cmd.data_[0]);
    const bool inline_value = uniform_is_inline(cmd);
    const void *value = inline_value ? static_cast<const void *>(&cmd.data_[2]) : word_ptr<const void>(cmd.data_[1]);
    const u64 size = inline_value ? cmd.data_[1] >> 1 : cmd.data_[2];
    // Bytes in one value of the type, from which the array length follows: 48 bytes of type 6 are
    // three vectors of four floats. A type not listed is logged, and nothing is sent.
    u64 element = 0;
    switch (type) {
    case 1:
    case 2:
        element = 4;
        break;
    case 4:
    case 7:
        element = 8;
        break;
    case 5:
    case 8:
        element = 12;
        break;
    case 6:
    case 9:
    case 16:
        element = 16;
        break;
    case 17:
        element = 36;
        break;
    case 18:
        element = 64;
        break;
    default:
        LOG_ERROR(driver_graphics, "Unable to set GL uniform!");
        return;
    }
    // Whole elements only, so nothing past the copy is read.
    if (!value || size == 0 || size % element != 0 || size / element > 0x7FFFFFFF) {
        LOG_ERROR(driver_graphics, "Uniform data of {} bytes is not a whole number of {}-byte elements", size,
            element);
        return;
    }
    const auto count = static_cast<GLsizei>(size / element);
    const auto *f = static_cast<const GLfloat *>(value);
    switch (type) {
    case 1:
        glUniform1iv(location, count, static_cast<const GLint *>(value));
        break;
    case 2:
        glUniform1fv(location, count, f);
        break;
    case 4:
        glUniform2fv(location, count, f);
        break;
    case 5:
        glUniform3fv(location, count, f);
        break;
    case 6:
        glUniform4fv(location, count, f);
        break;
    // Integer vectors, which OpenGL ES 2 guests set with glUniform2i to 4i.
    case 7:
        glUniform2iv(location, count, static_cast<const GLint *>(value));
        break;
    case 8:
        glUniform3iv(location, count, static_cast<const GLint *>(value));
        break;
    case 9:
        glUniform4iv(location, count, static_cast<const GLint *>(value));
        break;
    case 16:
        glUniformMatrix2fv(location, count, GL_FALSE, f);
        break;
    case 17:
        glUniformMatrix3fv(location, count, GL_FALSE, f);
        break;
    // Only type 18 is left here, because the first switch has turned away the unknown types.
    default:
        glUniformMatrix4fv(location, count, GL_FALSE, f);
        break;
    }
}

void ogl_graphics_driver::set_texture_for_shader(command &cmd) {
    // The sampler's location is in the high half and the texture unit in the low half. No texture
    // is bound here.
    glUniform1i(static_cast<GLint>(hi32(cmd.data_[0])), static_cast<GLint>(lo32(cmd.data_[0])));
}

// Notes GL names for later draws; input_descriptors_ogl::activate hands them to GL. A handle that
// is not a buffer leaves its slot as it was.
void ogl_graphics_driver::bind_vertex_buffers(command &cmd) {
    const auto *handles = word_ptr<const u64>(cmd.data_[0]);
    const u32 first = lo32(cmd.data_[1]);
    const u32 count = hi32(cmd.data_[1]);
    // The sum is formed in 64 bits so that it cannot wrap: 0xFFFFFFFF + 2 would be 1 in 32 bits.
    // First 8 with count 2 fits the ten slots, count 3 does not.
    if (static_cast<u64>(first) + count > max_vertex_buffer_slots) {
        LOG_ERROR(driver_graphics, "Slot to bind VBO exceed maximum (startSlot={}, count={})", first, count);
        return;
    }
    for (u32 i = 0; handles && i < count; i++) {
        if (auto *buf = dynamic_cast<ogl_buffer *>(get_graphics_object(handles[i]))) {
            vertex_buffer_slots[first + i] = buf->buffer_name();
        }
    }
}

// The name is bound later, in draw_indexed, because GL records an index buffer in whichever vertex
// array is bound at that moment.
void ogl_graphics_driver::bind_index_buffer(command &cmd) {
    if (auto *buf = dynamic_cast<ogl_buffer *>(get_graphics_object(cmd.data_[0]))) {
        index_buffer = buf->buffer_name();
    }
}

// Stores the handle and not the pointer. active_input_descriptors looks it up at each draw, so no
// pointer to a layout is held between commands.
void ogl_graphics_driver::bind_input_descriptors(command &cmd) {
    if (dynamic_cast<input_descriptors_ogl *>(get_graphics_object(cmd.data_[0]))) {
        active_input_layout = cmd.data_[0];
    }
}

input_descriptors_ogl *ogl_graphics_driver::active_input_descriptors() {
    return active_input_layout ? dynamic_cast<input_descriptors_ogl *>(get_graphics_object(active_input_layout))
                               : nullptr;
}

// Handle 0 selects the swapchain for reading and drawing. For a framebuffer object the low half of
// word 1 gives the bind type. Other handles leave the binding unchanged.
void ogl_graphics_driver::bind_framebuffer(command &cmd) {
    if (cmd.data_[0] == 0) {
        glBindFramebuffer(GL_FRAMEBUFFER, swapchain_framebuffer());
        return;
    }
    if (auto *fb = dynamic_cast<framebuffer *>(get_graphics_object(cmd.data_[0]))) {
        fb->bind(this, static_cast<framebuffer_bind_type>(lo32(cmd.data_[1])));
    }
}

void ogl_graphics_driver::draw_array(command &cmd) {
    const u32 mode_value = lo32(cmd.data_[0]) & 0xFF;
    // Values 0 to 6 equal GL's modes from GL_POINTS to GL_TRIANGLE_FAN. Larger ones become
    // GL_INVALID_ENUM, which GL refuses with an error and without drawing.
    const GLenum mode = mode_value >= 7 ? GL_INVALID_ENUM : mode_value;
    const auto first = static_cast<GLint>(hi32(cmd.data_[0]));
    const auto count = static_cast<GLsizei>(lo32(cmd.data_[1]));
    const auto instances = static_cast<GLsizei>(hi32(cmd.data_[1]));
    // Binds the layout's vertex array and brings its attributes up to date with the slots. With no
    // layout chosen, the draw uses the vertex array that is already bound.
    if (input_descriptors_ogl *layout = active_input_descriptors()) {
        layout->activate(vertex_buffer_slots.data());
    }
    // An instance count of 0 asks for a plain draw; GL itself would draw nothing for 0 instances.
    if (instances) {
        glDrawArraysInstanced(mode, first, count, instances);
    } else {
        glDrawArrays(mode, first, count);
    }
}

// Word 0 holds the mode and the index count, word 1 the index type and the byte offset into the
// index buffer, word 2 the base vertex.
void ogl_graphics_driver::draw_indexed(command &cmd) {
    const u32 mode_value = lo32(cmd.data_[0]) & 0xFF;
    const GLenum mode = mode_value >= 7 ? GL_INVALID_ENUM : mode_value;
    const auto count = static_cast<GLsizei>(hi32(cmd.data_[0]));
    const GLenum type = data_format_to_gl_enum(static_cast<data_format>(lo32(cmd.data_[1]) & 0xFF));
    const auto *offset = reinterpret_cast<const void *>(static_cast<std::uintptr_t>(hi32(cmd.data_[1])));
    const auto base_vertex = static_cast<GLint>(lo32(cmd.data_[2]));
    if (input_descriptors_ogl *layout = active_input_descriptors()) {
        layout->activate(vertex_buffer_slots.data());
    }
    // Comes after activate, which changes the vertex array and with it the index buffer binding.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer);
    // The base is added to each index: index 2 with base 100 fetches vertex 102.
    if (base_vertex != 0) {
        glDrawElementsBaseVertex(mode, count, type, offset, base_vertex);
    } else {
        glDrawElements(mode, count, type, offset);
    }
}

// Copies pixels into the memory named by word 4 and reports through the status. The failing path
// completes the status as well, because a waiting caller would otherwise stay blocked.
void ogl_graphics_driver::read_framebuffer(command &cmd) {
    GLuint name = 0;
    if (cmd.data_[0] != 0) {
        auto *fb = dynamic_cast<ogl_framebuffer *>(get_graphics_object(cmd.data_[0]));
        if (!fb) {
            complete_status(cmd.status_, -1);
            return;
        }
        name = fb->framebuffer_name();
    }
    const auto format = static_cast<texture_format>(cmd.data_[1] & 0xFFFF);
    const auto type = static_cast<texture_data_type>((cmd.data_[1] >> 32) & 0xFFFF);
    const vec2 position = word_vec2(cmd.data_[2]);
    const vec2 size = word_vec2(cmd.data_[3]);
    GLint previous = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, name);
    glReadPixels(position.x, position.y, size.x, size.y, texture_format_to_gl_enum(format),
        texture_data_type_to_gl_enum(type), word_ptr<void>(cmd.data_[4]));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
    complete_status(cmd.status_, 0);
}

// There is a single saved state, so a second save replaces the first. texture_2d is the binding of
// the unit active at that moment, which is why the unit is stored with it.
void ogl_graphics_driver::save_gl_state() {
    ogl_saved_state &s = saved_state;
    glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture_2d);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &s.active_texture);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.array_buffer);
    glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &s.element_buffer);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &s.vertex_array);
    glGetIntegerv(GL_BLEND_SRC_RGB, &s.blend_src_rgb);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &s.blend_src_alpha);
    glGetIntegerv(GL_BLEND_DST_RGB, &s.blend_dst_rgb);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &s.blend_dst_alpha);
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &s.blend_equation_rgb);
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &s.blend_equation_alpha);
    glGetIntegerv(GL_VIEWPORT, s.viewport);
    glGetIntegerv(GL_SCISSOR_BOX, s.scissor);
    s.blend = glIsEnabled(GL_BLEND) ? 1 : 0;
    s.cull_face = glIsEnabled(GL_CULL_FACE) ? 1 : 0;
    s.depth_test = glIsEnabled(GL_DEPTH_TEST) ? 1 : 0;
    s.scissor_test = glIsEnabled(GL_SCISSOR_TEST) ? 1 : 0;
}

// The order counts in two places. The active unit is set before the texture, so that the texture
// returns to the right unit. The vertex array is bound before the index buffer, because that
// binding is stored in the array.
void ogl_graphics_driver::load_gl_state() {
    const ogl_saved_state &s = saved_state;
    glUseProgram(static_cast<GLuint>(s.program));
    glActiveTexture(static_cast<GLenum>(s.active_texture));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(s.texture_2d));
    glBindVertexArray(static_cast<GLuint>(s.vertex_array));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(s.array_buffer));
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(s.element_buffer));
    glBlendEquationSeparate(static_cast<GLenum>(s.blend_equation_rgb), static_cast<GLenum>(s.blend_equation_alpha));
    glBlendFuncSeparate(static_cast<GLenum>(s.blend_src_rgb), static_cast<GLenum>(s.blend_dst_rgb),
        static_cast<GLenum>(s.blend_src_alpha), static_cast<GLenum>(s.blend_dst_alpha));
    const std::pair<GLenum, u8> switches[4] = { { GL_BLEND, s.blend }, { GL_CULL_FACE, s.cull_face },
        { GL_DEPTH_TEST, s.depth_test }, { GL_SCISSOR_TEST, s.scissor_test } };
    for (const auto &[capability, on] : switches) {
        if (on == 1) {
            glEnable(capability);
        } else {
            glDisable(capability);
        }
    }
    glViewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
    glScissor(s.scissor[0], s.scissor[1], s.scissor[2], s.scissor[3]);
}

// Copies part of a framebuffer into a texture level. Word 0 is the source, word 1 the texture,
// word 2 the target and level, and words 3 to 6 the two rectangles. If word 7 is 0, GL does the
// copy; otherwise the pixels are read back and reduced to alpha, or to red and alpha, before the
// upload.
void ogl_graphics_driver::copy_framebuffer_to_texture(command &cmd) {
    auto *tex = dynamic_cast<ogl_texture *>(get_graphics_object(cmd.data_[1]));
    if (!tex) {
        return;
    }
    GLint saved_read = 0;
    GLint saved_draw = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &saved_read);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &saved_draw);
    // The read and draw bindings can differ, so each is put back on its own. Paths that leave
    // after the source is bound must call this.
    auto restore = [&] {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(saved_read));
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(saved_draw));
    };

    GLuint source = 0;
    const u64 handle = cmd.data_[0];
    if (handle & (u64{ 1 } << 32)) {
        bitmap *bmp = get_bitmap(handle);
        if (!bmp) {
            return;
        }
        // The framebuffer is made on demand, as a bitmap may not have been drawn to yet.
        if (!bmp->fb) {
            bmp->init_fb(this);
        }
        auto *fb = dynamic_cast<ogl_framebuffer *>(bmp->fb.get());
        source = fb ? fb->framebuffer_name() : swapchain_framebuffer();
    } else if (handle == 0) {
        source = swapchain_framebuffer();
    } else {
        auto *fb = dynamic_cast<ogl_framebuffer *>(get_graphics_object(handle));
        if (!fb) {
            return;
        }
        source = fb->framebuffer_name();
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, source);

    const u32 target_value = lo32(cmd.data_[2]);
    const auto level = static_cast<GLint>(hi32(cmd.data_[2]));
    // 2 stands for a 2D texture. From 4 on, the values are cube faces in GL's order: 4 is positive
    // X, 7 is negative Y.
    const GLenum target = target_value == 2 ? GL_TEXTURE_2D
                                            : GL_TEXTURE_CUBE_MAP_POSITIVE_X + static_cast<GLenum>(target_value - 4);
    const rect src = word_rect(cmd, 3);
    const rect dst = word_rect(cmd, 5);
    if (src.size.x <= 0 || src.size.y <= 0 || dst.size.x <= 0 || dst.size.y <= 0) {
        restore();
        return;
    }
    if (cmd.data_[7] == 0) {
        // A blit writes to a framebuffer, so the texture level is attached to one that lives only
        // for this copy. GL_NEAREST picks source pixels without mixing them when the sizes differ.
        GLuint temporary = 0;
        glGenFramebuffers(1, &temporary);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, temporary);
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target,
            static_cast<GLuint>(tex->native_handle()), level);
        const bool scissor = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
        glDisable(GL_SCISSOR_TEST);
        glBlitFramebuffer(src.top.x, src.top.y, src.top.x + src.size.x, src.top.y + src.size.y, dst.top.x,
            dst.top.y, dst.top.x + dst.size.x, dst.top.y + dst.size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        if (scissor) {
            glEnable(GL_SCISSOR_TEST);
        }
        // Comes before the deletion, since deleting the bound framebuffer would switch the binding
        // to 0.
        restore();
        glDeleteFramebuffers(1, &temporary);
        return;
    }

    // An rg8 texture takes red and alpha of a source pixel; other formats take alpha alone, sent
    // as the red channel.
    const bool two = tex->get_format() == texture_format::rg8;
    const std::size_t sw = static_cast<std::size_t>(src.size.x);
    const std::size_t sh = static_cast<std::size_t>(src.size.y);
    const std::size_t dw = static_cast<std::size_t>(dst.size.x);
    const std::size_t dh = static_cast<std::size_t>(dst.size.y);
    std::vector<u8> pixels(sw * sh * 4);
    GLint pack_alignment = 4;
    GLint pack_row = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack_alignment);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &pack_row);
    // The code below indexes pixels as rows without padding, so both pack settings are fixed for
    // the read and put back after it.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(src.top.x, src.top.y, src.size.x, src.size.y, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment);
    glPixelStorei(GL_PACK_ROW_LENGTH, pack_row);
    const std::size_t channels = two ? 2 : 1;
    std::vector<u8> texels(dw * dh * channels);
    for (std::size_t y = 0; y < dh; y++) {
        // The source row nearest to the centre of row y, in whole numbers: 4 rows into 2 take rows
        // 1 and 3, 2 rows into 4 take 0, 0, 1, 1. The result stays below sh because 2 * y + 1 is
        // less than 2 * dh.
        const std::size_t sy = ((2 * y + 1) * sh) / (2 * dh);
        for (std::size_t x = 0; x < dw; x++) {
            const std::size_t sx = ((2 * x + 1) * sw) / (2 * dw);
            const u8 *p = &pixels[(sy * sw + sx) * 4];
            if (two) {
                texels[(y * dw + x) * 2] = p[0];
                texels[(y * dw + x) * 2 + 1] = p[3];
            } else {
                texels[y * dw + x] = p[3];
            }
        }
    }
    // A cube face is uploaded through its own face target, but binding and querying use the cube
    // map target.
    const bool cube = target != GL_TEXTURE_2D;
    GLint saved_texture = 0;
    GLint unpack_alignment = 4;
    GLint unpack_row = 0;
    glGetIntegerv(cube ? GL_TEXTURE_BINDING_CUBE_MAP : GL_TEXTURE_BINDING_2D, &saved_texture);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack_alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &unpack_row);
    glBindTexture(cube ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D, static_cast<GLuint>(tex->native_handle()));
    // The texel rows have no padding: 3 texels of one channel take 3 bytes, where an alignment of
    // 4 would make GL step by 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(target, level, dst.top.x, dst.top.y, dst.size.x, dst.size.y, two ? GL_RG : GL_RED,
        GL_UNSIGNED_BYTE, texels.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, unpack_alignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, unpack_row);
    glBindTexture(cube ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D, static_cast<GLuint>(saved_texture));
    restore();
}

} // namespace tavrin::drivers
