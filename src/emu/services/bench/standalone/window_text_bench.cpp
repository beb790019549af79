// Text on the OpenGL driver (llvmpipe here), DejaVu Sans at 16 pixels
// through the FreeType adapter's glyph atlas, each figure beside a raw GL
// baseline on the same context:
// - a draw of known glyphs (no upload), replayed from a stored text command
//   and submitted, against a raw GL loop drawing the same glyph quads from a
//   texture of the atlas's size with a minimal textured-quad program;
// - an atlas rebuild (destroy, then the first draw packs, rasterises and
//   uploads the initial range) against glTexSubImage2D of the same size.
// The ratios are time over the baseline's: 1 is as fast.

#include <services/fbs/adapter/adapter.h>
#include <services/fbs/font.h>
#include <services/window/bitmap_cache.h>
#include <services/window/classes/store.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <graphics/backend/ogl/graphics_ogl.h>
#include <support/gl_program.h>
#include <support/ogl_driver_harness.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::epoc;
using namespace tavrin::epoc::adapter;

namespace {

// The driver's text path is timed first, then the GL context is taken from the driver and the same
// work is timed with direct calls. The untimed first draw fills the glyph atlas, and the raw half
// depends on it: it takes its glyph rectangles, texture side and pixel depth from that atlas. Both
// halves wait for the GPU inside the timed code, so the figures cover finished work and not just
// queued commands. A missing font or GL context ends the run with 0, other failures with 1.
constexpr const char *font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// The vertex shader in quad_program divides by 128, half of this side, so the two must change
// together.
constexpr int target_side = 256;
constexpr int draw_rounds = 200;
constexpr int rebuild_rounds = 20;
const std::u16string text = u"The quick brown fox jumps over the lazy dog";

// Returns the total for all rounds, which the callers divide by the round count. The steady clock
// keeps changes to the system time out of the result.
template <typename F>
double seconds_of(int rounds, F &&run) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        run();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A quad from a rectangle uniform, sampling one channel of a texture.
GLuint quad_program() {
    // Maps target pixels to clip space: 0 becomes -1, 128 becomes 0 and 256 becomes 1. The corner
    // runs from 0 to 1 on both axes, so one static strip serves any rectangle.
    const char *vertex = "#version 330 core\n"
                         "layout(location = 0) in vec2 corner;\n"
                         "uniform vec4 dest; uniform vec4 source; out vec2 uv;\n"
                         "void main() { uv = source.xy + corner * source.zw;\n"
                         "  vec2 p = (dest.xy + corner * dest.zw) / 128.0 - 1.0; gl_Position = vec4(p, 0, 1); }\n";
    const char *fragment = "#version 330 core\n"
                           "uniform sampler2D tex; uniform vec4 colour; in vec2 uv; out vec4 o;\n"
                           "void main() { o = colour * texture(tex, uv).r; }\n";
    return drivers::test::gl_program(vertex, fragment);
}

// Holds one stored text command and what is needed to replay it. The harness and the font are held
// by reference and must outlive it, and the cache is kept from one draw to the next.
struct text_bench {
    drivers::test::ogl_driver_harness &gl;
    fbsfont &font;
    u64 target = 0;
    bitmap_cache cache{nullptr};
    gdi_store_command cmd;

    text_bench(drivers::test::ogl_driver_harness &gl, fbsfont &font) : gl(gl), font(font) {
        target = drivers::create_bitmap(gl.driver(), vec2(target_side, target_side), 32, 24);
        cmd.type = gdi_store_command_draw_text;
        // Sized in bytes: 43 characters plus one, at two bytes each, make 88. The payload below
        // points into this block, so the text lives in the command itself.
        auto *chars = reinterpret_cast<char16_t *>(cmd.allocate_dynamic_data((text.size() + 1) * 2));
        std::copy(text.begin(), text.end(), chars);
        // The text starts at x 2 and y 40, the same origin the raw loop uses for its pen.
        cmd.payload.draw_text = {vec4(255, 255, 255, 255), chars, rect(vec2(2, 40), vec2(250, 0)), 0, &font};
    }

    // One replay of the stored text, submitted and run to its end.
    void draw() {
        drivers::graphics_command_builder builder;
        builder.bind_bitmap(target);
        builder.set_feature(drivers::graphics_feature::clipping, false);
        builder.set_feature(drivers::graphics_feature::stencil_test, false);
        common::region clip;
        clip.add_rect(rect(vec2(0, 0), vec2(target_side, target_side)));
        gdi_command_builder replay(gl.driver(), builder, cache, drivers::filter_option::nearest, vec2(0, 0), 1.0f,
            clip, false);
        replay.build_single_command(cmd);
        // Waiting here puts the execution of the commands into the measured time, as glFinish does
        // on the raw side.
        gl.submit_and_wait(builder);
    }
};

} // namespace

int main() {
    if (!std::filesystem::exists(font_path)) {
        std::printf("window text: skipped (%s absent: install fonts-dejavu-core)\n", font_path);
        return 0;
    }
    drivers::test::ogl_driver_harness gl;
    if (!gl.ready()) {
        std::printf("window text: skipped (no GL context: %s)\n", gl.gl().error().c_str());
        return 0;
    }
    std::ifstream in(font_path, std::ios::binary);
    std::vector<u8> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto adapter = make_font_file_adapter(font_file_adapter_kind::freetype, bytes);
    fbsfont font(nullptr);
    // The font keeps a plain pointer, so the adapter has to stay alive until the last draw and the
    // last atlas call.
    font.face.adapter = adapter.get();
    const auto metrics = adapter->get_nearest_supported_metric(0, 16, &font.face.metric_index, false);
    if (!metrics) {
        std::printf("window text: the font has no 16-pixel size\n");
        return 1;
    }
    font.face.metrics = *metrics;
    text_bench bench(gl, font);
    bench.draw(); // builds the atlas; llvmpipe compiles its variants
    // Valid only after the first draw, because that is what builds the atlas.
    const int side = font.atlas.side();
    const int bpp = adapter->get_atlas_bitmap_bits_per_pixel();
    std::vector<adapter::character_info> glyphs;
    for (const char16_t c : text) {
        // One entry per character in text order, repeats included, so the raw loop issues as many
        // quads as the text has characters. A character missing from the atlas makes at() throw.
        glyphs.push_back(font.atlas.glyphs().at(c));
    }

    const double driver_draws = seconds_of(draw_rounds, [&] { bench.draw(); });
    // A round covers the rebuild and one draw of the text, since the draw is what triggers the
    // rebuild. The last round leaves a built atlas behind.
    const double rebuilds = seconds_of(rebuild_rounds, [&] {
        font.atlas.destroy(gl.driver());
        bench.draw();
    });

    // The same quads and the same upload by hand, on the executor thread
    // with the driver paused.
    gl.gl().loop_driver(nullptr);
    double raw_draws = 0;
    double raw_uploads = 0;
    bool ok = true;
    gl.gl().run([&] {
        const GLuint program = quad_program();
        if (!program) {
            ok = false;
            return;
        }
        GLuint fb = 0, colour = 0, atlas = 0, vao = 0, vbo = 0;
        drivers::test::gl_colour_target(target_side, target_side, colour, fb);
        const GLenum format = bpp == 8 ? GL_RED : GL_RGBA;
        // One byte per texel at 8 bits, four at 32: a side of 512 gives 262144 or 1048576 bytes.
        // The cast comes first so that the product is not computed in int.
        const std::vector<u8> pixels(static_cast<std::size_t>(side) * side * bpp / 8, 0x80);
        glGenTextures(1, &atlas);
        glBindTexture(GL_TEXTURE_2D, atlas);
        // The rows are packed without padding. GL's default alignment of 4 would misread one-byte
        // texels whenever the side is not a multiple of 4.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, bpp == 8 ? GL_R8 : GL_RGBA8, side, side, 0, format, GL_UNSIGNED_BYTE,
            pixels.data());
        // The default minifying filter expects mipmaps, and with level 0 alone the texture would
        // be incomplete and not sample its pixels.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        const float corners[8] = {0, 0, 1, 0, 0, 1, 1, 1};
        glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
        glEnableVertexAttribArray(0);
        glUseProgram(program);
        glViewport(0, 0, target_side, target_side);
        glEnable(GL_BLEND);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
        const GLint dest_at = glGetUniformLocation(program, "dest");
        const GLint source_at = glGetUniformLocation(program, "source");
        glUniform4f(glGetUniformLocation(program, "colour"), 1, 1, 1, 1);
        // Turns atlas pixels into texture coordinates: with a side of 512, a glyph at left 64
        // starts at 0.125.
        const float texel = 1.0f / static_cast<float>(side);
        const auto draw_all = [&] {
            float pen = 2;
            for (const auto &g : glyphs) {
                glUniform4f(dest_at, pen + g.x_offset, 40 + g.y_offset, g.right_x_offset - g.x_offset,
                    g.bottom_y_offset - g.y_offset);
                glUniform4f(source_at, g.left * texel, g.top * texel, (g.right - g.left) * texel, (g.bottom - g.top) * texel);
                glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
                // The advance is rounded, so the pen moves by whole pixels.
                pen += std::round(g.advance);
            }
            glFinish();
        };
        // An untimed pass, so that first-use costs such as shader compilation stay out of the raw
        // figure, as they do for the driver.
        draw_all();
        raw_draws = seconds_of(draw_rounds, draw_all);
        raw_uploads = seconds_of(rebuild_rounds, [&] {
            // Writes to the atlas texture still bound from its creation, replacing the whole image
            // without allocating it again.
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, side, side, format, GL_UNSIGNED_BYTE, pixels.data());
            glFinish();
        });
        // The context goes back to the driver after this, so the bindings are cleared and the
        // objects deleted here.
        glBindVertexArray(0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glUseProgram(0);
        glDeleteBuffers(1, &vbo);
        glDeleteVertexArrays(1, &vao);
        glDeleteFramebuffers(1, &fb);
        glDeleteTextures(1, &colour);
        glDeleteTextures(1, &atlas);
        glDeleteProgram(program);
    });
    // The driver has to be running again before the atlas is destroyed through it. Both come
    // before the check of ok, so the failure path releases the atlas too.
    gl.gl().loop_driver(gl.driver());
    font.atlas.destroy(gl.driver());
    if (!ok) {
        std::printf("window text: the raw GL program did not link\n");
        return 1;
    }
    // Both totals cover the same number of rounds, so their quotient is also the ratio per draw. A
    // total of 0.1 s over 200 rounds prints as 500.0 us.
    std::printf("draw_text of %zu known glyphs on GL: %.1f us, raw GL quads %.1f us, ratio %.2f\n", text.size(),
        1e6 * driver_draws / draw_rounds, 1e6 * raw_draws / draw_rounds, driver_draws / raw_draws);
    std::printf("atlas rebuild with its upload (%d x %d, %d bits): %.2f ms, glTexSubImage2D %.2f ms, ratio %.1f\n",
        side, side, bpp, 1e3 * rebuilds / rebuild_rounds, 1e3 * raw_uploads / rebuild_rounds,
        rebuilds / raw_uploads);
    return 0;
}
