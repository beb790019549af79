// OpenGL ES 2.0 through the dispatch rows against Mesa's own OpenGL ES on
// llvmpipe: every scene is one function over a small call interface, run
// once through the guest's rows on the graphics driver and once natively,
// and the pixels must agree per channel within 2 levels.

#include "gles2_world.h"

#include "libraries/gles2/gles2_framebuffers.h"
#include "libraries/gles2/gles2_programs.h"

#include "support/ogl_driver_harness.h"

#include <graphics/backend/ogl/graphics_ogl.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavrin::dispatch {
namespace {

using test::f32;
using test::gles2_world;

// The window surface is this size on both sides. At 4 bytes a pixel a full read is 48 * 32 * 4 =
// 6144 bytes. The width also sets how many differing pixels pixels_close accepts, so widening the
// scene loosens that check.
constexpr int scene_w = 48;
constexpr int scene_h = 32;

// The calls a scene makes; names follow GL, values are GL's.
struct es2_api {
    // Scenes hold no GL state outside this interface, so whatever one of them does is repeated in
    // the same order on both implementations.
    virtual ~es2_api() = default;
    // Returns a program that is already linked, with the given attribute locations applied first.
    // The default for bindings belongs to this declaration: it works because scenes call through
    // es2_api&, and the overrides do not repeat it.
    virtual u32 program(const std::string &vs, const std::string &fs,
                        const std::vector<std::pair<u32, std::string>> &bindings = {}) = 0;
    // Links a program again. An attribute location bound after a link takes effect at the next
    // one, so this is also how a later bind_attrib is made to count.
    virtual void link(u32 p) = 0;
    virtual void bind_attrib(u32 p, u32 index, const std::string &name) = 0;
    virtual void use(u32 p) = 0;
    virtual s32 uniform_location(u32 p, const std::string &name) = 0;
    virtual s32 attrib_location(u32 p, const std::string &name) = 0;
    // Here and in uniformi, n is the number of components per element (1 to 4), and the element
    // count is v.size() / n. Three floats with n = 1 fill a float[3]; three floats with n = 3 fill
    // one vec3.
    virtual void uniformf(int n, s32 loc, const std::vector<float> &v) = 0;
    virtual void uniformi(int n, s32 loc, const std::vector<s32> &v) = 0;
    virtual void uniform4f(s32 loc, float a, float b, float c, float d) = 0;
    // n is the matrix side, 2 to 4, and v may hold several matrices back to back. Data is
    // column-major unless transpose is set, in which case v is written row by row.
    virtual void uniform_matrix(int n, s32 loc, bool transpose, const std::vector<float> &v) = 0;
    // The bytes are vertex data in client memory, which GL reads at the draw and not at this call,
    // so an implementation has to keep them alive and in place until then.
    virtual void attrib_client(u32 index, s32 size, u32 type, bool norm, s32 stride, const std::vector<u8> &bytes) = 0;
    // Uses the buffer bound to GL_ARRAY_BUFFER at the time of the call; offset counts bytes into
    // it.
    virtual void attrib_buffer(u32 index, s32 size, u32 type, bool norm, s32 stride, u32 offset) = 0;
    virtual void enable_attrib(u32 index, bool on) = 0;
    virtual void attrib4f(u32 index, float x, float y, float z, float w) = 0;
    virtual u32 buffer(u32 target, const std::vector<u8> &bytes) = 0;
    virtual void bind_buffer(u32 target, u32 name) = 0;
    virtual u32 texture() = 0;
    virtual void active_texture(u32 unit) = 0;
    virtual void bind_texture(u32 target, u32 name) = 0;
    // Sets level 0 from unsigned bytes, with format serving as both internal and client format. An
    // empty vector allocates storage with undefined contents, which suits a texture about to be
    // rendered to.
    virtual void tex_image(u32 target, int w, int h, u32 format, const std::vector<u8> &bytes) = 0;
    virtual void tex_parameter(u32 target, u32 pname, u32 value) = 0;
    virtual void generate_mipmap(u32 target) = 0;
    virtual void copy_tex_sub_image(u32 target, int xoff, int yoff, int x, int y, int w, int h) = 0;
    virtual u32 framebuffer() = 0;
    virtual void bind_framebuffer(u32 name) = 0;
    virtual void framebuffer_texture(u32 attachment, u32 target, u32 texture) = 0;
    // Creates the renderbuffer, gives it storage and leaves it bound to GL_RENDERBUFFER.
    virtual u32 renderbuffer(u32 format, int w, int h) = 0;
    virtual void framebuffer_renderbuffer(u32 attachment, u32 rb) = 0;
    virtual u32 check_framebuffer() = 0;
    virtual void enable(u32 cap, bool on) = 0;
    virtual void blend_func(u32 s, u32 d) = 0;
    virtual void blend_equation(u32 mode) = 0;
    virtual void stencil_func(u32 func, s32 ref, u32 mask) = 0;
    virtual void stencil_op(u32 fail, u32 zfail, u32 zpass) = 0;
    virtual void depth_func(u32 func) = 0;
    virtual void clear_color(float r, float g, float b, float a) = 0;
    virtual void clear_stencil(s32 s) = 0;
    virtual void clear(u32 mask) = 0;
    virtual void viewport(int x, int y, int w, int h) = 0;
    virtual void draw_arrays(u32 mode, s32 first, s32 count) = 0;
    virtual void draw_elements(u32 mode, const std::vector<u16> &indices) = 0;
    // Returns RGBA bytes, four per pixel, starting from the bottom row as glReadPixels does. It
    // reads the framebuffer bound at the time.
    virtual std::vector<u8> read_pixels(int x, int y, int w, int h) = 0;
};

template <typename T>
std::vector<u8> bytes_of(const std::vector<T> &v) {
    // The bytes keep the element layout of T, so T must be trivially copyable. One quad() of 18
    // floats becomes 72 bytes.
    std::vector<u8> out(v.size() * sizeof(T));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Through the rows, as a guest calls them.
struct guest_api final : es2_api {
    gles2_world &w;
    // Filled by call() and copied out by run_ours before this object goes away. An empty list
    // means no row run through call() reported an error.
    std::vector<std::string> errors;
    explicit guest_api(gles2_world &world)
        : w(world) {}

    u32 call(u32 row, std::vector<u32> words) {
        const u32 r = w.call(row, words);
        // The error is fetched after each row, so a failure is tied to the row that caused it and
        // not to a later one. The scene carries on with whatever the row returned, and the test
        // fails at the end on the collected texts.
        if (const u32 e = w.error()) {
            char text[64];
            std::snprintf(text, sizeof(text), "row 0x%X reported 0x%X", row, e);
            errors.emplace_back(text);
        }
        return r;
    }
    u32 program(const std::string &vs, const std::string &fs,
                const std::vector<std::pair<u32, std::string>> &bindings) override {
        // The bindings have to come between creating the program and the link below, since GL
        // assigns attribute locations while linking.
        const u32 p = w.program(vs, fs);
        for (const auto &[index, name] : bindings) {
            bind_attrib(p, index, name);
        }
        link(p);
        return p;
    }
    void link(u32 p) override { call(0x11EB, {p}); }
    void bind_attrib(u32 p, u32 index, const std::string &name) override {
        call(0x11C1, {p, index, w.put_string(name)});
    }
    void use(u32 p) override { call(0x1206, {p}); }
    s32 uniform_location(u32 p, const std::string &name) override { return w.uniform(p, name); }
    s32 attrib_location(u32 p, const std::string &name) override { return w.attrib(p, name); }
    void uniformf(int n, s32 loc, const std::vector<float> &v) override {
        // Indexed by n - 1, so n must be 1 to 4; for example, a vec3 array goes to 0x11FC. These
        // rows take a count and an address, which is why the values are first put into guest
        // memory.
        static constexpr u32 rows[] = {0x11F4, 0x11F8, 0x11FC, 0x1200};
        call(rows[n - 1], {static_cast<u32>(loc), static_cast<u32>(v.size() / n), w.put(v)});
    }
    void uniformi(int n, s32 loc, const std::vector<s32> &v) override {
        // Each integer row sits two above the float row of the same width: 0x11F4 and 0x11F6 for
        // one component, 0x1200 and 0x1202 for four.
        static constexpr u32 rows[] = {0x11F6, 0x11FA, 0x11FE, 0x1202};
        call(rows[n - 1], {static_cast<u32>(loc), static_cast<u32>(v.size() / n), w.put(v)});
    }
    void uniform4f(s32 loc, float a, float b, float c, float d) override {
        // Takes the four scalars as words, unlike 0x1200, which takes an address. The floats go
        // through f32 because a plain cast to u32 would turn 0.5 into 0.
        call(0x11FF, {static_cast<u32>(loc), f32(a), f32(b), f32(c), f32(d)});
    }
    void uniform_matrix(int n, s32 loc, bool transpose, const std::vector<float> &v) override {
        // The rows for sides 2, 3 and 4 are consecutive, so n = 4 gives 0x1205. Eight floats with
        // n = 2 count as 8 / 4 = 2 matrices. The transpose flag goes to the row as it is, so the
        // row has to honour it, whereas native_api reorders the data itself.
        call(0x1203 + static_cast<u32>(n - 2),
             {static_cast<u32>(loc), static_cast<u32>(v.size() / (n * n)), transpose ? 1u : 0u, w.put(v)});
    }
    void attrib_client(u32 index, s32 size, u32 type, bool norm, s32 stride, const std::vector<u8> &bytes) override {
        // The same row serves client arrays and buffers, and GL tells them apart by the
        // GL_ARRAY_BUFFER binding. Nothing is unbound here, so a scene that has bound an array
        // buffer must bind 0 before it calls this.
        call(0x1210, {index, static_cast<u32>(size), type, norm ? 1u : 0u, static_cast<u32>(stride),
                      w.put_bytes(bytes.data(), bytes.size())});
    }
    void attrib_buffer(u32 index, s32 size, u32 type, bool norm, s32 stride, u32 offset) override {
        call(0x1210, {index, static_cast<u32>(size), type, norm ? 1u : 0u, static_cast<u32>(stride), offset});
    }
    void enable_attrib(u32 index, bool on) override { call(on ? 0x11D2 : 0x11D1, {index}); }
    void attrib4f(u32 index, float x, float y, float z, float wv) override {
        call(0x120E, {index, f32(x), f32(y), f32(z), f32(wv)});
    }
    u32 buffer(u32 target, const std::vector<u8> &bytes) override {
        call(0x118C, {1, test::gles2_world::out_at});
        // The name is taken from the out area straight away, because other calls that return
        // names, and read_pixels, write to the same address.
        const u32 name = w.out<u32>(1)[0];
        bind_buffer(target, name);
        // Sizes and fills the buffer that was just bound; 0x88E4 is GL_STATIC_DRAW. The buffer
        // stays bound afterwards, so attrib_buffer can follow directly.
        call(0x1186, {target, static_cast<u32>(bytes.size()), w.put_bytes(bytes.data(), bytes.size()), 0x88E4});
        return name;
    }
    void bind_buffer(u32 target, u32 name) override { call(0x1185, {target, name}); }
    u32 texture() override {
        call(0x1142, {1, test::gles2_world::out_at});
        return w.out<u32>(1)[0];
    }
    // 0x84C0 is GL_TEXTURE0, so callers pass plain unit numbers: unit 7 becomes 0x84C7.
    void active_texture(u32 unit) override { call(0x1119, {0x84C0 + unit}); }
    void bind_texture(u32 target, u32 name) override { call(0x111C, {target, name}); }
    void tex_image(u32 target, int tw, int th, u32 format, const std::vector<u8> &bytes) override {
        // Level 0, no border, with 0x1401 (GL_UNSIGNED_BYTE) as the type. Empty input is sent as
        // address 0, the null pointer that asks glTexImage2D for storage without data.
        call(0x117C, {target, 0, format, static_cast<u32>(tw), static_cast<u32>(th), 0, format, 0x1401,
                      bytes.empty() ? 0u : w.put_bytes(bytes.data(), bytes.size())});
    }
    void tex_parameter(u32 target, u32 pname, u32 value) override { call(0x11A9, {target, pname, value}); }
    void generate_mipmap(u32 target) override { call(0x11D7, {target}); }
    void copy_tex_sub_image(u32 target, int xoff, int yoff, int x, int y, int cw, int ch) override {
        call(0x112C, {target, 0, static_cast<u32>(xoff), static_cast<u32>(yoff), static_cast<u32>(x),
                      static_cast<u32>(y), static_cast<u32>(cw), static_cast<u32>(ch)});
    }
    u32 framebuffer() override {
        call(0x11D5, {1, test::gles2_world::out_at});
        return w.out<u32>(1)[0];
    }
    // Name 0 goes through unchanged and means the window surface for the guest. The native side
    // has to translate it.
    void bind_framebuffer(u32 name) override { call(0x11C2, {0x8D40, name}); }
    void framebuffer_texture(u32 attachment, u32 target, u32 tex) override {
        call(0x11D4, {0x8D40, attachment, target, tex, 0});
    }
    u32 renderbuffer(u32 format, int rw, int rh) override {
        call(0x11D6, {1, test::gles2_world::out_at});
        const u32 name = w.out<u32>(1)[0];
        // The new name must be bound before the storage row runs, because that row works on
        // whatever is bound to GL_RENDERBUFFER (0x8D41).
        call(0x11C3, {0x8D41, name});
        call(0x11ED, {0x8D41, format, static_cast<u32>(rw), static_cast<u32>(rh)});
        return name;
    }
    void framebuffer_renderbuffer(u32 attachment, u32 rb) override { call(0x11D3, {0x8D40, attachment, 0x8D41, rb}); }
    u32 check_framebuffer() override { return call(0x11C8, {0x8D40}); }
    void enable(u32 cap, bool on) override { call(on ? 0x1137 : 0x1133, {cap}); }
    void blend_func(u32 s, u32 d) override { call(0x111D, {s, d}); }
    void blend_equation(u32 mode) override { call(0x11C5, {mode}); }
    void stencil_func(u32 func, s32 ref, u32 mask) override { call(0x1174, {func, static_cast<u32>(ref), mask}); }
    void stencil_op(u32 fail, u32 zfail, u32 zpass) override { call(0x1176, {fail, zfail, zpass}); }
    void depth_func(u32 func) override { call(0x112F, {func}); }
    void clear_color(float r, float g, float b, float a) override { call(0x111F, {f32(r), f32(g), f32(b), f32(a)}); }
    void clear_stencil(s32 s) override { call(0x1123, {static_cast<u32>(s)}); }
    void clear(u32 mask) override { call(0x111E, {mask}); }
    void viewport(int x, int y, int vw, int vh) override {
        call(0x1183, {static_cast<u32>(x), static_cast<u32>(y), static_cast<u32>(vw), static_cast<u32>(vh)});
    }
    void draw_arrays(u32 mode, s32 first, s32 count) override {
        call(0x1135, {mode, static_cast<u32>(first), static_cast<u32>(count)});
    }
    void draw_elements(u32 mode, const std::vector<u16> &indices) override {
        // 0x1403 is GL_UNSIGNED_SHORT. The indices are passed as a guest address, which GL takes
        // as such only while no element array buffer is bound.
        call(0x1136, {mode, static_cast<u32>(indices.size()), 0x1403, w.put(indices)});
    }
    std::vector<u8> read_pixels(int x, int y, int rw, int rh) override {
        // The pixels land where generated names were written earlier, so the area is cleared
        // before the read and leftovers cannot pass for pixels.
        w.clear_out();
        call(0x116B, {static_cast<u32>(x), static_cast<u32>(y), static_cast<u32>(rw), static_cast<u32>(rh), 0x1908,
                      0x1401, test::gles2_world::out_at});
        // The cast comes first so that the whole product is computed in std::size_t and not in
        // int.
        return w.out<u8>(static_cast<std::size_t>(rw) * rh * 4);
    }
};

// Straight to Mesa's OpenGL ES on the executor thread.
struct native_api final : es2_api {
    drivers::test::gl_executor &gl;
    std::vector<std::string> errors;
    explicit native_api(drivers::test::gl_executor &executor)
        : gl(executor) {}

    // Runs fn through the executor, checks for a GL error right after it and hands back its
    // result. Callers pass lambdas that capture their arguments by reference, so this relies on
    // gl.call having finished before it returns.
    template <typename F>
    auto run(F &&fn) {
        return gl.call([&] {
            auto check = [&] {
                // A glGetError call takes one flag, so one run() adds at most one entry however
                // many GL calls fn makes. The entry holds the error code in decimal:
                // GL_INVALID_OPERATION reads as 1282.
                if (const GLenum e = glGetError()) {
                    errors.push_back("native GL error " + std::to_string(e));
                }
            };
            // A void result cannot be stored in a variable, so the two cases need separate
            // branches. In both, the error check comes after fn and before control leaves the
            // executor.
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                check();
            } else {
                auto r = fn();
                check();
                return r;
            }
        });
    }
    u32 program(const std::string &vs, const std::string &fs,
                const std::vector<std::pair<u32, std::string>> &bindings) override {
        // The whole build is one run(), checked for errors once at the end. A failed compile or
        // link sets no GL error by itself; it shows when use() is called on the program and GL
        // answers with GL_INVALID_OPERATION.
        return run([&] {
            const auto compile = [](GLenum type, const std::string &source) {
                const GLuint s = glCreateShader(type);
                const char *text = source.c_str();
                // A null length array means the source is read up to its terminating zero, which
                // c_str() provides.
                glShaderSource(s, 1, &text, nullptr);
                glCompileShader(s);
                return s;
            };
            const GLuint p = glCreateProgram();
            glAttachShader(p, compile(GL_VERTEX_SHADER, vs));
            glAttachShader(p, compile(GL_FRAGMENT_SHADER, fs));
            for (const auto &[index, name] : bindings) {
                // Must stay ahead of glLinkProgram, or the locations would wait for the next link.
                glBindAttribLocation(p, index, name.c_str());
            }
            glLinkProgram(p);
            return static_cast<u32>(p);
        });
    }
    void link(u32 p) override { run([&] { glLinkProgram(p); }); }
    void bind_attrib(u32 p, u32 index, const std::string &name) override {
        run([&] { glBindAttribLocation(p, index, name.c_str()); });
    }
    void use(u32 p) override { run([&] { glUseProgram(p); }); }
    s32 uniform_location(u32 p, const std::string &name) override {
        // GL answers -1 for a name that is not an active uniform, and the glUniform calls silently
        // ignore location -1. A misspelt uniform in a scene therefore shows up as wrong pixels and
        // not as an error.
        return run([&] { return static_cast<s32>(glGetUniformLocation(p, name.c_str())); });
    }
    s32 attrib_location(u32 p, const std::string &name) override {
        // GL answers -1 for a missing attribute too, but scenes cast the result to u32, which
        // makes an index far out of range, and glEnableVertexAttribArray reports that as
        // GL_INVALID_VALUE.
        return run([&] { return static_cast<s32>(glGetAttribLocation(p, name.c_str())); });
    }
    void uniformf(int n, s32 loc, const std::vector<float> &v) override {
        run([&] {
            const GLsizei c = static_cast<GLsizei>(v.size() / n);
            // Any n other than 1, 2 or 3 falls through to the four-component call, so n must stay
            // within 1 to 4.
            n == 1 ? glUniform1fv(loc, c, v.data())
            : n == 2 ? glUniform2fv(loc, c, v.data())
            : n == 3 ? glUniform3fv(loc, c, v.data())
                     : glUniform4fv(loc, c, v.data());
        });
    }
    void uniformi(int n, s32 loc, const std::vector<s32> &v) override {
        run([&] {
            const GLsizei c = static_cast<GLsizei>(v.size() / n);
            n == 1 ? glUniform1iv(loc, c, v.data())
            : n == 2 ? glUniform2iv(loc, c, v.data())
            : n == 3 ? glUniform3iv(loc, c, v.data())
                     : glUniform4iv(loc, c, v.data());
        });
    }
    void uniform4f(s32 loc, float a, float b, float c, float d) override { run([&] { glUniform4f(loc, a, b, c, d); }); }
    void uniform_matrix(int n, s32 loc, bool transpose, const std::vector<float> &v) override {
        // OpenGL ES 2 refuses transpose; the reference transposes itself.
        std::vector<float> m = v;
        if (transpose) {
            // Steps over the matrices one at a time. For the mat2 pair in the matrix scene n * n
            // is 4, so base takes the values 0 and 4.
            for (std::size_t base = 0; base + n * n <= m.size(); base += n * n) {
                for (int r = 0; r < n; ++r) {
                    for (int c = 0; c < n; ++c) {
                        // Reads from v and writes to m, since swapping within one array would
                        // overwrite values still needed. For the second mat2, {0.1, 0.9, 0.3,
                        // 0.6}, element 5 is taken from element 6, and the upload becomes {0.1,
                        // 0.3, 0.9, 0.6}.
                        m[base + r * n + c] = v[base + c * n + r];
                    }
                }
            }
        }
        run([&] {
            const GLsizei c = static_cast<GLsizei>(m.size() / (n * n));
            // The data is column-major by now, so the flag is GL_FALSE whatever the caller passed.
            n == 2 ? glUniformMatrix2fv(loc, c, GL_FALSE, m.data())
            : n == 3 ? glUniformMatrix3fv(loc, c, GL_FALSE, m.data())
                     : glUniformMatrix4fv(loc, c, GL_FALSE, m.data());
        });
    }
    // Client arrays live as long as the scene: GL reads them at the draw.
    std::vector<std::vector<u8>> client;
    void attrib_client(u32 index, s32 size, u32 type, bool norm, s32 stride, const std::vector<u8> &bytes) override {
        // Growing the outer vector moves the inner ones, and a moved vector keeps its heap
        // storage, so pointers given to GL earlier stay valid. Entries must not be changed or
        // erased while an attribute still refers to them.
        client.push_back(bytes);
        const void *data = client.back().data();
        run([&] {
            // With an array buffer bound, GL would take the pointer as an offset into that buffer.
            // Binding 0 makes it a client address.
            glBindBuffer(GL_ARRAY_BUFFER, 0);
            glVertexAttribPointer(index, size, type, norm, stride, data);
        });
        // Puts back the binding the scene believes it has. The attribute keeps the state captured
        // by glVertexAttribPointer, so this does not turn it back into a buffer attribute.
        run([&] { glBindBuffer(GL_ARRAY_BUFFER, bound_array); });
    }
    // Mirrors the scene's GL_ARRAY_BUFFER binding so that attrib_client can restore it. Both
    // buffer() and bind_buffer() must update it, and any new call that changes the binding has to
    // do so as well.
    u32 bound_array = 0;
    void attrib_buffer(u32 index, s32 size, u32 type, bool norm, s32 stride, u32 offset) override {
        run([&] {
            // GL takes the offset in its pointer parameter; going through uintptr_t widens the
            // 32-bit value to pointer size before the cast.
            glVertexAttribPointer(index, size, type, norm, stride, reinterpret_cast<const void *>(std::uintptr_t{offset}));
        });
    }
    void enable_attrib(u32 index, bool on) override {
        run([&] { on ? glEnableVertexAttribArray(index) : glDisableVertexAttribArray(index); });
    }
    void attrib4f(u32 index, float x, float y, float z, float wv) override {
        run([&] { glVertexAttrib4f(index, x, y, z, wv); });
    }
    u32 buffer(u32 target, const std::vector<u8> &bytes) override {
        return run([&] {
            GLuint b = 0;
            glGenBuffers(1, &b);
            glBindBuffer(target, b);
            glBufferData(target, static_cast<GLsizeiptr>(bytes.size()), bytes.data(), GL_STATIC_DRAW);
            // Other targets, such as element buffers, are left out because attrib_client touches
            // the array binding alone.
            if (target == GL_ARRAY_BUFFER) {
                bound_array = b;
            }
            return static_cast<u32>(b);
        });
    }
    void bind_buffer(u32 target, u32 name) override {
        if (target == GL_ARRAY_BUFFER) {
            bound_array = name;
        }
        run([&] { glBindBuffer(target, name); });
    }
    u32 texture() override {
        return run([&] {
            GLuint t = 0;
            glGenTextures(1, &t);
            return static_cast<u32>(t);
        });
    }
    void active_texture(u32 unit) override { run([&] { glActiveTexture(GL_TEXTURE0 + unit); }); }
    void bind_texture(u32 target, u32 name) override { run([&] { glBindTexture(target, name); }); }
    void tex_image(u32 target, int tw, int th, u32 format, const std::vector<u8> &bytes) override {
        run([&] {
            // With RGBA bytes a row is a multiple of 4 anyway, so no padding arises. A narrower
            // format would need its rows padded to 4 bytes in the vectors scenes pass.
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            glTexImage2D(target, 0, static_cast<GLint>(format), tw, th, 0, format, GL_UNSIGNED_BYTE,
                         bytes.empty() ? nullptr : bytes.data());
        });
    }
    void tex_parameter(u32 target, u32 pname, u32 value) override {
        run([&] { glTexParameteri(target, pname, static_cast<GLint>(value)); });
    }
    void generate_mipmap(u32 target) override { run([&] { glGenerateMipmap(target); }); }
    void copy_tex_sub_image(u32 target, int xoff, int yoff, int x, int y, int cw, int ch) override {
        run([&] { glCopyTexSubImage2D(target, 0, xoff, yoff, x, y, cw, ch); });
    }
    u32 framebuffer() override {
        return run([&] {
            GLuint f = 0;
            glGenFramebuffers(1, &f);
            return static_cast<u32>(f);
        });
    }
    void bind_framebuffer(u32 name) override {
        // The native window is itself a framebuffer object, so the scene's name 0 is mapped to it.
        // Passing 0 on would leave the scene drawing somewhere other than where the final read
        // looks.
        run([&] { glBindFramebuffer(GL_FRAMEBUFFER, name == 0 ? gl.frontend_fbo() : name); });
    }
    void framebuffer_texture(u32 attachment, u32 target, u32 tex) override {
        run([&] { glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, target, tex, 0); });
    }
    u32 renderbuffer(u32 format, int rw, int rh) override {
        return run([&] {
            GLuint r = 0;
            glGenRenderbuffers(1, &r);
            glBindRenderbuffer(GL_RENDERBUFFER, r);
            glRenderbufferStorage(GL_RENDERBUFFER, format, rw, rh);
            return static_cast<u32>(r);
        });
    }
    void framebuffer_renderbuffer(u32 attachment, u32 rb) override {
        run([&] {
            // 0x84F9 is GL_DEPTH_STENCIL, which is a format and not an attachment point in OpenGL
            // ES. The scene uses it to attach both aspects at once, so here the one renderbuffer
            // is attached at the depth point and again at the stencil point.
            if (attachment == 0x84F9) {
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb);
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
            } else {
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, attachment, GL_RENDERBUFFER, rb);
            }
        });
    }
    u32 check_framebuffer() override { return run([&] { return static_cast<u32>(glCheckFramebufferStatus(GL_FRAMEBUFFER)); }); }
    void enable(u32 cap, bool on) override { run([&] { on ? glEnable(cap) : glDisable(cap); }); }
    void blend_func(u32 s, u32 d) override { run([&] { glBlendFunc(s, d); }); }
    void blend_equation(u32 mode) override { run([&] { glBlendEquation(mode); }); }
    void stencil_func(u32 func, s32 ref, u32 mask) override { run([&] { glStencilFunc(func, ref, mask); }); }
    void stencil_op(u32 fail, u32 zfail, u32 zpass) override { run([&] { glStencilOp(fail, zfail, zpass); }); }
    void depth_func(u32 func) override { run([&] { glDepthFunc(func); }); }
    void clear_color(float r, float g, float b, float a) override { run([&] { glClearColor(r, g, b, a); }); }
    void clear_stencil(s32 s) override { run([&] { glClearStencil(s); }); }
    void clear(u32 mask) override { run([&] { glClear(mask); }); }
    void viewport(int x, int y, int vw, int vh) override { run([&] { glViewport(x, y, vw, vh); }); }
    void draw_arrays(u32 mode, s32 first, s32 count) override { run([&] { glDrawArrays(mode, first, count); }); }
    void draw_elements(u32 mode, const std::vector<u16> &indices) override {
        run([&] {
            // The indices come from client memory, which needs element binding 0. That binding is
            // not restored, so a scene using element buffers would have to bind its buffer again
            // after this call.
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
            glDrawElements(mode, static_cast<GLsizei>(indices.size()), GL_UNSIGNED_SHORT, indices.data());
        });
    }
    std::vector<u8> read_pixels(int x, int y, int rw, int rh) override {
        return run([&] {
            std::vector<u8> out(static_cast<std::size_t>(rw) * rh * 4);
            glPixelStorei(GL_PACK_ALIGNMENT, 4);
            glReadPixels(x, y, rw, rh, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
            return out;
        });
    }
};

// A full-screen quad of two triangles at depth z.
std::vector<float> quad(float x0, float y0, float x1, float y1, float z = 0.0f) {
    // Six vertices of three floats, which fits the count of 6 and the tightly packed stride 0 in
    // the draws. Both triangles share the diagonal from (x0, y0) to (x1, y1). With w = 1, a z of
    // 0.2 becomes window depth 0.6 under the default depth range.
    return {x0, y0, z, x1, y0, z, x1, y1, z, x0, y0, z, x1, y1, z, x0, y1, z};
}

// Positions pass through untransformed, so scenes that use this shader give their quads directly
// in clip space, from -1 to 1.
const char *pos_vs = R"(attribute vec3 pos;
void main() { gl_Position = vec4(pos, 1.0); })";

// run receives a fresh context for each call, so it may count on GL's default state, apart from
// the viewport and window framebuffer already being set up. The name appears in the failure trace.
struct scene {
    const char *name;
    std::function<void(es2_api &)> run;
};

std::vector<u8> checker(int n, u8 r, u8 g, u8 b) {
    std::vector<u8> out;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // Texels with an even x + y are opaque black, including the one at (0, 0); the others
            // take the given colour. Rows are packed tightly as RGBA, so n = 4 gives 64 bytes.
            const bool on = ((x + y) & 1) != 0;
            out.insert(out.end(), {static_cast<u8>(on ? r : 0), static_cast<u8>(on ? g : 0),
                                   static_cast<u8>(on ? b : 0), 255});
        }
    }
    return out;
}

const std::vector<scene> &scenes() {
    // Built once, on first use, so references to its elements stay valid for the whole run. The
    // scale test picks scenes by position, 0 and 8, so inserting or reordering entries changes
    // what it covers.
    static const std::vector<scene> list = {
        {"float uniforms, scalar and vector",
         [](es2_api &gl) {
             // Each vector contributes a different component, so a mixed-up component changes the
             // colour. The values give (0.8, 0.6, 0.4, 1) * 0.5 + (0.2, 0.4, 0.6, 1) * 0.5, an
             // even grey of 0.5 with alpha 1.
             const u32 p = gl.program(pos_vs, R"(precision mediump float;
uniform float a; uniform vec2 b; uniform vec3 c; uniform vec4 d;
void main() { gl_FragColor = vec4(a, b.y, c.z, 1.0) * 0.5 + d * 0.5; })");
             gl.use(p);
             gl.uniformf(1, gl.uniform_location(p, "a"), {0.8f});
             gl.uniformf(2, gl.uniform_location(p, "b"), {0.1f, 0.6f});
             gl.uniformf(3, gl.uniform_location(p, "c"), {0, 0, 0.4f});
             gl.uniform4f(gl.uniform_location(p, "d"), 0.2f, 0.4f, 0.6f, 1.0f);
             // 0x1406 is GL_FLOAT, and mode 4 in the draw below is GL_TRIANGLES. Stride 0 means
             // tightly packed, 12 bytes per vertex.
             gl.attrib_client(static_cast<u32>(gl.attrib_location(p, "pos")), 3, 0x1406, false, 0,
                              bytes_of(quad(-1, -1, 1, 1)));
             gl.enable_attrib(static_cast<u32>(gl.attrib_location(p, "pos")), true);
             gl.draw_arrays(4, 0, 6);
         }},
        {"int and bool uniforms with arrays",
         [](es2_api &gl) {
             // Traced with the values below: red is 3 / 10 + 6 / 20 = 0.6, green (5 + 7) / 16 =
             // 0.75, blue 0.5 + 0.25 + 0.25 = 1.0 and alpha 0.25 + 0.5 = 0.75. Swapped components
             // or a lost array element move at least one channel.
             const u32 p = gl.program(pos_vs, R"(precision mediump float;
uniform int i; uniform ivec2 i2; uniform ivec3 i3; uniform ivec4 i4; uniform bool flag; uniform bvec2 flags;
uniform float arr[3];
void main() {
  float r = float(i) / 10.0 + float(i2.y) / 20.0;
  float g = float(i3.z + i4.w) / 16.0;
  float b = (flag ? 0.5 : 0.0) + (flags.y ? 0.25 : 0.0);
  gl_FragColor = vec4(r, g, b + arr[2] * 0.25, arr[0] + arr[1]);
})");
             gl.use(p);
             gl.uniformi(1, gl.uniform_location(p, "i"), {3});
             gl.uniformi(2, gl.uniform_location(p, "i2"), {0, 6});
             gl.uniformi(3, gl.uniform_location(p, "i3"), {0, 0, 5});
             gl.uniformi(4, gl.uniform_location(p, "i4"), {0, 0, 0, 7});
             // Booleans have no upload call of their own in GL; they are set through the integer
             // ones, where any non-zero value is true.
             gl.uniformi(1, gl.uniform_location(p, "flag"), {1});
             gl.uniformi(2, gl.uniform_location(p, "flags"), {0, 1});
             // The location of "arr" is that of its first element, and the three floats with n = 1
             // fill the whole array in one call.
             gl.uniformf(1, gl.uniform_location(p, "arr"), {0.25f, 0.5f, 1.0f});
             const u32 pos = static_cast<u32>(gl.attrib_location(p, "pos"));
             gl.attrib_client(pos, 3, 0x1406, false, 0, bytes_of(quad(-1, -1, 1, 1)));
             gl.enable_attrib(pos, true);
             gl.draw_arrays(4, 0, 6);
         }},
        {"matrices, transposed and in arrays",
         [](es2_api &gl) {
             const u32 p = gl.program(R"(attribute vec3 pos; uniform mat4 m4; uniform mat3 m3; uniform mat2 m2[2];
varying vec4 v;
void main() {
  gl_Position = m4 * vec4(pos, 1.0);
  v = vec4((m3 * vec3(1.0, 0.0, 0.0)).xy, (m2[1] * vec2(0.0, 1.0)));
})",
                                     R"(precision mediump float; varying vec4 v;
void main() { gl_FragColor = vec4(v.xyz, 1.0) * 0.5 + 0.25 * v.w; })");
             gl.use(p);
             // A scale and shift that only comes out right with the transpose.
             gl.uniform_matrix(4, gl.uniform_location(p, "m4"), true,
                               {0.5f, 0, 0, 0.25f, 0, 0.5f, 0, -0.25f, 0, 0, 1, 0, 0, 0, 0, 1});
             // Column-major without transpose, so the first column is (0.2, 0.7, 0) and
             // multiplying by (1, 0, 0) picks it out. Read the other way round it would give (0.2,
             // 0, 0).
             gl.uniform_matrix(3, gl.uniform_location(p, "m3"), false, {0.2f, 0.7f, 0, 0, 1, 0, 0, 0, 1});
             // The shader uses the second matrix, whose rows are (0.1, 0.9) and (0.3, 0.6); times
             // (0, 1) that is (0.9, 0.6). The varying becomes (0.2, 0.7, 0.9, 0.6) and the quad is
             // filled with (0.25, 0.5, 0.6, 0.65).
             gl.uniform_matrix(2, gl.uniform_location(p, "m2"), true, {1, 0, 0, 1, 0.1f, 0.9f, 0.3f, 0.6f});
             const u32 pos = static_cast<u32>(gl.attrib_location(p, "pos"));
             gl.attrib_client(pos, 3, 0x1406, false, 0, bytes_of(quad(-1, -1, 1, 1)));
             gl.enable_attrib(pos, true);
             gl.draw_arrays(4, 0, 6);
         }},
        {"samplers on eight units and a cube map",
         [](es2_api &gl) {
             const u32 p = gl.program(R"(attribute vec3 pos; varying vec2 uv;
void main() { gl_Position = vec4(pos, 1.0); uv = pos.xy * 0.5 + 0.5; })",
                                     R"(precision mediump float; varying vec2 uv;
uniform sampler2D t0; uniform sampler2D t1; uniform sampler2D t2; uniform sampler2D t3;
uniform sampler2D t4; uniform sampler2D t5; uniform sampler2D t6; uniform samplerCube cube;
void main() {
  vec4 s = texture2D(t0, uv) + texture2D(t1, uv) + texture2D(t2, uv) + texture2D(t3, uv)
         + texture2D(t4, uv) + texture2D(t5, uv) + texture2D(t6, uv);
  gl_FragColor = vec4(s.rgb / 4.0, 1.0) * 0.5 + textureCube(cube, vec3(1.0, uv.y - 0.5, uv.x - 0.5)) * 0.5;
})");
             gl.use(p);
             // Seven 2D textures here and the cube map on unit 7 use up the eight fragment units
             // that OpenGL ES 2.0 guarantees. The colours differ per unit, (0, 255, 128) on unit 0
             // and (240, 75, 128) on unit 6, so a missing texture changes the sum.
             for (u32 unit = 0; unit < 7; ++unit) {
                 gl.active_texture(unit);
                 const u32 t = gl.texture();
                 gl.bind_texture(0x0DE1, t);
                 gl.tex_image(0x0DE1, 4, 4, 0x1908,
                              checker(4, static_cast<u8>(40 * unit), static_cast<u8>(255 - 30 * unit), 128));
                 // Sets both filters to GL_NEAREST. The default minifying filter expects mipmaps,
                 // and with level 0 alone the texture would be incomplete and sample as black.
                 gl.tex_parameter(0x0DE1, 0x2801, 0x2600);
                 gl.tex_parameter(0x0DE1, 0x2800, 0x2600);
                 // A sampler uniform holds the unit number, neither the texture name nor a
                 // GL_TEXTURE0 value, and it is written to the program currently in use.
                 gl.uniformi(1, gl.uniform_location(p, "t" + std::to_string(unit)), {static_cast<s32>(unit)});
             }
             gl.active_texture(7);
             const u32 cube = gl.texture();
             gl.bind_texture(0x8513, cube);
             // 0x8515 is the positive X face and the other five follow it. All six need the same
             // size and format for the cube to be complete. The shader's direction has x = 1 and
             // other parts within 0.5, so it samples the first face, coloured (0, 200, 255).
             for (u32 face = 0; face < 6; ++face) {
                 gl.tex_image(0x8515 + face, 2, 2, 0x1908,
                              checker(2, static_cast<u8>(face * 40), 200, static_cast<u8>(255 - face * 40)));
             }
             // The cube keeps the default mipmapped filter, so it needs its smaller level, 1x1
             // below 2x2. This has to run after all faces are loaded.
             gl.generate_mipmap(0x8513);
             gl.uniformi(1, gl.uniform_location(p, "cube"), {7});
             const u32 pos = static_cast<u32>(gl.attrib_location(p, "pos"));
             gl.attrib_client(pos, 3, 0x1406, false, 0, bytes_of(quad(-1, -1, 1, 1)));
             gl.enable_attrib(pos, true);
             gl.draw_arrays(4, 0, 6);
         }},
        {"bound attribute locations kept over two links",
         [](es2_api &gl) {
             // The indices 5 and 2 are unlikely to come out of automatic assignment, and the
             // arrays below use them as literals. If the second link dropped the bindings, the
             // shader would read the wrong attributes.
             const u32 p = gl.program(R"(attribute vec4 colour; attribute vec3 pos; varying vec4 c;
void main() { gl_Position = vec4(pos, 1.0); c = colour; })",
                                     R"(precision mediump float; varying vec4 c; void main() { gl_FragColor = c; })",
                                     {{5, "pos"}, {2, "colour"}});
             gl.link(p);
             gl.use(p);
             // The quad stops at x = 0.5, which is pixel column 36 of 48, so the right quarter of
             // the window stays undrawn.
             gl.attrib_client(5, 3, 0x1406, false, 0, bytes_of(quad(-1, -1, 0.5f, 1)));
             gl.enable_attrib(5, true);
             std::vector<u8> colours;
             for (int i = 0; i < 6; ++i) {
                 // One colour per vertex: red climbs from 0 to 200 while blue falls from 255 to
                 // 55. As normalised unsigned bytes, the green value 200 reaches the shader as
                 // about 0.784.
                 colours.insert(colours.end(), {static_cast<u8>(40 * i), 200, static_cast<u8>(255 - 40 * i), 255});
             }
             gl.attrib_client(2, 4, 0x1401, true, 0, colours);
             gl.enable_attrib(2, true);
             gl.draw_arrays(4, 0, 6);
         }},
        {"constant attributes with buffer and client arrays",
         [](es2_api &gl) {
             const u32 p = gl.program(R"(attribute vec3 pos; attribute vec4 colour; attribute vec2 shift;
varying vec4 c;
void main() { gl_Position = vec4(pos.xy + shift, pos.z, 1.0); c = colour; })",
                                     R"(precision mediump float; varying vec4 c; void main() { gl_FragColor = c; })",
                                     {{0, "pos"}, {1, "colour"}, {3, "shift"}});
             gl.use(p);
             const u32 vb = gl.buffer(0x8892, bytes_of(quad(-1, -1, 0, 0)));
             // Attaches the buffer that buffer() left bound just above. The stride of 12 is
             // spelled out and equals three packed floats.
             gl.attrib_buffer(0, 3, 0x1406, false, 12, 0);
             gl.enable_attrib(0, true);
             // With its array disabled, an attribute takes the constant set by attrib4f for all
             // vertices. Attribute 3 is not enabled in this scene either, so shift is a constant
             // too.
             gl.enable_attrib(1, false);
             gl.attrib4f(1, 0.9f, 0.3f, 0.1f, 1.0f);
             gl.attrib4f(3, 0, 0, 0, 0);
             gl.draw_arrays(4, 0, 6);
             // Then a client array, the buffer unbound, and an indexed draw.
             gl.bind_buffer(0x8892, 0);
             // Four corners of the upper right quarter, expanded to six vertices by the indices.
             // The shift of -0.25 set below moves the quad to -0.25 to 0.75 on both axes, so it
             // paints over a corner of the first one.
             gl.attrib_client(0, 3, 0x1406, false, 0,
                              bytes_of(std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}));
             gl.attrib4f(1, 0.2f, 0.5f, 0.9f, 1.0f);
             gl.attrib4f(3, -0.25f, -0.25f, 0, 0);
             gl.draw_elements(4, {0, 1, 2, 0, 2, 3});
             (void)vb;
         }},
        {"render to texture with depth and stencil renderbuffers",
         [](es2_api &gl) {
             const u32 tex = gl.texture();
             gl.bind_texture(0x0DE1, tex);
             // Storage without data; the clear below gives it defined contents before anything is
             // sampled from it.
             gl.tex_image(0x0DE1, 32, 32, 0x1908, {});
             gl.tex_parameter(0x0DE1, 0x2801, 0x2600);
             gl.tex_parameter(0x0DE1, 0x2800, 0x2600);
             const u32 fb = gl.framebuffer();
             gl.bind_framebuffer(fb);
             gl.framebuffer_texture(0x8CE0, 0x0DE1, tex);
             // 0x88F0 is the packed 24-bit depth and 8-bit stencil format, so a single
             // renderbuffer serves both tests at the same size as the colour texture.
             const u32 ds = gl.renderbuffer(0x88F0, 32, 32);
             gl.framebuffer_renderbuffer(0x84F9, ds);
             gl.viewport(0, 0, 32, 32);
             gl.clear_color(0.1f, 0.1f, 0.1f, 1.0f);
             gl.clear_stencil(0);
             // Clears colour, depth and stencil together. The new attachments hold undefined
             // values until then, and the stencil test below depends on a background of 0.
             gl.clear(0x4000 | 0x0100 | 0x0400);
             const u32 flat = gl.program(pos_vs, R"(precision mediump float; uniform vec4 col;
void main() { gl_FragColor = col; })");
             gl.use(flat);
             const u32 pos = static_cast<u32>(gl.attrib_location(flat, "pos"));
             gl.enable_attrib(pos, true);
             // A stencil mask in the middle, then depth-tested quads.
             gl.enable(0x0B90, true);
             // GL_ALWAYS with reference 1 and, in the next call, GL_REPLACE on pass writes 1
             // wherever the quad covers. The depth test is still off, which counts as a depth
             // pass. From -0.5 to 0.5 in a 32-pixel target that marks pixels 8 to 23 on each axis.
             gl.stencil_func(0x0207, 1, 0xFF);
             gl.stencil_op(0x1E00, 0x1E00, 0x1E01);
             gl.uniform4f(gl.uniform_location(flat, "col"), 0, 0, 0, 1);
             gl.attrib_client(pos, 3, 0x1406, false, 0, bytes_of(quad(-0.5f, -0.5f, 0.5f, 0.5f, 0.9f)));
             gl.draw_arrays(4, 0, 6);
             // GL_EQUAL against 1 limits later draws to the marked square, and keeping the value
             // in all cases leaves the mask intact for both of them.
             gl.stencil_func(0x0202, 1, 0xFF);
             gl.stencil_op(0x1E00, 0x1E00, 0x1E00);
             gl.enable(0x0B71, true);
             gl.clear(0x0100);
             gl.uniform4f(gl.uniform_location(flat, "col"), 1, 0.5f, 0, 1);
             // At z = 0.2 this orange quad has depth 0.6 and covers the whole mask. The blue one
             // after it, at z = 0.5, has depth 0.75 and fails the default GL_LESS there. The
             // square therefore ends up fully orange: blue in it means a broken depth test, colour
             // outside it a broken stencil test.
             gl.attrib_client(pos, 3, 0x1406, false, 0, bytes_of(quad(-1, -1, 0.6f, 0.6f, 0.2f)));
             gl.draw_arrays(4, 0, 6);
             gl.uniform4f(gl.uniform_location(flat, "col"), 0, 0.6f, 1, 1);
             gl.attrib_client(pos, 3, 0x1406, false, 0, bytes_of(quad(-0.6f, -0.6f, 1, 1, 0.5f)));
             gl.draw_arrays(4, 0, 6);
             // These switches belong to the context and not to the framebuffer, so left on they
             // would also apply to the draw onto the window.
             gl.enable(0x0B71, false);
             gl.enable(0x0B90, false);
             // The texture onto the window.
             gl.bind_framebuffer(0);
             gl.viewport(0, 0, scene_w, scene_h);
             const u32 show = gl.program(R"(attribute vec3 pos; varying vec2 uv;
void main() { gl_Position = vec4(pos, 1.0); uv = pos.xy * 0.5 + 0.5; })",
                                         R"(precision mediump float; varying vec2 uv; uniform sampler2D t;
void main() { gl_FragColor = texture2D(t, uv); })");
             gl.use(show);
             // The texture is still bound to unit 0 from the start of the scene. It may be sampled
             // now that its framebuffer is no longer the draw target. Stretched from 32 to 48
             // columns, the square covers window columns 12 to 35.
             gl.uniformi(1, gl.uniform_location(show, "t"), {0});
             const u32 spos = static_cast<u32>(gl.attrib_location(show, "pos"));
             gl.attrib_client(spos, 3, 0x1406, false, 0, bytes_of(quad(-1, -1, 1, 1)));
             gl.enable_attrib(spos, true);
             gl.draw_arrays(4, 0, 6);
         }},
        {"copies from a framebuffer object and into a cube face",
         [](es2_api &gl) {
             const u32 flat = gl.program(pos_vs, R"(precision mediump float; uniform vec4 col;
void main() { gl_FragColor = col; })");
             gl.use(flat);
             const u32 pos = static_cast<u32>(gl.attrib_location(flat, "pos"));
             gl.enable_attrib(pos, true);
             // A framebuffer with two colours, copied into a texture.
             const u32 target = gl.texture();
             gl.bind_texture(0x0DE1, target);
             gl.tex_image(0x0DE1, 16, 16, 0x1908, {});
             const u32 fb = gl.framebuffer();
             gl.bind_framebuffer(fb);
             gl.framebuffer_texture(0x8CE0, 0x0DE1, target);
             gl.viewport(0, 0, 16, 16);
             gl.clear_color(0.9f, 0.2f, 0.1f, 1.0f);
             gl.clear(0x4000);
             gl.uniform4f(gl.uniform_location(flat, "col"), 0.1f, 0.8f, 0.3f, 1.0f);
             // Covers the lower left quarter, 8x8 pixels of the 16x16 target, with green over the
             // red clear, so a copy from the wrong place or flipped vertically is visible.
             gl.attrib_client(pos, 3, 0x1406, false, 0, bytes_of(quad(-1, -1, 0, 0)));
             gl.draw_arrays(4, 0, 6);
             const u32 copy = gl.texture();
             gl.bind_texture(0x0DE1, copy);
             // A flat fill of 60 marks the texels the copy must leave alone.
             gl.tex_image(0x0DE1, 16, 16, 0x1908, std::vector<u8>(16 * 16 * 4, 60));
             gl.tex_parameter(0x0DE1, 0x2801, 0x2600);
             gl.tex_parameter(0x0DE1, 0x2800, 0x2600);
             // Reads from the bound framebuffer object. The 12x12 block lands at (4, 4) and ends
             // exactly at the texture edge. Green goes to texels 4 to 11, red to 12 to 15, and the
             // first four rows and columns keep the value 60.
             gl.copy_tex_sub_image(0x0DE1, 4, 4, 0, 0, 12, 12);
             // The window, drawn, then copied into one face of a cube map.
             gl.bind_framebuffer(0);
             // The viewport is not tied to a framebuffer, so it must go back from 16x16 to the
             // window size.
             gl.viewport(0, 0, scene_w, scene_h);
             gl.clear_color(0.2f, 0.3f, 0.9f, 1.0f);
             gl.clear(0x4000);
             // The cube goes on its own unit because GL refuses a draw in which samplers of
             // different types refer to the same unit.
             gl.active_texture(1);
             const u32 cube = gl.texture();
             gl.bind_texture(0x8513, cube);
             for (u32 face = 0; face < 6; ++face) {
                 gl.tex_image(0x8515 + face, 8, 8, 0x1908, std::vector<u8>(8 * 8 * 4, static_cast<u8>(30 * face)));
             }
             // Replaces the whole 8x8 positive X face with a block of the window, which has been
             // cleared to blue by now. The source is the window because binding a framebuffer sets
             // the read source as well.
             gl.copy_tex_sub_image(0x8515, 0, 0, 2, 2, 8, 8);
             // Has to follow the copy, or the smaller levels would still be built from the face's
             // old contents.
             gl.generate_mipmap(0x8513);
             gl.active_texture(0);
             const u32 show = gl.program(R"(attribute vec3 pos; varying vec2 uv;
void main() { gl_Position = vec4(pos, 1.0); uv = pos.xy * 0.5 + 0.5; })",
                                         R"(precision mediump float; varying vec2 uv; uniform sampler2D t;
uniform samplerCube c;
void main() { gl_FragColor = uv.x < 0.5 ? texture2D(t, uv) : textureCube(c, vec3(1.0, 0.0, 0.0)); })");
             gl.use(show);
             // Unit 0 still holds the copied texture. The left half of the window shows its texels
             // 0 to 7, and the right half shows the copied cube face, (0.2, 0.3, 0.9).
             gl.uniformi(1, gl.uniform_location(show, "t"), {0});
             gl.uniformi(1, gl.uniform_location(show, "c"), {1});
             const u32 spos = static_cast<u32>(gl.attrib_location(show, "pos"));
             gl.attrib_client(spos, 3, 0x1406, false, 0, bytes_of(quad(-1, -1, 1, 1)));
             gl.enable_attrib(spos, true);
             gl.draw_arrays(4, 0, 6);
         }},
        {"blend state",
         [](es2_api &gl) {
             gl.clear_color(0.2f, 0.4f, 0.6f, 1.0f);
             gl.clear(0x4000);
             const u32 p = gl.program(pos_vs, R"(precision mediump float; uniform vec4 col;
void main() { gl_FragColor = col; })");
             gl.use(p);
             const u32 pos = static_cast<u32>(gl.attrib_location(p, "pos"));
             gl.enable_attrib(pos, true);
             gl.enable(0x0BE2, true);
             // Source alpha and one minus source alpha, with the default add. Red at alpha 0.5
             // over the clear colour gives (0.6, 0.2, 0.3) in the left part.
             gl.blend_func(0x0302, 0x0303);
             gl.uniform4f(gl.uniform_location(p, "col"), 1, 0, 0, 0.5f);
             gl.attrib_client(pos, 3, 0x1406, false, 0, bytes_of(quad(-1, -1, 0.3f, 1)));
             gl.draw_arrays(4, 0, 6);
             gl.blend_func(1, 1);
             // 0x800B is GL_FUNC_REVERSE_SUBTRACT, destination minus source, clamped at 0. Over
             // the bare clear colour the second quad leaves (0, 0.15, 0.5); where the quads
             // overlap it leaves (0.1, 0, 0.2). Its alpha of 0 keeps the destination alpha.
             gl.blend_equation(0x800B);
             gl.uniform4f(gl.uniform_location(p, "col"), 0.5f, 0.25f, 0.1f, 0);
             gl.attrib_client(pos, 3, 0x1406, false, 0, bytes_of(quad(-0.3f, -1, 1, 1)));
             gl.draw_arrays(4, 0, 6);
         }},
    };
    return list;
}

// Inside pixels must match; a few along triangle edges may differ in
// rasterisation between the two pipelines.
::testing::AssertionResult pixels_close(const std::vector<u8> &ours, const std::vector<u8> &mesa, int width, int height) {
    // Counts pixels and not channels. With a width of 48, 48 differing pixels still pass and 49
    // fail.
    int off = 0;
    std::string first;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Both vectors must hold width * height * 4 bytes in the same row order; their sizes
            // are not checked here.
            const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
            for (int c = 0; c < 4; ++c) {
                if (std::abs(int(ours[i + c]) - int(mesa[i + c])) > 2) {
                    // The text is kept for the first differing pixel alone, in the order of the
                    // read, so y counts up from the bottom of the image.
                    if (off++ == 0) {
                        char text[160];
                        std::snprintf(text, sizeof(text), "(%d, %d) ours %d %d %d %d mesa %d %d %d %d", x, y, ours[i],
                                      ours[i + 1], ours[i + 2], ours[i + 3], mesa[i], mesa[i + 1], mesa[i + 2],
                                      mesa[i + 3]);
                        first = text;
                    }
                    // One bad channel settles the pixel; going on would count it up to four times.
                    break;
                }
            }
        }
    }
    // A diagonal's worth of pixels at most.
    if (off > width) {
        return ::testing::AssertionFailure() << off << " pixels differ, first " << first;
    }
    return ::testing::AssertionSuccess();
}

class gles2_render_test : public ::testing::Test {
protected:
    std::unique_ptr<drivers::test::ogl_driver_harness> gl;

    void SetUp() override {
        // googletest builds a new fixture object per test, so the harness is shared by the scenes
        // of one test but not between tests.
        gl = std::make_unique<drivers::test::ogl_driver_harness>();
        TAVRIN_REQUIRE_GL(gl->gl());
    }

    // The window surface's pixels after a scene run through the rows, read
    // back with glReadPixels; and the same read of the driver bitmap.
    std::vector<u8> run_ours(const scene &s, std::vector<std::string> &errors, float scale = 1.0f) {
        const vec2 size(scene_w, scene_h);
        // The bitmap is created at the scaled size while the surface keeps the guest's size: scale
        // 2 gives 96x64 behind a 48x32 surface.
        const vec2 host(static_cast<int>(scene_w * scale), static_cast<int>(scene_h * scale));
        const u64 bitmap = drivers::create_bitmap(gl->driver(), host, 32, 24);
        std::vector<u8> pixels;
        {
            // This world draws into the bitmap, so the enclosing block ends its lifetime before
            // the bitmap is destroyed below.
            gles2_world w(gl->driver(), size, bitmap);
            // Set before the context is made current and before the first draw, so the whole scene
            // runs at one scale.
            w.surface->current_scale = scale;
            w.make_current(w.context_handle);
            guest_api api(w);
            s.run(api);
            // Asks for the guest's size whatever the scale is, so the result can be compared
            // directly with a native image of 48x32. The read itself goes through a row, and an
            // error in it is collected too, since errors is copied afterwards.
            pixels = api.read_pixels(0, 0, scene_w, scene_h);
            errors = api.errors;
        }
        drivers::graphics_command_builder cleanup;
        cleanup.destroy_bitmap(bitmap);
        // Waits for the destruction to be carried out, so bitmaps do not pile up over the scenes
        // of one test.
        gl->submit_and_wait(cleanup);
        return pixels;
    }
};

TEST_F(gles2_render_test, every_scene_matches_mesa_opengl_es) {
    for (const scene &s : scenes()) {
        SCOPED_TRACE(s.name);
        std::vector<std::string> errors;
        const std::vector<u8> ours = run_ours(s, errors);
        EXPECT_TRUE(errors.empty()) << errors.front();
        // A new executor per scene, so state such as enabled blending or bound textures cannot
        // leak from one scene into the next.
        drivers::test::gl_executor native(drivers::test::gl_flavour::es_3, scene_w, scene_h);
        TAVRIN_REQUIRE_GL(native);
        native_api api(native);
        // Needed because the native window is a framebuffer object: until it is bound, a scene
        // that does not bind a framebuffer itself would not draw where read_pixels reads.
        api.bind_framebuffer(0);
        api.viewport(0, 0, scene_w, scene_h);
        s.run(api);
        const std::vector<u8> mesa = api.read_pixels(0, 0, scene_w, scene_h);
        EXPECT_TRUE(api.errors.empty()) << api.errors.front();
        EXPECT_TRUE(pixels_close(ours, mesa, scene_w, scene_h));
        // Something was drawn: every scene puts colour on the window.
        std::set<u32> colours;
        for (std::size_t i = 0; i + 3 < ours.size(); i += 4) {
            // Packs red, green and blue into one number and leaves alpha out: (0, 255, 128)
            // becomes 0x00FF80. Opaque black and transparent black both count as 0.
            colours.insert(u32{ours[i]} << 16 | u32{ours[i + 1]} << 8 | ours[i + 2]);
        }
        // A single colour is accepted as long as it is not black, which the evenly grey first
        // scene needs. This catches the case in which both sides agree because neither drew
        // anything.
        EXPECT_TRUE(colours.size() > 1 || *colours.begin() != 0) << "only black";
    }
}

// At twice the internal resolution glReadPixels still answers at the
// guest's size, as Mesa does at that size.
TEST_F(gles2_render_test, reads_at_scale_two_answer_at_the_guest_size) {
    // Position 0 is the evenly filled float uniform scene and position 8 the blend scene, which
    // has vertical edges inside the window and reads the destination while drawing.
    for (const std::size_t which : {std::size_t{0}, std::size_t{8}}) {
        const scene &s = scenes()[which];
        SCOPED_TRACE(s.name);
        std::vector<std::string> errors;
        // Only this side is scaled. The native run below stays at 48x32 and serves as the
        // reference for the reduced result.
        const std::vector<u8> ours = run_ours(s, errors, 2.0f);
        EXPECT_TRUE(errors.empty()) << errors.front();
        drivers::test::gl_executor native(drivers::test::gl_flavour::es_3, scene_w, scene_h);
        TAVRIN_REQUIRE_GL(native);
        native_api api(native);
        api.bind_framebuffer(0);
        api.viewport(0, 0, scene_w, scene_h);
        s.run(api);
        EXPECT_TRUE(pixels_close(ours, api.read_pixels(0, 0, scene_w, scene_h), scene_w, scene_h));
    }
}

} // namespace
} // namespace tavrin::dispatch
