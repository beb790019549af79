// A frame through each upscale filter the front end ships, beside the plain
// scaled draw of the same picture (the sprite program, linear filtering) on
// the same driver and context: a phone screen of 176 x 208 drawn into the
// frontend's framebuffer at 2x and 4x, as the front end's frame draws it.
// Prints each filter's frame cost as a ratio to the plain draw (1 = as cheap;
// the fastest of the rounds counts on both sides). llvmpipe runs the shaders
// on the CPU, so the ratios follow the filters' arithmetic and fetches.
#include <graphics/backend/ogl/graphics_ogl.h>

#include <support/ogl_driver_harness.h>
#include <support/bench_summary.h>
#include <support/upscale_filter_files.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::drivers;

namespace {

const std::vector<std::string> &filters = test::shipped_upscale_filters();
// The plain scaled draw, without the upscale flag.
const std::string plain = "plain";

constexpr int screen_w = 176;
constexpr int screen_h = 208;
constexpr int max_scale = 4;
// Frames per measured list: one frame's GL work is small beside a list's
// round trip at 2x.
constexpr int frames_per_list = 4;
constexpr int rounds = 5;

std::unique_ptr<test::ogl_driver_harness> the_harness;
u64 screen = 0;

test::ogl_driver_harness &harness() {
    if (!the_harness) {
        the_harness = std::make_unique<test::ogl_driver_harness>(test::gl_flavour::desktop_33_core,
            screen_w * max_scale, screen_h * max_scale);
    }
    return *the_harness;
}

// A picture with edges, gradients and flat areas, as a phone screen has.
u64 make_screen() {
    ogl_graphics_driver *driver = harness().driver();
    const u64 bmp = create_bitmap(driver, vec2{ screen_w, screen_h }, 32, 24);
    std::vector<u8> bytes;
    bytes.reserve(screen_w * screen_h * 4);
    for (int y = 0; y < screen_h; ++y) {
        for (int x = 0; x < screen_w; ++x) {
            const bool tile = ((x / 12) + (y / 9)) % 2 == 0;
            bytes.push_back(static_cast<u8>(tile ? 40 : (x * 255) / screen_w));
            bytes.push_back(static_cast<u8>(tile ? 200 : (y * 255) / screen_h));
            bytes.push_back(static_cast<u8>((x + y) % 3 == 0 ? 255 : 90));
            bytes.push_back(255);
        }
    }
    graphics_command_builder b;
    b.update_bitmap(bmp, reinterpret_cast<const char *>(bytes.data()), bytes.size(), vec2{ 0, 0 },
        vec2{ screen_w, screen_h }, screen_w);
    b.set_texture_filter(bmp, true, filter_option::linear);
    b.set_texture_filter(bmp, false, filter_option::linear);
    harness().submit_and_wait(b);
    return bmp;
}

void record_frames(graphics_command_builder &b, int scale, bool upscale) {
    b.set_swapchain_size(vec2{ screen_w * max_scale, screen_h * max_scale });
    b.bind_bitmap(0);
    for (graphics_feature f : { graphics_feature::cull, graphics_feature::depth_test, graphics_feature::blend,
             graphics_feature::clipping, graphics_feature::stencil_test }) {
        b.set_feature(f, false);
    }
    b.set_viewport(rect{ vec2{ 0, 0 }, vec2{ screen_w * max_scale, screen_h * max_scale } });
    for (int i = 0; i < frames_per_list; ++i) {
        b.draw_bitmap(screen, 0, rect{ vec2{ 0, 0 }, vec2{ screen_w * scale, screen_h * scale } },
            rect{ vec2{ 0, 0 }, vec2{ screen_w, screen_h } }, vec2{ 0, 0 }, 0.0f,
            upscale ? static_cast<u32>(bitmap_draw_flag_use_upscale_shader) : 0u);
    }
}

void bm_frame(benchmark::State &state, const std::string &filter, int scale) {
    if (!harness().ready()) {
        state.SkipWithError("no GL context");
        return;
    }
    ogl_graphics_driver *driver = harness().driver();
    const bool upscale = filter != plain;
    if (upscale) {
        driver->set_upscale_shader(filter);
    }
    // Recorded and submitted here; run and finished in one task on the GL
    // thread, as the frontend runs its lists.
    test::gl_executor &gl = harness().gl();
    gl.loop_driver(nullptr);
    auto frames = [&] {
        graphics_command_builder b;
        record_frames(b, scale, upscale);
        command_list list = b.take_command_list();
        driver->submit_command_list(list);
        gl.run([&] {
            while (driver->run_once(-1)) {
            }
            glFinish();
        });
    };
    // The filter's compile, and llvmpipe's own shader variants, come first.
    frames();
    for (auto _ : state) {
        frames();
    }
    gl.loop_driver(driver);
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * frames_per_list),
        benchmark::Counter::kIsRate);
}

std::string key(const std::string &filter, int scale) {
    return filter + "/" + std::to_string(scale) + "x";
}

using summary_reporter = test::fastest_reporter;

void print_summary(const summary_reporter &rep) {
    std::printf("\nUpscale filter frame cost as a ratio to the plain scaled draw (llvmpipe, %d x %d screen, "
                "best of %d rounds):\n",
        screen_w, screen_h, rounds);
    std::printf("  %-22s %10s %10s\n", "filter", "2x", "4x");
    auto ratio = [&](const std::string &filter, int scale, char *out, std::size_t size) {
        const test::bench_result *a = rep.find("bm_frame/" + key(filter, scale));
        const test::bench_result *b = rep.find("bm_frame/" + key(plain, scale));
        if (!a || !b) {
            std::snprintf(out, size, "n/a");
        } else {
            std::snprintf(out, size, "%.2f", a->seconds_per_iteration / b->seconds_per_iteration);
        }
    };
    for (const std::string &filter : filters) {
        char two[32], four[32];
        ratio(filter, 2, two, sizeof(two));
        ratio(filter, 4, four, sizeof(four));
        std::printf("  %-22s %10s %10s\n", filter.c_str(), two, four);
    }
    for (int scale : { 2, 4 }) {
        if (const test::bench_result *b = rep.find("bm_frame/" + key(plain, scale))) {
            std::printf("  plain draw at %dx: %.3f ms a frame\n", scale, b->seconds_per_iteration * 1e3 / frames_per_list);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    const std::string failed = harness().ready() ? test::install_upscale_filters(harness().resource_root()) : "no GL";
    if (!harness().ready() || !failed.empty()) {
        std::fprintf(stderr, "upscale filter benchmark skipped: %s\n", failed.c_str());
        the_harness.reset();
        return 0;
    }
    screen = make_screen();
    std::vector<std::string> all = filters;
    all.insert(all.begin(), plain);
    for (const std::string &filter : all) {
        for (int scale : { 2, 4 }) {
            benchmark::RegisterBenchmark(("bm_frame/" + key(filter, scale)).c_str(),
                [filter, scale](benchmark::State &state) { bm_frame(state, filter, scale); })
                ->Repetitions(rounds)
                ->MinTime(0.05)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    // The rounds of the filters and of the plain draw take turns.
    summary_reporter reporter;
    test::run_interleaved(argc, argv, reporter);
    print_summary(reporter);
    {
        graphics_command_builder b;
        b.destroy_bitmap(screen);
        harness().submit_and_wait(b);
    }
    the_harness.reset();
    benchmark::Shutdown();
    return 0;
}
