// Round trips between a client and a server thread through the client-server
// calls, against two host threads handing a turn over through a futex; and
// a server's copy of its client's descriptor, against memcpy of the bytes,
// twice: over the harness's flat memory, which gives every page a host run of
// its own (the copy goes page by page on both sides), and over chunks of the
// real memory model, where each side is one run.
#include "support/echo_server.h"
#include "support/harness.h"
#include "support/model_kernel.h"

#include "bench_ratios.h"

#include <bridge/guest_copy.h>
#include <kernel/chunk.h>
#include <kernel/server.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/ipc.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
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

// One call through a handler's table entry. The copy benchmarks look the
// entry up once, as the kernel's dispatch finds it by number, not by name.
u32 call_entry(kernel_system *kern, test::mock_core &core, const hle::epoc_import_func &entry,
               std::initializer_list<u32> regs) {
    int i = 0;
    for (u32 r : regs) {
        core.set_reg(i++, r);
    }
    entry.func(kern, kern->crr_process(), &core);
    return core.get_reg(0);
}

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

    u32 svc(const char *name, std::initializer_list<u32> regs) { return svc(epoc::svc::all_handlers().at(name), regs); }
    u32 svc(const hle::epoc_import_func &entry, std::initializer_list<u32> regs) {
        return call_entry(h.kern.get(), h.core, entry, regs);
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
    const auto &copy = epoc::svc::all_handlers().at("message_ipc_copy");
    s32 copied = 0;
    for (auto _ : state) {
        copied = static_cast<s32>(w.svc(copy, {id, 0, copy_rec, 0}));
        benchmark::DoNotOptimize(copied);
    }
    if (copied != static_cast<s32>(size)) {
        state.SkipWithError("the copy did not move every byte");
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * size);
}

// The same copy over the real memory model: the client's descriptor and the
// server's buffer each in a chunk of its process, so that each is one host run
// as the emulator's memory gives it.
struct model_copy_world {
    test::model_kernel k{mem::mem_model_type_multiple};
    process *client_pr = k.make_process("Client");
    process *server_pr = k.make_process("Server");
    thread *client = make_thread(client_pr, "Main");
    thread *server_thr = make_thread(server_pr, "ServerMain");
    address client_base = data_chunk(client_pr);
    address server_base = data_chunk(server_pr);
    u32 id = 0;

    thread *make_thread(process *pr, const char *name) {
        thread *thr = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, name, 0x1000,
                                             0x1000, 0x1000, 0x4000, false, 0, 0, 0);
        thr->increase_access_count();
        return thr;
    }

    address data_chunk(process *pr) {
        chunk *c = k.make_chunk(pr, chunk_type::normal, chunk_access::local, 0, 2 * max_copy, 2 * max_copy);
        return c->base(pr);
    }

    void run_as(thread *thr) {
        auto *sched = k.kern->get_thread_scheduler();
        if (!thr->ready_linked) {
            if (thr->state == thread_state::ready || thr->state == thread_state::run) {
                thr->state = thread_state::wait;
            }
            sched->dewait(thr);
        }
        sched->switch_context(sched->current_thread(), thr);
    }

    u32 svc(const char *name, std::initializer_list<u32> regs) { return svc(epoc::svc::all_handlers().at(name), regs); }
    u32 svc(const hle::epoc_import_func &entry, std::initializer_list<u32> regs) {
        return call_entry(k.kern.get(), k.core, entry, regs);
    }

    void put(process *pr, address at, const void *bytes, std::size_t size) { hle::write_guest(pr, at, bytes, size); }
    void put_word(process *pr, address at, u32 v) { put(pr, at, &v, 4); }
    u32 word(process *pr, address at) { return hle::read_guest_value<u32>(pr, at).value_or(0); }

    // A modifiable client buffer of `size` bytes sent as argument 0 and
    // accepted by the server; the copy record set up in the server.
    explicit model_copy_world(u32 size) {
        const address name = client_base, args = client_base + 0x100, status = client_base + 0x200;
        const address des = client_base + 0x1000;
        const address recv = server_base, sstatus = server_base + 0x100, rec = server_base + 0x200;
        auto *svr = k.kern->create<service::server>(nullptr, server_thr, "GuestServer", false, false,
                                                    service::share_mode::share_global);
        run_as(server_thr);
        const u32 sh = k.kern->open_handle(svr, owner_type::thread);
        put_word(server_pr, sstatus, pending);
        svc("server_receive", {sh, sstatus, recv});
        run_as(client);
        put_word(client_pr, name, 11);
        put(client_pr, name + 4, "GuestServer", 11);
        const u32 session = svc("session_create", {name, 0, 0, 0});
        put_word(client_pr, des, (3u << 28) | size);
        put_word(client_pr, des + 4, size);
        std::vector<u8> fill(size, 0x5A);
        put(client_pr, des + 8, fill.data(), size);
        const u32 arg_words[5] = {des, 0, 0, 0, 4};
        put(client_pr, args, arg_words, sizeof(arg_words));
        put_word(client_pr, status, pending);
        svc("session_send", {session, 5, args, status});
        run_as(server_thr);
        id = word(server_pr, sstatus) == 0 ? word(server_pr, recv) : 0;
        const u32 record[3] = {server_base + 0x1000, size, 0};
        put(server_pr, rec, record, sizeof(record));
    }
    address record() const { return server_base + 0x200; }
};

void bm_message_ipc_copy_one_run(benchmark::State &state) {
    const u32 size = static_cast<u32>(state.range(0));
    model_copy_world w(size);
    const auto &copy = epoc::svc::all_handlers().at("message_ipc_copy");
    s32 copied = 0;
    for (auto _ : state) {
        copied = static_cast<s32>(w.svc(copy, {w.id, 0, w.record(), 0}));
        benchmark::DoNotOptimize(copied);
    }
    if (copied != static_cast<s32>(size)) {
        state.SkipWithError("the copy did not move every byte");
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * size);
}

// Laid out as the copies it is the baseline of: page-aligned buffers, the
// source 8 bytes in, past its descriptor's header. Vectors at whatever
// alignment the heap gives made the 4 KiB figure swing twofold between runs.
void bm_memcpy(benchmark::State &state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t page = 0x1000;
    std::vector<u8> from_store(size + 2 * page, 0x5A);
    std::vector<u8> to_store(size + 2 * page);
    auto page_aligned = [](std::vector<u8> &v) {
        const auto at = reinterpret_cast<std::uintptr_t>(v.data());
        return v.data() + ((page - at % page) % page);
    };
    const u8 *from = page_aligned(from_store) + 8;
    u8 *to = page_aligned(to_store);
    for (auto _ : state) {
        std::memcpy(to, from, size);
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
                        " bytes, the test harness's memory (a heap block per page, at any alignment): %.1f ns,"
                        " %.2f x the time of memcpy of the same bytes\n");
        add_bench_ratio({measured, baseline, texts.back().c_str()});
        texts.push_back(std::string("bm_message_ipc_copy_one_run/") + size);
        const char *one_run = texts.back().c_str();
        texts.push_back(std::string("message_ipc_copy of ") + size +
                        " bytes, chunks of the memory model: %.1f ns, %.2f x the time of memcpy of the same bytes\n");
        add_bench_ratio({one_run, baseline, texts.back().c_str()});
    }
    return 0;
}();

} // namespace

BENCHMARK(bm_futex_ping_pong)->UseRealTime();
BENCHMARK(bm_guest_server_round_trip);
BENCHMARK(bm_message_ipc_copy)->RangeMultiplier(4)->Range(4096, 1 << 20);
BENCHMARK(bm_message_ipc_copy_one_run)->RangeMultiplier(4)->Range(4096, 1 << 20);
BENCHMARK(bm_memcpy)->RangeMultiplier(4)->Range(4096, 1 << 20);
