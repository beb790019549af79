/*
 * Drives the OpenGL graphics driver through a 64x64 desktop 3.3 core harness and checks pixels, GL
 * state, log text, metadata and GL call counts. Tests record commands into a
 * graphics_command_builder, submit the resulting list, wait for it to finish, and then compare.
 * Frame tests share one path: a small bitmap is filled with a flat colour, drawn across the
 * frontend's framebuffer and presented, and one pixel is read back. Direct GL work goes through
 * the harness's GL object, whose call hands a result back to the test. A status variable given to
 * present must stay alive until wait_for on the same address returns.
 */
#include <graphics/backend/ogl/graphics_ogl.h>

#include <support/ogl_driver_harness.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/context_libretro.h>
#include <drivers/graphics/graphics.h>
#include <drivers/graphics/objects.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>

using namespace tavrin;
using namespace tavrin::drivers;
using test::rgba;

namespace {
class ogl_frame : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object per test, so a filter selected or a file written
    // through one harness is not carried over by this member.
    test::ogl_driver_harness harness{ test::gl_flavour::desktop_33_core, 64, 64 };

    void SetUp() override {
        TAVRIN_REQUIRE_GL(harness.gl());
        // A fatal assertion in SetUp makes GoogleTest skip the test body, so the tests can use
        // driver() without checking it again.
        ASSERT_TRUE(harness.ready()) << "the driver did not come up";
    }
    ogl_graphics_driver *driver() {
        return harness.driver();
    }

    // Returns once the fill has been executed, so the handle can be drawn at once. Colour
    // components run from 0 to 255: vec4{ 0, 0, 255, 255 } is read back as opaque blue.
    u64 filled_bitmap(int w, int h, const vec4 &colour) {
        const u64 bmp = create_bitmap(driver(), vec2{ w, h }, 32, 24);
        graphics_command_builder b;
        b.bind_bitmap(bmp);
        b.set_brush_color_detail(colour);
        b.draw_rectangle(rect{});
        // Back to target 0, so commands that follow do not keep drawing into the new bitmap.
        b.bind_bitmap(0);
        harness.submit_and_wait(b);
        return bmp;
    }

    // The front end's frame: one list from saving the state to the present.
    void record_frame(graphics_command_builder &b, u64 screen, int *status) {
        b.set_swapchain_size(vec2{ 64, 64 });
        // Saved before the features and viewport below are changed; load_backup_state is its
        // counterpart and has to come after the draw.
        b.backup_state();
        b.bind_bitmap(0);
        // Left on, any of these could discard or alter pixels of the screen draw, and the colour
        // checks would then depend on earlier state.
        for (graphics_feature f : { graphics_feature::cull, graphics_feature::depth_test, graphics_feature::blend,
                 graphics_feature::clipping, graphics_feature::stencil_test }) {
            b.set_feature(f, false);
        }
        b.set_viewport(rect{ vec2{ 0, 0 }, vec2{ 64, 64 } });
        b.clear(vecx<float, 6>{ { 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f } }, 1);
        b.set_texture_filter(screen, true, filter_option::nearest);
        b.set_texture_filter(screen, false, filter_option::nearest);
        // The 16x16 bitmap is stretched over 64x64, a factor of 4, so frontend pixel (32, 32)
        // comes from around texel (8, 8). The flag sends the draw through the filter picked with
        // set_upscale_shader.
        b.draw_bitmap(screen, 0, rect{ vec2{ 0, 0 }, vec2{ 64, 64 } }, rect{}, vec2{ 0, 0 }, 0.0f,
            bitmap_draw_flag_use_upscale_shader);
        b.load_backup_state();
        *status = -100;
        // Stores the pointer, not a result: -100 marks the frame as pending, and the driver
        // overwrites it with 0 when the present has succeeded.
        b.present(status);
    }

    // Reads a 1x1 block at (x, y), which is why pixel_at is given a width of 1 and the offset 0,
    // 0.
    rgba frontend_pixel(int x, int y) {
        return harness.gl().call([&] {
            return test::pixel_at(test::read_rgba(harness.gl().frontend_fbo(), x, y, 1, 1), 1, 0, 0);
        });
    }

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // driver is asked for the filter. The upscale directory must already exist, since ofstream
    // does not create it.
    void write_filter(const std::string &name, const std::string &text) {
        std::ofstream(harness.resource_root() / "resources" / "upscale" / (name + ".frag")) << text;
    }
};

// Snapshot compared byte by byte, so it must have no padding: 17 four-byte GLints and 4 one-byte
// GLbooleans give 72 bytes. A fifth GLboolean would add tail padding with unspecified content and
// could make equal states differ.
struct gl_state {
    GLint program, vertex_array, array_buffer, element_buffer, active_texture, texture;
    GLint blend_src, blend_dst, equation;
    GLint viewport[4], scissor[4];
    GLboolean blend, scissor_test, depth_test, cull;

    // Needs a current GL context, so callers run it inside harness.gl().call.
    static gl_state query() {
        gl_state s{};
        glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &s.vertex_array);
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.array_buffer);
        // This binding belongs to the bound vertex array, so its value is tied to the vertex_array
        // read above.
        glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &s.element_buffer);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &s.active_texture);
        // Reports the 2D texture of the active unit alone; bindings on other units are not part of
        // the comparison.
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture);
        glGetIntegerv(GL_BLEND_SRC_RGB, &s.blend_src);
        glGetIntegerv(GL_BLEND_DST_RGB, &s.blend_dst);
        glGetIntegerv(GL_BLEND_EQUATION_RGB, &s.equation);
        glGetIntegerv(GL_VIEWPORT, s.viewport);
        glGetIntegerv(GL_SCISSOR_BOX, s.scissor);
        s.blend = glIsEnabled(GL_BLEND);
        s.scissor_test = glIsEnabled(GL_SCISSOR_TEST);
        s.depth_test = glIsEnabled(GL_DEPTH_TEST);
        s.cull = glIsEnabled(GL_CULL_FACE);
        return s;
    }
    bool operator==(const gl_state &o) const {
        return std::memcmp(this, &o, sizeof(gl_state)) == 0;
    }
};

// Passes pos through as clip coordinates, so vertices need four floats. The metadata test looks
// the attribute up under this name.
const char *vertex_text = "#version 140\nin vec4 pos;\nvoid main() { gl_Position = pos; }\n";
} // namespace

TEST_F(ogl_frame, the_frontend_frame_leaves_its_gl_state_and_presents_once) {
    const u64 screen = filled_bitmap(16, 16, vec4{ 0, 0, 255, 255 });
    std::atomic<int> presents{ 0 };
    driver()->set_present_callback([&] { presents++; });

    // The frontend's own state before the frame.
    GLuint program = 0, vao = 0, buffers[2] = {};
    // The lambda fills program, vao and buffers by reference and returns the snapshot, so all of
    // them are set when call returns.
    const gl_state before = harness.gl().call([&] {
        const std::string fragment = "#version 140\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n";
        // Both modules live until the lambda ends, which keeps the shader names valid through
        // attach and link.
        ogl_shader_module v(vertex_text, std::strlen(vertex_text), shader_module_type::vertex);
        ogl_shader_module f(fragment.c_str(), fragment.size(), shader_module_type::fragment);
        program = glCreateProgram();
        glAttachShader(program, v.shader_name());
        glAttachShader(program, f.shader_name());
        glLinkProgram(program);
        glUseProgram(program);
        glGenVertexArrays(1, &vao);
        // Bound before the element buffer, because GL records that binding in the current vertex
        // array.
        glBindVertexArray(vao);
        glGenBuffers(2, buffers);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        glEnable(GL_BLEND);
        // From here the values differ from GL's defaults (blend ONE, ZERO with FUNC_ADD; scissor
        // test and culling off). A driver that reset the state to defaults instead of restoring it
        // would fail the comparison.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
        glBlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
        glEnable(GL_SCISSOR_TEST);
        glViewport(1, 2, 30, 40);
        glScissor(3, 4, 5, 6);
        glEnable(GL_CULL_FACE);
        return gl_state::query();
    });

    int status = 0;
    graphics_command_builder b;
    record_frame(b, screen, &status);
    // Recording executes nothing: the present has not run, so the pending mark is still there.
    EXPECT_EQ(status, -100);
    command_list list = b.take_command_list();
    driver()->submit_command_list(list);
    driver()->wait_for(&status);
    EXPECT_EQ(status, 0);
    // One present command gives exactly one callback, also after the wait has ended.
    EXPECT_EQ(presents.load(), 1);

    const gl_state after = harness.gl().call([] { return gl_state::query(); });
    EXPECT_TRUE(after == before);
    // These two checks show that the snapshots match on the frontend's values, not on some state
    // both happened to share. Index 2 of the viewport is its width, 30.
    EXPECT_EQ(after.program, static_cast<GLint>(program));
    EXPECT_EQ(after.viewport[2], 30);
    // The screen bitmap reached the frontend's framebuffer.
    EXPECT_EQ(frontend_pixel(32, 32), (rgba{ 0, 0, 255, 255 }));
    EXPECT_EQ(driver()->get_active_upscale_shader(), "Default");
}

// The bitmap is red, so the pixel tells which program ran: the default leaves (255, 0, 0), invert
// gives 1 - c, which is (0, 255, 255).
TEST_F(ogl_frame, upscale_filters_keep_a_working_program) {
    test::captured_log logs;
    const u64 screen = filled_bitmap(16, 16, vec4{ 255, 0, 0, 255 });
    // The text has no #version line, yet its global in and out need a GLSL version above the
    // implicit 110, so the loader has to supply one.
    write_filter("invert", "in vec2 r_texcoord;\nout vec4 o_color;\nuniform sampler2D source;\n"
                           "void main() { vec4 c = texture(source, r_texcoord); o_color = vec4(1.0 - c.rgb, 1.0); }\n");
    write_filter("broken", "this is not a shader\n");
    auto frame = [&] {
        int status = -100;
        graphics_command_builder b;
        // status is local to the lambda; wait_for below keeps it alive until the driver has
        // written to it.
        record_frame(b, screen, &status);
        command_list list = b.take_command_list();
        driver()->submit_command_list(list);
        driver()->wait_for(&status);
        return frontend_pixel(10, 10);
    };

    driver()->set_upscale_shader("Default");
    EXPECT_EQ(frame(), (rgba{ 255, 0, 0, 255 }));
    const u32 default_program = driver()->active_upscale_program_name();
    EXPECT_NE(default_program, 0u);

    driver()->set_upscale_shader("invert");
    EXPECT_EQ(driver()->get_active_upscale_shader(), "invert");
    EXPECT_EQ(frame(), (rgba{ 0, 255, 255, 255 }));
    const u32 invert_program = driver()->active_upscale_program_name();

    // A filter that does not compile keeps the previous one; its name stays.
    driver()->set_upscale_shader("broken");
    // The name changes at once, while the program is checked after a frame has been drawn with the
    // new selection.
    EXPECT_EQ(driver()->get_active_upscale_shader(), "broken");
    EXPECT_EQ(frame(), (rgba{ 0, 255, 255, 255 }));
    // The same GL name means the earlier program object was kept, not built again.
    EXPECT_EQ(driver()->active_upscale_program_name(), invert_program);
    EXPECT_TRUE(logs.contains("Error while compiling shader")) << logs.all();

    // A missing filter file falls back the same way.
    driver()->set_upscale_shader("crt-geom");
    // No crt-geom file was written, so invert, the last filter that compiled, still draws.
    EXPECT_EQ(frame(), (rgba{ 0, 255, 255, 255 }));
    EXPECT_TRUE(logs.contains("Shader file stream with path")) << logs.all();

    // Names that are not plain file names are refused outright.
    for (const char *bad : { "../x", "a/b", "..", "dir\\x" }) {
        // Unlike a broken or missing filter, a refused name is not stored, so the getter still
        // reports crt-geom.
        driver()->set_upscale_shader(bad);
        EXPECT_EQ(driver()->get_active_upscale_shader(), "crt-geom") << bad;
    }
    EXPECT_TRUE(logs.contains("is not a plain file name")) << logs.all();

    driver()->set_upscale_shader("");
    EXPECT_EQ(driver()->get_active_upscale_shader(), "Default");
    EXPECT_EQ(frame(), (rgba{ 255, 0, 0, 255 }));
}

TEST_F(ogl_frame, a_shader_with_a_syntax_error_reports_and_links_nothing) {
    test::captured_log logs;
    const char *bad = "#version 140\nvoid main() { this is wrong; }\n";
    // Handle 0 stands for failure; this call passes no string, so the reason is looked for in the
    // captured log.
    EXPECT_EQ(create_shader_module(driver(), bad, std::strlen(bad), shader_module_type::fragment), 0u);
    EXPECT_TRUE(logs.contains("Error while compiling shader: ")) << logs.all();
    EXPECT_TRUE(logs.contains("error")) << logs.all();

    // With the optional string, the compiler's message also reaches the caller.
    std::string log;
    EXPECT_EQ(create_shader_module(driver(), bad, std::strlen(bad), shader_module_type::fragment, &log), 0u);
    EXPECT_NE(log.find("error"), std::string::npos) << log;

    const u64 vertex = create_shader_module(driver(), vertex_text, std::strlen(vertex_text),
        shader_module_type::vertex);
    // Makes sure that the link below fails for want of a fragment module and not because of the
    // vertex one.
    ASSERT_NE(vertex, 0u);
    // The failed module got no handle: the program has nothing to link.
    EXPECT_EQ(create_shader_program(driver(), vertex, 0), 0u);
}

TEST_F(ogl_frame, program_metadata_finds_uniform_arrays_by_their_bare_name) {
    // Reading lights[3] keeps the array at its full size: GL may report an array only up to its
    // highest used index plus one, here 3 + 1 = 4. Unused uniforms could be dropped, so flags is
    // read too.
    const char *fragment = "#version 140\nuniform vec4 lights[4];\nuniform bvec3 flags;\nout vec4 o;\n"
                           "void main() { o = lights[0] + lights[3] + vec4(flags, 1.0); }\n";
    const u64 vertex = create_shader_module(driver(), vertex_text, std::strlen(vertex_text),
        shader_module_type::vertex);
    const u64 frag = create_shader_module(driver(), fragment, std::strlen(fragment), shader_module_type::fragment);
    shader_program_metadata metadata;
    const u64 program = create_shader_program(driver(), vertex, frag, &metadata);
    ASSERT_NE(program, 0u);
    ASSERT_NE(metadata.data(), nullptr);
    const int location = metadata.get_uniform_binding("lights");
    EXPECT_NE(location, -1);
    // GL lists an array under the name of its first element, so the bare name and lights[0] share
    // a location, while lights[1] has no entry.
    EXPECT_EQ(metadata.get_uniform_binding("lights[0]"), location);
    EXPECT_EQ(metadata.get_uniform_binding("lights[1]"), -1);
    int loc = 0;
    shader_var_type type{};
    int array_size = 0;
    ASSERT_TRUE(metadata.get_uniform_info("lights", loc, type, array_size));
    EXPECT_EQ(type, shader_var_type::real_vec4);
    EXPECT_EQ(array_size, 4);
    ASSERT_TRUE(metadata.get_uniform_info("flags", loc, type, array_size));
    EXPECT_EQ(type, shader_var_type::boolean_vec3);
    EXPECT_NE(metadata.get_attribute_binding("pos"), -1);
    const u8 *again = harness.gl().call(
        [&] { return dynamic_cast<shader_program *>(driver()->get_graphics_object(program))->get_metadata(); });
    // Equal pointers show that metadata refers to the storage held by the program object and is
    // not a copy, so it must not be used after the program is gone.
    EXPECT_EQ(again, metadata.data());
}

TEST_F(ogl_frame, uniform_uploads_take_whole_elements_only) {
    test::captured_log logs;
    const float values[7] = { 1, 2, 3, 4, 5, 6, 7 };
    graphics_command_builder b;
    // A real_vec3 takes 3 * 4 = 12 bytes, so 24 bytes are two whole elements.
    b.set_dynamic_uniform(0, shader_var_type::real_vec3, values, 24);
    harness.submit_and_wait(b);
    // Has to be checked before the bad upload, since the captured log keeps earlier messages.
    EXPECT_FALSE(logs.contains("whole number")) << logs.all();
    // 25 bytes leave a remainder of 1 and are refused. The array holds 28 bytes, so the size stays
    // within it.
    b.set_dynamic_uniform(0, shader_var_type::real_vec3, values, 25);
    b.set_dynamic_uniform(0, shader_var_type::boolean, values, 4);
    harness.submit_and_wait(b);
    EXPECT_TRUE(logs.contains("Uniform data of 25 bytes is not a whole number of 12-byte elements")) << logs.all();
    EXPECT_TRUE(logs.contains("Unable to set GL uniform!")) << logs.all();
}

TEST_F(ogl_frame, repeated_draws_with_the_same_buffers_specify_no_attributes) {
    const char *fragment = "#version 140\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n";
    const u64 vertex = create_shader_module(driver(), vertex_text, std::strlen(vertex_text),
        shader_module_type::vertex);
    const u64 frag = create_shader_module(driver(), fragment, std::strlen(fragment), shader_module_type::fragment);
    const u64 program = create_shader_program(driver(), vertex, frag);
    const float triangle[12] = { -1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1 };
    const u64 buf = create_buffer(driver(), triangle, sizeof(triangle),
        static_cast<buffer_upload_hint>(buffer_upload_static | buffer_upload_draw));
    // The format word packs the component count, 4, into the low four bits and the data type above
    // them. The 16 matches the size of one vertex, 4 floats of 4 bytes.
    input_descriptor layout[1] = { { 0, 0, 4 | (static_cast<u32>(data_format::sfloat) << 4), 16, 0 } };
    const u64 descriptors = create_input_descriptors(driver(), layout, 1);
    ASSERT_NE(descriptors, 0u);

    // Both runs record identical commands, so GL calls common to them cancel out in the
    // subtraction and the remainder is the cost of the first activation.
    auto draw_list = [&] {
        graphics_command_builder b;
        b.use_program(program);
        b.set_vertex_buffers(&buf, 0, 1);
        b.bind_input_descriptors(descriptors);
        b.draw_arrays(graphics_primitive_mode::triangles, 0, 3, 0);
        return test::count_gl_calls([&] { harness.submit_and_wait(b); });
    };
    const u64 first = draw_list();
    const u64 second = draw_list();
    // The first activation binds the buffer and specifies the attribute:
    // bind, enable, pointer and divisor.
    EXPECT_EQ(first - second, 4u);

    // Destroying the current layout clears it: the next draw has none.
    graphics_command_builder b;
    // The layout is still current from the last draw_list. There is no expectation here; the test
    // passes if the list completes.
    b.destroy(descriptors);
    b.draw_arrays(graphics_primitive_mode::triangles, 0, 3, 0);
    harness.submit_and_wait(b);
}

TEST_F(ogl_frame, each_frame_goes_to_the_framebuffer_the_getter_gives_then) {
    test::gl_executor &gl = harness.gl();
    const u32 first = gl.frontend_fbo();
    GLuint second = 0;
    GLuint second_colour = 0;
    gl.run([&] {
        glGenTextures(1, &second_colour);
        glBindTexture(GL_TEXTURE_2D, second_colour);
        // A null pointer allocates the 64x64 storage without uploading pixels; the first frame
        // sent here fills it.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(1, &second);
        glBindFramebuffer(GL_FRAMEBUFFER, second);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, second_colour, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    });
    // The frontend hands out another framebuffer each frame.
    std::atomic<u32> current{ first };
    // The getter is static and holds a reference to a local, so it has to be replaced before this
    // test returns.
    graphics::gl_context_libretro::set_framebuffer_getter([&current] { return current.load(); });

    auto frame = [&](u32 fbo, const vec4 &colour) {
        // Set before the frame is submitted, so the getter already answers with the new target
        // when the driver asks.
        current = fbo;
        const u64 screen = filled_bitmap(16, 16, colour);
        int status = 0;
        graphics_command_builder b;
        record_frame(b, screen, &status);
        // Recorded after the present, so the bitmap still exists when the draw that uses it runs.
        b.destroy_bitmap(screen);
        command_list list = b.take_command_list();
        driver()->submit_command_list(list);
        driver()->wait_for(&status);
        EXPECT_EQ(status, 0);
    };
    auto pixel_of = [&](u32 fbo) {
        return gl.call([&] { return test::pixel_at(test::read_rgba(fbo, 32, 32, 1, 1), 1, 0, 0); });
    };
    frame(first, vec4{ 255, 0, 0, 255 });
    frame(second, vec4{ 0, 0, 255, 255 });
    EXPECT_EQ(pixel_of(first), (rgba{ 255, 0, 0, 255 }));
    EXPECT_EQ(pixel_of(second), (rgba{ 0, 0, 255, 255 }));
    // Going back to the first framebuffer must turn it green and leave the second one blue; a
    // remembered framebuffer name would paint the wrong one.
    frame(first, vec4{ 0, 255, 0, 255 });
    EXPECT_EQ(pixel_of(first), (rgba{ 0, 255, 0, 255 }));
    EXPECT_EQ(pixel_of(second), (rgba{ 0, 0, 255, 255 }));

    // Captures by value, so it stays valid after the test. It is installed before the second
    // framebuffer is deleted, so no later frame is sent to a dead name.
    graphics::gl_context_libretro::set_framebuffer_getter([first] { return first; });
    gl.run([&] {
        glDeleteFramebuffers(1, &second);
        glDeleteTextures(1, &second_colour);
    });
}
