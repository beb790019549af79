/*
 * Wires a memory system of a chosen model to a recording core and gives tests short ways to make
 * processes and chunks in it. The chunk helpers fill a creation record and turn the integer result
 * into a usable or null pointer. An address space switch goes to the MMU and the core together.
 */
#pragma once

#include "support/recording_core.h"

#include <mem/chunk.h>
#include <mem/memory_system.h>
#include <mem/mmu.h>

#include <memory>

namespace tavrin::mem::test {

// A memory system of one model with one recording core and its MMU.
struct model_fixture {
    // Declared before mem, which is given its address: members are destroyed in reverse order, so
    // conf outlives the memory system.
    settings conf;
    std::unique_ptr<memory_system_impl> mem;
    recording_core core;
    mmu_base *mmu = nullptr;

    explicit model_fixture(mem_model_type type, bool old_layout = false, arm::exclusive_monitor *monitor = nullptr)
        : mem(std::make_unique<memory_system_impl>(monitor, &conf, type, old_layout)) {
        // Done in the body because core is declared after mem and is not yet constructed when mem
        // is initialised.
        mmu = mem->get_mmu(&core);
    }

    control_base *control() {
        return mem->get_control();
    }

    std::unique_ptr<mem_model_process> new_process() {
        return make_new_mem_model_process(control(), mem->get_model_type());
    }

    // A chunk the kernel makes without a process.
    std::unique_ptr<mem_model_chunk> new_chunk(u32 flags, u64 size, prot perm = prot::read_write, u32 addr = 0,
        int *result = nullptr) {
        auto chunk = make_new_mem_model_chunk(control(), 0, mem->get_model_type());
        mem_model_chunk_creation_info info;
        info.size = size;
        info.flags = flags;
        info.perm = perm;
        info.addr = addr;
        const int r = chunk->do_create(info);
        // The code is passed out even on failure, when the caller gets null and the chunk is
        // destroyed here.
        if (result) {
            *result = r;
        }
        return r == 0 ? std::move(chunk) : nullptr;
    }

    static mem_model_chunk *process_chunk(mem_model_process &p, u32 flags, u64 size, prot perm = prot::read_write,
        u32 addr = 0, int *result = nullptr) {
        mem_model_chunk_creation_info info;
        info.size = size;
        info.flags = flags;
        info.perm = perm;
        info.addr = addr;
        mem_model_chunk *out = nullptr;
        const int r = p.create_chunk(out, info);
        if (result) {
            *result = r;
        }
        return r == 0 ? out : nullptr;
    }

    // Switches the MMU as the scheduler does.
    void switch_to(int asid) {
        mmu->set_current_addr_space(asid);
        // The core's TLB is keyed by address alone, so pages of the previous space would still hit
        // without this flush.
        core.flush_tlb();
        core.set_asid(static_cast<u32>(asid));
    }
};

} // namespace tavrin::mem::test
