// The MMU's read callback as a core calls it after a TLB miss (translation,
// copy and TLB fill), against a bare two-level array lookup plus copy.
#include <mem/memory_system.h>
#include <mem/mmu.h>

#include <support/recording_core.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// A core whose TLB is a plain 512-entry array, as the JIT's is.
class array_tlb_core : public mem::test::recording_core {
public:
    // A page number has at most 20 bits, so the initial tag cannot equal one and an unused entry
    // matches no address.
    struct entry {
        u32 tag = 0xFFFFFFFF;
        u8 *host = nullptr;
    };
    std::array<entry, 512> entries{};

    // The low nine bits of the page number pick the slot: 0x00403000 is page 0x403 and goes to
    // slot 3. A later page with the same low bits replaces it.
    void set_tlb_page(u32 address, u8 *host, prot) override {
        entries[(address >> 12) & 511] = {address >> 12, host};
    }
};

constexpr u32 pages = 64;

// Member order matters: `mem` takes the address of `conf`, and `chunk` is declared after `mem` so
// that it is destroyed first.
struct fixture {
    mem::settings conf;
    mem::memory_system_impl mem{nullptr, &conf, mem::mem_model_type_multiple, false};
    array_tlb_core core;
    std::unique_ptr<mem::mem_model_chunk> chunk;
    u32 base = 0;

    // The same shape as the model's tables, without the model.
    std::vector<mem::page_table *> dir = std::vector<mem::page_table *>(4096, nullptr);
    mem::page_table table{0, 12};
    std::vector<u8> host = std::vector<u8>(pages * 0x1000);

    fixture() {
        mem.get_mmu(&core);
        chunk = mem::make_new_mem_model_chunk(mem.get_control(), 0, mem::mem_model_type_multiple);
        mem::mem_model_chunk_creation_info info;
        info.size = pages * 0x1000;
        info.flags = mem::chunk_region_global | mem::chunk_type_normal;
        info.perm = prot::read_write;
        chunk->do_create(info);
        chunk->adjust(0xFFFFFFFF, pages * 0x1000);
        base = chunk->base(nullptr);
        // Entries are filled from index 0, while the lookup takes its index from the address, so
        // `base` has to be a multiple of 0x100000. The 64 pages then fit in this one table.
        for (u32 i = 0; i < pages; i++) {
            table.pages[i].host_addr = host.data() + i * 0x1000;
        }
        dir[base >> 20] = &table;
    }
};

// Built on the first call, which both benchmarks make before their timed loop.
fixture &shared() {
    static fixture f;
    return f;
}

void bm_bare_two_level_lookup(benchmark::State &state) {
    auto &f = shared();
    u32 addr = f.base;
    u32 sum = 0;
    for (auto _ : state) {
        mem::page_table *t = f.dir[addr >> 20];
        u32 value;
        std::memcpy(&value, t->pages[(addr >> 12) & 0xFF].host_addr + (addr & 0xFFF), 4);
        sum += value;
        // Each step goes one page and four bytes on, wrapping at 0x40000: offset 0x3F0FC is
        // followed by 0x100. Offsets stay multiples of 4, so no read crosses a page.
        addr = f.base + ((addr + 0x1004 - f.base) % (pages * 0x1000));
        benchmark::DoNotOptimize(addr);
    }
    benchmark::DoNotOptimize(sum);
}

void bm_mmu_read_after_tlb_miss(benchmark::State &state) {
    auto &f = shared();
    u32 addr = f.base;
    u32 sum = 0;
    for (auto _ : state) {
        u32 value;
        // Nothing looks in the core's TLB entries first, so every iteration pays for the callback.
        f.core.read_32bit(addr, &value);
        sum += value;
        addr = f.base + ((addr + 0x1004 - f.base) % (pages * 0x1000));
        benchmark::DoNotOptimize(addr);
    }
    benchmark::DoNotOptimize(sum);
}

BENCHMARK(bm_bare_two_level_lookup);
BENCHMARK(bm_mmu_read_after_tlb_miss);

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    // The base class still prints the usual table; a repeated name keeps its last time.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto &t = reporter.times;
    const char *name = "bm_mmu_read_after_tlb_miss";
    const char *base = "bm_bare_two_level_lookup";
    // A filter on the command line can leave out either benchmark, and the ratio needs both.
    if (t.count(name) && t.count(base) && t[base] > 0) {
        std::printf("MMU read callback after a TLB miss: %.2f ns, %.2f x a bare two-level lookup plus copy\n", t[name],
            t[name] / t[base]);
    }
    benchmark::Shutdown();
    return 0;
}
