/*
 * Checks how a process hands out and guards memory: chunks made on demand for DLL static data and
 * ROM BSS, words read and written in its own and in another process's space, capability tests, and
 * the change of address space when the scheduler switches threads. The parameterised tests run
 * once for each of two memory models on model_kernel. The page edge test uses kernel_harness
 * instead, because it depends on how that harness lays out host memory.
 */
#include "support/harness.h"
#include "support/model_kernel.h"

#include <kernel/chunk.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavrin::kernel {
namespace {

using test::model_kernel;

class process_memory_test : public ::testing::TestWithParam<mem::mem_model_type> {};

TEST_P(process_memory_test, dll_static_chunk_commits_at_the_asked_address) {
    model_kernel k{GetParam()};
    process *p = k.make_process("p");
    u32 offset = 0xFFFFFFFF;
    // The call returns null for address 0 but still creates the chunk, which is how the test
    // learns its base before asking for a real address.
    chunk *first = p->get_dll_static_chunk(0, 0, nullptr);
    ASSERT_EQ(first, nullptr);  // address 0 lies below the chunk
    ASSERT_NE(p->dll_static_chunk, nullptr);
    const u32 base = p->dll_static_chunk->base(p);
    chunk *c = p->get_dll_static_chunk(base + 0x3000, 0x1000, &offset);
    ASSERT_EQ(c, p->dll_static_chunk);
    EXPECT_EQ(offset, 0x3000u);
    EXPECT_EQ(c->get_chunk_access(), chunk_access::dll_static_data);
    EXPECT_NE(p->get_ptr_on_addr_space(base + 0x3000), nullptr);
    // Only the asked range is committed: the page just below it, inside the same chunk, stays
    // unmapped.
    EXPECT_EQ(p->get_ptr_on_addr_space(base + 0x2000), nullptr);
    // Past the chunk's end nothing is committed and null comes back.
    EXPECT_EQ(p->get_dll_static_chunk(base + static_cast<u32>(c->max_size()) - 0x1000, 0x2000, &offset), nullptr);
}

TEST_P(process_memory_test, rom_bss_chunks_by_megabyte) {
    model_kernel k{GetParam()};
    process *p = k.make_process("p");
    const u32 section = GetParam() == mem::mem_model_type_multiple ? 0x38000000 : 0x78000000;
    chunk *a = p->get_rom_bss_chunk(section + 0x123456);
    ASSERT_NE(a, nullptr);
    // Both addresses fall in the same megabyte: 0x123456 and 0x1FFFFC each round down to 0x100000,
    // so one chunk serves them.
    EXPECT_EQ(p->get_rom_bss_chunk(section + 0x1FFFFC), a);
    EXPECT_EQ(a->base(p), section + 0x100000);
    EXPECT_EQ(a->name(), fmt::format("RomBssChunkSect{:X}For{}", section + 0x100000, p->unique_id()));
    chunk *b = p->get_rom_bss_chunk(section + 0x200000);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // The section spans 0x8000000 bytes; this is the last word below it, and the next line asks
    // for the first address past it.
    EXPECT_EQ(p->get_rom_bss_chunk(section - 4), nullptr);
    EXPECT_EQ(p->get_rom_bss_chunk(section + 0x8000000), nullptr);

    // The kill gives them back, with the DLL static chunk.
    p->get_dll_static_chunk(0, 0);
    ASSERT_NE(p->dll_static_chunk, nullptr);
    const std::size_t before = k.kern->list(object_type::chunk).size();
    p->kill(entity_exit_type::kill, u"Kill", 0);
    // The three are a, b and the DLL static chunk.
    EXPECT_EQ(k.kern->list(object_type::chunk).size(), before - 3);
}

TEST_P(process_memory_test, other_process_words_need_the_kernel_or_tcb) {
    model_kernel k{GetParam()};
    process *target = k.make_process("target");
    process *caller = k.make_process("caller");
    chunk *c = k.make_chunk(target, chunk_type::normal, chunk_access::local, 0, 0x1000, 0x1000);
    const u32 addr = c->base(target) + 0x10;
    ASSERT_TRUE(target->write_u32(addr, 0xFEED));

    EXPECT_FALSE(caller->read_dword_data_from(target, addr).has_value());
    EXPECT_FALSE(caller->write_dword_data_to(target, addr, 1));
    u32 v = 0;
    ASSERT_TRUE(target->read_u32(addr, v));
    EXPECT_EQ(v, 0xFEEDu);

    caller->sec_info.caps = epoc::cap_tcb;
    if (GetParam() == mem::mem_model_type_multiple) {
        EXPECT_EQ(caller->read_dword_data_from(target, addr), std::optional<u32>{0xFEED});
        EXPECT_TRUE(caller->write_dword_data_to(target, addr, 0xBEEF));
        ASSERT_TRUE(target->read_u32(addr, v));
        EXPECT_EQ(v, 0xBEEFu);
    }
    EXPECT_FALSE(caller->read_dword_data_from(nullptr, addr).has_value());
}

TEST_P(process_memory_test, capabilities_hold_on_the_first_generation_only_when_set) {
    for (int ver : {6, 12}) {
        model_kernel k{GetParam(), ver};
        process *p = k.make_process("p");
        p->sec_info.caps = 0b101;
        EXPECT_TRUE(p->has(0b001));
        EXPECT_TRUE(p->has(0b101));
        // Bit 1 is missing from 0b101, so asking for 0b011 must fail on version 12, while version
        // 6 lets the missing bit pass.
        EXPECT_EQ(p->has(0b011), ver <= 6);
    }
}

TEST_P(process_memory_test, scheduler_makes_the_process_space_current) {
    model_kernel k{GetParam()};
    k.kern->reset();
    process *p1 = k.make_process("one");
    process *p2 = k.make_process("two");
    auto *t1 = k.kern->create<thread>(k.mem.get(), &k.timing, p1, access_type::local_access, "a", 0x10000, 0x1000,
                                      0x1000, 0x1000, true, 0, 0, 0);
    auto *t2 = k.kern->create<thread>(k.mem.get(), &k.timing, p2, access_type::local_access, "b", 0x10000, 0x1000,
                                      0x1000, 0x1000, true, 0, 0, 0);
    auto *sched = k.kern->get_thread_scheduler();
    ASSERT_TRUE(t1->resume());
    sched->switch_context(sched->current_thread(), t1);
    EXPECT_EQ(k.mmu->current_addr_space(), *p1->asid);
    u32 word = 0;
    // Register 13 is the stack pointer. The read names no address space, so it goes through the
    // one the switch made current.
    EXPECT_TRUE(k.mmu->read_32bit_data(t1->ctx.cpu_registers[13], &word));
    ASSERT_TRUE(t2->resume());
    sched->switch_context(sched->current_thread(), t2);
    EXPECT_EQ(k.mmu->current_addr_space(), *p2->asid);
    EXPECT_EQ(k.core.asids.back(), static_cast<u32>(*p2->asid));
    // The stack metadata block of the thread now running reads through the MMU.
    EXPECT_TRUE(k.mmu->read_32bit_data(t2->ctx.cpu_registers[13] + 24, &word));
    // The block starts at the stack pointer, and its word at offset 24 holds the block's own
    // address.
    EXPECT_EQ(word, t2->ctx.cpu_registers[13]);
}

// The harness gives each page a host buffer of its own, so a word across a
// page edge is two runs of host memory: each byte must go to its own page,
// and a word reaching an unmapped page is refused whole.
TEST(process_words, words_across_a_page_edge_move_byte_by_byte_or_not_at_all) {
    test::kernel_harness h;
    process *p = h.make_process("p");
    struct row {
        address at;
        bool mapped;
    };
    // 0x10000-0x1FFFF is mapped; the pages on either side are not.
    for (const row &r : {row{0x10FFE, true}, row{0x10FFC, true}, row{0x1FFFD, false}, row{0x0FFFF, false}}) {
        SCOPED_TRACE(r.at);
        // Mapped bytes are filled with 0xEE first, so a byte changed by a refused write would
        // show. Unmapped ones have no host pointer and are skipped.
        for (address a = r.at; a < r.at + 4; ++a) {
            if (u8 *b = static_cast<u8 *>(h.mem.get_real_pointer(a, 0))) {
                *b = 0xEE;
            }
        }
        EXPECT_EQ(p->write_u32(r.at, 0xA1B2C3D4), r.mapped);
        // Little endian: for 0x10FFE, 0xD4 and 0xC3 end one page, and 0xB2 and 0xA1 begin the next
        // at 0x11000.
        const u8 want[4] = {0xD4, 0xC3, 0xB2, 0xA1};
        for (u32 i = 0; i < 4; ++i) {
            if (const u8 *b = static_cast<const u8 *>(h.mem.get_real_pointer(r.at + i, 0))) {
                // For 0x1FFFD three bytes are mapped and only the one at 0x20000 is not, yet none
                // of the three may change.
                EXPECT_EQ(*b, r.mapped ? want[i] : 0xEE) << "byte " << i;
            }
        }
        u32 v = 0x5555;
        EXPECT_EQ(p->read_u32(r.at, v), r.mapped);
        if (r.mapped) {
            EXPECT_EQ(v, 0xA1B2C3D4u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(models, process_memory_test,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so each model is spelled out as a plain word.
                             return std::string(info.param == mem::mem_model_type_multiple ? "multiple" : "flexible");
                         });

} // namespace
} // namespace tavrin::kernel
