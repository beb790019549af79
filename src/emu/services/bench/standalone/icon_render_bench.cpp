// An icon drawn as the icon server draws one (the MIF entry read, converted
// to SVG text, rendered through the SVG render layer at the asked size and
// turned into straight RGBA) against librsvg rendering the same text into a
// cairo surface of that size: what the server adds over librsvg itself. And
// a hit in the server's icon cache of 2,000 entries against a look-up of the
// same requests in a std::unordered_map.

#include "../../../loader/tests/support/icon_scenes.h"

#include <services/fbs/svg_render.h>
#include <services/ui/icon/icon.h>

#include <common/buffer.h>
#include <loader/mif.h>

#include "support/harness.h"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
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

constexpr int cache_entries = 2000;

// Twenty icon files of a hundred icons each, as an application's icons ask.
std::vector<epoc::akn_icon_params> cache_requests() {
    std::vector<epoc::akn_icon_params> out;
    for (int i = 0; i < cache_entries; ++i) {
        epoc::akn_icon_params p;
        const std::string name = "z:\\resource\\apps\\icons_" + std::to_string(i / 100) + ".mif";
        std::copy(name.begin(), name.end(), p.file_name);
        p.file_name_des = 0x30000000 | static_cast<u32>(name.size());
        p.icon_index = 16384 + 2 * (i % 100);
        p.mask_index = p.icon_index + 1;
        p.width = 48;
        p.height = 48;
        out.push_back(p);
    }
    return out;
}

// The same identity as one string key: the name and the compared words.
std::u16string identity_key(const epoc::akn_icon_params &p) {
    std::u16string key = p.name();
    for (const s32 v : {p.icon_index, p.mask_index, p.width, p.height, p.aspect_ratio, p.rotation, p.colour,
             static_cast<s32>(p.flags)}) {
        key.push_back(static_cast<char16_t>(v & 0xFFFF));
        key.push_back(static_cast<char16_t>(static_cast<u32>(v) >> 16));
    }
    return key;
}

void bm_icon_cache_hit(benchmark::State &state) {
    kernel::test::kernel_harness h(10);
    auto *server = h.kern->create<akn_icon_server>(nullptr);
    const std::vector<epoc::akn_icon_params> requests = cache_requests();
    for (int i = 0; i < cache_entries; ++i) {
        server->add_icon(epoc::akn_icon_srv_return_data{i + 1, i + 2, 48, 48}, requests[i]);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const auto hit = server->find_existing_icon(requests[next], nullptr);
        if (!hit) {
            state.SkipWithError("a cached icon was not found");
            break;
        }
        benchmark::DoNotOptimize(hit->bitmap_id);
        next = (next + 7) % requests.size();
    }
}

void bm_unordered_map_hit(benchmark::State &state) {
    const std::vector<epoc::akn_icon_params> requests = cache_requests();
    std::unordered_map<std::u16string, epoc::akn_icon_srv_return_data> map;
    for (int i = 0; i < cache_entries; ++i) {
        map.emplace(identity_key(requests[i]), epoc::akn_icon_srv_return_data{i + 1, i + 2, 48, 48});
    }
    std::size_t next = 0;
    for (auto _ : state) {
        // The key is made from the request as the server would have to.
        const auto it = map.find(identity_key(requests[next]));
        benchmark::DoNotOptimize(it->second.bitmap_id);
        next = (next + 7) % requests.size();
    }
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions, the median of each stands for it. CPU time: all
        // of it is one thread's work, and a busy machine's waits stay out.
        for (const auto &r : runs) {
            if (!r.error_occurred && (r.aggregate_name.empty() || r.aggregate_name == "median")) {
                times[r.run_name.str()] = r.GetAdjustedCPUTime();
            }
        }
    }
};

} // namespace

BENCHMARK(bm_icon_server)->Arg(48)->Arg(96);
BENCHMARK(bm_librsvg)->Arg(48)->Arg(96);
BENCHMARK(bm_icon_cache_hit);
BENCHMARK(bm_unordered_map_hit);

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
    const double hit = reporter.times["bm_icon_cache_hit"];
    const double map_hit = reporter.times["bm_unordered_map_hit"];
    if (hit > 0 && map_hit > 0) {
        std::printf("icon cache hit among %d entries: %.2f x a std::unordered_map look-up\n", cache_entries,
            hit / map_hit);
    }
    benchmark::Shutdown();
    return 0;
}
