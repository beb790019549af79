/*
 * Checks the flexible memory model through a fixture with a control, an mmu and a core: where
 * chunks are placed, who can see them, and how commits, decommits and detaching reach each process
 * and the core's cached entries. Process chunks have a base per process, while kernel-space chunks
 * have one base for all. Tests that go through the core first switch it to the process whose
 * mappings they need. The last test exercises the per-page permission storage without the fixture.
 */
#include "support/model_fixture.h"

#include <mem/model/flexible.h>

#include <gtest/gtest.h>

#include <cstring>

namespace tavrin::mem {
namespace {

using test::model_fixture;
using namespace flexible;

constexpr u32 global_disconnected = chunk_region_global | chunk_type_disconnected;
constexpr u32 local_normal = chunk_region_local | chunk_type_normal;
constexpr u32 code_disconnected = chunk_region_code | chunk_type_disconnected;

// GoogleTest builds a new fixture for each test, so every test can expect process ids to start at
// 1.
struct flexible_test : ::testing::Test {
    model_fixture f{mem_model_type_flexible};
};

TEST_F(flexible_test, kernel_space_is_zero_and_process_ids_come_back) {
    auto *control = static_cast<control_flexible *>(f.control());
    EXPECT_EQ(control->kern_addr_space_->id(), 0);
    EXPECT_EQ(f.mmu->current_addr_space(), 0);
    auto p = f.new_process();
    EXPECT_EQ(p->address_space_id(), 1);
    // Destroying the process must release its id, or the next one would get 2.
    p.reset();
    EXPECT_EQ(f.new_process()->address_space_id(), 1);
}

TEST_F(flexible_test, code_chunk_has_one_kernel_address_for_every_process) {
    auto p1 = f.new_process();
    auto p2 = f.new_process();
    auto code = f.new_chunk(code_disconnected, 0x3000, prot::read_exec);
    ASSERT_TRUE(code);
    // base with a null process asks for the kernel-space address, which this chunk has because no
    // process owns it.
    const u32 base = code->base(nullptr);
    EXPECT_EQ(base, 0x80000000u);
    ASSERT_EQ(code->commit(0, 0x2000, false), 2);
    EXPECT_TRUE(p1->attach_chunk(code.get()));
    EXPECT_TRUE(p2->attach_chunk(code.get()));
    EXPECT_EQ(code->base(p1.get()), base);
    EXPECT_EQ(code->base(p2.get()), base);
    EXPECT_EQ(f.mem->get_real_pointer(base + 0x1004, 1), static_cast<u8 *>(code->host_base()) + 0x1004);
    EXPECT_EQ(f.mem->get_real_pointer(base + 0x1004, 2), static_cast<u8 *>(code->host_base()) + 0x1004);
    // Two of the three reserved pages are committed, so offset 0x2000 is the first one without
    // memory.
    EXPECT_EQ(f.mem->get_real_pointer(base + 0x2000, 2), nullptr);
    // Processes' own directories hold no kernel-space mappings.
    EXPECT_EQ(p1->get_pointer(base), nullptr);

    f.switch_to(2);
    u32 word = 0;
    EXPECT_TRUE(f.core.read_code(base + 0x1000, &word));
    code.reset();
    EXPECT_EQ(f.mem->get_real_pointer(base, -1), nullptr);
    ASSERT_EQ(f.core.imbs.size(), 1u);
    // Destroying the chunk reports one range of the whole reserved 0x3000 bytes, not just the
    // 0x2000 committed.
    EXPECT_EQ(f.core.imbs[0], (std::pair<u32, std::size_t>{0x80000000, 0x3000}));
}

TEST_F(flexible_test, global_chunk_sits_at_each_processes_own_address) {
    auto p1 = f.new_process();
    auto p2 = f.new_process();
    // p2 already uses the bottom of its user section.
    ASSERT_TRUE(model_fixture::process_chunk(*p2, local_normal, 0x5000));
    mem_model_chunk *global = model_fixture::process_chunk(*p1, global_disconnected, 0x4000);
    ASSERT_TRUE(global);
    ASSERT_EQ(global->commit(0, 0x1000, false), 1);
    std::strcpy(static_cast<char *>(global->host_base()), "shared");
    EXPECT_TRUE(p2->attach_chunk(global));
    // A second attach of the same chunk to the same process is refused.
    EXPECT_FALSE(p2->attach_chunk(global));

    const u32 b1 = global->base(p1.get());
    const u32 b2 = global->base(p2.get());
    EXPECT_EQ(b1, 0x00400000u);
    // The local chunk fills 0x00400000 to 0x00404FFF in p2, so the global one lands at the next
    // free page there, while in p1 it gets the bottom.
    EXPECT_EQ(b2, 0x00405000u);
    EXPECT_EQ(p1->get_pointer(b1), global->host_base());
    EXPECT_EQ(p2->get_pointer(b2), global->host_base());
    EXPECT_EQ(f.mem->get_real_pointer(b1, -1), nullptr);

    // Commit after attaching reaches both mappings; decommit leaves both
    // and invalidates the core's entries.
    ASSERT_EQ(global->commit(0x1000, 0x1000, false), 1);
    EXPECT_NE(p2->get_pointer(b2 + 0x1000), nullptr);
    f.switch_to(2);
    u32 word = 0;
    // This read must succeed first: it puts an entry in the core's TLB, without which the count of
    // 0 after the decommit would prove nothing.
    ASSERT_TRUE(f.core.read_32bit(b2 + 0x1000, &word));
    global->decommit(0x1000, 0x1000);
    EXPECT_EQ(f.core.tlb.count(b2 + 0x1000), 0u);
    EXPECT_FALSE(f.core.read_32bit(b2 + 0x1000, &word));
    EXPECT_EQ(p1->get_pointer(b1 + 0x1000), nullptr);

    // Detaching removes the window; the owner keeps it.
    EXPECT_TRUE(p2->detach_chunk(global));
    EXPECT_EQ(p2->get_pointer(b2), nullptr);
    EXPECT_EQ(global->base(p2.get()), flexible_mem_model_chunk::no_base);
    EXPECT_EQ(p1->get_pointer(b1), global->host_base());
}

TEST_F(flexible_test, local_chunk_is_seen_only_by_its_owner) {
    auto p1 = f.new_process();
    auto p2 = f.new_process();
    mem_model_chunk *local = model_fixture::process_chunk(*p1, local_normal, 0x2000);
    ASSERT_TRUE(local);
    // The size is adjusted before the lookups, so that the owner's lookup below has memory to
    // find.
    EXPECT_TRUE(local->adjust(0xFFFFFFFF, 0x2000));
    const u32 base = local->base(p1.get());
    EXPECT_EQ(local->base(nullptr), flexible_mem_model_chunk::no_base);
    EXPECT_NE(f.mem->get_real_pointer(base, 1), nullptr);
    EXPECT_EQ(f.mem->get_real_pointer(base, 2), nullptr);
    EXPECT_EQ(f.mem->get_real_pointer(base, -1), nullptr);
    f.switch_to(1);
    u32 word = 0;
    EXPECT_TRUE(f.core.read_32bit(base, &word));
    f.switch_to(2);
    EXPECT_FALSE(f.core.read_32bit(base, &word));
}

// Attaching comes after the commits, so p2's mapping has to be built from what the memory object
// recorded for each page, not from one permission for the whole chunk.
TEST_F(flexible_test, attach_maps_only_committed_pages_with_their_own_protection) {
    auto p1 = f.new_process();
    auto p2 = f.new_process();
    mem_model_chunk_creation_info info;
    info.size = 0x8000;
    info.flags = global_disconnected;
    info.perm = prot::read_write;
    mem_model_chunk *out = nullptr;
    ASSERT_EQ(p1->create_chunk(out, info), 0);
    auto *chunk = static_cast<flexible_mem_model_chunk *>(out);
    ASSERT_EQ(chunk->commit(0, 0x4000, false), 4);
    // Page 5 read-only, as the memory object records it per page.
    ASSERT_TRUE(chunk->get_memory_object()->commit(5, 1, prot::read));

    ASSERT_TRUE(p2->attach_chunk(chunk));
    auto *control = static_cast<control_flexible *>(f.control());
    const u32 base = chunk->base(p2.get());
    for (u32 page = 0; page < 8; page++) {
        SCOPED_TRACE(page);
        const page_info *info2 = control->get_page_info(2, base + page * 0x1000);
        ASSERT_TRUE(info2);
        if (page < 4) {
            EXPECT_NE(info2->host_addr, nullptr);
            EXPECT_EQ(info2->perm, prot::read_write);
        } else if (page == 5) {
            EXPECT_NE(info2->host_addr, nullptr);
            EXPECT_EQ(info2->perm, prot::read);
        } else {
            EXPECT_EQ(info2->host_addr, nullptr);
        }
    }
}

TEST_F(flexible_test, commit_twice_allocate_and_decommit) {
    auto p = f.new_process();
    mem_model_chunk *c = model_fixture::process_chunk(*p, global_disconnected, 0x8000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->commit(0x2000, 0x2000, false), 2);
    // Committing pages that are all committed fails with -1 when the last argument is false; with
    // true it returns the page count, and the committed total does not grow.
    EXPECT_EQ(c->commit(0x2000, 0x2000, false), -1);
    EXPECT_EQ(c->commit(0x2000, 0x2000, true), 2);
    EXPECT_EQ(c->committed(), 0x2000u);
    EXPECT_TRUE(c->is_page_committed(3));
    EXPECT_FALSE(c->is_page_committed(4));
    // Offset 0x8000 is the end of the chunk, so no page is committed and the result is 0.
    EXPECT_EQ(c->commit(0x8000, 0x1000, false), 0);

    // allocate finds the first free run that is long enough and returns its offset. Pages 2 and 3
    // are taken, so two pages fit at 0, but three fit only from page 4.
    EXPECT_EQ(c->allocate(0x2000), 0);
    EXPECT_EQ(c->allocate(0x3000), 0x4000);
    EXPECT_EQ(c->committed(), 0x7000u);
    // Seven of the eight pages are now committed; the one left cannot hold two, which gives -2.
    EXPECT_EQ(c->allocate(0x2000), -2);
    // The range includes page 7, which is not committed; decommit has to step over it.
    c->decommit(0, 0x8000);
    EXPECT_EQ(c->committed(), 0u);
    EXPECT_EQ(p->get_pointer(c->base(p.get())), nullptr);
}

TEST_F(flexible_test, exclusive_writes_at_kernel_space_addresses) {
    auto p = f.new_process();
    auto km = f.new_chunk(chunk_region_kernel_mapping | chunk_type_normal, 0x1000);
    ASSERT_TRUE(km);
    ASSERT_TRUE(km->adjust(0xFFFFFFFF, 0x1000));
    const u32 base = km->base(nullptr);
    ASSERT_GE(base, 0x80000000u);
    f.switch_to(1);
    u32 *word = static_cast<u32 *>(km->host_base());
    *word = 3;
    // The arguments are address, new value and expected value. The word holds 3, so the write
    // succeeds; the next call still expects 3 but finds 4 and returns 0. An address past the
    // chunk's only page gives -1.
    EXPECT_EQ(f.core.exclusive_write_32bit(base, 4, 3), 1);
    EXPECT_EQ(*word, 4u);
    EXPECT_EQ(f.core.exclusive_write_32bit(base, 5, 3), 0);
    EXPECT_EQ(f.core.exclusive_write_32bit(base + 0x1000, 5, 4), -1);
}

TEST_F(flexible_test, access_running_into_an_uncommitted_page_fails) {
    auto p = f.new_process();
    mem_model_chunk *c = model_fixture::process_chunk(*p, global_disconnected, 0x4000);
    ASSERT_EQ(c->commit(0, 0x1000, false), 1);
    const u32 base = c->base(p.get());
    f.switch_to(1);
    u64 v64 = 0;
    u32 v32 = 0;
    // Eight bytes at 0xFFC and four at 0xFFE both run past 0x1000 into a page without memory,
    // while four bytes at 0xFFC end exactly on the boundary and must work.
    EXPECT_FALSE(f.core.read_64bit(base + 0xFFC, &v64));
    EXPECT_FALSE(f.core.write_32bit(base + 0xFFE, &v32));
    EXPECT_TRUE(f.core.read_32bit(base + 0xFFC, &v32));
}

// The chunk has 64 pages, of which 0, 1, 3 and 32 to 63 are committed. The gaps at page 2 and at
// pages 4 to 31 must not appear in the list.
TEST_F(flexible_test, process_unmap_from_cpu_drops_committed_runs_only) {
    auto p = f.new_process();
    mem_model_chunk *c = model_fixture::process_chunk(*p, global_disconnected, 0x40000);
    ASSERT_EQ(c->commit(0, 0x2000, false), 2);
    ASSERT_EQ(c->commit(0x3000, 0x1000, false), 1);
    // A fully committed 32-page group goes in one call of 32 pages.
    ASSERT_EQ(c->commit(0x20000, 0x20000, false), 32);
    const u32 base = c->base(p.get());
    // Cleared so that the comparison sees just what the unmap call reports.
    f.core.dirtied.clear();
    p->unmap_from_cpu(f.mmu);
    std::vector<u32> expected = {base, base + 0x1000, base + 0x3000};
    for (u32 i = 0; i < 32; i++) {
        expected.push_back(base + 0x20000 + i * 0x1000);
    }
    // Comparing vectors also checks the order: pages come in ascending address order, each once.
    EXPECT_EQ(f.core.dirtied, expected);
}

TEST_F(flexible_test, placement_errors) {
    auto p = f.new_process();
    int result = 0;
    // A fixed base below its section, inside but past its end, and on pages
    // another mapping holds.
    EXPECT_FALSE(model_fixture::process_chunk(*p, local_normal, 0x1000, prot::read_write, 0x00100000, &result));
    EXPECT_EQ(result, -1);
    // Two pages from 0x7FFFF000 would end at 0x80001000, one page past the section's end.
    EXPECT_FALSE(model_fixture::process_chunk(*p, chunk_region_dll_static_data, 0x2000, prot::read_write, 0x7FFFF000));
    ASSERT_TRUE(model_fixture::process_chunk(*p, local_normal, 0x2000, prot::read_write, 0x00600000));
    // 0x00601000 is the second page of the chunk just placed at 0x00600000.
    EXPECT_FALSE(model_fixture::process_chunk(*p, local_normal, 0x1000, prot::read_write, 0x00601000));
    // A kernel-space chunk whose fixed base clashes: do_create reports it.
    auto first = f.new_chunk(chunk_region_kernel_mapping, 0x1000, prot::read, 0x80800000);
    ASSERT_TRUE(first);
    EXPECT_FALSE(f.new_chunk(chunk_region_kernel_mapping, 0x1000, prot::read, 0x80800000, &result));
    EXPECT_NE(result, 0);
    // No region at all.
    EXPECT_FALSE(model_fixture::process_chunk(*p, chunk_type_normal, 0x1000));
}

// The owner's death must not free memory that another process still maps; p2's pointer is compared
// with the chunk's host base after p1 is gone.
TEST_F(flexible_test, a_global_chunk_outlives_its_owner_while_attached) {
    auto p1 = f.new_process();
    auto p2 = f.new_process();
    mem_model_chunk *g = model_fixture::process_chunk(*p1, global_disconnected, 0x1000);
    ASSERT_EQ(g->commit(0, 0x1000, false), 1);
    ASSERT_TRUE(p2->attach_chunk(g));
    p1.reset();
    EXPECT_EQ(p2->get_pointer(g->base(p2.get())), g->host_base());
    p2.reset(); // the last attacher takes the chunk with it
}

TEST_F(flexible_test, address_space_ids_run_out_at_511_and_come_back) {
    std::vector<std::unique_ptr<mem_model_process>> procs;
    for (int i = 1; i <= 511; i++) {
        procs.push_back(f.new_process());
        ASSERT_EQ(procs.back()->address_space_id(), i);
    }
    auto refused = f.new_process();
    // Running out of ids does not stop construction: the process exists with id -1, and creating a
    // chunk in it fails.
    EXPECT_EQ(refused->address_space_id(), -1);
    EXPECT_FALSE(model_fixture::process_chunk(*refused, local_normal, 0x1000));
    // Destroying a process that never got an id must work too, and must leave the ids in use
    // alone.
    refused.reset();
    // Index 99 holds id 100, so the next process must get exactly that one back.
    procs[99].reset();
    EXPECT_EQ(f.new_process()->address_space_id(), 100);
}

// Each page keeps a small permission value of its own: read_write reads back as 3, read_exec as 5
// and read as 1. Changing one page must leave its neighbours as they were.
TEST(flexible_page_array, nibbles_per_page) {
    pages_segment seg;
    seg.alter(3, 2, prot::read_write, false);
    seg.alter(15, 2, prot::read_exec, false);
    EXPECT_EQ(seg.get(2), 0u);
    EXPECT_EQ(seg.get(3), 3u);
    EXPECT_EQ(seg.get(4), 3u);
    EXPECT_EQ(seg.get(15), 5u);
    EXPECT_EQ(seg.get(16), 5u);
    seg.alter(4, 1, prot::none, true);
    EXPECT_EQ(seg.get(4), 0u);
    // Pages 255 and 256 are asked for, and one is out of range. The whole request is dropped, so
    // page 255 stays 0 as well.
    seg.alter(255, 2, prot::read, false); // past the segment: ignored
    EXPECT_EQ(seg.get(255), 0u);

    page_array pages(300);
    // Pages 250 to 269 cross the 256-page segment boundary, so the array must split the change
    // between two segments.
    pages.alter(250, 20, prot::read, false);
    EXPECT_EQ(pages.committed_count(0, 300), 20u);
    EXPECT_EQ(pages.get(269), 1u);
    // The range would end at 310 in an array of 300, so even its valid pages, such as 295, stay
    // untouched.
    pages.alter(290, 20, prot::read, false); // past the end: ignored
    EXPECT_EQ(pages.get(295), 0u);
}

} // namespace
} // namespace tavrin::mem
