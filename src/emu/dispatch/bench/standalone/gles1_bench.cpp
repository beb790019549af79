// OpenGL ES 1 on llvmpipe: a frame of 1,000 lit draws with two texture
// units from client arrays, called as guest rows into the GL 3.3 backend,
// against the same call stream sent to Mesa's own OpenGL ES 1.1; the
// uniform uploads a draw records; the shader cache's look-up against an
// unordered_map of the same keys and against a first compile; and the
// logic-op path's cost per primitive against the same draw without it.
#include "gles_world.h"
#include "recording_graphics.h"

#include "libraries/gles1/gles1_shaderman.h"

#include "support/ogl_driver_harness.h"
#include <graphics/backend/ogl/graphics_ogl.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/commands.h>
#include <drivers/graphics/context_libretro.h>
#include <drivers/graphics/graphics.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace tavrin;
using dispatch::test::fbits;
using dispatch::test::gles_world;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int draws_per_frame = 1000;
// An odd count leaves one middle sample for median(): of 61 sorted times it picks index 30, with
// 30 on either side.
constexpr int frames = 61;
constexpr int size = 128;

// Durations become seconds as a double here, and the reports scale from that: 1e3 for ms, 1e6 for
// us, 1e9 for ns.
double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The vector comes in by value, so the sort leaves the caller's samples in the order they were
// taken. An even count gives the upper of the two middle values, so {1, 2, 3, 4} gives 3. There
// must be at least one sample, as index 0 of an empty vector does not exist.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One quad (two triangles) with positions, normals and two sets of
// texture coordinates.
struct mesh {
    // Six vertices without an index buffer: 18 floats of positions, 18 of normals, 12 of texture
    // coordinates. The three arrays must stay the same length in vertices, since a draw reads six
    // from each. The native side keeps raw pointers into these vectors, so the mesh must outlive
    // it and must not be resized.
    std::vector<float> pos{-0.05f, -0.05f, 0, 0.05f, -0.05f, 0, 0.05f, 0.05f, 0,
                           -0.05f, -0.05f, 0, 0.05f, 0.05f, 0, -0.05f, 0.05f, 0};
    std::vector<float> nrm = std::vector<float>{0, 0.3f, 1, 0, 0.3f, 1, 0, 0.3f, 1, 0, 0.3f, 1, 0, 0.3f, 1, 0, 0.3f, 1};
    std::vector<float> tex{0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};
    // The count-and-value constructor needs parentheses. In braces, the two numbers would be read
    // as a list of two elements instead of 1024 bytes of 0x80.
    std::vector<u8> texels = std::vector<u8>(16 * 16 * 4, 0x80);
};

// The guest side of the frame, through the dispatch rows.
struct guest_frame {
    gles_world &w;
    address pos, nrm, tex, texels, names;

    // All state that does not change between draws is set here once, in the same order as in
    // native_frame, so that draws() repeats only the calls that are compared. A row added or
    // dropped on one side has to be added or dropped on the other, or the ratio no longer compares
    // equal work.
    explicit guest_frame(gles_world &world, const mesh &m)
        : w(world) {
        pos = w.put<float>(0, m.pos);
        nrm = w.put<float>(0x100, m.nrm);
        tex = w.put<float>(0x200, m.tex);
        texels = w.put<u8>(0x1000, m.texels);
        names = gles_world::out_at;
        w.call(0x1142, {2, names});
        for (u32 unit = 0; unit < 2; ++unit) {
            w.call(0x1119, {0x84C0 + unit});
            // The names 1 and 2 are used directly and not read back from guest memory. OpenGL ES 1
            // creates a texture when an unused name is first bound, so this does not hang on what
            // the generating call returned.
            w.call(0x111C, {0x0DE1, unit + 1});
            w.call(0x117C, {0x0DE1, 0, 0x1908, 16, 16, 0, 0x1908, 0x1401, texels});
            w.call(0x11A9, {0x0DE1, 0x2801, 0x2601});
            w.call(0x1137, {0x0DE1});
            w.call(0x1124, {0x84C0 + unit});
            w.call(0x1177, {2, 0x1406, 0, tex});
            w.call(0x1138, {0x8078});
        }
        w.call(0x1137, {0x0B50});
        w.call(0x1137, {0x4000});
        w.call(0x1137, {0x4001});
        w.call(0x1182, {3, 0x1406, 0, pos});
        w.call(0x1160, {0x1406, 0, nrm});
        w.call(0x1138, {0x8074});
        w.call(0x1138, {0x8075});
    }

    // Draws number from to from + count - 1, each at its own place: draw 0 lands at (-0.9, 0.9)
    // and draw 999 at about (0.898, -0.798). The matrix is reset first, as the translations would
    // otherwise add up and push the quads out of view. Two draws in a row never share a matrix, so
    // the matrix has to be passed on again for each.
    void draws(int count, u32 mode = 4, int from = 0) {
        for (int i = from; i < from + count; ++i) {
            w.call(0x1151);
            // Floats travel as their bit patterns, because a row takes its arguments as integer
            // words.
            w.call(0x1180, {fbits(-0.9f + 0.0018f * i), fbits(0.9f - 0.0017f * i), 0});
            w.call(0x1135, {mode, 0, 6});
        }
    }
};

// Looks a function up by name and casts it to F, whose signature must match the real one, as
// nothing checks it. The result is null if the library does not open or lacks the name.
template <typename F>
F gl(const char *name) {
    // A static in a template exists once per F, so the library is opened once for each signature
    // used. dlopen gives the same loaded library each time, and it is never closed, so the
    // pointers stay valid for the whole run.
    static void *lib = dlopen("libGLESv1_CM.so.1", RTLD_NOW | RTLD_GLOBAL);
    return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

// The same stream natively.
struct native_frame {
    // The functions of the timed loop are looked up once, when the object is made, which keeps
    // dlsym out of the measured frame.
    void (*load_identity)() = gl<void (*)()>("glLoadIdentity");
    void (*translate)(float, float, float) = gl<void (*)(float, float, float)>("glTranslatef");
    void (*draw_arrays)(u32, s32, s32) = gl<void (*)(u32, s32, s32)>("glDrawArrays");
    void (*finish)() = gl<void (*)()>("glFinish");

    // Must run on the thread where the OpenGL ES context is current, since every call acts on that
    // context. main() does this through native.run().
    explicit native_frame(const mesh &m) {
        u32 names[2];
        gl<void (*)(s32, u32 *)>("glGenTextures")(2, names);
        for (u32 unit = 0; unit < 2; ++unit) {
            gl<void (*)(u32)>("glActiveTexture")(0x84C0 + unit);
            gl<void (*)(u32, u32)>("glBindTexture")(0x0DE1, names[unit]);
            gl<void (*)(u32, s32, s32, s32, s32, s32, u32, u32, const void *)>("glTexImage2D")(
                0x0DE1, 0, 0x1908, 16, 16, 0, 0x1908, 0x1401, m.texels.data());
            gl<void (*)(u32, u32, s32)>("glTexParameteri")(0x0DE1, 0x2801, 0x2601);
            gl<void (*)(u32)>("glEnable")(0x0DE1);
            // The unit for texture coordinate arrays is selected apart from the unit for texture
            // binds. Without this call both coordinate pointers would go to unit 0 and unit 1
            // would have no array.
            gl<void (*)(u32)>("glClientActiveTexture")(0x84C0 + unit);
            gl<void (*)(s32, u32, s32, const void *)>("glTexCoordPointer")(2, 0x1406, 0, m.tex.data());
            gl<void (*)(u32)>("glEnableClientState")(0x8078);
        }
        for (u32 cap : {0x0B50u, 0x4000u, 0x4001u}) {
            gl<void (*)(u32)>("glEnable")(cap);
        }
        // GL only stores the pointer and reads the vertices at each draw, so m's vectors are still
        // in use long after this constructor returns.
        gl<void (*)(s32, u32, s32, const void *)>("glVertexPointer")(3, 0x1406, 0, m.pos.data());
        gl<void (*)(u32, s32, const void *)>("glNormalPointer")(0x1406, 0, m.nrm.data());
        gl<void (*)(u32)>("glEnableClientState")(0x8074);
        gl<void (*)(u32)>("glEnableClientState")(0x8075);
    }

    // The positions must follow the same formula as guest_frame::draws, so that both sides cover
    // the same pixels.
    void draws(int count) {
        for (int i = 0; i < count; ++i) {
            load_identity();
            translate(-0.9f + 0.0018f * i, 0.9f - 0.0017f * i, 0);
            draw_arrays(4, 0, 6);
        }
    }
};

// Waits until the driver has run everything submitted so far.
void fence(drivers::graphics_driver *driver, u64 bitmap) {
    u8 pixel[4];
    // The call has to come back with a pixel of the bitmap, so it cannot return before the work
    // queued ahead of it is done. One pixel keeps the read itself small against the frame.
    drivers::read_bitmap(driver, bitmap, vec2(0, 0), vec2(1, 1), 32, pixel);
}

// Equality is over the raw bytes, so each of the 36 must have a defined value. main() zeroes the
// key before it fills it in.
struct key36 {
    u8 bytes[36];
    bool operator==(const key36 &o) const { return std::memcmp(bytes, o.bytes, 36) == 0; }
};
struct key36_hash {
    std::size_t operator()(const key36 &k) const {
        // The length is given explicitly, so zero bytes inside the key are hashed like the others
        // and do not end the string.
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(k.bytes), 36));
    }
};

} // namespace

int main() {
    drivers::test::ogl_driver_harness harness(drivers::test::gl_flavour::desktop_33_core, size, size);
    // Without a context there is nothing to measure: the run says so and still ends with status 0.
    if (!harness.ready()) {
        std::printf("gles1_bench: no GL context\n");
        return 0;
    }
    drivers::graphics_driver *driver = harness.driver();
    const mesh m;

    // Frames through the guest rows and the same frames natively, in
    // alternating rounds, so that a change of the machine's load falls on both.
    drivers::test::gl_executor native(drivers::test::gl_flavour::es_1, size, size);
    if (!native.ready()) {
        std::printf("gles1_bench: no OpenGL ES 1.1 context\n");
        return 0;
    }
    std::unique_ptr<native_frame> native_stream;
    native.run([&] { native_stream = std::make_unique<native_frame>(m); });
    auto clear = gl<void (*)(u32)>("glClear");
    // The clock runs inside the job, on the executor's thread, so handing the job over is not
    // counted. glFinish comes before the clock is read, so the time covers the drawing and not
    // just the issuing of calls. The result is written through a reference, which relies on run()
    // returning only after the job is done.
    const auto native_once = [&] {
        double t = 0;
        native.run([&] {
            const auto start = clock_type::now();
            clear(0x4000);
            native_stream->draws(draws_per_frame);
            native_stream->finish();
            t = seconds(clock_type::now() - start);
        });
        return t;
    };

    const u64 bitmap = drivers::create_bitmap(driver, vec2(size, size), 32, 24);
    std::vector<double> record_per_draw, frame_ours, frame_native, gl_calls_per_draw;
    double uniforms_per_draw = 0;
    {
        gles_world w(driver, vec2(size, size), bitmap);
        guest_frame frame(w, m);
        // Uniform uploads of one draw that follows another in its list.
        frame.draws(1);
        // The first draw has already recorded the state that later draws share. The commands from
        // this index on belong to the second draw alone, which uses position 1, so its matrix
        // differs from the first one's.
        const u64 before = w.ctx->cmd_builder.size();
        frame.draws(1, 4, 1);
        u64 uniforms = 0;
        for (u64 i = before; i < w.ctx->cmd_builder.size(); ++i) {
            uniforms += w.ctx->cmd_builder.list().commands_[i].opcode_ == drivers::graphics_driver_set_uniform;
        }
        uniforms_per_draw = static_cast<double>(uniforms);
        // One frame with two spans from the same start: up to recorded it is the guest calls
        // alone, up to done it also holds the flush and the driver's work. With keep false the
        // frame runs in full but leaves no sample.
        const auto ours_once = [&](bool keep) {
            const auto start = clock_type::now();
            w.call(0x111E, {0x4000});
            frame.draws(draws_per_frame);
            const auto recorded = clock_type::now();
            // Read after the recording and again after the fence, so the difference holds the GL
            // calls of running the frame. Those of the clear and the fence are in it too, spread
            // over 1000 draws.
            const u64 calls_before = drivers::gl_hooked_call_count();
            // The frame's end, as eglSwapBuffers makes it.
            w.ctx->flush_to_driver(*w.controller, driver, true);
            fence(driver, bitmap);
            const auto done = clock_type::now();
            if (keep) {
                record_per_draw.push_back(seconds(recorded - start) / draws_per_frame);
                frame_ours.push_back(seconds(done - start));
                gl_calls_per_draw.push_back(
                    static_cast<double>(drivers::gl_hooked_call_count() - calls_before) / draws_per_frame);
            }
        };
        // Two unrecorded rounds take the first-use costs, such as compiling programs, out of the
        // samples.
        for (int warm = 0; warm < 2; ++warm) {
            ours_once(false);
            native_once();
        }
        for (int f = 0; f < frames; ++f) {
            // Each goes first in every other round.
            if (f % 2 == 0) {
                ours_once(true);
                frame_native.push_back(native_once());
            } else {
                frame_native.push_back(native_once());
                ours_once(true);
            }
        }
    }
    // The object goes on the thread that made it, while the executor still runs.
    native.run([&] { native_stream.reset(); });

    // The recording alone, against a driver that runs nothing.
    std::vector<double> record_alone;
    {
        dispatch::test::recording_graphics quiet;
        gles_world w(&quiet, vec2(size, size), 0x51);
        guest_frame frame(w, m);
        for (int f = 0; f < frames + 2; ++f) {
            const auto start = clock_type::now();
            frame.draws(draws_per_frame);
            const auto recorded = clock_type::now();
            // Flushed after the clock was read, so that the next frame starts with a new list and
            // the flush is not part of the figure. The lists the quiet driver collected are
            // dropped as well, or they would pile up over 63 frames.
            w.ctx->flush_to_driver(*w.controller, &quiet, true);
            quiet.lists.clear();
            if (f >= 2) {
                record_alone.push_back(seconds(recorded - start) / draws_per_frame);
            }
        }
    }

    // The logic-op path against the same draws without it.
    double logic_per_primitive = 0, plain_per_primitive = 0;
    {
        gles_world w(driver, vec2(size, size), bitmap);
        guest_frame frame(w, m);
        constexpr int draws = 200; // 2 triangles each
        // Switches the state on or off, then takes the median of seven frames. Each is divided by
        // 400, as 200 draws of two triangles make 400 primitives. The operation is set in both
        // cases, but GL applies it only while logic ops are enabled.
        const auto timed = [&](bool logic) {
            w.call(logic ? 0x1137 : 0x1133, {0x0BF2});
            w.call(0x1154, {0x1506});
            std::vector<double> t;
            for (int f = 0; f < 7; ++f) {
                const auto start = clock_type::now();
                frame.draws(draws);
                w.ctx->flush_to_driver(*w.controller, driver, true);
                fence(driver, bitmap);
                t.push_back(seconds(clock_type::now() - start) / (draws * 2));
            }
            return median(t);
        };
        timed(true); // warm: programs compiled, destination texture made
        logic_per_primitive = timed(true);
        // The first run after the switch is thrown away here too, so both kept figures come from a
        // warmed-up path.
        timed(false);
        plain_per_primitive = timed(false);
    }

    // The program cache: a hit against an unordered_map of the same keys,
    // and a first compile.
    double hit_ns = 0, map_ns = 0, compile_ms = 0;
    {
        dispatch::gles1_shaderman shaders(driver);
        dispatch::gles_texture_env_info env[3];
        dispatch::gles1_shader_variables_info *vars = nullptr;
        const u64 vertex = 0x01F800C5;          // lights, normals, two units' arrays
        const u64 fragment = 0x4E | (1u << 5);  // fog
        // The parts sit in separate bits: 1 | 4 | 0x30 = 0x35.
        const u32 mask = 1 | (1 << 2) | (3 << 4);
        const auto start = clock_type::now();
        // The cache is new, so this call is the miss that builds the program. The loop below
        // repeats exactly the same arguments and therefore only hits.
        shaders.retrieve_program(vertex, fragment, mask, env, vars);
        compile_ms = seconds(clock_type::now() - start) * 1000;
        constexpr int n = 2000000;
        // Both loops add their results to this sum, and the test after them uses it, so the
        // compiler cannot drop the look-ups as unused.
        u64 sink = 0;
        const auto hit_start = clock_type::now();
        for (int i = 0; i < n; ++i) {
            sink += shaders.retrieve_program(vertex, fragment, mask, env, vars);
        }
        hit_ns = seconds(clock_type::now() - hit_start) * 1e9 / n;
        std::unordered_map<key36, u64, key36_hash> map;
        key36 key{};
        const dispatch::gles1_fragment_key fk = dispatch::gles1_make_fragment_key(fragment, mask, env);
        // The key is packed without gaps: 8 bytes of word, 4 of mask and 24 of env fill bytes 0 to
        // 35.
        std::memcpy(key.bytes, &fk.word, 8);
        std::memcpy(key.bytes + 8, &fk.mask, 4);
        std::memcpy(key.bytes + 12, fk.env, 24);
        for (int i = 0; i < 64; ++i) {
            // Only the last byte differs among the 64 keys, so each makes its own entry while the
            // hash and the comparison still have to go through all 36 bytes.
            key.bytes[35] = static_cast<u8>(i);
            map[key] = i;
        }
        key.bytes[35] = 7;
        const auto map_start = clock_type::now();
        for (int i = 0; i < n; ++i) {
            // Byte 35 was set to 7, one of the values 0 to 63 inserted above, so find() never
            // returns end() here.
            sink += map.find(key)->second;
        }
        map_ns = seconds(clock_type::now() - map_start) * 1e9 / n;
        if (sink == 1) {
            std::printf(" ");
        }
    }
    // The worlds that drew into the bitmap are gone by now. The wait lets the driver finish with
    // it before the harness is torn down.
    drivers::graphics_command_builder cleanup;
    cleanup.destroy_bitmap(bitmap);
    harness.submit_and_wait(cleanup);

    const double ours = median(frame_ours);
    const double theirs = median(frame_native);
    std::printf("gles1 frame of %d lit draws, two texture units, client arrays (%dx%d, llvmpipe):\n", draws_per_frame,
                size, size);
    std::printf("  recording on the OS thread: %.2f us per draw (%.2f us with a driver that runs nothing)\n",
                median(record_per_draw) * 1e6, median(record_alone) * 1e6);
    std::printf("  frame: %.2f ms, Mesa OpenGL ES 1.1 %.2f ms, ratio %.2f (aim <= 1.5; medians of alternating rounds)\n", ours * 1000, theirs * 1000,
                ours / theirs);
    // The 3 stands for the calls in native_frame's loop: load identity, translate, draw.
    std::printf("  GL calls per draw: %.2f (the same calls on Mesa: 3)\n", median(gl_calls_per_draw));
    std::printf("  uniform uploads per draw: %.0f\n", uniforms_per_draw);
    std::printf("  program look-up on a hit: %.1f ns, unordered_map of 36-byte keys %.1f ns, ratio %.2f (aim <= 3);"
                " a first compile %.2f ms (%.0fx the hit)\n",
                hit_ns, map_ns, hit_ns / map_ns, compile_ms, compile_ms * 1e6 / hit_ns);
    std::printf("  logic op: %.2f us per primitive, %.2f us without, ratio %.1f\n", logic_per_primitive * 1e6,
                plain_per_primitive * 1e6, logic_per_primitive / plain_per_primitive);
    return 0;
}
