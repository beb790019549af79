// Cost of one bridged call and throughput of the bounded guest copy against a
// plain host memcpy of the same bytes.
#include "support/fake_core.h"
#include "support/harness.h"
#include "support/model_kernel.h"

#include <bridge/bridge.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tavrin::hle {
namespace {

// Times bridged calls through the std::function that bridge() returns, with register arguments
// alone and then with stack words and host pointers added. Both handlers add what they receive to
// one running total, which goes to DoNotOptimize after the loop so that their work stays
// observable. The copy benchmarks run read_guest and memcpy over the same sizes, so their byte
// rates compare directly.
u64 sink = 0;

// d arrives in r3 as 3 and reads as true, because a bool in a register takes bit 0 only.
int four_words(kernel_system *, unsigned int a, int b, ptr<void> c, bool d) {
    sink += a + static_cast<u64>(b) + c.ptr_address + d;
    return b;
}
void seven_words(kernel_system *, int *a, int, int, int, unsigned int e, bool f, epoc::security_info *g) {
    sink += (a != nullptr) + e + f + (g != nullptr);
}

struct call_setup {
    kernel::test::kernel_harness h;
    test::fake_core core;
    kernel::process *pr = h.make_process("bench");
    call_setup() {
        // Entry 13 is SP, so the words stored from 0x18000 on become e = 5, f = true and g from
        // address 0x10030.
        core.regs = {0x10010, 2, 0x10020, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x18000, 0, 0};
        h.mem.set_word(0x18000, 5);
        h.mem.set_word(0x18004, 1);
        h.mem.set_word(0x18008, 0x10030);
    }
};

void register_arguments(benchmark::State &state) {
    call_setup s;
    auto f = bridge(&four_words);
    for (auto _ : state) {
        f(s.h.kern.get(), s.pr, &s.core);
        // The bridge wrote the result, 2, to R0; without this the next call would read a as 2.
        s.core.regs[0] = 0x10010;
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(register_arguments);

void stack_and_host_pointer_arguments(benchmark::State &state) {
    call_setup s;
    auto f = bridge(&seven_words);
    for (auto _ : state) {
        f(s.h.kern.get(), s.pr, &s.core);
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(stack_and_host_pointer_arguments);

// A committed chunk of the real memory model, as a server's buffer would be.
struct copy_setup {
    kernel::test::model_kernel k{mem::mem_model_type_multiple};
    kernel::process *pr = k.make_process("bench");
    kernel::chunk *c = k.make_chunk(pr, kernel::chunk_type::normal, kernel::chunk_access::local, 0, 0x101000,
                                    0x200000);
    // With 4 KiB pages even the smallest read, 4 KiB, crosses a page edge, so page_span gives null
    // and copy_range does the work. The 1 MiB read ends at offset 0x100010, inside the 0x101000
    // bytes.
    address base = c->base(pr) + 0x10; // not page aligned, as most copies are not
};

void guest_copy_read(benchmark::State &state) {
    copy_setup s;
    std::vector<u8> buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        if (!read_guest(s.pr, s.base, buffer.data(), buffer.size())) {
            state.SkipWithError("copy refused");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * state.range(0));
}
BENCHMARK(guest_copy_read)->RangeMultiplier(4)->Range(4 << 10, 1 << 20);

void host_memcpy(benchmark::State &state) {
    // The extra 0x10 bytes keep the offset source range inside the vector.
    std::vector<u8> from(static_cast<std::size_t>(state.range(0)) + 0x10), buffer(from.size());
    for (auto _ : state) {
        std::memcpy(buffer.data(), from.data() + 0x10, static_cast<std::size_t>(state.range(0)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * state.range(0));
}
BENCHMARK(host_memcpy)->RangeMultiplier(4)->Range(4 << 10, 1 << 20);

} // namespace
} // namespace tavrin::hle

BENCHMARK_MAIN();
