// The OpenGL backend on llvmpipe, each figure next to its baseline: the CPU
// conversions beside memcpy of the same output bytes (and ETC2 beside the
// host's own ETC2 upload), a synchronous create beside a bare mutex and
// condition-variable ping-pong between the same two threads, the driver's 2D
// draws beside a raw GL loop with the same shader and quad, and the GL calls
// of a draw loop that repeats its buffers. The ratios are printed at the end.
#include <graphics/backend/ogl/etc2.h>
#include <graphics/backend/ogl/graphics_ogl.h>
#include <graphics/backend/ogl/pvrtc.h>
#include <graphics/backend/ogl/texture_ogl.h>

#include <support/bench_summary.h>
#include <support/gl_program.h>
#include <support/ogl_driver_harness.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/context_libretro.h>
#include <drivers/graphics/graphics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin;
using namespace tavrin::drivers;

namespace {
// The CPU conversions share this image size: 262144 bytes as RGBA8 and 196608 as RGB8. The same
// two constants size the memcpy baselines and form the names print_summary looks them up by.
constexpr int side = 256;
constexpr std::size_t rgba_bytes = side * side * 4;
constexpr std::size_t rgb_bytes = side * side * 3;

// The fixed seed gives the same bytes on each run, so timings of different runs work on equal
// input. The cast keeps the low 8 bits of each generated number.
std::vector<u8> random_bytes(std::size_t n) {
    std::mt19937 rng(1);
    std::vector<u8> out(n);
    for (u8 &b : out) {
        b = static_cast<u8>(rng());
    }
    return out;
}

// One driver on one context for every GL benchmark: the executor thread and
// the producer (benchmark) thread stay the same throughout.
std::unique_ptr<test::ogl_driver_harness> the_harness;

// Built on first use, so a run filtered down to the CPU conversions starts no GL thread. main
// destroys it after the summary.
test::ogl_driver_harness &harness() {
    if (!the_harness) {
        the_harness = std::make_unique<test::ogl_driver_harness>(test::gl_flavour::desktop_33_core, 64, 64);
    }
    return *the_harness;
}

// SkipWithError marks the run but does not leave the benchmark function, so the caller must return
// on false before it touches the driver.
bool gl_ready(benchmark::State &state) {
    if (!harness().ready()) {
        state.SkipWithError("no GL context");
        return false;
    }
    return true;
}

// --- CPU conversions --------------------------------------------------------

void bm_memcpy(benchmark::State &state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const std::vector<u8> source = random_bytes(bytes);
    std::vector<u8> out(bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), source.data(), bytes);
        // The result is not read by the program, so without these two barriers the compiler could
        // drop the copy: the first makes the pointer escape, the second makes the written memory
        // count as observed.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * bytes));
}

void bm_bgra_swap(benchmark::State &state) {
    const std::vector<u8> source = random_bytes(rgba_bytes);
    std::vector<u8> out;
    for (auto _ : state) {
        bgra8888_to_rgba(out, source.data(), source.size(), side, side, 0, 4);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * rgba_bytes));
}

void bm_etc2_decode(benchmark::State &state) {
    // ETC2 RGB8 packs each 4x4 block into 8 bytes, half a byte per pixel, so 256 x 256 pixels take
    // 32768 bytes.
    const std::vector<u8> blocks = random_bytes(side * side / 2);
    std::vector<u8> out;
    for (auto _ : state) {
        decode_rgb_etc2_texture(out, blocks.data(), blocks.size(), side, side);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the bytes produced and not the compressed input, to be comparable with a memcpy of
    // the same output.
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * rgb_bytes));
}

void bm_pvrtc_decode(benchmark::State &state) {
    // Argument 0 selects the 4-bit format and 1 the 2-bit one; print_summary relies on that for
    // its labels.
    const bool two_bit = state.range(0) != 0;
    const std::vector<u8> data = random_bytes(pvrtc_data_size(two_bit, side, side));
    std::vector<u8> out(rgba_bytes);
    for (auto _ : state) {
        pvrt_decompress_pvrtc(data.data(), data.size(), two_bit, side, side, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * rgba_bytes));
}

// The host decodes ETC2 itself on upload; glFinish makes it complete.
void bm_etc2_native_upload(benchmark::State &state) {
    if (!gl_ready(state)) {
        return;
    }
    const std::vector<u8> blocks = random_bytes(side * side / 2);
    test::gl_executor &gl = harness().gl();
    gl.loop_driver(nullptr);
    // The whole timed loop sits in one task, so handing work to the executor thread is not part of
    // an iteration. run() waits, so the references captured here outlive their use.
    gl.run([&] {
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        for (auto _ : state) {
            glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, side, side, 0,
                static_cast<GLsizei>(blocks.size()), blocks.data());
            glFinish();
        }
        glBindTexture(GL_TEXTURE_2D, 0);
        glDeleteTextures(1, &tex);
    });
    // The synchronous creates of other benchmarks wait for the driver to be run, so its loop has
    // to be going again before this returns.
    gl.loop_driver(harness().driver());
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * rgb_bytes));
}

// --- Synchronous round trips --------------------------------------------------

// A create waits for the executor to run it; the handles are given back in
// batches outside the timing.
void bm_sync_create(benchmark::State &state) {
    if (!gl_ready(state)) {
        return;
    }
    ogl_graphics_driver *driver = harness().driver();
    const u8 data[16] = {};
    const auto hint = static_cast<buffer_upload_hint>(buffer_upload_static | buffer_upload_draw);
    std::vector<u64> made;
    // Room for a full batch up front, and clear() keeps it, so push_back does not reallocate
    // inside the timed part.
    made.reserve(256);
    auto give_back = [&] {
        graphics_command_builder b;
        for (u64 h : made) {
            b.destroy(h);
        }
        made.clear();
        // Waiting for the destroys keeps them from running in the executor while the next batch of
        // creates is timed.
        harness().submit_and_wait(b);
    };
    for (auto _ : state) {
        made.push_back(create_buffer(driver, data, sizeof(data), hint));
        // With 600 iterations this empties the batch twice, at 256 and 512, and leaves 88 handles
        // for the call after the loop.
        if (made.size() == 256) {
            state.PauseTiming();
            give_back();
            state.ResumeTiming();
        }
    }
    give_back();
}

// The benchmark thread pings, the executor thread (inside a task) pongs.
void bm_ping_pong(benchmark::State &state) {
    if (!gl_ready(state)) {
        return;
    }
    test::gl_executor &gl = harness().gl();
    std::mutex lock;
    std::condition_variable wake;
    bool ping = false;
    bool stop = false;
    bool started = false;
    // run() blocks its caller until the task ends, and this task lasts for the whole benchmark. A
    // helper thread does that waiting, so the benchmark thread stays free to ping.
    std::thread host([&] {
        gl.run([&] {
            std::unique_lock<std::mutex> guard(lock);
            started = true;
            wake.notify_all();
            while (true) {
                // The wait gives up the lock while it sleeps. The predicate handles spurious
                // wake-ups and also a ping that was set before the wait began.
                wake.wait(guard, [&] { return ping || stop; });
                if (stop) {
                    return;
                }
                ping = false;
                wake.notify_all();
            }
        });
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        // Waits until the task runs on the executor, so that thread start and task hand-over do
        // not fall into the first timed iteration.
        wake.wait(guard, [&] { return started; });
    }
    for (auto _ : state) {
        std::unique_lock<std::mutex> guard(lock);
        // One iteration is two hand-overs, to the executor and back, the same crossing a
        // synchronous create has to make.
        ping = true;
        wake.notify_all();
        wake.wait(guard, [&] { return !ping; });
    }
    {
        // Set under the lock, so the executor cannot test the predicate, miss the change and then
        // sleep through the notification.
        const std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    wake.notify_all();
    // The task refers to the mutex, the condition variable and the flags on this stack, so it must
    // have ended before they go away.
    host.join();
}

// --- 2D draws ------------------------------------------------------------------

constexpr int draws_per_list = 256;
// The raw loop and the driver benchmark both take their target and sprite sizes from here, so each
// side covers the same pixels.
constexpr int target_side = 256;
constexpr int sprite_side = 32;
// Rounds of each draw benchmark, interleaved with the others; the summary
// takes the fastest of each side.
constexpr int draw_rounds = 9;

// The values serve as benchmark arguments, end up in the result names, and index the kinds array
// in print_summary, so all three have to keep this order.
enum draw_kind { draw_bitmaps = 0, draw_rectangles = 1, draw_lines = 2 };

// Spreads the draws while keeping them inside the target: coordinates stay in 0 to 199, so a
// 32-pixel sprite ends by 231 and a line by 239, below 256. Draw 30 lands at (10, 190).
vec2 draw_position(int i) {
    return vec2{ (i * 7) % 200, (i * 13) % 200 };
}

// Times recording, submitting and executing a list of 256 draws. The counters taken from it are
// the draw rate and the GL calls per draw; bm_raw_gl_draws supplies the time it is compared with.
void bm_driver_draws(benchmark::State &state) {
    if (!gl_ready(state)) {
        return;
    }
    ogl_graphics_driver *driver = harness().driver();
    const u64 source = create_bitmap(driver, vec2{ sprite_side, sprite_side }, 32, 24);
    const u64 target = create_bitmap(driver, vec2{ target_side, target_side }, 32, 24);
    const int kind = static_cast<int>(state.range(0));
    {
        // Draws into the source bitmap once and waits for it, so this preparation is finished
        // before the lists that sample it are recorded.
        graphics_command_builder b;
        b.bind_bitmap(source);
        b.set_brush_color_detail(vec4{ 10, 200, 30, 255 });
        b.draw_rectangle(rect{});
        b.bind_bitmap(0);
        harness().submit_and_wait(b);
    }
    auto record = [&](graphics_command_builder &b) {
        b.bind_bitmap(target);
        b.set_pen_style(pen_style::solid);
        b.set_brush_color_detail(vec4{ 255, 255, 255, 255 });
        for (int i = 0; i < draws_per_list; i++) {
            const vec2 at = draw_position(i);
            if (kind == draw_bitmaps) {
                b.draw_bitmap(source, 0, rect{ at, vec2{ sprite_side, sprite_side } }, rect{}, vec2{}, 0.0f, 0);
            } else if (kind == draw_rectangles) {
                b.draw_rectangle(rect{ at, vec2{ sprite_side, sprite_side } });
            } else {
                // The same 40 by 20 offset as the line vertices in bm_raw_gl_draws; changing one
                // side alone would make the comparison unequal.
                b.draw_line(at, vec2{ at.x + 40, at.y + 20 });
            }
        }
        b.bind_bitmap(0);
    };
    // Recorded and submitted here; run and finished in one task on the GL
    // thread, as the frontend runs its lists and as the raw loop draws (the
    // executor's own loop would keep the task waiting for its poll).
    test::gl_executor &gl = harness().gl();
    gl.loop_driver(nullptr);
    u64 calls = 0;
    auto draw_all = [&] {
        graphics_command_builder b;
        record(b);
        command_list list = b.take_command_list();
        driver->submit_command_list(list);
        gl.run([&] {
            // The count is taken on the executor thread, around the driver's work alone, so the
            // glFinish after it does not enter the calls per draw.
            calls += test::count_gl_calls([&] {
                // The list was submitted before this task began, so it is already queued here; the
                // loop ends when run_once returns false.
                while (driver->run_once(-1)) {
                }
            });
            glFinish();
        });
    };
    // llvmpipe compiles its shader variants on the first draws.
    draw_all();
    // The warm-up list is not among state.iterations(), so its calls must not stay in the sum that
    // is divided by them.
    calls = 0;
    for (auto _ : state) {
        draw_all();
    }
    // The loop has to be running again before submit_and_wait below, which needs the executor to
    // run the destroy commands.
    gl.loop_driver(driver);
    graphics_command_builder b;
    b.destroy_bitmap(source);
    b.destroy_bitmap(target);
    harness().submit_and_wait(b);
    state.counters["draws_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * draws_per_list),
        benchmark::Counter::kIsRate);
    // Ten iterations are 2560 draws, so 5120 counted calls would be reported as 2.00 per draw.
    state.counters["gl_calls_per_draw"]
        = static_cast<double>(calls) / static_cast<double>(state.iterations() * draws_per_list);
}

std::string shader_text(const char *file) {
    std::ifstream in(std::string(TAVRIN_BUILTIN_SHADER_DIR) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Needs the GL thread, since it compiles and links at once. The temporary strings live until the
// end of the full expression, so both pointers stay valid throughout the call.
GLuint link_program(const char *vertex, const char *fragment) {
    return test::gl_program(shader_text(vertex).c_str(), shader_text(fragment).c_str());
}

// Column-major, as glUniformMatrix4fv takes it.
void place(float *m, float x, float y, float sx, float sy) {
    // Scale sits on the diagonal and the offset in elements 12 and 13. With x 10, y 20 and a scale
    // of 32, the quad corner (1, 1) goes to (42, 52).
    const float v[16] = { sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, x, y, 0, 1 };
    std::memcpy(m, v, sizeof(v));
}

// The same programs, quad and target size, drawn by hand: per draw only the
// model matrix changes.
void bm_raw_gl_draws(benchmark::State &state) {
    if (!gl_ready(state)) {
        return;
    }
    const int kind = static_cast<int>(state.range(0));
    test::gl_executor &gl = harness().gl();
    // Declared outside the tasks because setup, drawing and clean-up are separate run() calls that
    // share these names by reference. Each call waits, so they are not touched from two threads at
    // once.
    GLuint program = 0, fb = 0, target = 0, sprite = 0, vao = 0, vbo = 0, ibo = 0;
    bool ok = true;
    gl.run([&] {
        program = kind == draw_bitmaps ? link_program("sprite_norm.vert", "sprite_norm.frag")
            : kind == draw_rectangles  ? link_program("brush.vert", "brush.frag")
                                       : link_program("pen.vert", "pen.frag");
        if (!program) {
            // The return below leaves the task and not the benchmark, so the failure is carried
            // out in this flag and checked after run().
            ok = false;
            return;
        }
        // Leaves the new framebuffer bound, and the draws rely on that, since none of them binds a
        // target.
        drivers::test::gl_colour_target(target_side, target_side, target, fb);
        const std::vector<u8> texels(sprite_side * sprite_side * 4, 0x80);
        glGenTextures(1, &sprite);
        glBindTexture(GL_TEXTURE_2D, sprite);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, sprite_side, sprite_side, 0, GL_RGBA, GL_UNSIGNED_BYTE,
            texels.data());
        // The texture has a single level, while GL's default minifying filter expects mipmaps and
        // would treat it as incomplete. A filter without mipmaps makes it usable.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);

        glGenVertexArrays(1, &vao);
        // Core profiles need a vertex array object for drawing. It also records the attribute
        // setup and the index buffer bound below, so it has to be bound first.
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        // GL returns -1 for a name that is not an active attribute; the lower bound of 0 turns
        // that into a valid index.
        const GLint position = std::max(glGetAttribLocation(program, "in_position"), 0);
        if (kind == draw_bitmaps) {
            // Four vertices of x, y, u, v, hence a stride of 16 bytes with the texture coordinate
            // at offset 8. Positions span the unit square, and the model matrix stretches them to
            // sprite size.
            const float quad[16] = { 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1 };
            glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
            const GLint texcoord = std::max(glGetAttribLocation(program, "in_texcoord"), 0);
            glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
            glVertexAttribPointer(texcoord, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void *>(8));
            glEnableVertexAttribArray(texcoord);
        } else if (kind == draw_rectangles) {
            const float quad[8] = { 0, 1, 1, 0, 0, 0, 1, 1 };
            glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
            glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
        } else {
            const float line[4] = { 0, 0, 40, 20 };
            glBufferData(GL_ARRAY_BUFFER, sizeof(line), line, GL_STATIC_DRAW);
            glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
        }
        glEnableVertexAttribArray(position);
        // Corners 0 to 3 are (0, 1), (1, 0), (0, 0) and (1, 1), so the triangles 0-1-2 and 0-3-1
        // share a diagonal and fill the unit square. The line case draws without these indices.
        const u16 indices[6] = { 0, 1, 2, 0, 3, 1 };
        glGenBuffers(1, &ibo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);

        // The uniform calls below write to the program in use, so this must come before them.
        glUseProgram(program);
        float proj[16];
        // Maps pixels to clip space: 0 goes to -1, 128 to 0 and 256 to 1.
        place(proj, -1.0f, -1.0f, 2.0f / target_side, 2.0f / target_side);
        // A uniform that a program lacks has location -1, which GL ignores without an error. That
        // lets one list of settings serve the three programs.
        glUniformMatrix4fv(glGetUniformLocation(program, "u_proj"), 1, GL_FALSE, proj);
        glUniform4f(glGetUniformLocation(program, "u_color"), 255.0f, 255.0f, 255.0f, 255.0f);
        glUniform1i(glGetUniformLocation(program, "u_tex"), 0);
        glUniform1ui(glGetUniformLocation(program, "u_pattern"), 0xFFFFu);
        glUniform2f(glGetUniformLocation(program, "u_viewport"), target_side, target_side);
        glUniform1f(glGetUniformLocation(program, "u_pointSize"), 1.0f);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, sprite);
        glViewport(0, 0, target_side, target_side);
        // The context is shared with the driver, which may have left these tests on, so the state
        // the raw draws depend on is set here in full.
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_STENCIL_TEST);
        glDisable(GL_CULL_FACE);
    });
    // Returns while the driver's loop is still on, so later benchmarks find it running.
    if (!ok) {
        state.SkipWithError("built-in program does not link");
        return;
    }
    gl.loop_driver(nullptr);
    auto draw_all = [&] {
        gl.run([&] {
            // Looked up once per list, so the loop below is left with a matrix upload and a draw
            // call for each item.
            const GLint model_at = glGetUniformLocation(program, "u_model");
            float model[16];
            for (int i = 0; i < draws_per_list; i++) {
                const vec2 at = draw_position(i);
                if (kind == draw_lines) {
                    // The line's vertices are already in pixels, so the matrix just moves them;
                    // the quads below start from the unit square and need the sprite size as
                    // scale.
                    place(model, static_cast<float>(at.x), static_cast<float>(at.y), 1.0f, 1.0f);
                    glUniformMatrix4fv(model_at, 1, GL_FALSE, model);
                    glDrawArrays(GL_LINES, 0, 2);
                } else {
                    place(model, static_cast<float>(at.x), static_cast<float>(at.y), sprite_side, sprite_side);
                    glUniformMatrix4fv(model_at, 1, GL_FALSE, model);
                    // With an index buffer bound, the null pointer means byte offset 0 in that
                    // buffer.
                    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
                }
            }
            // Draw calls can return before the pixels are done. Waiting for them puts
            // rasterisation into the measured time, as on the driver's side.
            glFinish();
        });
    };
    // llvmpipe compiles its shader variants on the first draws.
    draw_all();
    for (auto _ : state) {
        draw_all();
    }
    gl.run([&] {
        // Bindings are reset before the deletes, because a program in use is just marked for
        // deletion until it is no longer current.
        glBindVertexArray(0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glUseProgram(0);
        glDeleteBuffers(1, &vbo);
        glDeleteBuffers(1, &ibo);
        glDeleteVertexArrays(1, &vao);
        glDeleteFramebuffers(1, &fb);
        glDeleteTextures(1, &target);
        glDeleteTextures(1, &sprite);
        glDeleteProgram(program);
    });
    gl.loop_driver(harness().driver());
    state.counters["draws_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * draws_per_list),
        benchmark::Counter::kIsRate);
}

// --- GL calls of a repeated 3D draw -----------------------------------------

// Lists of draws with one program, vertex buffer and input layout. Counted
// per draw once the first list has set everything up: with nothing re-stated,
// with the same buffers and layout re-stated before each draw (activation then
// specifies no attribute), with the program re-stated, and with the vertex
// buffer alternating between two (each draw then re-specifies its attribute).
enum restate { restate_nothing, restate_layout, restate_program, alternate_buffers, restate_kinds };

// Compares the GL calls per draw for four ways of re-stating the same state. The results are the
// counters; the iteration time covers the four lists together and is not printed by the summary.
void bm_repeated_buffer_draws(benchmark::State &state) {
    if (!gl_ready(state)) {
        return;
    }
    ogl_graphics_driver *driver = harness().driver();
    const char *vertex = "#version 140\nin vec4 pos;\nvoid main() { gl_Position = pos; }\n";
    const char *fragment = "#version 140\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n";
    const u64 vmod = create_shader_module(driver, vertex, std::strlen(vertex), shader_module_type::vertex);
    const u64 fmod = create_shader_module(driver, fragment, std::strlen(fragment), shader_module_type::fragment);
    const u64 program = create_shader_program(driver, vmod, fmod);
    // Three vertices of four floats, 16 bytes each; both buffers hold the same triangle, so
    // alternating them changes the binding and not the picture.
    const float triangle[12] = { -1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1 };
    const auto hint = static_cast<buffer_upload_hint>(buffer_upload_static | buffer_upload_draw);
    const u64 buffers[2] = { create_buffer(driver, triangle, sizeof(triangle), hint),
        create_buffer(driver, triangle, sizeof(triangle), hint) };
    input_descriptor layout[1] = { { 0, 0, 4 | (static_cast<u32>(data_format::sfloat) << 4), 16, 0 } };
    const u64 descriptors = create_input_descriptors(driver, layout, 1);
    const u64 target = create_bitmap(driver, vec2{ 64, 64 }, 32, 24);
    if (!program || !buffers[0] || !buffers[1] || !descriptors || !target) {
        state.SkipWithError("objects not made");
        return;
    }
    constexpr int draws = 64;
    auto draw_list = [&](restate how) {
        graphics_command_builder b;
        b.bind_bitmap(target);
        b.use_program(program);
        b.set_vertex_buffers(&buffers[0], 0, 1);
        b.bind_input_descriptors(descriptors);
        // The number of draws has to stay even for the alternating case: draw 0 takes buffer 1 and
        // draw 63 takes buffer 0, which is what the next list starts with.
        for (int i = 0; i < draws; i++) {
            if (how == restate_layout) {
                b.set_vertex_buffers(&buffers[0], 0, 1);
                b.bind_input_descriptors(descriptors);
            } else if (how == restate_program) {
                b.use_program(program);
            } else if (how == alternate_buffers) {
                // Ends on the first buffer, as the other lists start.
                b.set_vertex_buffers(&buffers[(i + 1) % 2], 0, 1);
            }
            b.draw_arrays(graphics_primitive_mode::triangles, 0, 3, 0);
        }
        b.bind_bitmap(0);
        // The GL calls happen on the executor while this thread counts, so the list must have
        // finished before the count is read; submit_and_wait sees to that.
        return test::count_gl_calls([&] { harness().submit_and_wait(b); });
    };
    // Taken apart from the totals, because this list also pays for the one-time setup that would
    // otherwise raise the per-draw figures.
    const u64 first = draw_list(restate_nothing);
    // restate_kinds is the number of ways, so a new one belongs before it in the enum to get its
    // own total and its turn in the loop.
    u64 totals[restate_kinds] = {};
    // The fixed calls of a list (bind, use, present), without its draws.
    graphics_command_builder empty;
    empty.bind_bitmap(target);
    empty.use_program(program);
    empty.set_vertex_buffers(&buffers[0], 0, 1);
    empty.bind_input_descriptors(descriptors);
    empty.bind_bitmap(0);
    const u64 fixed = test::count_gl_calls([&] { harness().submit_and_wait(empty); });
    for (auto _ : state) {
        // Each iteration runs every way once, so the totals share the same number of lists n.
        for (int how = 0; how < restate_kinds; how++) {
            totals[how] += draw_list(static_cast<restate>(how));
        }
    }
    const double n = static_cast<double>(state.iterations());
    auto per_draw = [&](restate how) {
        // Takes the fixed calls out and spreads the rest over the draws: with 10 iterations, 20
        // fixed calls and a total of 1480, (1480 - 200) / 640 gives 2.0.
        return (static_cast<double>(totals[how]) - n * static_cast<double>(fixed)) / (n * draws);
    };
    state.counters["first_list_calls"] = static_cast<double>(first);
    state.counters["per_draw"] = per_draw(restate_nothing);
    state.counters["per_draw_layout_restated"] = per_draw(restate_layout);
    state.counters["per_draw_program_restated"] = per_draw(restate_program);
    state.counters["per_draw_buffers_alternate"] = per_draw(alternate_buffers);
    graphics_command_builder b;
    b.destroy(descriptors);
    b.destroy(buffers[0]);
    b.destroy(buffers[1]);
    b.destroy(program);
    b.destroy(vmod);
    b.destroy(fmod);
    b.destroy_bitmap(target);
    harness().submit_and_wait(b);
}

// --- Summary -------------------------------------------------------------------

using summary_reporter = test::fastest_reporter;
using result = test::bench_result;

// Time of the baseline over the time of the measured op, for the same output:
// above 1 the op is faster than its baseline.
void print_throughput_ratio(const summary_reporter &rep, const char *label, const std::string &op,
    const std::string &baseline) {
    // A benchmark left out by a command-line filter has no result, so either pointer may be null
    // and the row then reads n/a.
    const result *a = rep.find(op);
    const result *b = rep.find(baseline);
    if (!a || !b) {
        std::printf("  %-44s n/a\n", label);
        return;
    }
    // A baseline of 10 us against 40 us for the operation prints 0.250, a quarter of the
    // baseline's speed.
    std::printf("  %-44s %8.3f\n", label, b->seconds_per_iteration / a->seconds_per_iteration);
}

void print_summary(const summary_reporter &rep) {
    std::printf("\nOpenGL backend ratios (llvmpipe, one run):\n");
    std::printf(" throughput as a ratio to the baseline (1 = as fast; above 1 faster):\n");
    // Must spell the name as the library builds it from the registered argument, here
    // bm_memcpy/262144.
    const std::string memcpy_rgba = "bm_memcpy/" + std::to_string(rgba_bytes);
    const std::string memcpy_rgb = "bm_memcpy/" + std::to_string(rgb_bytes);
    print_throughput_ratio(rep, "BGRA swap / memcpy (RGBA8 out)", "bm_bgra_swap", memcpy_rgba);
    print_throughput_ratio(rep, "ETC2 decode / memcpy (RGB8 out)", "bm_etc2_decode", memcpy_rgb);
    print_throughput_ratio(rep, "ETC2 decode / native ETC2 upload", "bm_etc2_decode", "bm_etc2_native_upload");
    print_throughput_ratio(rep, "PVRTC 4-bit decode / memcpy (RGBA8 out)", "bm_pvrtc_decode/0", memcpy_rgba);
    print_throughput_ratio(rep, "PVRTC 2-bit decode / memcpy (RGBA8 out)", "bm_pvrtc_decode/1", memcpy_rgba);

    std::printf(" time as a ratio to the baseline (aim in brackets):\n");
    const result *create = rep.find("bm_sync_create");
    const result *ping = rep.find("bm_ping_pong");
    if (create && ping) {
        // The division is the other way round from print_throughput_ratio: measured time over
        // baseline time, so lower is better here.
        std::printf("  %-44s %8.3f  (at most 2; %.1f us vs %.1f us)\n", "synchronous create / cv ping-pong",
            create->seconds_per_iteration / ping->seconds_per_iteration, create->seconds_per_iteration * 1e6,
            ping->seconds_per_iteration * 1e6);
    } else {
        std::printf("  %-44s n/a\n", "synchronous create / cv ping-pong");
    }
    const char *kinds[3] = { "bitmap", "rectangle", "line" };
    for (int k = 0; k < 3; k++) {
        const result *driver = rep.find("bm_driver_draws/" + std::to_string(k));
        const result *raw = rep.find("bm_raw_gl_draws/" + std::to_string(k));
        const std::string label = std::string("2D ") + kinds[k] + " draws: driver / raw GL loop";
        if (driver && raw) {
            // The rates come from the time of a whole list: 2 ms for 256 draws is 128000 draws/s.
            std::printf("  %-44s %8.3f  (at most 1.3; %.0f vs %.0f draws/s, best of %d rounds)\n", label.c_str(),
                driver->seconds_per_iteration / raw->seconds_per_iteration,
                draws_per_list / driver->seconds_per_iteration, draws_per_list / raw->seconds_per_iteration,
                draw_rounds);
        } else {
            std::printf("  %-44s n/a\n", label.c_str());
        }
    }

    std::printf(" GL calls:\n");
    for (int k = 0; k < 3; k++) {
        if (const result *driver = rep.find("bm_driver_draws/" + std::to_string(k))) {
            const std::string label = std::string("per 2D ") + kinds[k] + " draw";
            // at() throws for an unknown key, so this name has to match the counter set in
            // bm_driver_draws.
            std::printf("  %-44s %8.2f\n", label.c_str(), driver->counters.at("gl_calls_per_draw"));
        }
    }
    if (const result *repeated = rep.find("bm_repeated_buffer_draws")) {
        const auto &c = repeated->counters;
        std::printf("  %-44s %8.2f\n", "per 3D draw, same buffers", c.at("per_draw"));
        // The bracketed difference is what re-stating buffers and layout costs per draw beyond the
        // plain case; 0.00 means no extra GL call.
        std::printf("  %-44s %8.2f  (activation adds none: %.2f)\n", "per 3D draw, buffers and layout re-stated",
            c.at("per_draw_layout_restated"), c.at("per_draw_layout_restated") - c.at("per_draw"));
        std::printf("  %-44s %8.2f\n", "per 3D draw, program re-stated", c.at("per_draw_program_restated"));
        std::printf("  %-44s %8.2f\n", "per 3D draw, vertex buffer alternating", c.at("per_draw_buffers_alternate"));
        // The 64 in the label is plain text and has to follow the draws constant in
        // bm_repeated_buffer_draws.
        std::printf("  %-44s %8.0f\n", "first list of 64 draws (sets everything up)", c.at("first_list_calls"));
    }
    std::printf(" command recording beside vector::push_back: see tavrin_drivers_bench.\n");
}
} // namespace

int main(int argc, char **argv) {
    // The names are looked up again as strings in print_summary, so a renamed benchmark turns its
    // rows there into n/a.
    benchmark::RegisterBenchmark("bm_memcpy", bm_memcpy)->Arg(rgba_bytes)->Arg(rgb_bytes);
    benchmark::RegisterBenchmark("bm_bgra_swap", bm_bgra_swap);
    benchmark::RegisterBenchmark("bm_etc2_decode", bm_etc2_decode);
    benchmark::RegisterBenchmark("bm_pvrtc_decode", bm_pvrtc_decode)->Arg(0)->Arg(1);
    benchmark::RegisterBenchmark("bm_etc2_native_upload", bm_etc2_native_upload)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    // Wall-clock time is needed here because the calling thread sleeps while the executor works,
    // and its own CPU time would leave that out.
    benchmark::RegisterBenchmark("bm_sync_create", bm_sync_create)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("bm_ping_pong", bm_ping_pong)->UseRealTime()->Unit(benchmark::kMicrosecond);
    // Nine repetitions of at least 0.2 s for each of three kinds take 5.4 s or more, and the raw
    // loop below adds as much again. Both need equal settings for their fastest rounds to compare
    // fairly.
    benchmark::RegisterBenchmark("bm_driver_draws", bm_driver_draws)
        ->Arg(draw_bitmaps)
        ->Arg(draw_rectangles)
        ->Arg(draw_lines)
        ->Repetitions(draw_rounds)
        ->MinTime(0.2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("bm_raw_gl_draws", bm_raw_gl_draws)
        ->Arg(draw_bitmaps)
        ->Arg(draw_rectangles)
        ->Arg(draw_lines)
        ->Repetitions(draw_rounds)
        ->MinTime(0.2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("bm_repeated_buffer_draws", bm_repeated_buffer_draws)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

    // The rounds of the driver and of the raw loop take turns.
    summary_reporter reporter;
    test::run_interleaved(argc, argv, reporter);
    print_summary(reporter);
    // Ends the driver, its context and the executor thread while main is still running, not during
    // the destruction of globals after it returns.
    the_harness.reset();
    benchmark::Shutdown();
    return 0;
}
