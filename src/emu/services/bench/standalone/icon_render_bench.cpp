// An icon drawn as the icon server draws one (the MIF entry read, converted
// to SVG text, rendered through the SVG render layer at the asked size and
// turned into straight RGBA) against librsvg rendering the same text into a
// cairo surface of that size: what the server adds over librsvg itself.

#include "../../../loader/tests/support/icon_scenes.h"

#include <services/fbs/svg_render.h>
#include <services/ui/icon/icon.h>

#include <common/buffer.h>
#include <loader/mif.h>

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

const std::string icon_svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\">"
                             "<rect x=\"4\" y=\"4\" width=\"16\" height=\"16\" fill=\"#f00\"/>"
                             "<path d=\"M8 24 L28 24 L28 8 Z\" stroke=\"#00f\" stroke-width=\"2\" fill=\"none\"/>"
                             "<circle cx=\"20\" cy=\"20\" r=\"8\" fill=\"#0f0\" fill-opacity=\"0.5\"/></svg>";

void put32(std::vector<u8> &out, u32 v) {
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

const std::vector<u8> &icon_file() {
    static const std::vector<u8> file = [] {
        const std::vector<u8> icon =
            test::icons::mif_icon(loader::mif_type_svg, std::vector<u8>(icon_svg.begin(), icon_svg.end()));
        std::vector<u8> out;
        put32(out, loader::mif_file_uid);
        put32(out, 2);
        put32(out, 16);
        put32(out, 1);
        put32(out, 24);
        put32(out, static_cast<u32>(icon.size()));
        out.insert(out.end(), icon.begin(), icon.end());
        return out;
    }();
    return file;
}

void bm_icon_server(benchmark::State &state) {
    const s32 side = static_cast<s32>(state.range(0));
    const std::vector<u8> &file = icon_file();
    for (auto _ : state) {
        common::ro_buf_stream in(file.data(), file.size());
        const auto image = render_mif_icon(in, 0, side, side);
        if (!image) {
            state.SkipWithError("the icon did not render");
            break;
        }
        benchmark::DoNotOptimize(image->rgba.data());
    }
}

void bm_librsvg(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0));
    std::vector<u32> pixels(static_cast<std::size_t>(side) * side);
    cairo_surface_t *surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char *>(pixels.data()),
        CAIRO_FORMAT_ARGB32, side, side, side * 4);
    for (auto _ : state) {
        RsvgHandle *handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8 *>(icon_svg.data()),
            icon_svg.size(), nullptr);
        cairo_t *cr = cairo_create(surface);
        const RsvgRectangle viewport{0, 0, static_cast<double>(side), static_cast<double>(side)};
        rsvg_handle_render_document(handle, cr, &viewport, nullptr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        g_object_unref(handle);
        benchmark::DoNotOptimize(pixels.data());
    }
    cairo_surface_destroy(surface);
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (!r.error_occurred) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
    }
};

} // namespace

BENCHMARK(bm_icon_server)->Arg(48)->Arg(96);
BENCHMARK(bm_librsvg)->Arg(48)->Arg(96);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const int side : {48, 96}) {
        const double ours = reporter.times["bm_icon_server/" + std::to_string(side)];
        const double rsvg = reporter.times["bm_librsvg/" + std::to_string(side)];
        if (ours > 0 && rsvg > 0) {
            std::printf("icon server render at %d x %d: %.2f x librsvg into a cairo surface (aim: at most 1.2)\n",
                side, side, ours / rsvg);
        }
    }
    benchmark::Shutdown();
    return 0;
}
