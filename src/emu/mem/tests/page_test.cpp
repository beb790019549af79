/*
 * Checks how a guest address is split into directory slot, page index and offset, and how page
 * tables are handed out and taken back. The directory tests put a hand-filled table into a slot
 * and look addresses up through it. The geometry test compares the masks and shifts derived from a
 * page-size exponent, and the allocator test follows one table through free and reuse.
 */
#include <mem/page.h>

#include <gtest/gtest.h>

namespace tavrin::mem {
namespace {

TEST(page_directory, translates_through_table_entry_and_offset) {
    page_directory dir(12, 7);
    page_table table(0, 12);
    u8 page[0x1000] = {};
    table.pages[0x23].host_addr = page;
    table.pages[0x23].perm = prot::read_write;
    ASSERT_TRUE(dir.set_page_table(0x401, &table));

    // 0x40123456 splits into slot 0x401 (top 12 bits), page 0x23 (next 8) and offset 0x456.
    EXPECT_EQ(dir.get_pointer(0x40123456), page + 0x456);
    EXPECT_EQ(dir.get_page_info(0x40123000)->perm, prot::read_write);
    // Same table, empty entry; and a slot with no table.
    EXPECT_EQ(dir.get_pointer(0x40124000), nullptr);
    // The entry itself exists, so the null pointer above comes from its unset host_addr, not from
    // a lacking table.
    EXPECT_NE(dir.get_page_info(0x40124000), nullptr);
    EXPECT_EQ(dir.get_page_info(0x40200000), nullptr);
    EXPECT_EQ(dir.get_pointer(0x40200000), nullptr);
    EXPECT_EQ(dir.id, 7u);
    EXPECT_FALSE(dir.occupied);
}

TEST(page_directory, slot_bounds_and_reset) {
    page_directory dir(12, 0);
    page_table table(0, 12);
    EXPECT_FALSE(dir.set_page_table(-1, &table));
    EXPECT_FALSE(dir.set_page_table(4096, &table));
    EXPECT_TRUE(dir.set_page_table(4095, &table));
    EXPECT_EQ(dir.get_page_table_from_index(4095), &table);
    // A null table is a valid argument: it empties the slot and still answers true.
    EXPECT_TRUE(dir.set_page_table(4095, nullptr));
    EXPECT_EQ(dir.get_page_table_from_index(4095), nullptr);
    EXPECT_EQ(dir.get_page_table_from_index(4096), nullptr);
    EXPECT_EQ(dir.get_page_table_from_index(-1), nullptr);

    dir.set_page_table(3, &table);
    dir.reset();
    EXPECT_EQ(dir.get_page_table_from_index(3), nullptr);
}

TEST(page_geometry, twelve_and_twenty_bit_pages) {
    struct row {
        u64 bits;
        u32 size, offset_mask, index_mask, table_shift, tables;
    };
    // The last row expects an exponent of 13 to give the same geometry as 12.
    for (const row r : {row{12, 0x1000, 0xFFF, 0xFF, 20, 4096}, row{20, 0x100000, 0xFFFFF, 0x3F, 26, 64},
             row{13, 0x1000, 0xFFF, 0xFF, 20, 4096}}) {
        SCOPED_TRACE(r.bits);
        const page_geometry g = page_geometry::make(r.bits);
        EXPECT_EQ(g.page_size, r.size);
        EXPECT_EQ(g.offset_mask, r.offset_mask);
        EXPECT_EQ(g.page_index_mask, r.index_mask);
        EXPECT_EQ(g.page_table_index_shift, r.table_shift);
        EXPECT_EQ(g.tables_per_directory, r.tables);
        EXPECT_EQ(page_table(0, r.bits).pages.size(), r.index_mask + 1);
        EXPECT_EQ(page_directory(r.bits, 0).slot_count(), r.tables);
    }
    // With 1 MB pages a 64 MB table slot is addressed by the top six bits.
    page_directory dir(20, 0);
    page_table table(0, 20);
    // Lookups only compute an address, so 0x20 bytes can stand for a 1 MB page.
    std::vector<u8> big(0x20);
    table.pages[1].host_addr = big.data();
    dir.set_page_table(1, &table);
    // 0x04100010 >> 26 is slot 1, (0x04100010 >> 20) & 0x3F is page 1, and 0x10 is left as the
    // offset.
    EXPECT_EQ(dir.get_pointer(0x04100010), big.data() + 0x10);
}

TEST(basic_page_table_allocator, freed_table_is_handed_out_again_clean) {
    basic_page_table_allocator alloc;
    std::vector<page_table *> tables;
    for (u32 i = 0; i < 5; i++) {
        page_table *t = alloc.create_new(12);
        ASSERT_EQ(t->id, i);
        // Slots 100 to 104 differ from the -1 expected after reuse, so a field left over from
        // before would show.
        t->assigned_slot = static_cast<s32>(100 + i);
        tables.push_back(t);
    }
    tables[3]->pages[0].perm = prot::read;
    alloc.free_page_table(3);
    page_table *again = alloc.create_new(12);
    EXPECT_EQ(again, tables[3]);
    EXPECT_EQ(again->assigned_slot, -1);
    EXPECT_EQ(again->pages[0].perm, prot::none);
    EXPECT_EQ(alloc.table_count(), 5u);

    again->assigned_slot = 1;
    // Five tables are in use again, so a new one must be made, and it takes the next id.
    EXPECT_EQ(alloc.create_new(12)->id, 5u);
    EXPECT_EQ(alloc.get_page_table_by_id(5)->id, 5u);
    EXPECT_EQ(alloc.get_page_table_by_id(6), nullptr);
}

} // namespace
} // namespace tavrin::mem
