// An executive call to a trivial handler through the library manager, against
// an uncontended mutex lock and unlock plus a std::function call; an IPC round
// trip to a host echo server, against that executive call. The ratios are
// printed by the kernel benchmarks' main (context_switch_bench.cpp).
#include "support/echo_server.h"
#include "support/harness.h"

#include <kernel/libmanager.h>
#include <kernel/server.h>
#include <kernel/session.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <mutex>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

constexpr u32 svc_trivial = 0x10;
constexpr u32 svc_send_receive = 0x11;
constexpr u32 svc_wait_any_request = 0x12;

constexpr address client_status = 0x10100;
constexpr address src_desc = 0x10400;
constexpr address dst_desc = 0x10500;

using echo_server = test::echo_server;

// A kernel with a running client thread, the three executive calls and a
// session to the echo server.
struct svc_world {
    test::kernel_harness h;
    thread *client = nullptr;
    echo_server *echo = nullptr;
    service::session *ss = nullptr;
    hle::lib_manager *mngr = nullptr;
    u64 trivial_calls = 0;

    svc_world() {
        process *pr = h.make_process("Client");
        client = h.keep(h.make_thread(pr, "Main"));
        h.run_as(client);
        echo = h.kern->create<echo_server>();
        ss = h.keep(h.kern->create<service::session>(echo, 0));
        h.mem.set_word(src_desc, 5);
        h.mem.write(src_desc + 4, "hello", 5);
        mngr = h.kern->get_lib_manager();
        auto &table = mngr->get_svc_table();
        table[svc_trivial] = hle::epoc_import_func{
            [this](kernel_system *, process *, arm::core *) { ++trivial_calls; }, "Trivial"};
        // The host server serves each message as it is delivered.
        table[svc_send_receive] = hle::epoc_import_func{
            [this](kernel_system *, process *, arm::core *) {
                ss->send_receive(1, ipc_arg(static_cast<s32>(src_desc), static_cast<s32>(dst_desc), 0x24),
                                 client_status);
                echo->process_accepted_msg();
            },
            "SendReceive"};
        table[svc_wait_any_request] = hle::epoc_import_func{
            [this](kernel_system *, process *, arm::core *) { client->wait_for_any_request(); }, "WaitForAnyRequest"};
    }
};

svc_world &world() {
    static svc_world w;
    return w;
}

void bm_mutex_and_function_call(benchmark::State &state) {
    std::mutex m;
    u64 calls = 0;
    std::function<void()> fn = [&calls] { ++calls; };
    benchmark::DoNotOptimize(fn);
    for (auto _ : state) {
        m.lock();
        fn();
        m.unlock();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(calls);
}

void bm_svc_round_trip(benchmark::State &state) {
    svc_world &w = world();
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.mngr->call_svc(svc_trivial));
    }
    if (w.trivial_calls < static_cast<u64>(state.iterations())) {
        state.SkipWithError("the trivial handler was not reached");
    }
}

void bm_ipc_round_trip(benchmark::State &state) {
    svc_world &w = world();
    const s32 before = w.client->request_count();
    for (auto _ : state) {
        w.mngr->call_svc(svc_send_receive);
        w.mngr->call_svc(svc_wait_any_request);
    }
    // Each reply was written and its signal taken by the wait.
    if (w.h.mem.word(client_status) != 5 || w.client->request_count() != before) {
        state.SkipWithError("the echo server did not complete the request");
    }
}

} // namespace

BENCHMARK(bm_mutex_and_function_call);
BENCHMARK(bm_svc_round_trip);
BENCHMARK(bm_ipc_round_trip);
