/*
 * Sets up a kernel over its own memory system and turns plain image descriptions into code
 * segments for tests. A test fills an image_plan, passes it to make_codeseg, links segments with
 * add_import and then attaches them to processes made by seg_kernel. Imports have to be added
 * before the attach that is meant to write them. word_at and guest_word read the result back, one
 * through a host pointer and the other through a process's address space.
 */
#pragma once

#include "support/model_kernel.h"
#include "support/vfs_test_support.h"

#include <kernel/chunk.h>
#include <kernel/codedump_collector.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/process.h>

#include <cstring>
#include <string>
#include <vector>

namespace tavrin::kernel::test {

// A kernel over a real memory model laid out as the OS version has it.
struct seg_kernel {
    config::state settings;
    ntimer timing{484000000};
    mock_core core;
    mem::settings conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;

    // The memory layout and the kernel get the same epocver, so address ranges and version rules
    // agree.
    explicit seg_kernel(mem::mem_model_type type, int epocver = 12) {
        mem = std::make_unique<mem::memory_system_impl>(nullptr, &conf, type, mem::old_layout_for_epocver(epocver));
        mem->get_mmu(&core);
        kern = std::make_unique<kernel_system>(&timing, &core, &settings);
        kern->install_memory(mem.get());
        kern->set_epoc_version(epocver);
    }
    // The timer stops before the kernel goes, and the kernel goes while the memory system, core
    // and settings it points to still exist.
    ~seg_kernel() {
        timing.stop();
        kern.reset();
    }

    process *make_process(const std::string &name) { return kern->create<process>(mem.get(), name, u"", u""); }

    chunk *make_chunk(process *owner, chunk_type type, chunk_access access, u32 bottom, u32 top, u64 max,
                      prot perm, const std::string &name) {
        return kern->create<chunk>(mem.get(), owner, name, bottom, top, max, perm, type, access, chunk_attrib::none);
    }
};

// A small image described the way the loader hands it over.
struct image_plan {
    std::string name = "img.dll";
    u32 uid1 = 0x10000079;
    u32 uid3 = 0x1000ABCD;
    // Addresses in exports and in relocated words are given relative to these link bases: 0x8010
    // means 0x10 into the code.
    u32 code_base = 0x8000;
    u32 data_base = 0x400000;
    std::vector<u8> code = std::vector<u8>(64, 0);
    std::vector<u8> data;
    u32 bss = 0;
    // An offset into the code for an image placed in RAM, but an absolute address when code_run is
    // set.
    u32 entry = 0x10;
    // Zero asks for a code chunk at attach; any other value says the code already lies at that
    // address.
    u32 code_run = 0;
    u32 data_run = 0;
    std::vector<u32> exports;
    std::vector<u64> relocs;

    image_plan &words(std::initializer_list<std::pair<u32, u32>> at) {
        for (auto [off, v] : at) {
            if (code.size() < off + 4) {
                code.resize(off + 4);
            }
            std::memcpy(code.data() + off, &v, 4);
        }
        return *this;
    }
};

inline codeseg *make_codeseg(kernel_system *kern, const image_plan &plan) {
    codeseg_create_info info;
    info.full_path = guest_path::from_utf8("c:\\sys\\bin\\" + plan.name);
    info.uid1 = plan.uid1;
    info.uid2 = 0x1000008D;
    info.uid3 = plan.uid3;
    info.code_base = plan.code_base;
    info.data_base = plan.data_base;
    info.code_size = static_cast<u32>(plan.code.size());
    info.text_size = info.code_size;
    info.data_size = static_cast<u32>(plan.data.size());
    info.bss_size = plan.bss;
    info.code_run_addr = plan.code_run;
    info.data_run_addr = plan.data_run;
    info.entry_point = plan.entry;
    info.export_table = plan.exports;
    info.relocation_list = plan.relocs;
    info.sec_info.secure_id = plan.uid3;
    info.sec_info.caps = 0x3;
    info.code_data = plan.code.data();
    info.initial_data = plan.data.data();
    auto *seg = kern->create<codeseg>(plan.name, info);
    // A segment still marked as loading outlives an access count of zero, which would hide its
    // release from the tests.
    seg->set_loading(false);
    return seg;
}

inline u32 word_at(const void *host) {
    u32 v = 0;
    std::memcpy(&v, host, 4);
    return v;
}

// The word a process sees at a guest address; 0xFFFFFFFF when unmapped.
inline u32 guest_word(process *pr, address addr) {
    u32 v = 0xFFFFFFFF;
    pr->read_u32(addr, v);
    return v;
}

using tavrin::test::log_capture;

inline std::size_t count_of(kernel_system *kern, object_type type) { return kern->list(type).size(); }

inline void add_import(codeseg *importer, codeseg *dep, std::initializer_list<u64> fixups) {
    codeseg_dependency_info info;
    info.dep = dep;
    info.fixups = fixups;
    importer->add_dependency(info);
}

} // namespace tavrin::kernel::test
