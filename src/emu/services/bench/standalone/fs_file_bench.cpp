// Reads and writes of 4 KiB and 64 KiB through a file subsession's messages,
// beside pread and pwrite of the same host file (in the page cache), printed
// in MB/s and as ratios to those peers.
#include "support/harness.h"

#include <services/fs/fs.h>

#include <kernel/session.h>
#include <vfs/vfs.h>

#include "support/config_test_support.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

constexpr u64 file_size = 4 << 20;
constexpr address status = 0x10100;
constexpr address name_des = 0x11000;
constexpr address handle_des = 0x11800;
constexpr address read_des = 0x30000;
constexpr address write_des = 0x50000;
constexpr u32 value = 1;
constexpr u32 des8 = 4;
constexpr u32 des16 = 5;

struct world {
    test::data_dir dir;
    io_system io;
    std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "XY-01");
    kernel::test::kernel_harness h;
    fs_server *svr = nullptr;
    service::session *ss = nullptr;
    u32 handle = 0;
    int fd = -1;
    bool ready = false;

    world() {
        fs::create_directories(dir.file("c/data"));
        {
            std::ofstream out(dir.file("c/data/bench.bin"), std::ios::binary);
            const std::vector<char> block(1 << 20, 'b');
            for (u64 at = 0; at < file_size; at += block.size()) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        io.add_filesystem(physical);
        io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal, host_path(dir.file("c")));
        h.mem.map(read_des, 0x40000);
        service::install_framework();
        kernel::process *pr = h.make_process("Client");
        h.run_as(h.keep(h.make_thread(pr, "Main")));
        svr = h.kern->create<fs_server>(&io);
        ss = h.keep(h.kern->create<service::session>(svr, 0));
        send(-1, ipc_arg());
        const std::u16string name = u"C:\\data\\bench.bin";
        h.mem.set_word(name_des, static_cast<u32>(name.size()));
        h.mem.write(name_des + 4, name.data(), static_cast<u32>(name.size() * 2));
        h.mem.set_word(handle_des, 3u << 28);
        h.mem.set_word(handle_des + 4, 4);
        ready = send(30, ipc_arg(static_cast<s32>(name_des), 0x202, 0, static_cast<s32>(handle_des),
                             des16 | value << 3 | des8 << 9)) == 0;
        handle = h.mem.word(handle_des + 8);
        fd = ::open(dir.file("c/data/bench.bin").c_str(), O_RDWR);
        ready = ready && fd >= 0;
    }
    ~world() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    s32 send(int function, const ipc_arg &args) {
        h.mem.set_word(status, 0x80000001u);
        ss->send_receive(function, args, status);
        svr->process_accepted_msg();
        return static_cast<s32>(h.mem.word(status));
    }
};

world &shared_world() {
    static world w;
    return w;
}

void fs_read(benchmark::State &state) {
    world &w = shared_world();
    const u32 size = static_cast<u32>(state.range(0));
    u64 at = 0;
    for (auto _ : state) {
        w.h.mem.set_word(read_des, 3u << 28);
        w.h.mem.set_word(read_des + 4, size);
        if (w.send(34, ipc_arg(static_cast<s32>(read_des), static_cast<s32>(size), static_cast<s32>(at),
                           static_cast<s32>(w.handle), des8 | value << 3 | value << 6 | value << 9)) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        at = (at + size) % file_size;
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}

void fs_write(benchmark::State &state) {
    world &w = shared_world();
    const u32 size = static_cast<u32>(state.range(0));
    w.h.mem.set_word(write_des, size);
    u64 at = 0;
    for (auto _ : state) {
        if (w.send(35, ipc_arg(static_cast<s32>(write_des), static_cast<s32>(size), static_cast<s32>(at),
                           static_cast<s32>(w.handle), des8 | value << 3 | value << 6 | value << 9)) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        at = (at + size) % file_size;
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}

void host_pread(benchmark::State &state) {
    world &w = shared_world();
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::vector<u8> buffer(size);
    u64 at = 0;
    for (auto _ : state) {
        if (::pread(w.fd, buffer.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        at = (at + size) % file_size;
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}

void host_pwrite(benchmark::State &state) {
    world &w = shared_world();
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::vector<u8> buffer(size, 'w');
    u64 at = 0;
    for (auto _ : state) {
        if (::pwrite(w.fd, buffer.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) {
            state.SkipWithError("pwrite failed");
            break;
        }
        at = (at + size) % file_size;
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}

class rate_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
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
        benchmark::RegisterBenchmark("fs_read", fs_read)->Arg(size);
        benchmark::RegisterBenchmark("pread", host_pread)->Arg(size);
        benchmark::RegisterBenchmark("fs_write", fs_write)->Arg(size);
        benchmark::RegisterBenchmark("pwrite", host_pwrite)->Arg(size);
    }
    benchmark::Initialize(&argc, argv);
    rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nFile subsession (MB/s through the messages, MB/s of the host call, ratio; same file, same run):\n");
    const auto row = [&](const char *label, const char *ours, const char *peer, int size) {
        const auto o = reporter.seconds.find(std::string(ours) + "/" + std::to_string(size));
        const auto p = reporter.seconds.find(std::string(peer) + "/" + std::to_string(size));
        if (o == reporter.seconds.end() || p == reporter.seconds.end() || o->second <= 0 || p->second <= 0) {
            return;
        }
        const double ours_mbs = size / o->second / 1e6;
        const double peer_mbs = size / p->second / 1e6;
        std::printf("  %-28s %9.1f %9.1f %7.2f\n", label, ours_mbs, peer_mbs, ours_mbs / peer_mbs);
    };
    row("read 4 KiB vs pread", "fs_read", "pread", 4096);
    row("read 64 KiB vs pread", "fs_read", "pread", 65536);
    row("write 4 KiB vs pwrite", "fs_write", "pwrite", 4096);
    row("write 64 KiB vs pwrite", "fs_write", "pwrite", 65536);
    return 0;
}
