#pragma once

#include "support/mock_core.h"

#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/sync.h>
#include <kernel/thread.h>

#include <mem/mem.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace tavrin::kernel::test {

// Guest memory made of pages mapped on request; one view for every process.
// Pages are found through a two-level index, as cheaply as through the
// model's page tables: a tree search per access would weigh on the benches.
class flat_guest_memory : public memory_system {
    using leaf = std::array<u8 *, 1024>;

    std::map<u32, std::vector<u8>> pages_;
    std::array<std::unique_ptr<leaf>, 1024> index_;

    u8 *&slot(address page) {
        std::unique_ptr<leaf> &l = index_[page >> 22];
        if (!l) {
            l = std::make_unique<leaf>();
        }
        return (*l)[(page >> 12) & 0x3FF];
    }

public:
    void map(address base, u32 size) {
        for (u32 p = base & ~0xFFFu; p < base + size; p += 0x1000) {
            std::vector<u8> &bytes = pages_[p];
            bytes.resize(0x1000);
            slot(p) = bytes.data();
        }
    }
    void unmap(address base) {
        pages_.erase(base & ~0xFFFu);
        slot(base & ~0xFFFu) = nullptr;
    }
    void *get_real_pointer(address addr, s32) override {
        const leaf *l = index_[addr >> 22].get();
        u8 *page = l ? (*l)[(addr >> 12) & 0x3FF] : nullptr;
        return page ? page + (addr & 0xFFF) : nullptr;
    }
    u32 word(address addr) {
        u32 v = 0;
        read(addr, &v, 4);
        return v;
    }
    void set_word(address addr, u32 v) { write(addr, &v, 4); }
};

// Makes the thread current as if the scheduler had picked it.
inline void run_as(kernel_system *kern, thread *thr) {
    auto *sched = kern->get_thread_scheduler();
    if (!thr->ready_linked) {
        if (thr->state == thread_state::ready || thr->state == thread_state::run) {
            thr->state = thread_state::wait;
        }
        sched->dewait(thr);
    }
    sched->switch_context(sched->current_thread(), thr);
}

// A kernel over the mock core, a frozen clock and flat memory.
struct kernel_harness {
    config::state settings;
    ntimer timing{484000000};
    mock_core core;
    flat_guest_memory mem;
    std::unique_ptr<kernel_system> kern;

    explicit kernel_harness(int epocver = 12, bool cpu_load_save = false,
                            config::app_settings *app_settings = nullptr) {
        settings.cpu_load_save = cpu_load_save;
        kern = std::make_unique<kernel_system>(&timing, &core, &settings, app_settings);
        kern->install_memory(&mem);
        kern->set_epoc_version(epocver);
        mem.map(0x10000, 0x10000);
    }

    ~kernel_harness() {
        timing.stop();
        kern.reset();
    }

    void set_clock(u64 us) {
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(us);
    }

    process *make_process(const std::string &name, process_priority pri = 350) {
        auto *pr = kern->create<process>(&mem, name, u"", u"");
        pr->priority = pri;
        return pr;
    }

    thread *make_thread(process *pr, const std::string &name, thread_priority pri = 0) {
        return kern->create<thread>(&mem, &timing, pr, access_type::local_access, name, 0x10000, 0x1000, 0x1000,
                                    0x100000, false, 0, 0, pri);
    }

    void run_as(thread *thr) { test::run_as(kern.get(), thr); }

    void run_due_events() { timing.advance(); }

    // Holds a count as a handle would, so a test can read an object after
    // its thread or process ends.
    template <typename T>
    T *keep(T *obj) {
        obj->increase_access_count();
        return obj;
    }
};

} // namespace tavrin::kernel::test
