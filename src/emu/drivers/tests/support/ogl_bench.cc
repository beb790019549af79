// Throughput of the OpenGL backend's CPU conversions, next to memcpy of the
// same output bytes, and of the driver's 2D draws on llvmpipe.
#include <graphics/backend/ogl/etc2.h>
#include <graphics/backend/ogl/graphics_ogl.h>
#include <graphics/backend/ogl/pvrtc.h>
#include <graphics/backend/ogl/texture_ogl.h>

#include <support/ogl_driver_harness.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/context_libretro.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

using namespace tavrin;
using namespace tavrin::drivers;

namespace {
constexpr int side = 256;

std::vector<u8> random_bytes(std::size_t n) {
    std::mt19937 rng(1);
    std::vector<u8> out(n);
    for (u8 &b : out) {
        b = static_cast<u8>(rng());
    }
    return out;
}

void bm_memcpy_rgba(benchmark::State &state) {
    const std::vector<u8> source = random_bytes(side * side * 4);
    std::vector<u8> out(source.size());
    for (auto _ : state) {
        std::memcpy(out.data(), source.data(), source.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * out.size()));
}
BENCHMARK(bm_memcpy_rgba);

void bm_bgra_swap(benchmark::State &state) {
    const std::vector<u8> source = random_bytes(side * side * 4);
    std::vector<u8> out;
    for (auto _ : state) {
        bgra8888_to_rgba(out, source.data(), source.size(), side, side, 0, 4);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * side * side * 4));
}
BENCHMARK(bm_bgra_swap);

void bm_etc2_decode(benchmark::State &state) {
    const std::vector<u8> blocks = random_bytes(side * side / 2);
    std::vector<u8> out;
    for (auto _ : state) {
        decode_rgb_etc2_texture(out, blocks.data(), blocks.size(), side, side);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * side * side * 3));
}
BENCHMARK(bm_etc2_decode);

void bm_pvrtc4_decode(benchmark::State &state) {
    const std::vector<u8> data = random_bytes(pvrtc_data_size(false, side, side));
    std::vector<u8> out(side * side * 4);
    for (auto _ : state) {
        pvrt_decompress_pvrtc(data.data(), data.size(), false, side, side, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * out.size()));
}
BENCHMARK(bm_pvrtc4_decode);

void bm_etc2_native_upload(benchmark::State &state) {
    test::gl_executor gl;
    if (!gl.ready()) {
        state.SkipWithError("no GL context");
        return;
    }
    const std::vector<u8> blocks = random_bytes(side * side / 2);
    gl.run([&] {
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        for (auto _ : state) {
            glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, side, side, 0,
                static_cast<GLsizei>(blocks.size()), blocks.data());
            glFinish();
        }
        glDeleteTextures(1, &tex);
    });
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * side * side * 3));
}
BENCHMARK(bm_etc2_native_upload)->Unit(benchmark::kMicrosecond);

// 2D draws of a whole list through the driver (0 bitmaps, 1 rectangles, 2
// lines), and the GL calls each issues.
void bm_driver_draws(benchmark::State &state) {
    test::ogl_driver_harness harness(test::gl_flavour::desktop_33_core, 64, 64);
    if (!harness.ready()) {
        state.SkipWithError("no GL context");
        return;
    }
    ogl_graphics_driver *driver = harness.driver();
    const u64 source = create_bitmap(driver, vec2{ 32, 32 }, 32, 24);
    const u64 target = create_bitmap(driver, vec2{ 256, 256 }, 32, 24);
    const int kind = static_cast<int>(state.range(0));
    constexpr int draws = 256;
    u64 calls = 0;
    for (auto _ : state) {
        graphics_command_builder b;
        b.bind_bitmap(target);
        b.set_pen_style(pen_style::solid);
        for (int i = 0; i < draws; i++) {
            const vec2 at{ (i * 7) % 200, (i * 13) % 200 };
            if (kind == 0) {
                b.draw_bitmap(source, 0, rect{ at, vec2{ 32, 32 } }, rect{}, vec2{}, 0.0f, 0);
            } else if (kind == 1) {
                b.draw_rectangle(rect{ at, vec2{ 32, 32 } });
            } else {
                b.draw_line(at, vec2{ at.x + 40, at.y + 20 });
            }
        }
        calls += test::count_gl_calls([&] { harness.submit_and_wait(b); });
    }
    state.counters["draws_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * draws),
        benchmark::Counter::kIsRate);
    state.counters["gl_calls_per_draw"] = static_cast<double>(calls) / static_cast<double>(state.iterations() * draws);
}
BENCHMARK(bm_driver_draws)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
