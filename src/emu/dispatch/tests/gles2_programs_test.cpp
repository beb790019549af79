// OpenGL ES 2 shaders, programs, framebuffers and hostile calls through the
// dispatch rows, on the graphics driver's headless Mesa contexts.

#include "gles2_world.h"

#include "libraries/gles2/gles2_framebuffers.h"
#include "libraries/gles2/gles2_programs.h"

#include "support/ogl_driver_harness.h"

#include <graphics/backend/ogl/graphics_ogl.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::dispatch {
namespace {

using test::f32;
using test::gles2_world;

constexpr u32 vertex = 0x8B31;
constexpr u32 fragment = 0x8B30;

// The rewrite, line by line, for each host dialect.
TEST(gles2_rewrite, places_version_and_precision_by_directive_and_word) {
    // One source with the text expected back. The es flag picks the host dialect: the ES rows come
    // out with version 100 and a default precision, the desktop row with version 120 and no
    // precision words.
    struct row {
        const char *name;
        std::string source;
        drivers::shader_module_type type;
        bool es;
        std::string expected;
    };
    using mt = drivers::shader_module_type;
    // The precision line goes after the extension lines, which GLSL wants before any other code,
    // and an unterminated one gets its newline first. On the desktop the removed statement leaves
    // its empty line and a removed qualifier leaves its space, hence the double space after
    // uniform. Names such as highpValue only begin like a qualifier and stay whole.
    const std::vector<row> rows = {
        {"fragment, version then extension", "#version 100\n#extension GL_OES_standard_derivatives : enable\nvoid main(){}",
         mt::fragment, true,
         "#version 100\n#extension GL_OES_standard_derivatives : enable\nprecision mediump float;\nvoid main(){}"},
        {"vertex without extension", "void main(){}", mt::vertex, true,
         "#version 100\nprecision highp float;\nvoid main(){}"},
        {"extension only in a comment and a name", "// no extension here\nfloat extensionless;\n", mt::fragment, true,
         "#version 100\nprecision mediump float;\n// no extension here\nfloat extensionless;\n"},
        {"unterminated extension line", "#extension GL_OES_x : enable", mt::fragment, true,
         "#version 100\n#extension GL_OES_x : enable\nprecision mediump float;\n"},
        {"desktop drops qualifiers as words", "precision mediump float;\nuniform highp vec4 highpValue;\nlowp float lowpish;",
         mt::fragment, false, "#version 120\n\nuniform  vec4 highpValue;\n float lowpish;"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const auto out = rewrite_guest_shader_source(r.source, r.type, r.es, false);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, r.expected);
    }
    // A version line with nothing after it leaves no shader to compile, and the rewrite reports
    // that by returning no value.
    EXPECT_FALSE(rewrite_guest_shader_source("#version 100", mt::vertex, true, false).has_value());
    // A version line after other text is the guest's own.
    EXPECT_EQ(*rewrite_guest_shader_source("\n#version 100\n", mt::vertex, true, false),
              "#version 100\nprecision highp float;\n\n#version 100\n");
}

// Sources a guest may write; each must compile on both host kinds.
const std::vector<std::pair<std::string, u32>> &corpus() {
    static const std::vector<std::pair<std::string, u32>> list = {
        {"#version 100\nattribute highp vec4 pos; void main() { gl_Position = pos; }", vertex},
        {"precision mediump float;\nuniform lowp vec4 c; void main() { gl_FragColor = c; }", fragment},
        {"#version 100\n#extension GL_OES_standard_derivatives : enable\nvarying vec2 uv;\n"
         "void main() { gl_FragColor = vec4(dFdx(uv.x), 0.0, 0.0, 1.0); }",
         fragment},
        {"/* an extension in a comment */\nuniform float highpish; uniform float lowpValue;\n"
         "void main() { gl_FragColor = vec4(highpish, lowpValue, 0.0, 1.0); }",
         fragment},
        {"precision highp float; precision mediump int;\nattribute vec3 p; uniform mat4 m;\n"
         "void main() { gl_Position = m * vec4(p, 1.0); }",
         vertex},
    };
    return list;
}

struct host_case {
    const char *name;
    drivers::test::gl_flavour flavour;
};

class gles2_program_test : public ::testing::TestWithParam<host_case> {
protected:
    // The harness is a member and each test's world a local, so the world is gone before the
    // driver it uses.
    std::unique_ptr<drivers::test::ogl_driver_harness> gl;
    void SetUp() override {
        gl = std::make_unique<drivers::test::ogl_driver_harness>(GetParam().flavour);
        TAVRIN_REQUIRE_GL(gl->gl());
    }
};

TEST_P(gles2_program_test, the_corpus_compiles_and_links) {
    gles2_world w(gl->driver());
    for (const auto &[source, type] : corpus()) {
        SCOPED_TRACE(source);
        const u32 s = w.shader(type, source);
        w.call(0x11E3, {s, 0x8B81, gles2_world::out_at});
        EXPECT_EQ(w.out<s32>(1)[0], 1);
        w.call(0x11E3, {s, 0x8B84, gles2_world::out_at});
        // Any log at all fails the test, even when the shader compiled, so a warning caused by the
        // rewritten text is noticed too. The length goes to offset 64 and the text to 128, clear
        // of the status words.
        if (w.out<s32>(1)[0] != 0) {
            w.call(0x11E0, {s, 1000, gles2_world::out_at + 64, gles2_world::out_at + 128});
            ADD_FAILURE() << "log: " << reinterpret_cast<const char *>(w.out<u8>(900, 128).data());
        }
    }
    EXPECT_EQ(w.error(), 0u);
}

TEST_P(gles2_program_test, empty_content_and_strings_within_buf_size) {
    gles2_world w(gl->driver());
    // Only a version line, which the rewrite gives no text for. The shader must then fail to
    // compile with a log of its own, which the checks below cut short.
    const u32 s = w.shader(vertex, "#version 100");
    w.call(0x11E3, {s, 0x8B81, gles2_world::out_at});
    EXPECT_EQ(w.out<s32>(1)[0], 0);
    w.call(0x11E3, {s, 0x8B84, gles2_world::out_at});
    EXPECT_EQ(w.out<s32>(1)[0], 32);
    // Log and source: bufSize - 1 characters and a NUL, the length without it.
    w.clear_out();
    // A buffer of 8 takes the seven characters of "ERROR: " and a NUL. They fill bytes 0 to 7 of
    // the text, so byte 8 must still hold the fill that clear_out wrote.
    w.call(0x11E0, {s, 8, gles2_world::out_at, gles2_world::out_at + 16});
    EXPECT_EQ(w.out<s32>(1)[0], 7);
    const std::vector<u8> log = w.out<u8>(9, 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(log.data())), "ERROR: ");
    EXPECT_EQ(log[8], 0xCD) << "nothing past bufSize";
    w.clear_out();
    // The same rule with a buffer of 4: three characters of the source, a NUL, and a reported
    // length of 3. The source is the guest's own text, not the rewritten one.
    w.call(0x11E2, {s, 4, gles2_world::out_at, gles2_world::out_at + 16});
    EXPECT_EQ(w.out<s32>(1)[0], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(w.out<u8>(5, 16).data())), "#ve");
    // Two strings with lengths 3 and -1.
    const u32 t = w.call(0x11CB, {vertex});
    const address a = w.put_string("voidXXX");
    const address b = w.put_string(" main() { gl_Position = vec4(0.0); }");
    // The first length is 4, so only "void" is taken and the XXX is left out. The -1 makes the
    // second string run to its NUL.
    w.call(0x11EF, {t, 2, w.put<u32>({a, b}), w.put<s32>({4, -1})});
    w.call(0x11E3, {t, 0x8B88, gles2_world::out_at});
    // 4 characters of the first string and 36 of the second make 40, with no NUL counted. The
    // compile that follows shows that the two were joined without a gap.
    EXPECT_EQ(w.out<s32>(1)[0], 40);
    w.call(0x11C9, {t});
    w.call(0x11E3, {t, 0x8B81, gles2_world::out_at});
    EXPECT_EQ(w.out<s32>(1)[0], 1);
    EXPECT_EQ(w.error(), 0u);
}

// Reflection answered as Mesa's own OpenGL ES answers it, bound routes
// included, for a program with attributes and uniforms of several types.
TEST_P(gles2_program_test, active_variables_and_locations_answer_as_mesa) {
    const std::string vs = "attribute vec4 pos; attribute vec2 uv; attribute mat2 twist; uniform mat4 mvp;\n"
                           "uniform vec3 lights[4]; varying vec2 t;\n"
                           "void main() { gl_Position = mvp * pos + vec4(lights[3], 0.0); t = twist * uv; }";
    const std::string fs = "precision mediump float; uniform sampler2D tex; uniform samplerCube env; varying vec2 t;\n"
                           "uniform bvec2 flags; uniform ivec3 pick;\n"
                           "void main() { gl_FragColor = texture2D(tex, t) + textureCube(env, vec3(t, 1.0)) +"
                           " vec4(flags.x ? 1.0 : 0.0, float(pick.z), 0.0, 0.0); }";
    // The order is by name alone and serves the sorts below, because the two sides may list their
    // variables in a different order. Equality also looks at the size and the type.
    struct variable {
        std::string name;
        s32 size;
        u32 type;
        bool operator<(const variable &o) const { return name < o.name; }
        bool operator==(const variable &o) const { return name == o.name && size == o.size && type == o.type; }
    };
    std::vector<variable> our_uniforms, our_attribs;
    std::map<std::string, s32> our_attrib_locations;
    {
        // The world lives only inside this block, so the dispatch side is finished before the
        // native context is made. The results are kept outside for the comparison.
        gles2_world w(gl->driver());
        const u32 p = w.program(vs, fs);
        // A bound location takes effect at the next link, so this has to come before 0x11EB.
        w.call(0x11C1, {p, 6, w.put_string("uv")});
        w.call(0x11EB, {p});
        for (const bool uniforms : {true, false}) {
            w.call(0x11DE, {p, uniforms ? 0x8B86u : 0x8B89u, gles2_world::out_at});
            const s32 n = w.out<s32>(1)[0];
            for (s32 i = 0; i < n; ++i) {
                // The output is filled again before each query, so a name can't borrow characters
                // left by a longer one before it.
                w.clear_out();
                // The row writes the length, size and type to the first three words and the name
                // to offset 16, which is why head and name are read from there. 64 is the room for
                // the name, its NUL included.
                w.call(uniforms ? 0x11D9 : 0x11D8, {p, static_cast<u32>(i), 64, gles2_world::out_at,
                                                    gles2_world::out_at + 4, gles2_world::out_at + 8,
                                                    gles2_world::out_at + 16});
                const std::vector<s32> head = w.out<s32>(3);
                const std::string name(reinterpret_cast<const char *>(w.out<u8>(64, 16).data()));
                EXPECT_EQ(static_cast<s32>(name.size()), head[0]);
                (uniforms ? our_uniforms : our_attribs).push_back({name, head[1], static_cast<u32>(head[2])});
            }
        }
        for (const char *name : {"pos", "uv", "twist", "missing"}) {
            our_attrib_locations[name] = w.attrib(p, name);
        }
        EXPECT_EQ(w.uniform(p, "missing"), -1);
        EXPECT_GE(w.uniform(p, "lights"), 0);
        // An array answers to its bare name and to element 0 with the same location. The others
        // follow one by one, so lights[3] is three further on and lights[4], one past the end, has
        // none.
        EXPECT_EQ(w.uniform(p, "lights[0]"), w.uniform(p, "lights"));
        EXPECT_EQ(w.uniform(p, "lights[3]"), w.uniform(p, "lights") + 3);
        EXPECT_EQ(w.uniform(p, "lights[4]"), -1);
        EXPECT_EQ(w.error(), 0u);
    }
    drivers::test::gl_executor native(drivers::test::gl_flavour::es_3, 16, 16);
    TAVRIN_REQUIRE_GL(native);
    std::vector<variable> mesa_uniforms, mesa_attribs;
    std::map<std::string, s32> mesa_attrib_locations;
    // Everything in this body calls GL directly and so must run where the executor has its context
    // current. It repeats the steps above with the same sources and the same bound location.
    native.run([&] {
        const auto compile = [](GLenum type, const std::string &source) {
            const GLuint s = glCreateShader(type);
            const char *text = source.c_str();
            glShaderSource(s, 1, &text, nullptr);
            glCompileShader(s);
            return s;
        };
        const GLuint p = glCreateProgram();
        glAttachShader(p, compile(GL_VERTEX_SHADER, vs));
        glAttachShader(p, compile(GL_FRAGMENT_SHADER, fs));
        glBindAttribLocation(p, 6, "uv");
        glLinkProgram(p);
        for (const bool uniforms : {true, false}) {
            GLint n = 0;
            glGetProgramiv(p, uniforms ? GL_ACTIVE_UNIFORMS : GL_ACTIVE_ATTRIBUTES, &n);
            for (GLint i = 0; i < n; ++i) {
                char name[64];
                GLsizei length = 0;
                GLint size = 0;
                GLenum type = 0;
                (uniforms ? glGetActiveUniform : glGetActiveAttrib)(p, static_cast<GLuint>(i), 64, &length, &size,
                                                                     &type, name);
                (uniforms ? mesa_uniforms : mesa_attribs).push_back({name, size, type});
            }
        }
        for (const char *name : {"pos", "uv", "twist", "missing"}) {
            mesa_attrib_locations[name] = glGetAttribLocation(p, name);
        }
    });
    // Both sides are sorted before they are compared, as only the set of variables has to agree
    // and not their indices.
    std::sort(our_uniforms.begin(), our_uniforms.end());
    std::sort(mesa_uniforms.begin(), mesa_uniforms.end());
    std::sort(our_attribs.begin(), our_attribs.end());
    std::sort(mesa_attribs.begin(), mesa_attribs.end());
    EXPECT_EQ(our_uniforms.size(), mesa_uniforms.size());
    // Writes a list as name[size]:type, so a mismatch shows both sides in full.
    const auto text = [](const std::vector<variable> &list) {
        std::string out;
        for (const variable &v : list) {
            out += v.name + "[" + std::to_string(v.size) + "]:" + std::to_string(v.type) + " ";
        }
        return out;
    };
    EXPECT_TRUE(our_uniforms == mesa_uniforms) << text(our_uniforms) << "\n" << text(mesa_uniforms);
    EXPECT_TRUE(our_attribs == mesa_attribs) << text(our_attribs) << "\n" << text(mesa_attribs);
    // Only the bound name and the missing one are compared. The locations of pos and twist were
    // left to the linker, and two implementations may choose differently.
    EXPECT_EQ(our_attrib_locations["uv"], 6);
    EXPECT_EQ(our_attrib_locations["uv"], mesa_attrib_locations["uv"]);
    EXPECT_EQ(our_attrib_locations["missing"], -1);
}

INSTANTIATE_TEST_SUITE_P(hosts, gles2_program_test,
                         ::testing::Values(host_case{"gl33_core", drivers::test::gl_flavour::desktop_33_core},
                                           host_case{"es3", drivers::test::gl_flavour::es_3}),
                         [](const auto &info) { return std::string(info.param.name); });

class gles2_objects_test : public ::testing::Test {
protected:
    std::unique_ptr<drivers::test::ogl_driver_harness> gl;
    void SetUp() override {
        gl = std::make_unique<drivers::test::ogl_driver_harness>();
        TAVRIN_REQUIRE_GL(gl->gl());
    }
    // Runs the body over a world drawing into a bitmap of that size, which
    // goes after the world.
    template <typename F>
    void in_window_world(vec2 size, F &&body) {
        // The bitmap is made before the world and destroyed after it, through a command builder of
        // its own, because the world's contexts are already gone by then.
        const u64 bitmap = drivers::create_bitmap(gl->driver(), size, 32, 24);
        {
            gles2_world w(gl->driver(), size, bitmap);
            body(w, bitmap);
        }
        drivers::graphics_command_builder cleanup;
        cleanup.destroy_bitmap(bitmap);
        gl->submit_and_wait(cleanup);
    }
    // Reads the whole bitmap on each call and returns one pixel as 0xRRGGBB without its alpha. In
    // a bitmap 16 wide, (8, 8) starts at byte (8 * 16 + 8) * 4 = 544.
    u32 pixel(u64 bitmap, vec2 size, int x, int y) {
        std::vector<u8> pixels(static_cast<std::size_t>(size.x) * size.y * 4);
        EXPECT_TRUE(drivers::read_bitmap(gl->driver(), bitmap, vec2(0, 0), size, 32, pixels.data()));
        const u8 *p = &pixels[(static_cast<std::size_t>(y) * size.x + x) * 4];
        return u32{p[0]} << 16 | u32{p[1]} << 8 | p[2];
    }
};

// The positions pass through unchanged, so a shape from -1 to 1 covers the whole window, and every
// pixel gets the colour in col. One pixel is then enough to tell which draw arrived.
const char *flat_vs = "attribute vec3 pos; void main() { gl_Position = vec4(pos, 1.0); }";
const char *flat_fs = "precision mediump float; uniform vec4 col; void main() { gl_FragColor = col; }";

// Two triangles, six vertices of three floats each: 18 floats or 72 bytes.
std::vector<float> full_quad() {
    return {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, -1, 0, 1, 1, 0, -1, 1, 0};
}

TEST_F(gles2_objects_test, uniform_and_link_rules) {
    gles2_world w(gl->driver());
    const u32 p = w.program(flat_vs, "precision mediump float; uniform vec4 col; uniform float one;\n"
                                     "void main() { gl_FragColor = col * one; }");
    // Uniforms before the link, then the wrong setter type, then arrays.
    w.call(0x1206, {p});
    // The location doesn't matter here: a program that was never linked has no uniforms to set,
    // whatever its number.
    w.call(0x11FF, {0, f32(1), f32(1), f32(1), f32(1)});
    EXPECT_EQ(w.error(), 0x0502u) << "not linked";
    w.call(0x11EB, {p});
    const s32 one = w.uniform(p, "one");
    w.call(0x11F5, {static_cast<u32>(one), 1});
    EXPECT_EQ(w.error(), 0u);
    w.call(0x11F3, {static_cast<u32>(one), f32(1)});
    EXPECT_EQ(w.error(), 0x0502u) << "an int location takes no float";
    const s32 col = w.uniform(p, "col");
    // Twelve floats are three vec4 values, while col is a single one and not an array, so a count
    // above 1 is refused.
    w.call(0x1200, {static_cast<u32>(col), 3, w.put<float>(std::vector<float>(12, 1.0f))});
    EXPECT_EQ(w.error(), 0x0502u) << "three values for a single vec4";
    w.call(0x11FF, {static_cast<u32>(-1), 0, 0, 0, 0});
    EXPECT_EQ(w.error(), 0u) << "location -1 is ignored";
    // Attaching a second vertex shader, even the same, is refused.
    w.call(0x11DA, {p, 4, gles2_world::out_at, gles2_world::out_at + 4});
    const std::vector<u32> attached = w.out<u32>(3);
    EXPECT_EQ(attached[0], 2u);
    w.call(0x11C0, {p, attached[1]});
    EXPECT_EQ(w.error(), 0x0502u);
    // A recompiled shader is taken by the next link.
    const u32 fs = attached[2];
    const address text = w.put_string("precision mediump float; void main() { gl_FragColor = vec4(1.0); }");
    // The zero in place of the lengths means that the string runs to its NUL.
    w.call(0x11EF, {fs, 1, w.put<u32>({text}), 0});
    w.call(0x11C9, {fs});
    // The shader was compiled again while still attached, so no new attach is needed. Until this
    // link the program would go on with the code it was linked from before.
    w.call(0x11EB, {p});
    EXPECT_EQ(w.uniform(p, "one"), -1) << "the new fragment shader has no uniform";
    // Deleting a current program keeps it until it is let go.
    w.call(0x11CD, {p});
    w.call(0x11DE, {p, 0x8B80, gles2_world::out_at});
    EXPECT_EQ(w.out<s32>(1)[0], 1);
    EXPECT_TRUE(w.call(0x11E8, {p}));
    w.call(0x1206, {0});
    EXPECT_FALSE(w.call(0x11E8, {p}));
    EXPECT_EQ(w.error(), 0u);
}

// A program deleted in one context while another context of its share
// group holds it current keeps drawing there until that context lets go.
// A negative width or height is GL_INVALID_VALUE and leaves the rectangle
// as it was.
TEST_F(gles2_objects_test, viewport_and_scissor_refuse_negative_sizes) {
    gles2_world w(gl->driver());
    for (const auto &[row, pname] : {std::pair{0x1183u, 0x0BA2u}, std::pair{0x1172u, 0x0C10u}}) {
        w.call(row, {1, 2, 30, 40});
        // A negative width and a negative height are each tried alone and then together, so
        // neither check can hide behind the other.
        for (const auto &[width, height] : {std::pair{-1, 40}, std::pair{30, -1}, std::pair{-7, -7}}) {
            w.call(row, {5, 6, static_cast<u32>(width), static_cast<u32>(height)});
            EXPECT_EQ(w.error(), 0x0501u) << row << " " << width << "x" << height;
        }
        w.call(0x1144, {pname, gles2_world::out_at});
        EXPECT_EQ(w.out<u32>(4), (std::vector<u32>{1, 2, 30, 40})) << row;
        EXPECT_EQ(w.error(), 0u);
    }
}

TEST_F(gles2_objects_test, a_program_current_in_a_sharing_context_outlives_its_deletion) {
    const vec2 size(16, 16);
    in_window_world(size, [&](gles2_world &w, u64 bitmap) {
        kernel::thread *other = w.h.make_thread(w.pr, "other");
        // Passing the first context's namespace puts the second into its share group, and that is
        // how p can be used from both.
        const u32 second = w.add_context(w.ctx->object_namespace);
        const u32 p = w.program(flat_vs, flat_fs);
        w.call(0x11EB, {p});
        // Rows act for the guest thread that is running, so the thread is switched before its
        // context is made current and again before each side's calls.
        w.h.run_as(other);
        w.make_current(second, other);
        w.call(0x1206, {p});
        w.h.run_as(w.thr);
        // w.ctx has to point to the context of the thread that now runs, as make_current was last
        // used for the other one.
        w.ctx = static_cast<egl_context_es2 *>(w.controller->get_context(w.context_handle));
        w.call(0x11CD, {p});
        EXPECT_EQ(w.error(), 0u);
        w.h.run_as(other);
        EXPECT_TRUE(w.call(0x11E8, {p})) << "still alive while the other context uses it";
        // The program is used after its deletion, not just asked about: setting a uniform and
        // drawing show that its linked state is still whole.
        w.call(0x11FF, {static_cast<u32>(w.uniform(p, "col")), f32(0), f32(1), f32(0), f32(1)});
        w.call(0x1210, {0, 3, 0x1406, 0, 0, w.put(full_quad())});
        w.call(0x11D2, {0});
        w.call(0x1135, {4, 0, 6});
        w.call(0x113A);
        EXPECT_EQ(w.error(), 0u);
        EXPECT_EQ(pixel(bitmap, size, 8, 8), 0x00FF00u);
        w.call(0x1206, {0});
        // The last context has let go, so the delayed deletion takes place now.
        EXPECT_FALSE(w.call(0x11E8, {p}));
        // The second context is taken off its thread before the world ends, and the first thread
        // runs again for the clean-up.
        w.controller->clear_current(other->unique_id());
        w.h.run_as(w.thr);
    });
}

// Draws keep what they found from a program's attribute routes only while
// the routes stay: a relink that only moves the bound locations is drawn
// with the new ones. And a list that recorded 2D commands (the surface
// stretched to a new scale) names the program to the driver again.
TEST_F(gles2_objects_test, a_relink_that_moves_attribute_locations_is_drawn_through_the_new_ones) {
    const vec2 size(16, 16);
    in_window_world(size, [&](gles2_world &w, u64 bitmap) {
        const u32 p = w.program("attribute vec3 pos; attribute vec4 col; varying vec4 v;\n"
                                "void main() { v = col; gl_Position = vec4(pos, 1.0); }",
                                "precision mediump float; varying vec4 v; void main() { gl_FragColor = v; }");
        const address pos = w.put(full_quad());
        const address red = w.put(std::vector<float>(24, 0.0f));
        std::vector<float> green(24, 0.0f);
        std::vector<float> reds(24, 0.0f);
        // Each vertex has four floats. For i = 1, red sets elements 4 and 7 and green sets 5 and
        // 7, the fourth being the alpha.
        for (int i = 0; i < 6; ++i) {
            reds[4 * i] = reds[4 * i + 3] = 1.0f;
            green[4 * i + 1] = green[4 * i + 3] = 1.0f;
        }
        hle::write_guest(w.pr, red, reds.data(), reds.size() * 4);
        const address greens = w.put(green);
        const auto draw = [&](u32 pos_index, u32 col_index, address colours) {
            w.call(0x1210, {pos_index, 3, 0x1406, 0, 0, pos});
            w.call(0x1210, {col_index, 4, 0x1406, 0, 0, colours});
            w.call(0x11D2, {pos_index});
            w.call(0x11D2, {col_index});
            w.call(0x1135, {4, 0, 6});
        };
        // Looks into the list that is still being recorded. A flush sends that list away, so both
        // counts have to be taken before the next 0x113A.
        const auto names_program = [&] {
            const drivers::command_list &list = w.ctx->cmd_builder.list();
            return std::count_if(list.commands_, list.commands_ + list.size_, [](const drivers::command &c) {
                return c.opcode_ == drivers::graphics_driver_use_program;
            });
        };
        w.call(0x11C1, {p, 0, w.put_string("pos")});
        w.call(0x11C1, {p, 1, w.put_string("col")});
        w.call(0x11EB, {p});
        w.call(0x1206, {p});
        draw(0, 1, red);
        w.call(0x113A);
        EXPECT_EQ(pixel(bitmap, size, 8, 8), 0xFF0000u);

        // The two locations trade places. The same two indices stay in use and the program stays
        // current, so nothing but the relink tells the next draw that its routes have changed.
        w.call(0x11C1, {p, 1, w.put_string("pos")});
        w.call(0x11C1, {p, 0, w.put_string("col")});
        w.call(0x11EB, {p});
        // With the old routes the colours would be read as positions and the positions as colours,
        // and the pixel checked at the end would not be green.
        draw(1, 0, greens);
        ASSERT_EQ(w.error(), 0u);
        const auto before = names_program();
        // Drops what the context believes the driver has bound, as happens after 2D commands. The
        // next draw must name the program exactly once more, although it is the same one.
        w.ctx->forget_driver_bindings();
        draw(1, 0, greens);
        EXPECT_EQ(names_program(), before + 1);
        w.call(0x113A);
        EXPECT_EQ(pixel(bitmap, size, 8, 8), 0x00FF00u);
    });
}

TEST_F(gles2_objects_test, framebuffer_completeness) {
    gles2_world w(gl->driver());
    const auto gen = [&](u32 row) {
        w.call(row, {1, gles2_world::out_at});
        return w.out<u32>(1)[0];
    };
    // Binds the renderbuffer and gives it square storage. Attaching is left to the caller, as the
    // checks below depend on which point is used.
    const auto storage = [&](u32 rb, u32 format, int size) {
        w.call(0x11C3, {0x8D41, rb});
        w.call(0x11ED, {0x8D41, format, static_cast<u32>(size), static_cast<u32>(size)});
    };
    const u32 fb = gen(0x11D5);
    w.call(0x11C2, {0x8D40, fb});
    // A framebuffer with nothing attached reports the missing attachment.
    EXPECT_EQ(w.call(0x11C8, {0x8D40}), 0x8CD7u);
    const u32 colour = gen(0x11D6);
    storage(colour, 0x8D62, 16);
    w.call(0x11D3, {0x8D40, 0x8CE0, 0x8D41, colour});
    EXPECT_EQ(w.call(0x11C8, {0x8D40}), 0x8CD5u);
    const u32 depth = gen(0x11D6);
    // 8x8 against the 16x16 colour buffer: each attachment is valid by itself, and it is the
    // different sizes that make the framebuffer incomplete.
    storage(depth, 0x1902, 8); // GL_DEPTH_COMPONENT is taken as 16 bits
    w.call(0x11D3, {0x8D40, 0x8D00, 0x8D41, depth});
    EXPECT_EQ(w.call(0x11C8, {0x8D40}), 0x8CD9u);
    const u32 ds = gen(0x11D6);
    storage(ds, 0x88F0, 16);
    w.call(0x11D3, {0x8D40, 0x8D00, 0x8D41, ds});
    EXPECT_EQ(w.call(0x11C8, {0x8D40}), 0x8CD6u) << "packed depth-stencil at the depth point alone";
    // The same renderbuffer attached at the combined point serves as depth and stencil together,
    // and the framebuffer is complete.
    w.call(0x11D3, {0x8D40, 0x84F9, 0x8D41, ds});
    EXPECT_EQ(w.call(0x11C8, {0x8D40}), 0x8CD5u);
    // For a wrong target the error code is the return value of the call, and none is left pending,
    // as the next line shows.
    EXPECT_EQ(w.call(0x11C8, {0x8CA9}), 0x0500u);
    EXPECT_EQ(w.error(), 0u);
    // Read pairs of a 565 colour buffer.
    w.call(0x11D3, {0x8D40, 0x84F9, 0x8D41, 0});
    w.call(0x111E, {0x4000});
    w.call(0x116B, {0, 0, 2, 2, 0x1907, 0x8363, gles2_world::out_at});
    EXPECT_EQ(w.error(), 0u);
    w.call(0x116B, {0, 0, 2, 2, 0x1907, 0x1401, gles2_world::out_at});
    EXPECT_EQ(w.error(), 0x0502u);
    w.call(0x11C2, {0x8D40, 0});
    w.call(0x116B, {0, 0, 2, 2, 0x1907, 0x8363, gles2_world::out_at});
    EXPECT_EQ(w.error(), 0x0502u) << "the window reads RGBA bytes only";
}

// A renderbuffer deleted while attached, then a new one that takes its
// pooled driver handle: the framebuffer draws into neither.
TEST_F(gles2_objects_test, a_deleted_attachment_is_not_drawn_into_through_its_pooled_handle) {
    const vec2 size(16, 16);
    in_window_world(size, [&](gles2_world &w, u64 bitmap) {
        const auto gen = [&](u32 row) {
            w.call(row, {1, gles2_world::out_at});
            return w.out<u32>(1)[0];
        };
        const u32 p = w.program(flat_vs, flat_fs);
        w.call(0x11EB, {p});
        w.call(0x1206, {p});
        w.call(0x1210, {0, 3, 0x1406, 0, 0, w.put(full_quad())});
        w.call(0x11D2, {0});
        const s32 col = w.uniform(p, "col");
        const u32 fb = gen(0x11D5);
        w.call(0x11C2, {0x8D40, fb});
        const u32 rb = gen(0x11D6);
        w.call(0x11C3, {0x8D41, rb});
        w.call(0x11ED, {0x8D41, 0x8D62, 16, 16});
        w.call(0x11D3, {0x8D40, 0x8CE0, 0x8D41, rb});
        w.call(0x11FF, {static_cast<u32>(col), f32(1), f32(0), f32(0), f32(1)});
        w.call(0x1135, {4, 0, 6});
        // The driver handle is noted while the object still exists, to be compared with the one
        // that the later renderbuffer gets.
        const u64 old_handle = static_cast<gles_renderbuffer_object *>(w.ctx->object_namespace->objects.get(rb)->get())
                                   ->driver_handle();
        w.call(0x11CE, {1, w.put<u32>({rb})});
        // Deleting the renderbuffer also took it off the bound framebuffer, which now reports a
        // missing attachment again.
        EXPECT_EQ(w.call(0x11C8, {0x8D40}), 0x8CD7u);
        // The new renderbuffer reuses the pooled handle, unattached.
        const u32 fresh = gen(0x11D6);
        w.call(0x11C3, {0x8D41, fresh});
        // The same format and size as before, so that the pool gives back the handle it just got.
        w.call(0x11ED, {0x8D41, 0x8D62, 16, 16});
        // This is the premise of the test: with a different handle, a draw through the old one
        // could not be told from a refused draw.
        EXPECT_EQ(static_cast<gles_renderbuffer_object *>(w.ctx->object_namespace->objects.get(fresh)->get())
                      ->driver_handle(),
                  old_handle);
        w.call(0x1135, {4, 0, 6});
        EXPECT_EQ(w.error(), 0x0506u) << "an incomplete framebuffer refuses the draw";
        // The window still works and keeps its own contents.
        w.call(0x11C2, {0x8D40, 0});
        // Blue is used nowhere else here. The pixel shows that the clear reached the window and
        // that the red draw into the framebuffer didn't end up there.
        w.call(0x111F, {f32(0), f32(0), f32(1), f32(1)});
        w.call(0x111E, {0x4000});
        w.call(0x113A);
        EXPECT_EQ(pixel(bitmap, size, 4, 4), 0x0000FFu);
        EXPECT_EQ(w.error(), 0u);
    });
}

// A framebuffer deleted in one context of a share group leaves every
// context that drew into it on its window, not only the deleting one; and
// no more framebuffers are made than a group holds.
TEST_F(gles2_objects_test, a_deleted_framebuffer_unbinds_every_sharing_context) {
    const vec2 size(16, 16);
    in_window_world(size, [&](gles2_world &w, u64 bitmap) {
        kernel::thread *other = w.h.make_thread(w.pr, "other");
        const u32 second = w.add_context(w.ctx->object_namespace);
        w.call(0x11D5, {1, gles2_world::out_at});
        const u32 fb = w.out<u32>(1)[0];
        // The binding belongs to each context, so both bind the framebuffer themselves before one
        // of them deletes it.
        w.call(0x11C2, {0x8D40, fb});
        w.h.run_as(other);
        w.make_current(second, other);
        w.call(0x11C2, {0x8D40, fb});
        w.h.run_as(w.thr);
        w.ctx = static_cast<egl_context_es2 *>(w.controller->get_context(w.context_handle));
        w.call(0x11CC, {1, w.put<u32>({fb})});
        w.call(0x1144, {0x8CA6, gles2_world::out_at});
        EXPECT_EQ(w.out<u32>(1)[0], 0u);
        // The deleting context has just answered 0 for itself. The other one made no call in
        // between, so its binding must have been dropped for it.
        w.h.run_as(other);
        w.call(0x1144, {0x8CA6, gles2_world::out_at});
        EXPECT_EQ(w.out<u32>(1)[0], 0u) << "the sharing context draws on its window again";
        w.call(0x111F, {f32(0), f32(1), f32(0), f32(1)});
        w.call(0x111E, {0x4000});
        w.call(0x113A);
        EXPECT_EQ(w.error(), 0u);
        EXPECT_EQ(pixel(bitmap, size, 8, 8), 0x00FF00u);
        // Past what a share group holds, nothing is made.
        const address names = w.put(std::vector<u32>(gles_object_namespace::max_names + 1, 0xCDCDCDCD));
        // The whole request is refused, not cut down to what still fits: the first word keeps its
        // fill.
        w.call(0x11D6, {gles_object_namespace::max_names + 1, names});
        EXPECT_EQ(w.error(), 0x0505u);
        EXPECT_EQ(hle::read_guest_value<u32>(w.pr, names), std::optional<u32>(0xCDCDCDCD));
        w.controller->clear_current(other->unique_id());
        w.h.run_as(w.thr);
    });
}

TEST_F(gles2_objects_test, errors_stay_with_their_guest_thread) {
    gles2_world w(gl->driver());
    kernel::thread *other = w.h.make_thread(w.pr, "other");
    const u32 second = w.add_context();
    // Each thread has a context of its own, and the two share no objects, as no namespace is
    // passed to add_context.
    w.make_current(second, other);
    w.h.run_as(w.thr);
    w.call(0x11CB, {0x1234});
    w.h.run_as(other);
    EXPECT_EQ(w.error(), 0u);
    // This error is left unread while the first thread runs. Each thread must then find its own
    // code, 0x0500 for the shader type and 0x0501 for the attribute index.
    w.call(0x11D2, {9});
    w.h.run_as(w.thr);
    EXPECT_EQ(w.error(), 0x0500u);
    w.h.run_as(other);
    EXPECT_EQ(w.error(), 0x0501u);
    w.controller->clear_current(other->unique_id());
    w.h.run_as(w.thr);
}

// Guests that pass sizes and pointers they do not own get their GL error,
// and nothing is read or written outside their buffers.
TEST_F(gles2_objects_test, hostile_calls_get_their_errors) {
    gles2_world w(gl->driver());
    const u32 s = w.call(0x11CB, {vertex});
    // As a signed number the count is negative, so it has to be refused before any pointer is
    // read.
    w.call(0x11EF, {s, 0x80000000u, w.put<u32>({w.put_string("void main(){}")}), 0});
    EXPECT_EQ(w.error(), 0x0501u) << "count 2^31";
    // The largest positive count. Its array of four-byte pointers would run far past the mapped
    // memory, although the first entry is valid.
    w.call(0x11EF, {s, 0x7FFFFFFFu, w.put<u32>({w.put_string("void main(){}")}), 0});
    EXPECT_EQ(w.error(), 0x0501u) << "count past the mapped array";
    // A string without a NUL that runs to the end of the mapped pages.
    const address end = gles2_world::data_at + gles2_world::data_size;
    std::vector<u8> fill(64, 'a');
    hle::write_guest(w.pr, end - 64, fill.data(), fill.size());
    // The string starts 64 bytes before the end of the mapped area and has no NUL, so the search
    // for its end runs into unmapped memory and must give an error there.
    w.call(0x11EF, {s, 1, w.put<u32>({end - 64}), 0});
    EXPECT_EQ(w.error(), 0x0501u);
    w.call(0x11E3, {s, 0x8B88, gles2_world::out_at});
    // None of the three refused calls stored any part of a source, so the length is still that of
    // a new shader.
    EXPECT_EQ(w.out<s32>(1)[0], 0) << "the source is unchanged";
    // A transposed upload of 1,000 matrices.
    const u32 p = w.program("attribute vec3 pos; uniform mat4 m[2];\n"
                            "void main() { gl_Position = m[0] * m[1] * vec4(pos, 1.0); }",
                            flat_fs);
    w.call(0x11EB, {p});
    w.call(0x1206, {p});
    const s32 m = w.uniform(p, "m");
    // The array m holds two matrices and 1,000 are offered, 16,000 floats in all. A count past the
    // end of an array is not an error, and the matrices that have no element are ignored.
    w.call(0x1205, {static_cast<u32>(m), 1000, 1, w.put<float>(std::vector<float>(16000, 1.0f))});
    EXPECT_EQ(w.error(), 0u);
    // 64 bytes hold just one of the 1,000 matrices.
    w.call(0x1205, {static_cast<u32>(m), 1000, 1, end - 64});
    EXPECT_EQ(w.error(), 0x0501u) << "the matrices run off the mapped pages";
    // An attribute past the end of its buffer.
    w.call(0x118C, {1, gles2_world::out_at});
    const u32 buffer = w.out<u32>(1)[0];
    w.call(0x1185, {0x8892, buffer});
    // 36 bytes are three vertices of 12. Starting at byte 24 leaves room for one, while a draw of
    // three needs 24 + 36 = 60 bytes.
    w.call(0x1186, {0x8892, 36, w.put(full_quad()), 0x88E4});
    w.call(0x1210, {0, 3, 0x1406, 0, 0, 24});
    w.call(0x11D2, {0});
    w.call(0x1135, {4, 0, 3});
    EXPECT_EQ(w.error(), 0x0502u);
    w.call(0x1185, {0x8892, 0});
    // A read larger than the guest's buffer, at the top of mapped memory.
    const address out_end = gles2_world::out_at + gles2_world::out_size;
    std::vector<u8> before(64);
    hle::read_guest(w.pr, out_end - 64, before.data(), 64);
    // 64 x 64 pixels of four bytes are 16,384 bytes, and only 64 are left in the mapped area. The
    // copies taken before and after show that not even the part that fits was written.
    w.call(0x116B, {0, 0, 64, 64, 0x1908, 0x1401, out_end - 64});
    EXPECT_EQ(w.error(), 0x0501u);
    std::vector<u8> after(64);
    hle::read_guest(w.pr, out_end - 64, after.data(), 64);
    EXPECT_EQ(before, after);
}

// An element buffer filled through GL_ARRAY_BUFFER keeps no copy of its
// data, only the largest index of each type it could hold, which bounds what
// a draw from it may read of its attribute buffers. A layout checked for
// one draw is checked again for a larger range or a buffer given new data.
TEST_F(gles2_objects_test, indices_are_bounded_by_what_their_buffer_holds_whatever_it_was_filled_through) {
    const vec2 size(8, 8);
    in_window_world(size, [&](gles2_world &w, u64 bitmap) {
        const u32 p = w.program(flat_vs, flat_fs);
        w.call(0x11EB, {p});
        w.call(0x1206, {p});
        const u32 col = static_cast<u32>(w.uniform(p, "col"));
        const u32 pos = static_cast<u32>(w.attrib(p, "pos"));
        w.call(0x118C, {3, gles2_world::out_at});
        const std::vector<u32> names = w.out<u32>(3);
        const u32 vertices = names[0];
        const u32 indices = names[1];
        const u32 copied = names[2];
        // Four vertices in 48 bytes: a triangle over the window, and one more.
        w.call(0x1185, {0x8892, vertices});
        w.call(0x1186, {0x8892, 48, w.put<float>({-1, -1, 0, 3, -1, 0, -1, 3, 0, 0, 0, 0}), 0x88E4});
        w.call(0x1210, {pos, 3, 0x1406, 0, 0, 0});
        w.call(0x11D2, {pos});
        // Leaves the buffer bound to the target it was filled through, so a buffer filled as
        // vertex data still has to be bound as the element buffer before a draw.
        const auto fill = [&](u32 target, u32 name, const std::vector<u16> &data) {
            w.call(0x1185, {target, name});
            w.call(0x1186, {target, static_cast<u32>(data.size() * 2), w.put(data), 0x88E4});
        };
        // Draws in the colour, and whether the window took it.
        const auto draw = [&](u32 colour, u32 count, u32 type, u32 offset) {
            const auto channel = [&](int shift) { return f32(static_cast<float>(colour >> shift & 0xFF) / 255.0f); };
            w.call(0x11FF, {col, channel(16), channel(8), channel(0), f32(1)});
            w.call(0x1136, {4, count, type, offset});
            const u32 error = w.error();
            w.call(0x113A);
            return std::pair{error, pixel(bitmap, size, 4, 4) == colour};
        };
        using drawn = std::pair<u32, bool>;
        constexpr u32 green = 0x00FF00;
        constexpr u32 red = 0xFF0000;
        constexpr u32 blue = 0x0000FF;

        fill(0x8892, indices, {0, 1, 2, 3});
        w.call(0x1185, {0x8893, indices});
        EXPECT_EQ(draw(green, 3, 0x1403, 0), (drawn{0, true})) << "no index past the fourth vertex";
        EXPECT_EQ(draw(blue, 3, 0x1401, 2), (drawn{0, true})) << "as bytes (1, 0, 2): none past 3 either";
        EXPECT_EQ(draw(red, 2, 0x1403, 1), (drawn{0x0502, false})) << "2-byte indices at an odd offset";
        // A word the data holds anywhere could be an index: up to 65,535.
        w.call(0x1187, {0x8893, 6, 2, w.put<u16>({0xFFFF})});
        // The three indices drawn are still 0, 1 and 2. The draw is refused because without a copy
        // only the largest value in the whole buffer is known, and that is now 65,535 against four
        // vertices.
        EXPECT_EQ(draw(red, 3, 0x1403, 0), (drawn{0x0502, false}));
        EXPECT_EQ(draw(red, 3, 0x1401, 0), (drawn{0x0502, false})) << "and bytes up to 255";
        // A byte written at an odd offset raises the word it is the top of.
        fill(0x8892, indices, {0, 1, 2, 3});
        // Byte 1 is the upper half of the first word, so 0 becomes 0x0100, or 256. The draw below
        // starts after that word and is still refused, because the bound covers the whole buffer.
        // Read as bytes, the largest value is still 3.
        w.call(0x1187, {0x8892, 1, 1, w.put<u8>({1})});
        w.call(0x1185, {0x8893, indices});
        EXPECT_EQ(draw(red, 3, 0x1403, 2), (drawn{0x0502, false}));
        EXPECT_EQ(draw(blue, 3, 0x1401, 2), (drawn{0, true})) << "its bytes are still small";

        // With the copy the indices give the range. Within one list, a draw
        // from the same first vertex reaching further is checked again
        // rather than given the layout kept, and so is one after the
        // attribute buffer got new data, too short now.
        fill(0x8893, copied, {0, 1, 2, 0, 1, 2, 3, 0, 200});
        // The buffer also holds 200, but it was filled as an element buffer, so the copy shows
        // that this draw uses only 0, 1 and 2.
        EXPECT_EQ(draw(green, 3, 0x1403, 0), (drawn{0, true}));
        w.call(0x1136, {4, 3, 0x1403, 0});
        EXPECT_EQ(w.error(), 0u);
        // Byte 12 is the seventh index, so this draw takes 3, 0 and 200. No flush lies between
        // these draws, which keeps them in one list where a checked layout could be reused.
        w.call(0x1136, {4, 3, 0x1403, 12});
        EXPECT_EQ(w.error(), 0x0502u) << "index 200";
        w.call(0x1136, {4, 3, 0x1403, 0});
        EXPECT_EQ(w.error(), 0u);
        w.call(0x1185, {0x8892, vertices});
        // 24 bytes are two vertices, and index 2 needs bytes 24 to 35. The draw is the same one
        // that passed just before, so only the new data can have changed the answer.
        w.call(0x1186, {0x8892, 24, w.put<float>({-1, -1, 0, 3, -1, 0}), 0x88E4});
        w.call(0x1136, {4, 3, 0x1403, 0});
        EXPECT_EQ(w.error(), 0x0502u) << "two vertices left";
        w.call(0x113A);
    });
}

TEST_F(gles2_objects_test, vertex_attribute_queries) {
    gles2_world w(gl->driver());
    w.call(0x11E5, {1, 0x8626, gles2_world::out_at});
    EXPECT_EQ(w.out<float>(4), (std::vector<float>{0, 0, 0, 1}));
    // Setting two components fills the others with 0 and 1, which is what the query below shows
    // for z and w.
    w.call(0x120A, {1, f32(1), f32(2)});
    w.call(0x11E5, {1, 0x8626, gles2_world::out_at});
    EXPECT_EQ(w.out<float>(4), (std::vector<float>{1, 2, 0, 1}));
    // Attributes are numbered from 0, and 8 is the first index refused.
    w.call(0x1210, {8, 3, 0x1406, 0, 0, 0});
    EXPECT_EQ(w.error(), 0x0501u);
    w.call(0x1210, {1, 3, 0x1404, 0, 0, 0});
    EXPECT_EQ(w.error(), 0x0500u);
    // The type still reads as float, so the refused call before it stored nothing.
    w.call(0x11E6, {1, 0x8625, gles2_world::out_at});
    EXPECT_EQ(w.out<u32>(1)[0], 0x1406u);
    w.call(0x1144, {0x8B4D, gles2_world::out_at});
    EXPECT_EQ(w.out<u32>(1)[0], 16u);
}

} // namespace
} // namespace tavrin::dispatch
