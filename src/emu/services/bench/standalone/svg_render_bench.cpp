// A vector icon drawn through the SVG render layer (librsvg parsing the
// converted text of the "shapes" NVG scene, then rendering it) against cairo
// drawing the same three shapes directly into a surface of the same size:
// what the text and librsvg cost over the rasterising they share.

#include "../../../loader/tests/support/icon_scenes.h"

#include <services/fbs/svg_render.h>

#include <common/buffer.h>
#include <loader/nvg.h>

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

constexpr int side = 64;

// Converted on the first call and kept, so bm_render_svg, which asks for the text ahead of its
// loop, times parsing and rendering but not the conversion from NVG.
const std::string &shapes_text() {
    static const std::string text = [] {
        const auto data = test::icons::nvg_scenes()[0].commands;
        common::ro_buf_stream in(data.data(), data.size());
        common::wo_growable_buf_stream out;
        std::vector<loader::nvg_convert_error_description> errors;
        loader::nvg_options options{side, side, 0};
        loader::convert_nvg_to_svg(in, out, errors, &options);
        return out.content();
    }();
    return text;
}

void bm_render_svg(benchmark::State &state) {
    std::vector<u32> pixels(side * side);
    const std::string &text = shapes_text();
    for (auto _ : state) {
        if (!epoc::render_svg(text, side, side, pixels.data())) {
            // A run marked this way is left out of the reporter's times, so main then prints no
            // ratio. The loop must be left by hand after the call.
            state.SkipWithError("the scene did not render");
            break;
        }
        benchmark::DoNotOptimize(pixels.data());
    }
}

// The scene's own shapes in its 32 x 32 box, scaled to the picture.
void bm_cairo_direct(benchmark::State &state) {
    std::vector<u32> pixels(side * side);
    // The surface draws straight into pixels without owning them, with rows of 64 * 4 = 256 bytes,
    // so the vector has to outlive it.
    cairo_surface_t *surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char *>(pixels.data()),
        CAIRO_FORMAT_ARGB32, side, side, side * 4);
    for (auto _ : state) {
        // The last shape is translucent and would otherwise blend over the previous pass's
        // picture.
        std::fill(pixels.begin(), pixels.end(), 0);
        cairo_t *cr = cairo_create(surface);
        // Scales by 64 / 32 = 2, line width included: the first rectangle covers pixels 8 to 40
        // and the stroke is 4 pixels wide.
        cairo_scale(cr, side / 32.0, side / 32.0);
        cairo_rectangle(cr, 4, 4, 16, 16);
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_fill(cr);
        // The fill above cleared the current path, so the triangle starts a new one.
        cairo_move_to(cr, 8, 24);
        cairo_line_to(cr, 28, 24);
        cairo_line_to(cr, 28, 8);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 0, 0, 1);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
        cairo_rectangle(cr, 14, 14, 16, 16);
        cairo_set_source_rgba(cr, 0, 1, 0, 128 / 255.0);
        cairo_fill(cr);
        cairo_destroy(cr);
        // Completes any pending drawing, so that its cost falls inside the timed pass.
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(pixels.data());
    }
    cairo_surface_destroy(surface);
}

// Prints the usual console table and keeps each successful run's time by name for the ratio in
// main.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (!r.error_occurred) {
                // Aggregates carry a suffix in their name and get entries of their own; among
                // plain repetitions the last one stands.
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
    }
};

} // namespace

BENCHMARK(bm_render_svg);
BENCHMARK(bm_cairo_direct);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark that was filtered out or failed has no entry, and the look-up yields 0, which
    // the test below rejects.
    const double ours = reporter.times["bm_render_svg"];
    const double cairo = reporter.times["bm_cairo_direct"];
    if (ours > 0 && cairo > 0) {
        // Times are in nanoseconds, the default unit, hence 1e9 / time for a rate. The last figure
        // compares speeds, so below 1 means slower than cairo: 50,000 ns against 10,000 ns prints
        // 0.20.
        std::printf("render_svg of a %d x %d icon scene: %.3g per second, cairo drawing the same shapes %.3g: "
                    "%.2f x cairo\n",
            side, side, 1e9 / ours, 1e9 / cairo, cairo / ours);
    }
    benchmark::Shutdown();
    return 0;
}
