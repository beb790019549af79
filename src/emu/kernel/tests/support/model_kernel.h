/*
 * Gives tests a kernel whose processes have their own address spaces in a real memory model, while
 * the CPU stays a mock that records calls. The constructor builds the memory system, takes its MMU
 * for the core and installs the memory in the kernel before a process, chunk or thread can be
 * created. Switching the address space and switching the thread are separate calls here.
 */
#pragma once

#include "support/harness.h"
#include "support/mock_core.h"

#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <mem/memory_system.h>
#include <mem/mmu.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tavrin::kernel::test {

// A kernel over a real memory model and the mock core.
struct model_kernel {
    // The settings, timer, core and memory settings are declared before mem and kern, which are
    // handed pointers to them. Members are destroyed in reverse order, so these outlive both.
    config::state settings;
    ntimer timing{484000000};
    mock_core core;
    mem::settings conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;
    mem::mmu_base *mmu = nullptr;

    explicit model_kernel(mem::mem_model_type type, int epocver = 12) {
        mem = std::make_unique<mem::memory_system_impl>(nullptr, &conf, type, false);
        mmu = mem->get_mmu(&core);
        kern = std::make_unique<kernel_system>(&timing, &core, &settings);
        kern->install_memory(mem.get());
        kern->set_epoc_version(epocver);
    }
    ~model_kernel() {
        timing.stop();
        kern.reset();
    }

    process *make_process(const std::string &name) { return kern->create<process>(mem.get(), name, u"", u""); }

    chunk *make_chunk(process *owner, chunk_type type, chunk_access access, u32 bottom, u32 top, u64 max,
                      prot perm = prot::read_write, const std::string &name = "c",
                      chunk_attrib attrib = chunk_attrib::none, u8 clear = 0) {
        return kern->create<chunk>(mem.get(), owner, name, bottom, top, max, perm, type, access, attrib, clear);
    }

    // A local chunk of `bytes` committed from its start; with prot::read the
    // process may only read it (and the model maps it read-only on the host
    // too). Null when it cannot be made.
    chunk *committed_chunk(process *owner, u32 bytes, prot perm = prot::read_write) {
        // Bottom and top are both 0, so the commit does all the work. The byte count is also the
        // maximum size, which leaves no room to grow.
        chunk *c = make_chunk(owner, chunk_type::disconnected, chunk_access::local, 0, 0, bytes, perm);
        return c && c->commit(0, bytes) ? c : nullptr;
    }

    // The process needs an address space id already, since asid is dereferenced here. A failed
    // assertion leaves only this helper, not the calling test.
    void switch_to(process *pr) { ASSERT_TRUE(mmu->set_current_addr_space(*pr->asid)); }

    thread *make_thread(process *pr, const std::string &name) {
        return kern->create<thread>(mem.get(), &timing, pr, access_type::local_access, name, 0x10000, 0x1000, 0x1000,
                                    0x100000, false, 0, 0, 0);
    }
    void run_as(thread *thr) { test::run_as(kern.get(), thr); }

    // Matches the exact address: a dirty call for another address in the same page does not count.
    bool dirtied(u32 addr) const {
        return std::any_of(core.tlb_calls.begin(), core.tlb_calls.end(), [addr](const mock_core::tlb_call &c) {
            return c.kind == mock_core::tlb_call::dirty && c.address == addr;
        });
    }
};

} // namespace tavrin::kernel::test
