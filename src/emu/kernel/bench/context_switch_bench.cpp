// Context switch between threads of two processes, against copying 83 words
// and flushing a 512-entry table.
#include "support/harness.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

// A core whose context and TLB operations cost what a real backend's do at
// least: the 83-word copy and a 512-entry table flush.
class costed_core : public test::mock_core {
    thread_context ctx_{};
    std::array<u64, 512> tlb_{};

public:
    void save_context(thread_context &c) override { c = ctx_; }
    void load_context(const thread_context &c) override { ctx_ = c; }
    void flush_tlb() override { tlb_.fill(0); }
    void set_asid(u32) override {}
    u64 sum() const { return tlb_[7] + ctx_.cpu_registers[0]; }
};

template <typename F>
double ns_per(F &&f, int iterations) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) {
        f();
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations;
}

} // namespace

int main() {
    constexpr int iterations = 2000000;
    ntimer timing(484000000);
    costed_core core;
    kernel_settings settings;
    settings.cpu_load_save = false;
    kernel_system kern(&timing, &core, &settings);
    auto *p1 = kern.create<process>(nullptr, "A", u"", u"");
    auto *p2 = kern.create<process>(nullptr, "B", u"", u"");
    auto *a = kern.create<thread>(nullptr, &timing, p1, access_type::local_access, "a", 0, 0x1000, 0, 0, true, 0, 0,
                                  0);
    auto *b = kern.create<thread>(nullptr, &timing, p2, access_type::local_access, "b", 0, 0x1000, 0, 0, true, 0, 0,
                                  0);
    auto *sched = kern.get_thread_scheduler();
    a->resume();
    sched->reschedule();
    b->resume();
    const double sw = ns_per(
        [&] {
            thread *cur = sched->current_thread();
            cur->add_ticks(cur->time_slice);
            sched->reschedule();
        },
        iterations);

    arm::core::thread_context src{}, dst{};
    std::array<u64, 512> table{};
    volatile u64 sink = 0;
    const double base = ns_per(
        [&] {
            src.cpu_registers[0]++;
            std::memcpy(&dst, &src, sizeof(dst));
            table.fill(0);
            sink = sink + dst.cpu_registers[0] + table[3];
        },
        iterations);

    std::printf("context switch between two processes: %.1f ns, baseline (83-word copy + 512-entry flush): %.1f ns, "
                "ratio %.2f\n",
                sw, base, sw / base);
    return core.sum() == 12345 ? 1 : 0;
}
