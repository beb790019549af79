// Reads and writes of 4 KiB and 64 KiB through a file subsession's messages,
// beside pread and pwrite of the same host file (in the page cache), printed
// in MB/s and as ratios to those peers. The client's buffers lie in a chunk
// of the real memory model, whose pages follow on in host memory as they do
// when the emulator runs.
#include "support/model_kernel.h"

#include <services/fs/fs.h>

#include <bridge/guest_copy.h>
#include <kernel/scheduler.h>
#include <kernel/session.h>
#include <kernel/thread.h>
#include <vfs/vfs.h>

#include "support/config_test_support.h"

#include "paired_ratio.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// Compares file requests sent to the emulated file server with direct host calls on the same 4 MiB
// file. One shared world holds the file open on both sides, together with the client chunk that
// carries descriptors and data. Four small functors each perform one transfer and advance their
// own offset. Google Benchmark times them for the MB/s columns, then main runs fresh ones in
// alternating blocks for the speed ratios. World construction may stop early, so main checks ready
// before it registers anything.
constexpr u64 file_size = 4 << 20;
// Offsets in the client's chunk.
constexpr u32 chunk_size = 0x80000;
// The areas must not overlap at the largest size. A 64 KiB read buffer with its 8-byte header ends
// at 0x40008, below write_at, and the write buffer with its 4-byte header ends at 0x60004, inside
// the chunk.
constexpr u32 status_at = 0x100;
constexpr u32 name_at = 0x1000;
constexpr u32 handle_at = 0x1800;
constexpr u32 read_at = 0x30000;
constexpr u32 write_at = 0x50000;
// Argument kinds, three bits each, shifted by three times the argument's index. A read packs des8
// and three values as 4 + 8 + 64 + 512 = 588.
constexpr u32 value = 1;
constexpr u32 des8 = 4;
constexpr u32 des16 = 5;

struct world {
    test::data_dir dir;
    io_system io;
    std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "XY-01");
    kernel::test::model_kernel k{mem::mem_model_type_multiple};
    kernel::process *pr = nullptr;
    // base, status and the two descriptor fields are guest addresses; base_host is the host
    // pointer to the same memory as base.
    address base = 0;
    u8 *base_host = nullptr;
    address status = 0;
    address read_des = 0;
    address write_des = 0;
    fs_server *svr = nullptr;
    service::session *ss = nullptr;
    u32 handle = 0;
    int fd = -1;
    // Stays false unless both the server's open and the host's open succeed; the early returns in
    // the constructor leave it so.
    bool ready = false;

    world() {
        fs::create_directories(dir.file("c/data"));
        {
            // The inner block closes the stream, and so flushes it, before the server or the host
            // opens the file. Four blocks of 1 MiB are written.
            std::ofstream out(dir.file("c/data/bench.bin"), std::ios::binary);
            const std::vector<char> block(1 << 20, 'b');
            for (u64 at = 0; at < file_size; at += block.size()) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        io.add_filesystem(physical);
        io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal, host_path(dir.file("c")));
        service::install_framework();
        pr = k.make_process("Client");
        pr->increase_access_count();
        if (!k.mmu->set_current_addr_space(*pr->asid)) {
            return;
        }
        kernel::thread *main = k.kern->create<kernel::thread>(k.mem.get(), &k.timing, pr,
            kernel::access_type::local_access, "Main", 0x1000, 0x2000, 0x1000, 0x10000, false, 0, 0, 0);
        main->increase_access_count();
        run_as(main);
        kernel::chunk *c = k.make_chunk(pr, kernel::chunk_type::normal, kernel::chunk_access::local, 0, chunk_size,
                                        chunk_size);
        // A failure at any step carries on as 0 or null: no chunk gives base 0, which gives a null
        // base_host, and the constructor returns.
        base = c ? c->base(pr) : 0;
        base_host = base ? static_cast<u8 *>(pr->get_ptr_on_addr_space(base)) : nullptr;
        if (!base_host) {
            return;
        }
        status = base + status_at;
        read_des = base + read_at;
        write_des = base + write_at;
        svr = k.kern->create<fs_server>(&io);
        ss = k.kern->create<service::session>(svr, 0);
        ss->increase_access_count();
        send(-1, ipc_arg());
        const std::u16string name = u"C:\\data\\bench.bin";
        const address name_des = base + name_at;
        const address handle_des = base + handle_at;
        set_word(name_des, static_cast<u32>(name.size()));
        // The length word above counts characters and this call takes bytes: 17 characters, 34
        // bytes.
        hle::write_guest(pr, name_des + 4, name.data(), name.size() * 2);
        // Header of a buffer for the server to fill: kind 3 with length 0, then room for 4 bytes.
        // The handle lands after these two words, at offset 8.
        set_word(handle_des, 3u << 28);
        set_word(handle_des + 4, 4);
        ready = send(30, ipc_arg(static_cast<s32>(name_des), 0x202, 0, static_cast<s32>(handle_des),
                             des16 | value << 3 | des8 << 9)) == 0;
        handle = word(handle_des + 8);
        // A second, independent opening of the same host file, used by the pread and pwrite peers.
        fd = ::open(dir.file("c/data/bench.bin").c_str(), O_RDWR);
        ready = ready && fd >= 0;
    }
    ~world() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Makes thr the current thread. One that is marked ready or running without being ready_linked
    // is first set back to waiting, so that dewait is given a waiting thread; the context switch
    // comes last.
    void run_as(kernel::thread *thr) {
        auto *sched = k.kern->get_thread_scheduler();
        if (!thr->ready_linked) {
            if (thr->state == kernel::thread_state::ready || thr->state == kernel::thread_state::run) {
                thr->state = kernel::thread_state::wait;
            }
            sched->dewait(thr);
        }
        sched->switch_context(sched->current_thread(), thr);
    }

    // The client's own stores and loads, as its code makes them: straight
    // into the chunk's host memory, which does not move while it lives.
    u8 *host(address at) const { return base_host + (at - base); }
    // The address must lie inside the chunk, since its distance from base is applied to the host
    // pointer as it stands. memcpy avoids alignment and aliasing trouble.
    void set_word(address at, u32 v) { std::memcpy(host(at), &v, 4); }
    u32 word(address at) const {
        u32 v = 0;
        std::memcpy(&v, host(at), 4);
        return v;
    }

    s32 send(int function, const ipc_arg &args) {
        // Overwrites the last result, so a request that is never completed returns a nonzero code
        // and counts as failed.
        set_word(status, 0x80000001u);
        ss->send_receive(function, args, status);
        svr->process_accepted_msg();
        return static_cast<s32>(word(status));
    }
};

world &shared_world() {
    static world w;
    return w;
}

// One call of each kind, walking through the file; false when it fails.
struct fs_reader {
    world &w;
    u32 size;
    u64 at = 0;
    bool operator()() {
        // The header is reset before every read, giving the server an empty buffer with room for
        // size bytes.
        w.set_word(w.read_des, 3u << 28);
        w.set_word(w.read_des + 4, size);
        const bool ok = w.send(34, ipc_arg(static_cast<s32>(w.read_des), static_cast<s32>(size), static_cast<s32>(at),
                                       static_cast<s32>(w.handle), des8 | value << 3 | value << 6 | value << 9)) == 0;
        // The file size is a multiple of both transfer sizes, so no call crosses the end: the
        // offset returns to 0 after 1024 calls of 4 KiB or 64 calls of 64 KiB. A size that does
        // not divide 4 MiB would give short reads near the end.
        at = (at + size) % file_size;
        return ok;
    }
};

struct fs_writer {
    world &w;
    u32 size;
    u64 at = 0;
    fs_writer(world &w, u32 size)
        : w(w)
        , size(size) {
        // The length word is set once here and not per call. It lies in guest memory shared by all
        // writers, so the writer built last decides it, and writers of different sizes must not be
        // used in turn.
        w.set_word(w.write_des, size);
    }
    bool operator()() {
        const bool ok = w.send(35, ipc_arg(static_cast<s32>(w.write_des), static_cast<s32>(size), static_cast<s32>(at),
                                       static_cast<s32>(w.handle), des8 | value << 3 | value << 6 | value << 9)) == 0;
        at = (at + size) % file_size;
        return ok;
    }
};

struct host_reader {
    int fd;
    std::vector<u8> buffer;
    u64 at = 0;
    host_reader(int fd, u32 size)
        : fd(fd)
        , buffer(size) {}
    bool operator()() {
        // A short read counts as a failure, since the rate assumes full transfers.
        const bool ok = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)) ==
                        static_cast<ssize_t>(buffer.size());
        benchmark::DoNotOptimize(buffer.data());
        at = (at + buffer.size()) % file_size;
        return ok;
    }
};

struct host_writer {
    int fd;
    std::vector<u8> buffer;
    u64 at = 0;
    host_writer(int fd, u32 size)
        : fd(fd)
        , buffer(size, 'w') {}
    bool operator()() {
        // Offset plus size never passes the end of the file, so writing does not make it grow and
        // the readers keep their full range.
        const bool ok = ::pwrite(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)) ==
                        static_cast<ssize_t>(buffer.size());
        at = (at + buffer.size()) % file_size;
        return ok;
    }
};

template <typename Op>
void run(benchmark::State &state, Op op, u32 size) {
    // op is taken by value, so every benchmark call starts again at offset 0.
    for (auto _ : state) {
        if (!op()) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}

u32 size_of(const benchmark::State &state) { return static_cast<u32>(state.range(0)); }

void fs_read(benchmark::State &state) { run(state, fs_reader{shared_world(), size_of(state)}, size_of(state)); }
void fs_write(benchmark::State &state) { run(state, fs_writer{shared_world(), size_of(state)}, size_of(state)); }
void host_pread(benchmark::State &state) { run(state, host_reader{shared_world().fd, size_of(state)}, size_of(state)); }
void host_pwrite(benchmark::State &state) {
    run(state, host_writer{shared_world().fd, size_of(state)}, size_of(state));
}

class rate_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            // Aggregate rows such as means are left out. The time kept is plain seconds per
            // iteration, whatever unit the console shows.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    if (!shared_world().ready) {
        std::fprintf(stderr, "the benchmark file could not be opened\n");
        return 1;
    }
    for (const int size : {4096, 65536}) {
        // The library appends the argument, giving names such as "fs_read/4096", which row
        // rebuilds for its lookups.
        benchmark::RegisterBenchmark("fs_read", fs_read)->Arg(size);
        benchmark::RegisterBenchmark("pread", host_pread)->Arg(size);
        benchmark::RegisterBenchmark("fs_write", fs_write)->Arg(size);
        benchmark::RegisterBenchmark("pwrite", host_pwrite)->Arg(size);
    }
    benchmark::Initialize(&argc, argv);
    rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The ratios from short blocks of the two calls in turn, so that both see
    // the same load; the MB/s columns are the runs above.
    std::printf("\nFile subsession (MB/s through the messages, MB/s of the host call, then their speed ratio as the\n"
                "median of interleaved blocks; same file, same run):\n");
    bool failed = false;
    const auto row = [&](const char *label, const char *ours, const char *peer, int size, auto &&ours_op,
                         auto &&peer_op) {
        const auto o = reporter.seconds.find(std::string(ours) + "/" + std::to_string(size));
        const auto p = reporter.seconds.find(std::string(peer) + "/" + std::to_string(size));
        // If either side has no time, as when a filter excluded it, the row is dropped before any
        // paired call is made.
        if (o == reporter.seconds.end() || p == reporter.seconds.end() || o->second <= 0 || p->second <= 0) {
            return;
        }
        bool ok = true;
        // The operation stands before ok on purpose: after one failure the calls still run and are
        // timed, whereas the opposite order would skip them and measure nothing.
        const double time_ratio = tavrin::bench::paired_time_ratio([&] { ok = ours_op() && ok; },
                                                                   [&] { ok = peer_op() && ok; });
        failed = failed || !ok;
        // Bytes over seconds over 1e6: 4096 bytes in 2 us is 2048 MB/s. The time ratio is inverted
        // into a speed ratio, so 1.25 prints as 0.80 and values below 1 mean the server is slower.
        std::printf("  %-28s %9.1f %9.1f %7.2f\n", label, size / o->second / 1e6, size / p->second / 1e6,
                    1.0 / time_ratio);
    };
    world &w = shared_world();
    // The functors are temporaries that live for this one call, so each row begins at offset 0 and
    // a writer's length word is set just before its own row.
    row("read 4 KiB vs pread", "fs_read", "pread", 4096, fs_reader{w, 4096}, host_reader{w.fd, 4096});
    row("read 64 KiB vs pread", "fs_read", "pread", 65536, fs_reader{w, 65536}, host_reader{w.fd, 65536});
    row("write 4 KiB vs pwrite", "fs_write", "pwrite", 4096, fs_writer{w, 4096}, host_writer{w.fd, 4096});
    row("write 64 KiB vs pwrite", "fs_write", "pwrite", 65536, fs_writer{w, 65536}, host_writer{w.fd, 65536});
    if (failed) {
        std::fprintf(stderr, "a call failed while the ratios were taken\n");
        return 1;
    }
    return 0;
}
