// A command buffer of 1,000 graphics-context rectangles split, sent to the
// context and recorded into its window, against a plain loop that splits
// the same buffer and copies each command's data once. The ratio of the two
// is printed at the end, from rounds of both interleaved (aim: at most 3);
// every round must record each rectangle's outline and fill.

#include <services/window/classes/gctx.h>
#include <services/window/classes/store.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>

#include <services/context.h>

#include "paired_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

constexpr int command_count = 1000;
constexpr u16 draw_rect_op = 59;

struct buffer_world {
    epoc::window_server_client client{nullptr, nullptr, nullptr, epoc::version{1, 0, 152}};
    epoc::canvas_base win{nullptr, nullptr, nullptr, epoc::window_type_redraw, epoc::display_mode_color16ma, 1};
    u32 gc_handle = 0;
    std::vector<u8> buffer;

    buffer_world() {
        win.set_extent(vec2(0, 0), vec2(256, 256));
        std::unique_ptr<epoc::window_client_obj> gc = std::make_unique<epoc::graphic_context>(&client, &win);
        auto *context = static_cast<epoc::graphic_context *>(gc.get());
        win.attach_context(context);
        // An opaque pen and a solid brush: every rectangle records its
        // outline and its fill.
        context->pen_color = 0xFF0000FFu;
        context->brush_color = 0xFF00FF00u;
        context->brush_style = epoc::brush_style_solid;
        gc_handle = client.add_object(gc);
        for (int i = 0; i < command_count; ++i) {
            const u32 header = draw_rect_op | (16u << 16) | (i == 0 ? 0x8000u : 0u);
            put(header);
            if (i == 0) {
                put(gc_handle);
            }
            const s32 at = i % 200;
            for (const s32 v : {at, at, at + 10, at + 20}) {
                put(static_cast<u32>(v));
            }
        }
        win.pending_commands().reserve(command_count * 4);
    }

    void put(u32 v) {
        const u8 *p = reinterpret_cast<const u8 *>(&v);
        buffer.insert(buffer.end(), p, p + 4);
    }
};

// The outline and the fill of every rectangle.
constexpr std::size_t records_per_round = 2 * command_count;

struct dispatch_round {
    explicit dispatch_round(buffer_world &world) : w(world) {}

    buffer_world &w;
    service::ipc_context ctx;
    std::vector<u8> copy;
    std::vector<ws_cmd> cmds;

    // The number of records the round left in the window.
    std::size_t operator()() {
        copy = w.buffer;
        cmds.clear();
        epoc::split_command_buffer(copy.data(), copy.size(), cmds);
        // Emptied through the segment, which counts what it holds against
        // the window's store limit.
        w.win.pending_segment->truncate(0);
        w.client.execute_commands(ctx, cmds);
        benchmark::DoNotOptimize(w.win.pending_commands().data());
        return w.win.pending_commands().size();
    }
};

struct plain_round {
    explicit plain_round(const buffer_world &world) : w(world) {}

    const buffer_world &w;
    std::vector<u8> copy;
    std::vector<u8> sink = std::vector<u8>(16);

    void operator()() {
        copy = w.buffer;
        std::size_t at = 0;
        while (at + 4 <= copy.size()) {
            u32 header = 0;
            std::memcpy(&header, copy.data() + at, 4);
            at += (header & 0x8000) ? 8 : 4;
            const std::size_t len = header >> 16;
            if (len > copy.size() - at) {
                break;
            }
            std::memcpy(sink.data(), copy.data() + at, std::min<std::size_t>(len, sink.size()));
            benchmark::DoNotOptimize(sink.data());
            at += len;
        }
    }
};

void bm_split_dispatch_record(benchmark::State &state) {
    buffer_world w;
    dispatch_round round{w};
    bool every_record = true;
    for (auto _ : state) {
        every_record = round() == records_per_round && every_record;
    }
    if (!every_record) {
        state.SkipWithError("the context did not record every rectangle");
    }
}

void bm_plain_split_copy(benchmark::State &state) {
    buffer_world w;
    plain_round round{w};
    for (auto _ : state) {
        round();
    }
}

BENCHMARK(bm_split_dispatch_record)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_plain_split_copy)->Unit(benchmark::kMicrosecond);

class ratio_reporter : public benchmark::ConsoleReporter {
public:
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
    if (reporter.ns.count("bm_split_dispatch_record") && reporter.ns.count("bm_plain_split_copy")) {
        // The figure comes from rounds of both interleaved, not from the two
        // runs above, which see whatever load each met.
        buffer_world w;
        dispatch_round dispatch{w};
        plain_round plain{w};
        bool every_record = true;
        const double ratio = tavrin::bench::paired_time_ratio(
            [&] { every_record = dispatch() == records_per_round && every_record; }, plain);
        if (!every_record) {
            std::printf("command buffer of %d rectangles: a round did not record every rectangle\n", command_count);
            return 1;
        }
        std::printf("command buffer of %d rectangles: split, dispatched and recorded / split and copied = %.2f, "
                    "median of interleaved rounds (aim: at most 3)\n",
                    command_count, ratio);
    }
    benchmark::Shutdown();
    return 0;
}
