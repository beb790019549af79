// The composition benchmark's frame (20 windows of 200 store commands,
// rectangles and lines) replayed and submitted to the OpenGL driver on the
// headless context (llvmpipe here), against a raw GL loop on the same
// context drawing the same shapes with the same colours into a target of the
// same size: a minimal program, one draw per shape as the driver makes, each
// window under its own scissor. Both end every round with glFinish; the
// ratio is the median of interleaved rounds.
#include "compose_frame.h"
#include "paired_ratio.h"

#include <drivers/graphics/graphics.h>

#include <graphics/backend/ogl/graphics_ogl.h>
#include <support/gl_program.h>
#include <support/ogl_driver_harness.h>

#include <array>
#include <cstdio>
#include <vector>

using namespace tavrin;

namespace {

constexpr int width = bench::compose_screen_width;
constexpr int height = bench::compose_screen_height;

// One shape in target pixels: a rectangle (x, y, w, h) or a line from (x, y)
// by (w, h).
struct shape {
    bool line = false;
    std::array<float, 4> place{};
    std::array<float, 4> colour{};
};

std::vector<shape> frame_shapes(const bench::compose_frame &f, int window) {
    std::vector<shape> shapes;
    const vec2 o = f.origins[window];
    for (int i = 0; i < bench::compose_commands_per_window; ++i) {
        const epoc::gdi_store_command cmd = bench::compose_command(i);
        shape s;
        vec4 c;
        if (cmd.type == epoc::gdi_store_command_draw_line) {
            const auto &l = cmd.payload.draw_line;
            s.line = true;
            s.place = {float(o.x + l.start.x), float(o.y + l.start.y), float(l.end.x - l.start.x),
                       float(l.end.y - l.start.y)};
            c = l.color;
        } else {
            const auto &r = cmd.payload.draw_rect;
            s.place = {float(o.x + r.rect_.top.x), float(o.y + r.rect_.top.y), float(r.rect_.size.x),
                       float(r.rect_.size.y)};
            c = r.color;
        }
        s.colour = {c.x / 255.0f, c.y / 255.0f, c.z / 255.0f, c.w / 255.0f};
        shapes.push_back(s);
    }
    return shapes;
}

// The driver keeps what it last bound; the raw loop shares its context, so it
// puts back everything it touches.
class saved_gl_state {
    GLint program = 0, vao = 0, buffer = 0, draw_fb = 0, read_fb = 0, texture = 0;
    GLint viewport[4] = {}, scissor[4] = {};
    GLint blend_src_rgb = 0, blend_dst_rgb = 0, blend_src_a = 0, blend_dst_a = 0;
    GLboolean blend = GL_FALSE, scissor_test = GL_FALSE, stencil_test = GL_FALSE;

public:
    saved_gl_state() {
        glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        glGetIntegerv(GL_VIEWPORT, viewport);
        glGetIntegerv(GL_SCISSOR_BOX, scissor);
        glGetIntegerv(GL_BLEND_SRC_RGB, &blend_src_rgb);
        glGetIntegerv(GL_BLEND_DST_RGB, &blend_dst_rgb);
        glGetIntegerv(GL_BLEND_SRC_ALPHA, &blend_src_a);
        glGetIntegerv(GL_BLEND_DST_ALPHA, &blend_dst_a);
        blend = glIsEnabled(GL_BLEND);
        scissor_test = glIsEnabled(GL_SCISSOR_TEST);
        stencil_test = glIsEnabled(GL_STENCIL_TEST);
    }
    ~saved_gl_state() {
        const auto set = [](GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); };
        glUseProgram(static_cast<GLuint>(program));
        glBindVertexArray(static_cast<GLuint>(vao));
        glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer));
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_fb));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb));
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
        glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
        glScissor(scissor[0], scissor[1], scissor[2], scissor[3]);
        glBlendFuncSeparate(static_cast<GLenum>(blend_src_rgb), static_cast<GLenum>(blend_dst_rgb),
                            static_cast<GLenum>(blend_src_a), static_cast<GLenum>(blend_dst_a));
        set(GL_BLEND, blend);
        set(GL_SCISSOR_TEST, scissor_test);
        set(GL_STENCIL_TEST, stencil_test);
    }
    saved_gl_state(const saved_gl_state &) = delete;
    saved_gl_state &operator=(const saved_gl_state &) = delete;
};

// The raw loop's objects; made, used and freed on the executor thread.
struct raw_loop {
    GLuint program = 0, fb = 0, colour = 0, vao = 0, vbo = 0;
    GLint place_at = -1, colour_at = -1;
    std::vector<std::vector<shape>> windows;
    std::vector<std::array<int, 4>> scissors;

    explicit raw_loop(const bench::compose_frame &f) {
        for (int w = 0; w < bench::compose_window_count; ++w) {
            windows.push_back(frame_shapes(f, w));
            scissors.push_back({f.origins[w].x, f.origins[w].y, bench::compose_window_width,
                                bench::compose_window_height});
        }
    }

    bool make() {
        saved_gl_state keep;
        program = drivers::test::gl_program("#version 330 core\n"
                                    "layout(location = 0) in vec2 corner;\n"
                                    "uniform vec4 place; uniform vec2 screen;\n"
                                    "void main() { vec2 p = (place.xy + corner * place.zw) / screen * 2.0 - 1.0;\n"
                                    "  gl_Position = vec4(p, 0, 1); }\n",
                                    "#version 330 core\n"
                                    "uniform vec4 colour; out vec4 o;\n"
                                    "void main() { o = colour; }\n");
        if (!program) {
            return false;
        }
        drivers::test::gl_colour_target(width, height, colour, fb);
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        // Corners 0-3 make a rectangle's strip, 4-5 a line's two ends.
        const float corners[12] = {0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1};
        glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
        glEnableVertexAttribArray(0);
        glUseProgram(program);
        glUniform2f(glGetUniformLocation(program, "screen"), width, height);
        place_at = glGetUniformLocation(program, "place");
        colour_at = glGetUniformLocation(program, "colour");
        return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }

    // One frame, run to its end.
    void draw() {
        saved_gl_state keep;
        glBindFramebuffer(GL_FRAMEBUFFER, fb);
        glBindVertexArray(vao);
        glUseProgram(program);
        glViewport(0, 0, width, height);
        glDisable(GL_STENCIL_TEST);
        glEnable(GL_BLEND);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
        glEnable(GL_SCISSOR_TEST);
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const auto &c = scissors[w];
            // Rows counted from the first, as the shapes are: the driver's
            // bitmaps keep that order too.
            glScissor(c[0], c[1], c[2], c[3]);
            for (const shape &s : windows[w]) {
                glUniform4fv(place_at, 1, s.place.data());
                glUniform4fv(colour_at, 1, s.colour.data());
                if (s.line) {
                    glDrawArrays(GL_LINES, 4, 2);
                } else {
                    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
                }
            }
        }
        glFinish();
    }

    void free() {
        glDeleteBuffers(1, &vbo);
        glDeleteVertexArrays(1, &vao);
        glDeleteFramebuffers(1, &fb);
        glDeleteTextures(1, &colour);
        glDeleteProgram(program);
    }
};

// The pixels whose colour differs between two RGBA8 images (alpha aside),
// and how many of the first are not left at the cleared zero.
struct frame_match {
    std::size_t differing = 0;
    std::size_t covered = 0;
};

frame_match compare_frames(const std::vector<u8> &a, const std::vector<u8> &b) {
    frame_match m;
    for (std::size_t at = 0; at + 4 <= a.size() && at + 4 <= b.size(); at += 4) {
        m.differing += a[at] != b[at] || a[at + 1] != b[at + 1] || a[at + 2] != b[at + 2];
        m.covered += (a[at] | a[at + 1] | a[at + 2]) != 0;
    }
    return m;
}

} // namespace

int main() {
    drivers::test::ogl_driver_harness gl(drivers::test::gl_flavour::desktop_33_core, width, height);
    if (!gl.ready()) {
        std::printf("composing 20 windows on GL: skipped (no EGL context: %s)\n", gl.gl().error().c_str());
        return 0;
    }
    bench::compose_frame f;
    const u64 target = drivers::create_bitmap(gl.driver(), vec2(width, height), 32, 24);
    const auto compose = [&] {
        drivers::graphics_command_builder builder;
        builder.bind_bitmap(target);
        f.build(gl.driver(), builder);
        gl.submit_and_wait(builder);
        gl.gl().run([] { glFinish(); });
    };
    raw_loop raw(f);
    if (!gl.gl().call([&] { return raw.make(); })) {
        std::printf("composing 20 windows on GL: the raw GL program or its target could not be made\n");
        return 1;
    }
    const double ratio = bench::paired_time_ratio(compose, [&] { gl.gl().run([&] { raw.draw(); }); }, 31);
    // Both sides must have drawn the same frame, pixel for pixel.
    std::vector<u8> driver_pixels(static_cast<std::size_t>(width) * height * 4);
    const bool read =
        drivers::read_bitmap(gl.driver(), target, vec2(0, 0), vec2(width, height), 32, driver_pixels.data());
    std::vector<u8> raw_pixels;
    gl.gl().run([&] {
        raw_pixels = drivers::test::read_rgba(raw.fb, 0, 0, width, height);
        raw.free();
    });
    const frame_match match = compare_frames(driver_pixels, raw_pixels);
    if (!read || match.covered == 0 || match.differing != 0) {
        std::printf("composing 20 windows on GL: the frames differ (%zu of %zu drawn pixels)\n", match.differing,
                    match.covered);
        return 1;
    }
    std::printf("composing 20 windows of 200 store commands on llvmpipe: time / raw GL loop drawing the same "
                "shapes = %.2f (one draw per shape in both, median of 31 interleaved rounds)\n",
                ratio);
    return 0;
}
