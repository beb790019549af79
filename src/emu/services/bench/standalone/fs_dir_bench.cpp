// A folder of 1,000 files listed through a file-server session's messages
// (open, packed reads into an 8 KiB buffer until the end, close), beside
// opendir, readdir and stat of the same host folder; printed as entries per
// second and their ratio.
#include "support/harness.h"

#include <services/fs/fs.h>

#include <kernel/session.h>

#include <vfs/vfs.h>

#include "support/config_test_support.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>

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

// Lists one generated host folder in two ways and compares the speeds. A single dir_world, shared
// by both benchmarks, mounts the folder as drive C for a file server and plays the client. Its
// list_once writes descriptors into guest memory, passes requests through send, and counts entries
// by walking the packed replies, while the peer benchmark walks the same folder with host calls.
// Both must find exactly entry_count entries or the run is marked as failed. main combines the
// recorded times.
constexpr int entry_count = 1000;
constexpr address status_at = 0x10100;
constexpr address name_at = 0x11000;
constexpr address uid_at = 0x11800;
constexpr address handle_at = 0x11C00;
constexpr address packed_at = 0x12000;
constexpr u32 packed_room = 8192;

// Packs three bits per argument, with argument 0 lowest. The open request in list_once gives 7 +
// (1 << 3) + (6 << 6) + (4 << 9) = 2447.
constexpr u32 arg_flags(int index, u32 type) { return type << (3 * index); }

struct dir_world {
    test::data_dir dir;
    kernel::test::kernel_harness h{12};
    io_system io;
    std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "XY-01");
    fs_server *svr = nullptr;
    service::session *ss = nullptr;
    std::string folder;

    dir_world() {
        service::install_framework();
        kernel::process *pr = h.make_process("Client");
        h.run_as(h.keep(h.make_thread(pr, "Main")));
        folder = dir.file("c/list");
        fs::create_directories(folder);
        for (int i = 0; i < entry_count; ++i) {
            // Sizes cycle from 0 to 63 bytes, so file0.dat and file64.dat are both empty.
            std::ofstream(folder + "/file" + std::to_string(i) + ".dat") << std::string(static_cast<std::size_t>(i % 64), 'x');
        }
        io.add_filesystem(physical);
        io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal, host_path(dir.file("c")));
        svr = h.kern->create<fs_server>(&io);
        ss = h.keep(h.kern->create<service::session>(svr, 0));
        send(-1, ipc_arg());
        const std::u16string pattern = u"C:\\list\\*";
        // The first word counts characters, while the write below it needs bytes: 9 characters
        // make 18 bytes of UTF-16, placed right after the length word.
        h.mem.set_word(name_at, static_cast<u32>(pattern.size()));
        h.mem.write(name_at + 4, pattern.data(), static_cast<u32>(pattern.size() * 2));
        h.mem.set_word(uid_at, 12);
        const u32 zeros[3] = {};
        h.mem.write(uid_at + 4, zeros, 12);
    }

    s32 send(int function, const ipc_arg &args) {
        // A preset value that is neither 0 nor -25 makes a request that was never completed count
        // as a failure, instead of showing the result of the previous one.
        h.mem.set_word(status_at, 0x80000001u);
        ss->send_receive(function, args, status_at);
        ss->get_server()->process_accepted_msg();
        return static_cast<s32>(h.mem.word(status_at));
    }

    // One whole listing; the entries read, or -1 on a failed request.
    int list_once() {
        // Layout of a buffer the server fills: a word with 3 in its top four bits and length 0, a
        // word with the room in bytes, then the data. The returned handle is therefore read at
        // offset 8.
        h.mem.set_word(handle_at, 3u << 28);
        h.mem.set_word(handle_at + 4, 4);
        if (send(49, ipc_arg(static_cast<s32>(name_at), 0, static_cast<s32>(uid_at), static_cast<s32>(handle_at),
                         arg_flags(0, 7) | arg_flags(1, 1) | arg_flags(2, 6) | arg_flags(3, 4))) != 0) {
            return -1;
        }
        const s32 handle = static_cast<s32>(h.mem.word(handle_at + 8));
        int entries = 0;
        for (;;) {
            // The header is rewritten before each read, so the length found afterwards belongs to
            // this reply and not to the one before.
            h.mem.set_word(packed_at, 3u << 28);
            h.mem.set_word(packed_at + 4, packed_room);
            const s32 code = send(51, ipc_arg(static_cast<s32>(packed_at), 0, 0, handle, arg_flags(0, 1) | arg_flags(3, 1)));
            const u32 length = h.mem.word(packed_at) & 0xFFFFFF;
            for (u32 at = 0; at + 32 <= length;) {
                // An entry is 32 fixed bytes, whose last word holds the name's length in
                // characters, then the UTF-16 name padded to a multiple of four. For file0.dat, 9
                // characters take 18 bytes, padded to 20, so the next entry starts 52 bytes on.
                // The 1,000 entries come to 55,600 bytes, which needs at least seven reads of 8
                // KiB.
                const u32 chars = h.mem.word(packed_at + 8 + at + 28) & 0xFFFFFFF;
                at += 32 + ((chars * 2 + 3) & ~3u);
                ++entries;
            }
            // -25 ends the listing. It is tested after the entries are counted, so entries that
            // arrive with the final reply are not lost.
            if (code == -25) {
                break;
            }
            if (code != 0) {
                return -1;
            }
        }
        send(27, ipc_arg(0, 0, 0, handle, arg_flags(3, 1)));
        return entries;
    }
};

dir_world &shared_world() {
    // Built on the first call and kept until exit, so creating the files and mounting the drive
    // happens once for both benchmarks.
    static dir_world w;
    return w;
}

void bm_list_through_messages(benchmark::State &state) {
    dir_world &w = shared_world();
    for (auto _ : state) {
        const int n = w.list_once();
        if (n != entry_count) {
            state.SkipWithError("the listing missed entries");
            // SkipWithError only marks the run; leaving the loop is up to the caller.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * entry_count);
}

void bm_readdir_and_stat(benchmark::State &state) {
    dir_world &w = shared_world();
    for (auto _ : state) {
        DIR *d = opendir(w.folder.c_str());
        int n = 0;
        while (const dirent *e = readdir(d)) {
            // Drops "." and "..", which readdir reports too. The generated names start with
            // "file", so none of them is lost here.
            if (e->d_name[0] == '.') {
                continue;
            }
            struct stat st {};
            stat((w.folder + "/" + e->d_name).c_str(), &st);
            // Keeps the stat result in use. Building the path string is part of the time measured
            // on this side.
            benchmark::DoNotOptimize(st.st_size);
            ++n;
        }
        closedir(d);
        if (n != entry_count) {
            state.SkipWithError("readdir missed entries");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * entry_count);
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (!r.error_occurred) {
                // The adjusted time is in the unit set at registration, here microseconds.
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
    }
};

} // namespace

// The 1e6 factors in main rely on this unit, and the ratio needs both benchmarks to share it.
BENCHMARK(bm_list_through_messages)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_readdir_and_stat)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.times["bm_list_through_messages"];
    const double peer = reporter.times["bm_readdir_and_stat"];
    // A filtered or failed benchmark reads as 0 and suppresses the line. With 2000 us for the
    // server and 1000 us for the host, the output is 500,000 entries per second and 0.50 x.
    if (ours > 0 && peer > 0) {
        // Times are per listing in microseconds.
        std::printf("directory listing of %d entries through the file server: %.0f entries per second, "
                    "%.2f x readdir plus stat (%.0f entries per second)\n",
            entry_count, entry_count * 1e6 / ours, peer / ours, entry_count * 1e6 / peer);
    }
    benchmark::Shutdown();
    return 0;
}
