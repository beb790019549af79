/*
 * Pins down the multiple model: where chunks are placed, how pages are committed, what each
 * process can see, and the words of the kernel's page table windows. Chunks come either from the
 * fixture, belonging to no process, or from a process, which then owns them; local regions need
 * the second way. A refused creation gives null and a result code, and the tests tell the reasons
 * apart by it. Most expected addresses depend on first-fit order, so the order of creation and
 * release inside a test matters.
 */
#include "support/model_fixture.h"

#include <mem/model/multiple.h>

#include <gtest/gtest.h>

#include <cstring>

namespace tavrin::mem {
namespace {

using test::model_fixture;

constexpr u32 global_normal = chunk_region_global | chunk_type_normal;
constexpr u32 local_normal = chunk_region_local | chunk_type_normal;
constexpr u32 code_disconnected = chunk_region_code | chunk_type_disconnected;

// Outside the code region a chunk is rounded up to 1 MB units: 0x5000 bytes take 0x100000, which
// puts the second chunk at 0x40100000.
TEST(multiple_placement, global_chunks_take_whole_units_in_order) {
    model_fixture f{mem_model_type_multiple};
    auto a = f.new_chunk(global_normal, 0x5000);
    auto b = f.new_chunk(global_normal, 0x5000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->base(nullptr), 0x40000000u);
    EXPECT_EQ(a->max(), 0x100000u);
    EXPECT_EQ(b->base(nullptr), 0x40100000u);
    // A freed unit is handed out again.
    a.reset();
    auto c = f.new_chunk(global_normal, 0x100000);
    EXPECT_EQ(c->base(nullptr), 0x40000000u);
}

// A size whose page count passes the allocator's int is refused, not
// placed with a negative count.
TEST(multiple_placement, sizes_beyond_the_allocator_are_refused) {
    model_fixture f{mem_model_type_multiple};
    // 1 << 44 bytes are 1 << 32 pages, which cut to 32 bits would look like 0, so the size has to
    // be tested before it is narrowed.
    for (u64 size : {u64{0xFFFFFFFF00000000}, u64{1} << 44, u64{0x800000000000}}) {
        int result = 0;
        EXPECT_EQ(f.new_chunk(global_normal, size, prot::read_write, 0, &result), nullptr) << std::hex << size;
        // -3 means that no place was found in the section; a region that cannot be used gives -2.
        EXPECT_EQ(result, -3);
    }
    EXPECT_TRUE(f.new_chunk(global_normal, 0x5000)) << "the section is still whole";
}

TEST(multiple_placement, code_chunks_are_page_aligned_and_share_units) {
    model_fixture f{mem_model_type_multiple};
    auto a = f.new_chunk(code_disconnected, 0x3000, prot::read_write_exec);
    auto b = f.new_chunk(code_disconnected, 0x3000, prot::read_write_exec);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->base(nullptr), 0x70000000u);
    EXPECT_EQ(a->max(), 0x3000u);
    EXPECT_EQ(b->base(nullptr), 0x70003000u);
    ASSERT_EQ(a->commit(0, 0x3000, false), 0x3000);
    ASSERT_EQ(b->commit(0, 0x1000, false), 0x1000);
    auto *control = static_cast<control_multiple *>(f.control());
    // Both chunks lie in the megabyte at 0x70000000, so they fill different entries of one page
    // table.
    EXPECT_EQ(control->global_dir_.get_page_table(0x70000000), control->global_dir_.get_page_table(0x70003000));
    EXPECT_EQ(f.mem->get_real_pointer(0x70003000, -1), b->host_base());
    // 0x70002000 is the last page of the first chunk, right below its neighbour.
    EXPECT_EQ(f.mem->get_real_pointer(0x70002000, -1), static_cast<u8 *>(a->host_base()) + 0x2000);
    // Dropping one keeps the neighbour's pages; code caches are told.
    a.reset();
    EXPECT_EQ(f.mem->get_real_pointer(0x70003000, -1), b->host_base());
    EXPECT_EQ(f.mem->get_real_pointer(0x70000000, -1), nullptr);
    ASSERT_EQ(f.core.imbs.size(), 1u);
    // Releasing the code chunk reports its whole range, so that a core can drop instructions it
    // cached from there.
    EXPECT_EQ(f.core.imbs[0], (std::pair<u32, std::size_t>{0x70000000, 0x3000}));
}

TEST(multiple_placement, regions_and_layouts) {
    struct row {
        bool old_layout;
        u32 flags;
        u32 base;
    };
    for (const row r : {row{false, chunk_region_kernel_mapping, 0x80000000}, row{false, chunk_region_io_mapping, 0xC9200000},
             row{true, chunk_region_global, 0x10000000}, row{true, chunk_region_code, 0xE0000000},
             row{true, chunk_region_kernel_mapping, 0x50000000}, row{true, chunk_region_io_mapping, 0x58000000},
             // Code wins over global, global over the rest.
             row{false, chunk_region_code | chunk_region_global, 0x70000000},
             row{false, chunk_region_global | chunk_region_io_mapping, 0x40000000}}) {
        SCOPED_TRACE(::testing::Message() << r.old_layout << " " << r.flags);
        // A fresh fixture for each row leaves the section empty, so the first chunk lands on the
        // section's start address.
        model_fixture f{mem_model_type_multiple, r.old_layout};
        auto c = f.new_chunk(r.flags | chunk_type_normal, 0x1000);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->base(nullptr), r.base);
    }
    model_fixture f{mem_model_type_multiple};
    int result = 0;
    // No region flag is set, so there is no section to search.
    EXPECT_FALSE(f.new_chunk(chunk_type_normal, 0x1000, prot::read_write, 0, &result));
    EXPECT_EQ(result, -2);
    // Local regions only exist through a process.
    EXPECT_FALSE(f.new_chunk(local_normal, 0x1000, prot::read_write, 0, &result));
    EXPECT_EQ(result, -2);
    // Larger than the whole section.
    EXPECT_FALSE(f.new_chunk(chunk_region_kernel_mapping, 0x20000000, prot::read_write, 0, &result));
    EXPECT_EQ(result, -3);
}

TEST(multiple_placement, fixed_addresses_must_lie_in_their_section_and_be_free) {
    model_fixture f{mem_model_type_multiple};
    int result = 0;
    // A fixed address is rounded down to its unit: 0x80012345 becomes 0x80000000. The chunk then
    // holds two units, up to 0x801FFFFF.
    auto rom = f.new_chunk(chunk_region_kernel_mapping | chunk_type_normal, 0x200000, prot::read_exec, 0x80012345,
        &result);
    ASSERT_TRUE(rom);
    EXPECT_EQ(rom->base(nullptr), 0x80000000u);
    EXPECT_EQ(rom->max(), 0x200000u);
    EXPECT_TRUE(static_cast<multiple_mem_model_chunk *>(rom.get())->flags() & chunk_fixed_address);

    // Overlapping the first, outside the section, past its end.
    EXPECT_FALSE(f.new_chunk(chunk_region_kernel_mapping, 0x1000, prot::read, 0x80100000, &result));
    EXPECT_EQ(result, -3);
    EXPECT_FALSE(f.new_chunk(chunk_region_kernel_mapping, 0x1000, prot::read, 0x40000000, &result));
    // 0x8FF00000 lies in the section, but adding 0x200000 gives 0x90100000, past its end.
    EXPECT_FALSE(f.new_chunk(chunk_region_kernel_mapping, 0x200000, prot::read, 0x8FF00000, &result));
    // The kernel-mapping section overlaps the global one in the new layout:
    // a global chunk at the same place is refused, and first-fit ones never
    // land on addresses a neighbouring section handed out.
    EXPECT_FALSE(f.new_chunk(chunk_region_global, 0x1000, prot::read, 0x80000000, &result));
    auto code = f.new_chunk(chunk_region_code | chunk_type_normal, 0x1000);
    EXPECT_FALSE(f.new_chunk(chunk_region_global, 0x1000, prot::read, 0x70000000, &result));
    auto global = f.new_chunk(chunk_region_global, 0x100000, prot::read, 0x70100000, &result);
    ASSERT_TRUE(global);
    // The first code chunk occupies the page at 0x70000000, which leaves less than 1 MB before the
    // fixed global chunk at 0x70100000. The next hole that is large enough starts behind that
    // chunk.
    auto code2 = f.new_chunk(chunk_region_code | chunk_type_normal, 0x100000);
    ASSERT_TRUE(code2);
    EXPECT_EQ(code2->base(nullptr), 0x70200000u);
    // Dropping the fixed chunk gives its addresses back.
    rom.reset();
    // The same address was refused while the ROM chunk covered it.
    EXPECT_TRUE(f.new_chunk(chunk_region_kernel_mapping, 0x1000, prot::read, 0x80100000, &result));
}

TEST(multiple_commit, recommit_and_bitmap_allocation) {
    model_fixture f{mem_model_type_multiple};
    auto c = f.new_chunk(chunk_region_global | chunk_type_disconnected, 0x10000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->commit(0x2000, 0x2000, false), 0x2000);
    EXPECT_EQ(c->committed(), 0x2000u);
    // Without the third argument set, a range that is already committed is refused with -1. With
    // it set the call succeeds, and the committed total does not grow a second time.
    EXPECT_EQ(c->commit(0x2000, 0x1000, false), -1);
    EXPECT_EQ(c->commit(0x2000, 0x2000, true), 0x2000);
    EXPECT_EQ(c->committed(), 0x2000u);
    EXPECT_TRUE(c->is_page_committed(2));
    EXPECT_FALSE(c->is_page_committed(4));
    // The range is clamped to the chunk (whole 1 MB units).
    EXPECT_EQ(c->max(), 0x100000u);
    EXPECT_EQ(c->commit(0x100000, 0x1000, false), 0);
    // One page is left before the chunk's end at 0x100000, so 0x3000 is cut to 0x1000. It is
    // dropped again to leave just pages 2 and 3 committed for the allocations below.
    EXPECT_EQ(c->commit(0xFF000, 0x3000, false), 0x1000);
    c->decommit(0xFF000, 0x1000);

    // Best fit: the two-page hole at 0 beats the larger one after page 3.
    EXPECT_EQ(c->allocate(0x1800), 0);
    // Pages 0 to 3 are now in use, so the next one is page 4. That makes five committed pages,
    // 0x5000 bytes.
    EXPECT_EQ(c->allocate(0x1000), 0x4000);
    EXPECT_EQ(c->committed(), 0x5000u);
    // The request equals the whole chunk, and with pages in use no hole can hold it.
    EXPECT_EQ(c->allocate(0x100000), -1);
    c->decommit(0, 0x10000);
    EXPECT_EQ(c->committed(), 0u);
    EXPECT_EQ(f.mem->get_real_pointer(c->base(nullptr), -1), nullptr);
}

TEST(multiple_commit, adjust_moves_the_committed_region) {
    model_fixture f{mem_model_type_multiple};
    auto c = f.new_chunk(global_normal, 0x10000);
    ASSERT_TRUE(c);
    // The top rounds up to a page, 0x1001 to 0x2000.
    EXPECT_TRUE(c->adjust(0xFFFFFFFF, 0x1001));
    EXPECT_EQ(c->committed(), 0x2000u);
    EXPECT_EQ(c->top(), 0x2000u);
    EXPECT_EQ(c->bottom(), 0u);
    // A lower top gives back the pages above it.
    EXPECT_TRUE(c->adjust(0xFFFFFFFF, 0x1000));
    EXPECT_EQ(c->committed(), 0x1000u);

    auto d = f.new_chunk(chunk_region_global | chunk_type_double_ended, 0x10000);
    // A double-ended chunk takes the bottom as well: 0x3000 to 0x5000 commits two pages and leaves
    // those below 0x3000 unmapped.
    EXPECT_TRUE(d->adjust(0x3000, 0x5000));
    EXPECT_EQ(d->committed(), 0x2000u);
    EXPECT_FALSE(f.mem->get_real_pointer(d->base(nullptr) + 0x2000, -1));
    EXPECT_TRUE(f.mem->get_real_pointer(d->base(nullptr) + 0x3000, -1));
    // The bottom rounds down and grows the region downwards.
    EXPECT_TRUE(d->adjust(0x1800, 0x5000));
    EXPECT_EQ(d->bottom(), 0x1000u);
    // From 0x1000 to 0x5000 is four pages; the two already committed are not counted again.
    EXPECT_EQ(d->committed(), 0x4000u);
    EXPECT_TRUE(f.mem->get_real_pointer(d->base(nullptr) + 0x1000, -1));
}

TEST(multiple_commit, adjust_reports_a_failed_commit_and_keeps_the_region) {
    model_fixture f{mem_model_type_multiple};
    // Write-only host memory cannot be had: every commit is refused.
    auto c = f.new_chunk(global_normal, 0x10000, prot::write);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->commit(0, 0x1000, false), 0);
    // top() moves just after a successful commit, so the chunk does not claim pages it lacks.
    EXPECT_FALSE(c->adjust(0xFFFFFFFF, 0x3000));
    EXPECT_EQ(c->top(), 0u);
    EXPECT_EQ(c->committed(), 0u);
}

TEST(multiple_process, local_chunks_are_seen_only_by_their_owner) {
    model_fixture f{mem_model_type_multiple};
    auto p1 = f.new_process();
    auto p2 = f.new_process();
    EXPECT_EQ(p1->address_space_id(), 1);
    EXPECT_EQ(p2->address_space_id(), 2);

    mem_model_chunk *local = model_fixture::process_chunk(*p1, local_normal, 0x4000);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->base(nullptr), 0x00400000u);
    // The second process's chunk stays uncommitted. Both chunks have the same guest address, so a
    // null from p2 shows that p1's page is not reached through it.
    ASSERT_GT(local->commit(0, 0x1000, false), 0);
    std::strcpy(static_cast<char *>(local->host_base()), "mine");

    mem_model_chunk *other = model_fixture::process_chunk(*p2, local_normal, 0x4000);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->base(nullptr), 0x00400000u);

    // -1 asks for the global view, which holds no local chunks; 1 is p1's id, and 9 belongs to no
    // process.
    EXPECT_EQ(f.mem->get_real_pointer(0x00400000, -1), nullptr);
    EXPECT_EQ(f.mem->get_real_pointer(0x00400000, 1), local->host_base());
    EXPECT_EQ(p1->get_pointer(0x00400000), local->host_base());
    EXPECT_EQ(p2->get_pointer(0x00400000), nullptr);
    EXPECT_EQ(f.mem->get_real_pointer(0x00400000, 9), nullptr);
    // Attaching to the owner is accepted and to another process refused. The owner cannot detach
    // its own chunk; it has to use delete_chunk, as at the end of the test.
    EXPECT_TRUE(p1->attach_chunk(local));
    EXPECT_FALSE(p2->attach_chunk(local));
    EXPECT_FALSE(p1->detach_chunk(local));

    // The MMU follows the scheduler's switch.
    u32 word = 0;
    f.switch_to(1);
    EXPECT_TRUE(f.core.read_32bit(0x00400000, &word));
    EXPECT_EQ(std::memcmp(&word, "mine", 4), 0);
    f.switch_to(2);
    // After the switch the address belongs to p2, whose chunk has no committed page there.
    EXPECT_FALSE(f.core.read_32bit(0x00400000, &word));

    // Global and code chunks: one address, seen by both.
    mem_model_chunk *global = model_fixture::process_chunk(*p1, global_normal, 0x1000);
    auto code = f.new_chunk(code_disconnected, 0x1000, prot::read_exec);
    ASSERT_TRUE(global && code);
    ASSERT_GT(global->commit(0, 0x1000, false), 0);
    ASSERT_GT(code->commit(0, 0x1000, false), 0);
    EXPECT_TRUE(p2->attach_chunk(global));
    for (mem_model_process *p : {p1.get(), p2.get()}) {
        EXPECT_EQ(p->get_pointer(global->base(p)), global->host_base());
        EXPECT_EQ(p->get_pointer(code->base(p)), code->host_base());
    }
    EXPECT_TRUE(f.core.read_32bit(global->base(p2.get()), &word));
    EXPECT_TRUE(f.core.read_code(code->base(p2.get()), &word));

    p1->delete_chunk(local);
    EXPECT_EQ(f.mem->get_real_pointer(0x00400000, 1), nullptr);
}

// A core that wants local mappings dropped on a switch.
struct clearing_core : test::recording_core {
    bool should_clear_old_memory_map() const override {
        return true;
    }
};

TEST(multiple_process, local_mappings_leave_only_a_core_that_asks) {
    // The cores outlive the memory system, as in the system.
    clearing_core other;
    model_fixture f{mem_model_type_multiple};
    auto p = f.new_process();
    mem_model_chunk *local = model_fixture::process_chunk(*p, local_normal, 0x4000);
    ASSERT_TRUE(local->adjust(0xFFFFFFFF, 0x2000));
    // A committed global chunk is present as well, so the expected list below also shows that
    // global pages are not dirtied.
    ASSERT_TRUE(model_fixture::process_chunk(*p, global_normal, 0x1000)->adjust(0xFFFFFFFF, 0x1000));
    p->unmap_from_cpu(f.mmu);
    EXPECT_TRUE(f.core.dirtied.empty());

    mmu_base *mmu = f.mem->get_mmu(&other);
    p->unmap_from_cpu(mmu);
    // The two committed pages are reported one by one, not the whole megabyte the chunk reserves.
    EXPECT_EQ(other.dirtied, (std::vector<u32>{0x00400000, 0x00401000}));
    p->remap_to_cpu(mmu);
    // Mapping back dirties nothing further.
    EXPECT_EQ(other.dirtied.size(), 2u);
}

TEST(multiple_process, address_space_ids_run_out_at_255_and_come_back) {
    model_fixture f{mem_model_type_multiple};
    std::vector<std::unique_ptr<mem_model_process>> procs;
    // Ids are handed out from 1 upwards; 0 is not given to a process.
    for (int i = 1; i <= 255; i++) {
        procs.push_back(f.new_process());
        ASSERT_EQ(procs.back()->address_space_id(), i);
    }
    auto refused = f.new_process();
    // Running out does not fail the construction. The process exists with id -1, and creating a
    // local chunk in it is refused.
    EXPECT_EQ(refused->address_space_id(), -1);
    EXPECT_FALSE(model_fixture::process_chunk(*refused, local_normal, 0x1000));
    refused.reset();

    // A dead process's id is handed out again, with an empty directory.
    mem_model_chunk *local = model_fixture::process_chunk(*procs[6], local_normal, 0x1000);
    ASSERT_GT(local->commit(0, 0x1000, false), 0);
    // Index 6 holds id 7, the lowest free one once this process is gone.
    procs[6].reset();
    auto again = f.new_process();
    EXPECT_EQ(again->address_space_id(), 7);
    // The dead process had a committed page at this address, so null shows that its table did not
    // pass to the new owner of the id.
    EXPECT_EQ(again->get_pointer(0x00400000), nullptr);
}

TEST(multiple_process, shared_tables_reach_directories_made_later) {
    model_fixture f{mem_model_type_multiple};
    // A global chunk outside the global view (0x78000000 up) is looked up in
    // each process's own directory.
    auto high = f.new_chunk(global_normal, 0x1000, prot::read_write, 0x79000000);
    ASSERT_TRUE(high);
    ASSERT_GT(high->commit(0, 0x1000, false), 0);
    // The chunk was committed before this process existed, so the new directory must take over the
    // shared tables already in place.
    auto p = f.new_process();
    EXPECT_EQ(p->get_pointer(0x79000000), high->host_base());
}

TEST(multiple_process, chunk_slots_are_reused) {
    model_fixture f{mem_model_type_multiple};
    auto p = f.new_process();
    std::vector<mem_model_chunk *> chunks;
    // 1024 chunks fill the process's slots.
    for (int i = 0; i < 1024; i++) {
        chunks.push_back(model_fixture::process_chunk(*p, global_normal, 0x1000));
        ASSERT_TRUE(chunks.back()) << i;
    }
    int result = 0;
    // The extra chunk is local, so the global section filled above cannot be the reason. The code
    // is -1, not the -3 of a full section.
    EXPECT_FALSE(model_fixture::process_chunk(*p, local_normal, 0x1000, prot::read_write, 0, &result));
    EXPECT_EQ(result, -1);
    // Any freed slot will do, here one from the middle.
    p->delete_chunk(chunks[10]);
    EXPECT_TRUE(model_fixture::process_chunk(*p, local_normal, 0x1000));
}

TEST(multiple_dwords, kernel_page_table_windows) {
    model_fixture f{mem_model_type_multiple};
    control_base *c = f.control();
    // The window at 0x41000000 has one word per 1 MB unit, so offset 4 is the entry of unit 1.
    EXPECT_EQ(c->read_dword_data_from(0, 0, 0x41000004), 0x1001u);
    // This window has one word per page: 0x404 / 4 is page 0x101, whose address is 0x00101000.
    EXPECT_EQ(c->read_dword_data_from(0, 0, 0x42000404), 0x00101000u);
    // The shift pushes the high bits out of the 32-bit word: what is left is 4 << 14, or 0x10000,
    // and with the low 2 the result is 0x00010002.
    EXPECT_EQ(c->read_dword_data_from(0, 0, 0x41080004), ((0x41080004u << 14) & 0xFFFF0000u) | 2);
    // Outside the windows the address is looked up as memory, and with nothing mapped there the
    // result is empty.
    EXPECT_FALSE(c->read_dword_data_from(0, 0, 0x00500000).has_value());
    EXPECT_FALSE(c->write_dword_data_to(0, 0, 0x41080000, 1));
    EXPECT_FALSE(c->write_dword_data_to(0, 0, 0x42000000, 1));

    std::vector<std::unique_ptr<mem_model_process>> procs;
    for (int i = 0; i < 3; i++) {
        procs.push_back(f.new_process());
    }
    // Three pairs of ids are refused. The second pair names process 4, although just 1 to 3 exist.
    EXPECT_FALSE(c->write_dword_data_to(3, 1, 0x41000010, 0x00400000));
    EXPECT_FALSE(c->write_dword_data_to(0, 4, 0x41000010, 0x00400000));
    EXPECT_FALSE(c->write_dword_data_to(0, 0, 0x41000010, 0x00400000));

    // Injection: process 1's local table appears in the global directory.
    mem_model_chunk *local = model_fixture::process_chunk(*procs[0], local_normal, 0x1000);
    ASSERT_GT(local->commit(0, 0x1000, false), 0);
    // Word 0x500 of the window stands for 0x500 << 20, or 0x50000000. The value written is the
    // address in process 1 whose page table is to appear there, so both addresses then lead to the
    // same host page.
    EXPECT_TRUE(c->write_dword_data_to(0, 1, 0x41000000 + 4 * 0x500, 0x00400000));
    EXPECT_EQ(f.mem->get_real_pointer(0x50000000, -1), local->host_base());

    // Plain words through an address space.
    auto g = f.new_chunk(global_normal, 0x1000);
    ASSERT_GT(g->commit(0, 0x1000, false), 0);
    // The word goes in through process 2 and comes back through process 1, since a global chunk is
    // the same memory in both.
    EXPECT_TRUE(c->write_dword_data_to(2, 0, g->base(nullptr) + 8, 0x12345678));
    EXPECT_EQ(c->read_dword_data_from(1, 0, g->base(nullptr) + 8), 0x12345678u);
    // Four bytes from 0xFFE would need two from the next page, which is not committed.
    EXPECT_FALSE(c->read_dword_data_from(1, 0, g->base(nullptr) + 0xFFE).has_value());
}

} // namespace
} // namespace tavrin::mem
