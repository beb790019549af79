// Round trips between a client and a server thread through the client-server
// calls, against two host threads handing a turn over through a futex; and
// a server's copy of its client's descriptor, against memcpy of the bytes
// (the harness's flat memory gives every page a host run of its own, so the
// copy goes page by page through a bounce buffer).
#include "support/echo_server.h"
#include "support/harness.h"

#include "bench_ratios.h"

#include <kernel/server.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/ipc.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <initializer_list>
#include <thread>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

constexpr address client_status = 0x10100;
constexpr address server_status = 0x10200;
constexpr address recv_buf = 0x10300;
constexpr address arg_block = 0x10400;
constexpr address name_des = 0x10500;
constexpr address copy_rec = 0x10800;
constexpr address client_des = 0x100000;
constexpr address server_buf = 0x300000;
constexpr u32 max_copy = 1u << 20;
constexpr u32 pending = 0x80000001u;

// A client process and a server process with one thread each, a guest
// server and a session to it, driven through the handlers' table entries.
struct ping_world {
    test::kernel_harness h;
    thread *client = nullptr;
    thread *server_thr = nullptr;
    u32 server_handle = 0;
    u32 session = 0;

    ping_world() {
        client = h.keep(h.make_thread(h.make_process("Client"), "Main"));
        server_thr = h.keep(h.make_thread(h.make_process("Server"), "ServerMain"));
        h.mem.map(client_des, max_copy + 0x1000);
        h.mem.map(server_buf, max_copy);
        auto *svr = h.kern->create<service::server>(nullptr, server_thr, "GuestServer", false, false,
                                                    service::share_mode::share_global);
        h.run_as(server_thr);
        server_handle = h.kern->open_handle(svr, owner_type::thread);
        h.run_as(client);
        h.mem.set_word(name_des, 11);
        h.mem.write(name_des + 4, "GuestServer", 11);
        session = svc("session_create", {name_des, 0, 0, 0});
    }

    u32 svc(const char *name, std::initializer_list<u32> regs) {
        const auto &entry = epoc::svc::all_handlers().at(name);
        int i = 0;
        for (u32 r : regs) {
            h.core.set_reg(i++, r);
        }
        entry.func(h.kern.get(), h.kern->crr_process(), &h.core);
        return h.core.get_reg(0);
    }

    // Server posts a receive, client sends; answers the message id the
    // server got, or 0.
    u32 deliver(u32 flags, std::initializer_list<u32> args) {
        h.run_as(server_thr);
        h.mem.set_word(server_status, pending);
        svc("server_receive", {server_handle, server_status, recv_buf});
        h.run_as(client);
        int i = 0;
        for (u32 a : args) {
            h.mem.set_word(arg_block + 4 * i++, a);
        }
        for (; i < 4; ++i) {
            h.mem.set_word(arg_block + 4 * i, 0);
        }
        h.mem.set_word(arg_block + 16, flags);
        h.mem.set_word(client_status, pending);
        svc("session_send", {session, 5, arg_block, client_status});
        return h.mem.word(server_status) == 0 ? h.mem.word(recv_buf) : 0;
    }
};

void bm_futex_ping_pong(benchmark::State &state) {
    std::atomic<int> turn{0};
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            turn.wait(0);
            if (stop.load()) {
                return;
            }
            turn.store(0);
            turn.notify_one();
        }
    });
    for (auto _ : state) {
        turn.store(1);
        turn.notify_one();
        turn.wait(1);
    }
    stop.store(true);
    turn.store(1);
    turn.notify_one();
    partner.join();
}

void bm_guest_server_round_trip(benchmark::State &state) {
    ping_world w;
    for (auto _ : state) {
        const u32 id = w.deliver(0, {});
        w.h.run_as(w.server_thr);
        w.svc("message_complete", {id, 3});
        w.h.run_as(w.client);
        w.svc("wait_for_any_request", {});
    }
    if (w.h.mem.word(client_status) != 3) {
        state.SkipWithError("the guest server did not complete the message");
    }
}

void bm_message_ipc_copy(benchmark::State &state) {
    const u32 size = static_cast<u32>(state.range(0));
    ping_world w;
    // A modifiable client buffer descriptor of `size` bytes as argument 0.
    w.h.mem.set_word(client_des, (3u << 28) | size);
    w.h.mem.set_word(client_des + 4, size);
    std::vector<u8> fill(size, 0x5A);
    w.h.mem.write(client_des + 8, fill.data(), size);
    const u32 id = w.deliver(4, {client_des});
    w.h.run_as(w.server_thr);
    w.h.mem.set_word(copy_rec, server_buf);
    w.h.mem.set_word(copy_rec + 4, size);
    w.h.mem.set_word(copy_rec + 8, 0);
    s32 copied = 0;
    for (auto _ : state) {
        copied = static_cast<s32>(w.svc("message_ipc_copy", {id, 0, copy_rec, 0}));
        benchmark::DoNotOptimize(copied);
    }
    if (copied != static_cast<s32>(size)) {
        state.SkipWithError("the copy did not move every byte");
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * size);
}

void bm_memcpy(benchmark::State &state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::vector<u8> from(size, 0x5A);
    std::vector<u8> to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * static_cast<s64>(size));
}

[[maybe_unused]] const int ratios = [] {
    add_bench_ratio({"bm_ipc_round_trip", "bm_futex_ping_pong/real_time",
                     "IPC round trip to a host echo server: %.1f ns, %.2f x a futex ping-pong of two host threads\n"});
    add_bench_ratio({"bm_guest_server_round_trip", "bm_futex_ping_pong/real_time",
                     "IPC round trip to a guest server thread: %.1f ns, %.2f x a futex ping-pong of two host "
                     "threads\n"});
    // Kept for the program's life: the lines point into them.
    static std::deque<std::string> texts;
    for (const char *size : {"4096", "65536", "1048576"}) {
        texts.push_back(std::string("bm_message_ipc_copy/") + size);
        const char *measured = texts.back().c_str();
        texts.push_back(std::string("bm_memcpy/") + size);
        const char *baseline = texts.back().c_str();
        texts.push_back(std::string("message_ipc_copy of ") + size +
                        " bytes: %.1f ns, %.2f x the time of memcpy of the same bytes\n");
        add_bench_ratio({measured, baseline, texts.back().c_str()});
    }
    return 0;
}();

} // namespace

BENCHMARK(bm_futex_ping_pong)->UseRealTime();
BENCHMARK(bm_guest_server_round_trip);
BENCHMARK(bm_message_ipc_copy)->RangeMultiplier(4)->Range(4096, 1 << 20);
BENCHMARK(bm_memcpy)->RangeMultiplier(4)->Range(4096, 1 << 20);
