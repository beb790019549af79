// Generated OpenGL ES 1 shaders over sampled states: every text compiles and
// links on Mesa in both dialects (GLSL 1.40 on the GL 3.3 core context, GLSL
// ES 3.00 on an OpenGL ES 3 context) and passes glslangValidator.

#include "libraries/gles1/gles1_shaderman.h"

#include "support/ogl_driver_harness.h"
#include <graphics/backend/ogl/graphics_ogl.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tavrin::dispatch {
namespace {

namespace fs = std::filesystem;

struct sampled_state {
    u64 vertex;
    u64 fragment;
    u32 mask;
    gles_texture_env_info env[3];
};

// Only the bits the state words can hold, with valid codes in every field.
std::vector<sampled_state> sample_states(std::size_t count) {
    // A fixed seed with plain masks and remainders gives the same states on every call, so both
    // dialects are tested over one sample and a failure comes back on the next run.
    std::mt19937_64 random(0x1E51);
    const auto bits = [&](u32 n) { return random() & ((u64{1} << n) - 1); };
    std::vector<sampled_state> out;
    for (std::size_t i = 0; i < count; ++i) {
        sampled_state s{};
        s.vertex = bits(32) & ~u64{0x3E08}; // bits 3 and 9-13 stay clear
        s.vertex |= bits(16) << gles1_vertex::light_directional_shift; // the lights' forms
        s.fragment = bits(23);
        // The logic op's truth table only rides with its switch; the
        // per-draw point bits only with points.
        if (!(s.fragment & gles1_fragment::logic_op)) {
            s.fragment &= ~(u64{0xF} << gles1_fragment::logic_op_shift);
        }
        // The two-bit fog field has three valid codes. A 3 loses its upper bit and becomes 1, so 1
        // turns up about twice as often as 0 or 2.
        if ((s.fragment >> gles1_fragment::fog_mode_shift & 3) == 3) {
            s.fragment &= ~(u64{1} << (gles1_fragment::fog_mode_shift + 1));
        }
        if (!(s.vertex & gles1_vertex::points)) {
            s.fragment &= ~(u64{0xF} << 14);
        }
        s.mask = static_cast<u32>(bits(6));
        for (gles_texture_env_info &e : s.env) {
            e.set_field(0, 3, static_cast<u32>(random() % 6));
            // The groups lie side by side without overlap: for k = 2 the fields start at 9, 18, 25
            // and 31, and the last ends at bit 32, just below the fields at 33 and 36. The group
            // at 27 takes just 2 or 3.
            for (int k = 0; k < 3; ++k) {
                e.set_field(3 + 3 * k, 3, static_cast<u32>(random() % 7));
                e.set_field(12 + 3 * k, 3, static_cast<u32>(random() % 7));
                e.set_field(21 + 2 * k, 2, static_cast<u32>(random() % 4));
                e.set_field(27 + 2 * k, 2, static_cast<u32>(2 + random() % 2));
            }
            e.set_field(33, 3, static_cast<u32>(random() % 8));
            e.set_field(36, 3, static_cast<u32>(random() % 8));
            if (e.env_mode() == 5) {
                e.word |= (random() % 3) << 39 | (random() % 3) << 41;
            }
        }
        out.push_back(s);
    }
    return out;
}

// Distinct texts of every sampled state, by stage.
struct texts {
    std::set<std::string> vertex;
    std::set<std::string> fragment;
    std::set<std::pair<std::string, std::string>> programs;
};

texts generate_all(const std::vector<sampled_state> &states, bool is_es) {
    texts t;
    for (const sampled_state &s : states) {
        const std::string v = generate_gl_vertex_shader(s.vertex, s.mask, is_es);
        const std::string f =
            generate_gl_fragment_shader(gles1_masked_fragment_word(s.fragment), s.mask, s.env, is_es);
        t.vertex.insert(v);
        t.fragment.insert(f);
        t.programs.emplace(v, f);
    }
    return t;
}

constexpr std::size_t state_count = 2500;
// Programs linked per dialect: every state's pair would take minutes on
// llvmpipe, so a spread of them, every module still compiled.
constexpr std::size_t linked_programs = 400;

// FAIL and GTEST_SKIP return from the function they stand in, which must therefore return void.
// They leave this helper only, so a test should do nothing after calling it.
void compile_and_link(drivers::test::gl_flavour flavour, bool is_es) {
    drivers::test::ogl_driver_harness gl(flavour);
    if (!gl.ready()) {
        if (drivers::test::gl_context_required()) {
            FAIL() << "no GL context";
        }
        GTEST_SKIP() << "no GL context";
    }
    const texts t = generate_all(sample_states(state_count), is_es);
    std::map<std::string, u64> modules;
    // The destroy commands are only recorded here and reach the driver in submit_and_wait at the
    // end. The modules thus still exist while the programs are linked from them.
    drivers::graphics_command_builder cleanup;
    const auto compile = [&](const std::string &text, drivers::shader_module_type type) {
        std::string log;
        const u64 handle = drivers::create_shader_module(gl.driver(), text.data(), text.size(), type, &log);
        // An expectation rather than an assertion, so that one run reports every text that fails,
        // each with its log.
        EXPECT_NE(handle, 0u) << log << "\n" << text;
        modules[text] = handle;
        cleanup.destroy(handle);
    };
    for (const std::string &text : t.vertex) {
        compile(text, drivers::shader_module_type::vertex);
    }
    for (const std::string &text : t.fragment) {
        compile(text, drivers::shader_module_type::fragment);
    }
    std::size_t i = 0;
    // 2,500 distinct pairs give a step of 6 and 417 links. The count is a target and not a limit:
    // 799 pairs give a step of 1 and all are linked. The lower bound of 1 keeps the remainder
    // below from dividing by zero when there are fewer than 400 pairs.
    const std::size_t step = std::max<std::size_t>(1, t.programs.size() / linked_programs);
    for (const auto &[v, f] : t.programs) {
        if (i++ % step != 0) {
            continue;
        }
        std::string log;
        // Both lookups find a handle, because generate_all puts each text of a pair into its
        // stage's set too and those sets were compiled above.
        const u64 program = drivers::create_shader_program(gl.driver(), modules[v], modules[f], nullptr, &log);
        EXPECT_NE(program, 0u) << log << "\n" << v << "\n" << f;
        cleanup.destroy(program);
    }
    std::printf("%zu vertex and %zu fragment modules compiled\n", t.vertex.size(), t.fragment.size());
    gl.submit_and_wait(cleanup);
}

TEST(gles1_shadergen, sampled_states_compile_and_link_as_glsl_140_on_gl_33_core) {
    compile_and_link(drivers::test::gl_flavour::desktop_33_core, false);
}

TEST(gles1_shadergen, sampled_states_compile_and_link_as_glsl_es_300_on_es_3) {
    compile_and_link(drivers::test::gl_flavour::es_3, true);
}

TEST(gles1_shadergen, sampled_states_pass_glslang_validator) {
    const char *tool = "/usr/bin/glslangValidator";
    if (!fs::exists(tool)) {
        GTEST_SKIP() << "glslangValidator is not installed";
    }
    // The process id keeps test processes running at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("tavrin_glslang_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const bool is_es : {false, true}) {
        const texts t = generate_all(sample_states(state_count), is_es);
        std::vector<std::string> files;
        int n = 0;
        const auto write = [&](const std::string &text, const char *ext) {
            // One counter numbers both stages, and the extension tells glslangValidator which
            // stage to parse the file as.
            const fs::path p = dir / (std::to_string(n++) + ext);
            // The stream is a temporary that closes at the end of the statement, so the text is on
            // disk before the tool is started.
            std::ofstream(p) << text;
            files.push_back(p.string());
        };
        for (const std::string &text : t.vertex) {
            write(text, ".vert");
        }
        for (const std::string &text : t.fragment) {
            write(text, ".frag");
        }
        // Each file alone, in batches per run of the tool.
        for (std::size_t at = 0; at < files.size(); at += 100) {
            // Batches keep the command line within what a shell takes: 250 files would run as 0 to
            // 99, 100 to 199 and 200 to 249.
            std::string command = tool;
            for (std::size_t k = at; k < std::min(files.size(), at + 100); ++k) {
                command += " " + files[k];
            }
            // The order of the redirections matters: standard error follows standard output into
            // the log only after that has been redirected. Each batch overwrites the log, so it is
            // read back before the next one runs.
            command += " > " + (dir / "log.txt").string() + " 2>&1";
            const int rc = std::system(command.c_str());
            std::ifstream log(dir / "log.txt");
            const std::string text{std::istreambuf_iterator<char>(log), {}};
            EXPECT_EQ(rc, 0) << (is_es ? "es: " : "desktop: ") << text.substr(0, 4000);
        }
        for (const std::string &f : files) {
            fs::remove(f);
        }
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace tavrin::dispatch
