// Tracking the guest screen buffer: the per-row compare and copy of
// update_direct_framebuffer over 240 x 320 x 4 and 640 x 360 x 4 buffers in
// which every row changed (its last byte, so each compare reads the whole
// row), against memcmp plus memcpy of the same bytes. The throughput ratio
// (tracking over memcmp + memcpy) is printed per size at the end (aim: at
// least 0.5).

#include "window_world.h"

#include <services/window/screen.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Two benchmark functions run over this list of sizes, and a reporter keeps their times so that
// main can divide them after the run. The benchmark argument is an index into the list, which ties
// together the DenseRange bounds, the lookups in both functions and the names main rebuilds. A
// third size needs DenseRange(0, 2) on both registrations, or main finds no time for it and prints
// no ratio.
const std::vector<std::pair<s32, s32>> sizes = {{240, 320}, {640, 360}};

struct tracked_screen {
    window_test::window_world world;
    epoc::screen scr;
    u64 row_bytes = 0;

    explicit tracked_screen(vec2 size)
        : scr(0, [size] {
              epoc::config::screen conf;
              epoc::config::screen_mode m;
              m.size = size;
              m.display_mode = m.fb_display_mode = epoc::display_mode_color16ma;
              m.valid = true;
              conf.modes.push_back(m);
              return conf;
          }()) {
        const u32 bytes = static_cast<u32>(size.x * size.y * 4 + 4096);
        // For 240 x 320 this is 307200 bytes of pixels and 4096 more. The chunk is in place before
        // tracking is reset and the buffer is marked as mapped.
        scr.screen_buffer_chunk = world.kern->create<kernel::chunk>(
            world.kern->get_memory_system(), nullptr, "ScreenBuffer0", 0, bytes, bytes, prot::read_write,
            kernel::chunk_type::normal, kernel::chunk_access::io_mapping, kernel::chunk_attrib::none, 0x11);
        scr.reset_framebuffer_tracking();
        scr.mark_direct_framebuffer_mapped();
        row_bytes = static_cast<u64>(scr.screen_buffer_byte_width());
    }

    // The last byte of every row changes.
    void touch_rows(u8 v) {
        u8 *p = scr.screen_buffer_ptr();
        const s32 rows = scr.current_mode().size.y;
        for (s32 y = 0; y < rows; ++y) {
            // With rows of 960 bytes, row 0 is written at byte 959 and row 1 at byte 1919.
            p[(y + 1) * row_bytes - 1] = v;
        }
    }
};

void bm_tracking(benchmark::State &state) {
    const auto [w, h] = sizes[static_cast<std::size_t>(state.range(0))];
    tracked_screen t(vec2(w, h));
    u8 v = 0;
    for (auto _ : state) {
        // The value wraps from 255 to 0, so two successive rounds never write the same byte and
        // the update finds a change in every row.
        t.touch_rows(++v);
        benchmark::DoNotOptimize(t.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * w * h * 4);
}

void bm_memcmp_memcpy(benchmark::State &state) {
    const auto [w, h] = sizes[static_cast<std::size_t>(state.range(0))];
    const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    // Both copies start equal, and the first round writes 1 over 0x11, so the copy already runs in
    // that round.
    std::vector<u8> now(bytes, 0x11);
    std::vector<u8> seen(bytes, 0x11);
    u8 v = 0;
    for (auto _ : state) {
        ++v;
        for (s32 y = 0; y < h; ++y) {
            now[(y + 1) * row - 1] = v;
        }
        if (std::memcmp(seen.data(), now.data(), bytes) != 0) {
            std::memcpy(seen.data(), now.data(), bytes);
        }
        benchmark::DoNotOptimize(seen.data());
        // Makes the copied bytes count as observed, so the compiler cannot drop the memcpy as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * static_cast<s64>(bytes));
}

BENCHMARK(bm_tracking)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_memcmp_memcpy)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Time per iteration by benchmark name, in the unit set at registration (microseconds here).
    // Both sides must share a unit for the ratio to hold.
    std::map<std::string, double> ns;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (!r.error_occurred) {
                ns[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto tracked = reporter.ns.find("bm_tracking/" + std::to_string(i));
        const auto plain = reporter.ns.find("bm_memcmp_memcpy/" + std::to_string(i));
        // A command-line filter or a failed run can leave either name out, and then the size is
        // passed over. Times of 40 tracked and 20 plain print 0.50.
        if (tracked != reporter.ns.end() && plain != reporter.ns.end() && tracked->second > 0) {
            // Same bytes each side: the MB/s ratio is the inverse time ratio.
            std::printf("screen-buffer tracking of %d x %d x 4: MB/s / (memcmp + memcpy) MB/s = %.2f (aim: at least "
                        "0.5)\n",
                        sizes[i].first, sizes[i].second, plain->second / tracked->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
