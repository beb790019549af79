// A command buffer of 1,000 graphics-context rectangles split, sent to the
// context and recorded into its window, against a plain loop that splits
// the same buffer and copies each command's data once. The ratio of the two
// is printed at the end, from rounds of both interleaved (aim: at most 3);
// every round must record each rectangle's outline and fill. A second line
// gives the same for a redraw window, the kind guest programs draw into,
// which also keeps every record in its redraw store (without a screen, so
// no screen lock is taken).

#include <services/window/classes/canvases.h>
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

// The outline and the fill of every rectangle.
constexpr std::size_t records_per_round = 2 * command_count;

// The window the context draws into: a bare canvas, which only keeps the
// drawing for the next composition.
struct canvas_window {
    epoc::canvas_base win{nullptr, nullptr, nullptr, epoc::window_type_redraw, epoc::display_mode_color16ma, 1};

    // Emptied through the segment, which counts what it holds against the
    // window's store limit.
    void empty() { win.pending_segment->truncate(0); }
    bool recorded_all() const { return win.pending_commands().size() == records_per_round; }
};

struct redraw_window {
    epoc::redraw_msg_canvas win{nullptr, nullptr, nullptr, epoc::display_mode_color16ma, 1};

    void empty() {
        win.pending_segment->truncate(0);
        win.redraw_store.segments.clear();
        win.redraw_store.redraw_done();
    }
    bool recorded_all() const {
        const epoc::gdi_store_command_segment *kept = win.redraw_store.current_segment;
        return win.pending_commands().size() == records_per_round && kept &&
               kept->commands.size() == records_per_round;
    }
};

template <typename Window>
struct buffer_world {
    epoc::window_server_client client{nullptr, nullptr, nullptr, epoc::version{1, 0, 152}};
    Window window;
    u32 gc_handle = 0;
    std::vector<u8> buffer;

    buffer_world() {
        epoc::canvas_base &win = window.win;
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

template <typename Window>
struct dispatch_round {
    explicit dispatch_round(buffer_world<Window> &world) : w(world) {}

    buffer_world<Window> &w;
    service::ipc_context ctx;
    std::vector<u8> copy;
    std::vector<ws_cmd> cmds;

    // True when the round left every record in the window.
    bool operator()() {
        copy = w.buffer;
        cmds.clear();
        epoc::split_command_buffer(copy.data(), copy.size(), cmds);
        w.window.empty();
        w.client.execute_commands(ctx, cmds);
        benchmark::DoNotOptimize(w.window.win.pending_commands().data());
        return w.window.recorded_all();
    }
};

struct plain_round {
    explicit plain_round(const std::vector<u8> &commands) : buffer(commands) {}

    const std::vector<u8> &buffer;
    std::vector<u8> copy;
    std::vector<u8> sink = std::vector<u8>(16);

    void operator()() {
        copy = buffer;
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

template <typename Window>
void bm_split_dispatch_record(benchmark::State &state) {
    buffer_world<Window> w;
    dispatch_round<Window> round{w};
    bool every_record = true;
    for (auto _ : state) {
        every_record = round() && every_record;
    }
    if (!every_record) {
        state.SkipWithError("the context did not record every rectangle");
    }
}

void bm_plain_split_copy(benchmark::State &state) {
    buffer_world<canvas_window> w;
    plain_round round{w.buffer};
    for (auto _ : state) {
        round();
    }
}

BENCHMARK(bm_split_dispatch_record<canvas_window>)->Name("bm_split_dispatch_record")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_split_dispatch_record<redraw_window>)
    ->Name("bm_split_dispatch_record_redraw_window")
    ->Unit(benchmark::kMicrosecond);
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

// The figure comes from rounds of both interleaved, not from the runs
// above, which see whatever load each met. False when a round missed a
// record.
template <typename Window>
bool print_ratio(const char *window, const char *aim) {
    buffer_world<Window> w;
    dispatch_round<Window> dispatch{w};
    plain_round plain{w.buffer};
    bool every_record = true;
    const double ratio =
        tavrin::bench::paired_time_ratio([&] { every_record = dispatch() && every_record; }, plain);
    if (!every_record) {
        std::printf("command buffer of %d rectangles%s: a round did not record every rectangle\n", command_count,
                    window);
        return false;
    }
    std::printf("command buffer of %d rectangles%s: split, dispatched and recorded / split and copied = %.2f, "
                "median of interleaved rounds%s\n",
                command_count, window, ratio, aim);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool ok = true;
    if (reporter.ns.count("bm_plain_split_copy")) {
        if (reporter.ns.count("bm_split_dispatch_record")) {
            ok = print_ratio<canvas_window>("", " (aim: at most 3)") && ok;
        }
        if (reporter.ns.count("bm_split_dispatch_record_redraw_window")) {
            ok = print_ratio<redraw_window>(" into a redraw window", "") && ok;
        }
    }
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
