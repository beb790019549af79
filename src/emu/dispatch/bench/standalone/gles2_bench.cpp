// OpenGL ES 2 on llvmpipe: a frame of 1,000 draws with 8 uniforms, two
// textures, a buffer and a client array, called as guest rows into the GL
// 3.3 backend, against the same call stream sent to Mesa's own OpenGL ES;
// the uniform uploads of a draw with one uniform changed and with all; a
// graphics snapshot capture of 100 textures of 256 x 256 against
// copy_objects of the same textures alone; and eglSwapBuffers' publish of a
// window surface against one driver bitmap copy of the same size.
#include "gles2_world.h"

#include "libraries/egl/egl_snapshot.h"

#include "support/ogl_driver_harness.h"
#include <graphics/backend/ogl/graphics_ogl.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/commands.h>
#include <drivers/graphics/context_libretro.h>
#include <drivers/graphics/graphics.h>
#include <services/window/surface.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace tavrin;
using dispatch::test::f32;
using dispatch::test::gles2_world;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int texture_count = 100;
constexpr int texture_size = 256;
// The snapshot part takes this many samples, and the publishing part four times as many, 36.
constexpr int rounds = 9;
constexpr int window_w = 640;
constexpr int window_h = 360;

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // With the 36 samples of the publishing part this is index 18, the upper of the two middle
    // values. The samples must not be empty.
    return v[v.size() / 2];
}

// Waits for what the driver was handed before.
void fence(drivers::graphics_driver *driver, u64 bitmap) {
    u8 pixel[4];
    // The read returns data, so it waits for the commands queued before it. The bitmap only has to
    // be one that still exists, not the one that was worked on.
    drivers::read_bitmap(driver, bitmap, vec2(0, 0), vec2(1, 1), 32, pixel);
}

// Bitmaps and other driver objects are destroyed by different commands, so one call must hold
// handles of one kind only, named by the flag. The list is submitted without waiting. A caller
// about to start a clock fences first, or the destruction would run into the next measurement.
void destroy_all(drivers::graphics_driver *driver, const std::vector<u64> &handles, bool bitmaps) {
    drivers::graphics_command_builder builder;
    for (const u64 h : handles) {
        if (bitmaps) {
            builder.destroy_bitmap(h);
        } else {
            builder.destroy(h);
        }
    }
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);
}

constexpr int draws_per_frame = 1000;
constexpr int frames = 15;
constexpr int scene_size = 128;

// Each uniform feeds the position or the varying. A linker may remove one that has no effect, its
// location would then be -1, and setting it would do nothing. The factor 0.001 keeps u0 to u3 and
// u5 in use while they hardly move the picture.
const char *const vertex_source = "attribute vec2 pos;\n"
                                  "attribute vec2 uv;\n"
                                  "uniform vec4 u0, u1, u2, u3, u4, u5;\n"
                                  "uniform mat4 m;\n"
                                  "uniform float f;\n"
                                  "varying vec2 v;\n"
                                  "void main() {\n"
                                  "  v = uv + (u0.xy + u1.xy + u2.xy + u3.xy) * 0.001;\n"
                                  "  gl_Position = m * vec4(pos * f + u4.xy, 0.0, 1.0) + u5 * 0.001;\n"
                                  "}\n";
const char *const fragment_source = "precision mediump float;\n"
                                    "varying vec2 v;\n"
                                    "uniform sampler2D t0, t1;\n"
                                    "void main() { gl_FragColor = texture2D(t0, v) * 0.5 + texture2D(t1, v) * 0.5; }\n";
// The order is relied on by index on both sides: 0 to 5 are the vectors, 4 is the one that moves
// the quad, 6 is the matrix and 7 the scale. Reordering the names without the calls would send a
// value of the wrong type to a location.
const char *const uniform_names[8] = {"u0", "u1", "u2", "u3", "u4", "u5", "m", "f"};

// Positions go into a buffer and coordinates stay a client array, so a draw mixes both sources. On
// the native side GL reads quad_uv through its pointer at each draw, so it has to live as long as
// the scene does.
const std::vector<float> quad_pos{-0.05f, -0.05f, 0.05f, -0.05f, 0.05f, 0.05f, -0.05f, -0.05f, 0.05f, 0.05f, -0.05f, 0.05f};
const std::vector<float> quad_uv{0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};
const std::vector<float> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

float offset(int i, int axis) {
    return static_cast<float>((i * (axis ? 7 : 13)) % 19) / 10.0f - 0.9f;
}

// The frame through the guest rows.
struct guest_frame {
    gles2_world &w;
    u32 program = 0;
    s32 loc[8] = {};
    address uv = 0;

    // Sets up what all draws share, in step with native_frame's constructor. Attribute locations
    // take effect at a link, so they are bound before 0x11EB, and the uniform locations are read
    // only after it.
    explicit guest_frame(gles2_world &world)
        : w(world) {
        program = w.program(vertex_source, fragment_source);
        w.call(0x11C1, {program, 0, w.put_string("pos")});
        w.call(0x11C1, {program, 1, w.put_string("uv")});
        w.call(0x11EB, {program});
        w.call(0x1206, {program});
        for (int i = 0; i < 8; ++i) {
            loc[i] = w.uniform(program, uniform_names[i]);
        }
        w.call(0x1142, {2, gles2_world::out_at});
        // The names are copied out at once, because the buffer's name is later written to the same
        // guest address.
        const std::vector<u32> textures = w.out<u32>(2);
        const address texels = w.put(std::vector<u8>(16 * 16 * 4, 0x80));
        for (u32 unit = 0; unit < 2; ++unit) {
            w.call(0x1119, {0x84C0 + unit});
            w.call(0x111C, {0x0DE1, textures[unit]});
            w.call(0x117C, {0x0DE1, 0, 0x1908, 16, 16, 0, 0x1908, 0x1401, texels});
            w.call(0x11A9, {0x0DE1, 0x2801, 0x2601});
            // A sampler holds the number of a texture unit, not a texture name. The value goes to
            // the program in use, so the program has to be made current before this loop.
            w.call(0x11F5, {static_cast<u32>(w.uniform(program, unit ? "t1" : "t0")), unit});
        }
        w.call(0x118C, {1, gles2_world::out_at});
        const u32 buffer = w.out<u32>(1)[0];
        w.call(0x1185, {0x8892, buffer});
        w.call(0x1186, {0x8892, static_cast<u32>(quad_pos.size() * 4), w.put(quad_pos), 0x88E4});
        // While a buffer is bound, the last argument is an offset into it, so 0 means its start.
        // The attribute remembers that buffer, which may then be unbound. The unbinding is needed:
        // with the buffer still bound, the address in uv would be taken for an offset as well.
        w.call(0x1210, {0, 2, 0x1406, 0, 0, 0});
        w.call(0x1185, {0x8892, 0});
        uv = w.put(quad_uv);
        w.call(0x1210, {1, 2, 0x1406, 0, 0, uv});
        w.call(0x11D2, {0});
        w.call(0x11D2, {1});
        all_uniforms(0);
    }
    // Sends all eight uniforms. Only the six vectors depend on i. The matrix and the scale are
    // sent again with the values they already have.
    void all_uniforms(int i) {
        for (int k = 0; k < 6; ++k) {
            w.call(0x11FF, {static_cast<u32>(loc[k]), f32(offset(i, 0)), f32(offset(i, 1)), 0, 0});
        }
        w.call(0x1205, {static_cast<u32>(loc[6]), 1, 0, w.put(identity)});
        w.call(0x11F3, {static_cast<u32>(loc[7]), f32(1.0f)});
    }
    // The other seven uniforms keep what all_uniforms() set, so a draw is one uniform call and one
    // draw call, as in native_frame::frame().
    void draw(int i) {
        w.call(0x11FF, {static_cast<u32>(loc[4]), f32(offset(i, 0)), f32(offset(i, 1)), 0, 0});
        w.call(0x1135, {4, 0, 6});
    }
};

// The same frame on Mesa's OpenGL ES, on the executor's thread.
struct native_frame {
    GLuint program = 0;
    GLint loc[8] = {};

    // Needs the OpenGL ES context current on the calling thread, which is why main() builds it
    // inside native.call().
    native_frame() {
        // A failed compile is not reported here. It shows as a failed link, which is tested at the
        // end of the constructor.
        const auto compile = [](GLenum type, const char *text) {
            const GLuint sh = glCreateShader(type);
            glShaderSource(sh, 1, &text, nullptr);
            glCompileShader(sh);
            return sh;
        };
        program = glCreateProgram();
        glAttachShader(program, compile(GL_VERTEX_SHADER, vertex_source));
        glAttachShader(program, compile(GL_FRAGMENT_SHADER, fragment_source));
        glBindAttribLocation(program, 0, "pos");
        glBindAttribLocation(program, 1, "uv");
        glLinkProgram(program);
        glUseProgram(program);
        for (int i = 0; i < 8; ++i) {
            loc[i] = glGetUniformLocation(program, uniform_names[i]);
        }
        GLuint textures[2];
        glGenTextures(2, textures);
        const std::vector<u8> texels(16 * 16 * 4, 0x80);
        for (int unit = 0; unit < 2; ++unit) {
            glActiveTexture(GL_TEXTURE0 + unit);
            glBindTexture(GL_TEXTURE_2D, textures[unit]);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
            // The default minifying filter wants mipmaps. With level 0 alone the texture would be
            // incomplete and would sample as black.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glUniform1i(glGetUniformLocation(program, unit ? "t1" : "t0"), unit);
        }
        GLuint buffer;
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(quad_pos.size() * 4), quad_pos.data(), GL_STATIC_DRAW);
        // The null pointer is offset 0 in the buffer bound above. The next pointer call comes
        // after the unbinding and so passes a real client address.
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, quad_uv.data());
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        for (int k = 0; k < 6; ++k) {
            glUniform4f(loc[k], offset(0, 0), offset(0, 1), 0, 0);
        }
        glUniformMatrix4fv(loc[6], 1, GL_FALSE, identity.data());
        glUniform1f(loc[7], 1.0f);
        // A failed link is only printed and the scene still runs, so the native time means nothing
        // if this message appears.
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked) {
            std::printf("gles2_bench: Mesa did not link the program\n");
        }
    }
    void frame() {
        glClear(GL_COLOR_BUFFER_BIT);
        for (int i = 0; i < draws_per_frame; ++i) {
            glUniform4f(loc[4], offset(i, 0), offset(i, 1), 0, 0);
            glDrawArrays(GL_TRIANGLES, 0, 6);
        }
        // Waits until the drawing is finished, since glDrawArrays may return long before that.
        // Without it the caller's clock would stop too early. Errors are asked for once a frame
        // and not after each call, which would slow the loop being measured.
        glFinish();
        if (const GLenum e = glGetError()) {
            std::printf("gles2_bench: Mesa reported 0x%X\n", e);
        }
    }
};

// Counts the uniform commands from index from up to the end of the list. The index is the size()
// taken from the same builder before the calls of interest, and if nothing was recorded since, the
// result is 0.
u64 uniform_commands(const drivers::graphics_command_builder &builder, u64 from) {
    u64 n = 0;
    for (u64 i = from; i < builder.size(); ++i) {
        n += builder.list().commands_[i].opcode_ == drivers::graphics_driver_set_uniform;
    }
    return n;
}

} // namespace

int main() {
    drivers::test::ogl_driver_harness harness(drivers::test::gl_flavour::desktop_33_core, 64, 64);
    if (!harness.ready()) {
        std::printf("gles2_bench: no GL context\n");
        return 0;
    }
    drivers::graphics_driver *driver = harness.driver();

    // The frame of 1,000 draws, ours and Mesa's.
    std::vector<double> record_per_draw, frame_ours, frame_native, gl_calls_per_draw;
    u64 one_changed = 0, all_changed = 0;
    {
        const u64 target = drivers::create_bitmap(driver, vec2(scene_size, scene_size), 32, 24);
        {
            gles2_world w(driver, vec2(scene_size, scene_size), target);
            guest_frame frame(w);
            // Draw 0 records the state set up by the constructor, so that the counts below see
            // only what a later draw adds.
            frame.draw(0);
            u64 before = w.ctx->cmd_builder.size();
            // Moves u4 from (-0.9, -0.9) to (0.4, -0.2) and touches no other uniform.
            frame.draw(1);
            one_changed = uniform_commands(w.ctx->cmd_builder, before);
            before = w.ctx->cmd_builder.size();
            // Index 2 gives (-0.2, 0.5), which differs from the values of index 0 in five of the
            // vectors and from those of index 1 in u4, so all six vectors change.
            frame.all_uniforms(2);
            w.call(0x1135, {4, 0, 6});
            all_changed = uniform_commands(w.ctx->cmd_builder, before);
            // The first two frames are run but not kept, which leaves 15 samples, and the native
            // loop below does the same.
            for (int f = 0; f < frames + 2; ++f) {
                const auto start = clock_type::now();
                w.call(0x111E, {0x4000});
                for (int i = 0; i < draws_per_frame; ++i) {
                    frame.draw(i);
                }
                const auto recorded = clock_type::now();
                // Taken between recording and flush, so the count covers the running of the frame,
                // with the clear and the fence included.
                const u64 calls_before = drivers::gl_hooked_call_count();
                w.ctx->flush_to_driver(*w.controller, driver, true);
                fence(driver, target);
                const auto done = clock_type::now();
                if (f >= 2) {
                    record_per_draw.push_back(seconds(recorded - start) / draws_per_frame);
                    frame_ours.push_back(seconds(done - start));
                    gl_calls_per_draw.push_back(
                        static_cast<double>(drivers::gl_hooked_call_count() - calls_before) / draws_per_frame);
                }
            }
        }
        // The world that draws into this bitmap ended with the inner block, so nothing records
        // into it any more.
        destroy_all(driver, {target}, true);
        // An OpenGL ES 3 context also runs ES 2 calls and shaders without a version line, so the
        // same sources serve both sides.
        drivers::test::gl_executor native(drivers::test::gl_flavour::es_3, scene_size, scene_size);
        if (!native.ready()) {
            std::printf("gles2_bench: no OpenGL ES context\n");
            return 0;
        }
        native.call([&] {
            // The stand-in for the frontend's framebuffer, at the scene's size.
            glBindFramebuffer(GL_FRAMEBUFFER, native.frontend_fbo());
            // The viewport has to match the size of the guest's bitmap. A different one would
            // change the number of pixels filled and with it the ratio.
            glViewport(0, 0, scene_size, scene_size);
            // Built after the framebuffer is bound and before the clock starts, so compiling and
            // uploading stay out of the frame times.
            native_frame scene;
            for (int f = 0; f < frames + 2; ++f) {
                const auto start = clock_type::now();
                scene.frame();
                if (f >= 2) {
                    frame_native.push_back(seconds(clock_type::now() - start));
                }
            }
        });
    }

    const u64 bitmap = drivers::create_bitmap(driver, vec2(64, 64), 32, 24);

    std::vector<double> capture, copies;
    {
        gles2_world w(driver, vec2(64, 64), bitmap);
        w.call(0x1142, {texture_count, gles2_world::out_at});
        const std::vector<u32> names = w.out<u32>(texture_count);
        const address texels = w.put(std::vector<u8>(texture_size * texture_size * 4, 0x5A));
        for (const u32 name : names) {
            w.call(0x111C, {0x0DE1, name});
            w.call(0x117C, {0x0DE1, 0, 0x1908, texture_size, texture_size, 0, 0x1908, 0x1401, texels});
        }
        // The uploads are run to the end first, otherwise the first capture would also wait for
        // 100 textures of 256 KiB each.
        w.ctx->flush_to_driver(*w.controller, driver, false);
        fence(driver, bitmap);
        std::vector<u64> handles;
        for (const u32 name : names) {
            // The copy needs the driver's handles, not the guest's names. A name without a texture
            // object is left out.
            if (dispatch::gles_driver_texture *tex = w.ctx->object_namespace->texture(name)) {
                handles.push_back(tex->driver_handle());
            }
        }
        for (int r = 0; r < rounds; ++r) {
            const auto start = clock_type::now();
            std::shared_ptr<dispatch::graphics_snapshot> saved = w.controller->capture_snapshot();
            capture.push_back(seconds(clock_type::now() - start));
            // Dropped after the clock was read and before the copies start, so that saved states
            // do not pile up from round to round.
            saved.reset();

            std::vector<drivers::object_copy> list;
            for (const u64 h : handles) {
                // The last field is the destination. It starts at 0 and is read back from the list
                // once copy_objects() has returned.
                list.push_back(drivers::object_copy{0, h, 0});
            }
            const auto copy_start = clock_type::now();
            drivers::copy_objects(driver, list);
            copies.push_back(seconds(clock_type::now() - copy_start));
            std::vector<u64> made;
            for (const drivers::object_copy &c : list) {
                made.push_back(c.destination);
            }
            // The copies belong to this loop and are destroyed in each round. The fence then
            // drains the queue, so the next capture does not pay for it.
            destroy_all(driver, made, false);
            fence(driver, bitmap);
        }
    }

    // Publishing a swapped window surface, against one bitmap copy.
    std::vector<double> publish, bitmap_copy;
    {
        const vec2 size(window_w, window_h);
        const u64 frame = drivers::create_bitmap(driver, size, 32, 24);
        epoc::window_surface surface;
        // One publish runs before the clock, so the first-time work is not among the samples. The
        // fences use surface.handle, which is read only after this call.
        surface.publish_bitmap(driver, frame, size);
        fence(driver, surface.handle);
        for (int r = 0; r < rounds * 4; ++r) {
            const auto start = clock_type::now();
            surface.publish_bitmap(driver, frame, size);
            // Inside the timed span, so the figure holds the publish as the driver carried it out
            // and not just its submission, plus the read of one pixel.
            fence(driver, surface.handle);
            publish.push_back(seconds(clock_type::now() - start));

            std::vector<drivers::object_copy> list{drivers::object_copy{3, frame, 0}};
            const auto copy_start = clock_type::now();
            drivers::copy_objects(driver, list);
            bitmap_copy.push_back(seconds(clock_type::now() - copy_start));
            destroy_all(driver, {list[0].destination}, true);
            fence(driver, frame);
        }
        // Destroyed only after the last publish and the last copy that read from it.
        destroy_all(driver, {frame}, true);
    }
    // The target of the snapshot world outlives that world, whose block has ended by now.
    destroy_all(driver, {bitmap}, true);

    const double c = median(capture), k = median(copies), p = median(publish), b = median(bitmap_copy);
    const double ours = median(frame_ours), theirs = median(frame_native);
    std::printf("gles2 frame of %d draws, 8 uniforms, two textures, buffer and client arrays (%dx%d, llvmpipe):\n",
                draws_per_frame, scene_size, scene_size);
    std::printf("  recording on the OS thread: %.2f us per draw\n", median(record_per_draw) * 1e6);
    std::printf("  frame: %.2f ms, Mesa OpenGL ES %.2f ms, ratio %.2f (aim <= 2)\n", ours * 1000, theirs * 1000,
                ours / theirs);
    // The 2 stands for the calls in native_frame::frame()'s loop: one glUniform4f and one
    // glDrawArrays.
    std::printf("  GL calls per draw: %.2f (the same calls on Mesa: 2)\n", median(gl_calls_per_draw));
    std::printf("  uniform uploads per draw: %llu with one uniform changed, %llu with all changed\n",
                static_cast<unsigned long long>(one_changed), static_cast<unsigned long long>(all_changed));
    std::printf("gles2 saved states and publishing (llvmpipe):\n");
    std::printf("  snapshot capture of %d textures of %dx%d: %.2f ms, copy_objects of them alone %.2f ms, ratio %.2f\n",
                texture_count, texture_size, texture_size, c * 1000, k * 1000, c / k);
    std::printf("  eglSwapBuffers' publish of %dx%d: %.3f ms, one driver bitmap copy %.3f ms, ratio %.2f\n", window_w,
                window_h, p * 1000, b * 1000, p / b);
    return 0;
}
