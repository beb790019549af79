// Messages through a plain host server's opcode table to a handler that does
// nothing (log-ipc off), against a loop of std::function calls; a handle
// added to a session's table (into the slot just freed) at 10^3, 10^4 and
// 6 x 10^4 live handles, against the 10^3 case.
#include "support/harness.h"

#include <services/context.h>
#include <services/framework/object.h>

#include <kernel/server.h>
#include <kernel/session.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Times three operations under Google Benchmark and has main turn the results into ratios. The
// message benchmark owns a server_world, whose session sends to a noop_server, and the server's
// count of handled messages shows afterwards whether one was lost. The table benchmark keeps its
// handle count constant by pairing a remove with an add. ratio_reporter stores times under the
// benchmarks' run names, and main looks them up by those same strings, so a renamed benchmark or a
// changed argument makes its line vanish without an error.
class noop_server : public service::server {
public:
    u64 handled = 0;

    explicit noop_server(kernel_system *kern)
        : service::server(kern, nullptr, nullptr, "NoopServer", true, false, service::share_mode::share_global) {
        register_ipc_func(1, {[this](service::ipc_context &) { ++handled; }, "Noop::call"});
    }
};

// The harness is declared first and so destroyed last; svr and ss are plain pointers to objects
// its kernel created.
struct server_world {
    kernel::test::kernel_harness h;
    noop_server *svr = nullptr;
    service::session *ss = nullptr;

    server_world() {
        service::install_framework();
        kernel::process *pr = h.make_process("Client");
        h.run_as(h.keep(h.make_thread(pr, "Main")));
        svr = h.kern->create<noop_server>();
        ss = h.keep(h.kern->create<service::session>(svr, 0));
    }
};

void bm_std_function_call(benchmark::State &state) {
    u64 calls = 0;
    std::function<void()> fn = [&calls] { ++calls; };
    // Hides the target from the optimiser, which could otherwise inline the lambda and leave no
    // std::function call to time.
    benchmark::DoNotOptimize(fn);
    for (auto _ : state) {
        fn();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(calls);
}

void bm_message_to_noop_handler(benchmark::State &state) {
    // The library may call this function several times while it settles on an iteration count. The
    // static world is built once and its counter runs on, which is why the check below works on a
    // difference from before.
    static server_world w;
    const u64 before = w.svr->handled;
    const ipc_arg args(1, 2, 3, 4, 0);
    for (auto _ : state) {
        w.ss->send_receive(1, args, 0);
        // Sending and handling happen in turn on the same host thread, so one iteration covers
        // both halves of a message.
        w.svr->process_accepted_msg();
    }
    if (w.svr->handled - before != static_cast<u64>(state.iterations())) {
        state.SkipWithError("a message missed its handler");
    }
}

struct bench_object : public epoc::ref_count_object {};

void bm_object_table_add(benchmark::State &state) {
    const auto live = static_cast<u32>(state.range(0));
    service::normal_object_container con;
    auto *object = con.make_new<bench_object>();
    // Every handle refers to this one object, so the runs differ in table size and not in the
    // number of objects. The extra reference is the benchmark's own, besides the table's handles.
    object->ref();
    epoc::object_table table;
    std::vector<u32> handles(live);
    for (u32 i = 0; i < live; ++i) {
        handles[i] = table.add(object);
    }
    u32 at = 0;
    for (auto _ : state) {
        // Slot after slot across the whole table, each freed and found again
        // as the lowest free one; in order, so that the figure is the table's
        // work rather than cache misses of the walk.
        at = at + 1 == live ? 0 : at + 1;
        table.remove(handles[at]);
        // The new handle must replace the old one, because the next pass over the table removes
        // whatever is stored here. With 1000 handles the index runs 1, 2, up to 999, then 0.
        handles[at] = table.add(object);
        benchmark::DoNotOptimize(handles[at]);
    }
    if (table.live_count() != live) {
        state.SkipWithError("the table lost a handle");
    }
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    // Prints as usual, then records. A run that ended in an error is left out, so main finds no
    // time for it.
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

BENCHMARK(bm_std_function_call);
BENCHMARK(bm_message_to_noop_handler);
BENCHMARK(bm_object_table_add)->Arg(1000)->Arg(10000)->Arg(60000);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto &t = reporter.times;
    // Indexing the map with an absent name yields 0, so the checks for values above 0 skip
    // benchmarks that failed or were filtered out.
    const double fn = t["bm_std_function_call"];
    const double msg = t["bm_message_to_noop_handler"];
    if (fn > 0 && msg > 0) {
        // Times are in nanoseconds, the library's default unit: 250 ns per message prints as
        // 4,000,000 per second.
        std::printf("messages through process_accepted_msg to a no-op handler: %.0f per second, %.1f ns each, "
                    "%.1f x a std::function call\n",
            1e9 / msg, msg, msg / fn);
    }
    const double base = t["bm_object_table_add/1000"];
    for (const char *n : {"1000", "10000", "60000"}) {
        const double at = t[std::string("bm_object_table_add/") + n];
        if (base > 0 && at > 0) {
            std::printf("object_table::add into a freed slot at %s live handles: %.1f ns, %.2f x the 1000 case\n", n,
                at, at / base);
        }
    }
    benchmark::Shutdown();
    return 0;
}
