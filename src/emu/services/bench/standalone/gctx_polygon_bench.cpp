// The graphics context's polygon filler (fill_polygon_impl, recording one
// rectangle per span into a window) against cairo filling the same polygons
// without antialiasing into an A8 surface of the window's size, under both
// fill rules. Spans per second for both sides count the spans the context
// records for the same polygons.

#include <services/window/classes/gctx.h>
#include <services/window/classes/winuser.h>

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Fills one fixed set of random polygons with the emulator's graphics context and with cairo, then
// compares the speeds. The context records commands into a window, and their number serves as the
// span count; cairo draws pixels and reports only time. Argument 0 or 1 picks the fill rule on
// both sides and becomes the suffix by which main pairs the runs.
constexpr int window_size = 256;

struct polygon_set {
    std::vector<std::vector<vec2>> polygons;

    polygon_set() {
        // The fixed seed gives the same polygons on each run with the same standard library.
        std::mt19937 rng(26);
        // Both bounds are inclusive, so coordinates run from -16 to 272 and some edges leave the
        // 256-pixel window.
        std::uniform_int_distribution<s32> coord(-16, window_size + 16);
        // At least three points per polygon, which also means p[0] exists in the cairo loop.
        std::uniform_int_distribution<int> count(3, 16);
        polygons.resize(200);
        for (auto &p : polygons) {
            p.resize(static_cast<std::size_t>(count(rng)));
            for (vec2 &v : p) {
                v = vec2(coord(rng), coord(rng));
            }
        }
    }
};

const polygon_set &polygons() {
    static const polygon_set set;
    return set;
}

struct fill_world {
    epoc::canvas_base win{nullptr, nullptr, nullptr, epoc::window_type_redraw, epoc::display_mode_color64k, 1};
    // Declared after win because it takes the window's address; it is therefore destroyed first.
    epoc::graphic_context gc{nullptr, &win};

    fill_world() {
        win.set_extent(vec2(0, 0), vec2(window_size, window_size));
        win.attach_context(&gc);
        // Reserved up front to keep growth of the list out of the timing.
        win.pending_commands().reserve(1 << 16);
    }
};

void bm_fill_polygon_impl(benchmark::State &state) {
    const bool winding = state.range(0) != 0;
    fill_world w;
    u64 spans = 0;
    for (auto _ : state) {
        for (const auto &p : polygons().polygons) {
            // The list is emptied before each polygon, so its size after the fill is that
            // polygon's own span count.
            w.win.pending_commands().clear();
            w.gc.fill_polygon_impl(p.data(), static_cast<u32>(p.size()), winding, vec4(10, 20, 30, 255), nullptr);
            spans += w.win.pending_commands().size();
        }
    }
    // kIsRate turns the total into spans per second of measured time.
    state.counters["spans"] = benchmark::Counter(static_cast<double>(spans), benchmark::Counter::kIsRate);
}

void bm_cairo_fill(benchmark::State &state) {
    const bool winding = state.range(0) != 0;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_A8, window_size, window_size);
    cairo_t *cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_fill_rule(cr, winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    for (auto _ : state) {
        for (const auto &p : polygons().polygons) {
            cairo_move_to(cr, p[0].x, p[0].y);
            for (std::size_t i = 1; i < p.size(); ++i) {
                cairo_line_to(cr, p[i].x, p[i].y);
            }
            cairo_close_path(cr);
            // Filling also clears the current path, so the next polygon starts from nothing.
            cairo_fill(cr);
        }
    }
    // Pending drawing must be flushed before the pixel data is accessed directly.
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    std::map<std::string, double> spans;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (!r.error_occurred) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
                const auto it = r.counters.find("spans");
                if (it != r.counters.end()) {
                    // By the time it is reported, the counter already holds the rate and not the
                    // raw total.
                    spans[r.benchmark_name()] = it->second.value;
                }
            }
        }
    }
};

} // namespace

BENCHMARK(bm_fill_polygon_impl)->Arg(0)->Arg(1);
BENCHMARK(bm_cairo_fill)->Arg(0)->Arg(1);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *rule : {"0", "1"}) {
        const std::string arg = std::string("/") + rule;
        const double ours = reporter.times["bm_fill_polygon_impl" + arg];
        const double cairo = reporter.times["bm_cairo_fill" + arg];
        const double rate = reporter.spans["bm_fill_polygon_impl" + arg];
        if (ours > 0 && cairo > 0 && rate > 0) {
            // The same spans in cairo's time for the same polygons.
            const double cairo_rate = rate * ours / cairo;
            std::printf("fill_polygon_impl (%s rule): %.3g spans per second, cairo A8 without antialiasing "
                        "%.3g: %.2f x cairo\n",
                        rule[0] == '1' ? "winding" : "alternate", rate, cairo_rate, rate / cairo_rate);
        }
    }
    benchmark::Shutdown();
    return 0;
}
