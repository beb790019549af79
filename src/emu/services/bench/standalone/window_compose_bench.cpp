// Composing a frame: 20 windows of 200 store commands each, replayed into
// one command list and submitted to the recording driver, against memcpy of
// as many 96-byte command records. The time ratio is printed at the end,
// from rounds of both interleaved (aim: at most 5); every round must make
// the frame's known number of driver commands.

#include "compose_frame.h"
#include "paired_ratio.h"
#include "window_world.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::epoc;

namespace {

constexpr int window_count = tavrin::bench::compose_window_count;
constexpr int commands_per_window = tavrin::bench::compose_commands_per_window;
constexpr std::size_t record_size = 96;

// Counts what reaches it and keeps nothing: the frame's cost is the replay
// and the list, not a pretend rasteriser.
class counting_driver : public window_test::recording_driver {
public:
    u64 seen = 0;
    void dispatch(drivers::command &) override { ++seen; }
};

using frame = tavrin::bench::compose_frame;

// Per window: clipping on, the clip's own feature pair and rectangle (4),
// a brush and a draw per rectangle (133) and per line (67; every line has
// the same pen and colour, and a rectangle of its own colour comes between
// two lines); the pen style goes out once per frame, as the list keeps it
// between windows.
constexpr u64 lines_per_window = (commands_per_window + 2) / 3;
constexpr u64 frame_driver_commands =
    window_count * (4 + 2 * (commands_per_window - lines_per_window) + 2 * lines_per_window) + 1;

// One frame; the number of driver commands it made.
u64 compose_frame(frame &f, counting_driver &driver) {
    // A fresh builder each round, as the screens make one per frame: what
    // is kept between frames must be kept below the builder.
    drivers::graphics_command_builder builder;
    f.build(nullptr, builder);
    drivers::command_list list = builder.take_command_list();
    const u64 made = list.size_;
    driver.submit_command_list(list);
    return made;
}

void bm_compose_20_windows(benchmark::State &state) {
    frame f;
    counting_driver driver;
    bool same_frame = true;
    for (auto _ : state) {
        same_frame = compose_frame(f, driver) == frame_driver_commands && same_frame;
    }
    benchmark::DoNotOptimize(driver.seen);
    if (!same_frame) {
        state.SkipWithError("the rounds did not compose the expected frame");
    }
    state.counters["driver_commands"] = static_cast<double>(frame_driver_commands);
}

constexpr std::size_t record_bytes = static_cast<std::size_t>(window_count) * commands_per_window * record_size;

void copy_records(const std::vector<u8> &from, std::vector<u8> &to) {
    for (std::size_t at = 0; at < record_bytes; at += record_size) {
        std::memcpy(to.data() + at, from.data() + at, record_size);
    }
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
}

void bm_memcpy_records(benchmark::State &state) {
    std::vector<u8> from(record_bytes, 0x5A);
    std::vector<u8> to(record_bytes);
    for (auto _ : state) {
        copy_records(from, to);
    }
}

BENCHMARK(bm_compose_20_windows)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_memcpy_records)->Unit(benchmark::kMicrosecond);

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
    if (reporter.ns.count("bm_compose_20_windows") && reporter.ns.count("bm_memcpy_records")) {
        // The figure comes from rounds of both interleaved, not from the two
        // runs above, which see whatever load each met.
        frame f;
        counting_driver driver;
        bool same_frame = true;
        std::vector<u8> from(record_bytes, 0x5A);
        std::vector<u8> to(record_bytes);
        const double ratio = tavrin::bench::paired_time_ratio(
            [&] { same_frame = compose_frame(f, driver) == frame_driver_commands && same_frame; },
            [&] { copy_records(from, to); });
        if (!same_frame) {
            std::printf("composing 20 windows: the rounds did not compose the expected frame\n");
            return 1;
        }
        std::printf("composing 20 windows of 200 store commands (%llu driver commands): time / memcpy of 4000 "
                    "96-byte records = %.2f, median of interleaved rounds (aim: at most 5)\n",
                    static_cast<unsigned long long>(frame_driver_commands), ratio);
    }
    benchmark::Shutdown();
    return 0;
}
