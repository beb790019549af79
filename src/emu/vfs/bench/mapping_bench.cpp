// Mapping a guest path on a folder whose listing is cached, against one
// host stat() of the path it resolves to; reading a ROM file from emulated
// memory, against memcpy of the same size; the journal rolling back a chain
// of folders one inside the next, against as many folders side by side.
#include <vfs/journal.h>
#include <vfs/physical.h>
#include <vfs/rom.h>
#include <vfs/vfs.h>

#include <support/vfs_test_support.h>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <map>
#include <memory>
#include <string>

using namespace tavrin;

namespace {

// A temporary host folder mounted as drive C for the mapping benchmarks. The target file sits
// among 64 others, so its folder lists 65 names and a look-up by another letter case has something
// to search through. `resolved` keeps the host spelling of the target.
struct fixture {
    test::temp_tree tree;
    std::shared_ptr<abstract_file_system> fs;
    std::string resolved;

    fixture() {
        tree.file("c/Private/10003A3F/Import/Apps/Demo_Reg.RSC", "x");
        for (int i = 0; i < 64; i++) {
            tree.file("c/Private/10003A3F/Import/Apps/other" + std::to_string(i) + ".rsc", "y");
        }
        fs = create_physical_filesystem(epocver::epoc94, "");
        fs->mount_volume_from_path(drive_c, drive_media::physical, 0, host_path(tree.path("c")));
        resolved = tree.path("c/Private/10003A3F/Import/Apps/Demo_Reg.RSC");
    }
};

// Built by the first benchmark that asks, before its timed loop starts, then shared by the others
// until the process ends.
fixture &shared() {
    static fixture f;
    return f;
}

void bm_host_stat(benchmark::State &state) {
    const std::string &path = shared().resolved;
    struct stat st {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::stat(path.c_str(), &st));
    }
}

// The path spells each name below the drive as the fixture created it, so only letter case
// separates this benchmark from the case-insensitive one.
void bm_map_exact(benchmark::State &state) {
    auto &fs = *shared().fs;
    const guest_path p(std::u16string(u"C:\\Private\\10003A3F\\Import\\Apps\\Demo_Reg.RSC"));
    for (auto _ : state) {
        auto mapped = fs.get_raw_path(p);
        benchmark::DoNotOptimize(mapped);
    }
}

void bm_map_case_insensitive(benchmark::State &state) {
    auto &fs = *shared().fs;
    const guest_path p(std::u16string(u"c:\\private\\10003a3f\\import\\apps\\demo_reg.rsc"));
    // Compares against the host's spelling, so demo_reg.rsc has to come back as Demo_Reg.RSC. This
    // untimed call also does the work the file system leaves to a drive's first use.
    if (fs.get_raw_path(p)->string() != shared().resolved) {
        // No return is needed: after an error is set, the loop below runs zero iterations.
        state.SkipWithError("case-insensitive mapping did not resolve");
    }
    for (auto _ : state) {
        auto mapped = fs.get_raw_path(p);
        benchmark::DoNotOptimize(mapped);
    }
}

// 65536 bytes, used by both the copy and the ROM read so that their ratio compares equal sizes.
constexpr std::size_t rom_read_size = 64 * 1024;

void bm_memcpy_64k(benchmark::State &state) {
    std::vector<std::uint8_t> from(rom_read_size, 0x5A);
    std::vector<std::uint8_t> to(rom_read_size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), rom_read_size);
        benchmark::DoNotOptimize(to.data());
        // Makes the copied bytes count as observed; otherwise the compiler could drop repeated
        // copies into the same buffer.
        benchmark::ClobberMemory();
    }
}

void bm_rom_file_read_64k(benchmark::State &state) {
    test::region_memory mem;
    auto &image = mem.map(0x80000000, 1 << 20);
    std::fill(image.begin(), image.end(), 0x5A);
    loader::rom rom;
    rom.header.rom_base = 0x80000000;
    rom.header.rom_size = 1 << 20;
    loader::rom_entry entry;
    // 64 KiB into the 1 MiB image: the file ends at 0x80020000, before the image's end at
    // 0x80100000, so the whole size is readable.
    entry.address_lin = 0x80010000;
    entry.size = rom_read_size;
    // The file keeps plain pointers to `mem` and `rom`, which are declared earlier and therefore
    // outlive it.
    rom_file f(&mem, &rom, entry, guest_path(std::u16string(u"Z:\\sys\\bin\\big.dll")));
    std::vector<std::uint8_t> to(rom_read_size);
    for (auto _ : state) {
        // A read moves the file position, so without this seek the second iteration would start at
        // the end and copy nothing.
        f.seek(0, file_seek_mode::beg);
        benchmark::DoNotOptimize(f.read_file(to.data(), 1, static_cast<u32>(rom_read_size)));
        benchmark::ClobberMemory();
    }
}

// Folders made after a mark and rolled back: `rollback_records` of them,
// each inside the last or all in one folder. Each record of the chain
// should cost about what a record side by side costs, not its depth.
constexpr int rollback_records = 256;

// Goes through io_system because the journal belongs to it. `tree` is declared first so that the
// host folder is removed only after the io_system is gone.
struct journal_world {
    test::temp_tree tree;
    io_system io;
    std::shared_ptr<abstract_file_system> fs;

    journal_world() {
        tree.dir("c");
        fs = create_physical_filesystem(epocver::epoc94, "");
        io.add_filesystem(fs);
        io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("c")));
    }
};

// The chain grows one path by two characters a step, from C:\top to 518 characters at depth 256.
// The other shape keeps all its folders directly in C:\top.
void run_rollbacks(benchmark::State &state, bool chain) {
    journal_world w;
    std::vector<guest_path> folders;
    std::u16string at = u"C:\\top";
    for (int i = 0; i < rollback_records; i++) {
        if (chain) {
            at += u"\\n";
            folders.emplace_back(at);
        } else {
            // The two letters are the remainder and quotient of i by 26, so names stay distinct
            // even when case is ignored: 0 gives nAa, 27 gives nBb, 255 gives nVj.
            folders.emplace_back(at + u"\\n" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                 std::u16string(1, static_cast<char16_t>(u'a' + i / 26)));
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        // The journal's layer refers to its owner only weakly, so the token stays in a local until
        // the rollback.
        const auto token = w.io.journal().mark();
        for (const auto &folder : folders) {
            // Must come before the creation: the journal has to record the folder as absent, or
            // the rollback would have no reason to remove it.
            w.io.journal().touch(folder);
            w.io.create_directories(folder);
        }
        state.ResumeTiming();
        // C:\top is never touched by name, yet it must vanish too, so that each iteration starts
        // from the same empty drive.
        if (!w.io.journal().rollback(token) || w.tree.exists("c/top")) {
            state.SkipWithError("the rollback did not take the folders away");
            break;
        }
    }
}

void bm_rollback_side_by_side(benchmark::State &state) {
    run_rollbacks(state, false);
}

void bm_rollback_chain(benchmark::State &state) {
    run_rollbacks(state, true);
}

BENCHMARK(bm_host_stat);
BENCHMARK(bm_map_exact);
BENCHMARK(bm_map_case_insensitive);
BENCHMARK(bm_memcpy_64k);
BENCHMARK(bm_rom_file_read_64k);
// Both rollback benchmarks need the same unit, since the reported times are expressed in it and
// main divides one by the other.
BENCHMARK(bm_rollback_side_by_side)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_rollback_chain)->Unit(benchmark::kMillisecond);

// Prints each mapping's time as a ratio to one stat().
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    std::map<std::string, double> cpu_times;

    // Keeps the usual console table and stores each time under its benchmark name; a later run of
    // the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            cpu_times[r.benchmark_name()] = r.GetAdjustedCPUTime();
        }
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto &times = reporter.times;
    // Prints nothing when either benchmark did not run, for example when a filter left it out, and
    // never divides by zero.
    auto ratio = [&](const char *name, const char *base, const char *what) {
        if (times.count(name) && times.count(base) && times[base] > 0) {
            std::printf("%s: %.2f x %s\n", name, times[name] / times[base], what);
        }
    };
    ratio("bm_map_exact", "bm_host_stat", "one host stat()");
    ratio("bm_map_case_insensitive", "bm_host_stat", "one host stat()");
    ratio("bm_rom_file_read_64k", "bm_memcpy_64k", "memcpy of 64 KiB");
    // In processor time: the host's own removals wait on its disk alike.
    if (reporter.cpu_times.count("bm_rollback_chain") && reporter.cpu_times["bm_rollback_side_by_side"] > 0) {
        // A missing side-by-side result reads as 0 from the map, which the condition above
        // rejects.
        std::printf("bm_rollback_chain: %.2f x as many folders side by side (processor time)\n",
            reporter.cpu_times["bm_rollback_chain"] / reporter.cpu_times["bm_rollback_side_by_side"]);
    }
    benchmark::Shutdown();
    return 0;
}
