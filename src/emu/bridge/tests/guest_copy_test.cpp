#include "support/harness.h"
#include "support/model_kernel.h"

#include <bridge/guest_copy.h>
#include <bridge/ptr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <vector>

namespace tavrin::hle {
namespace {

using kernel::test::kernel_harness;
using kernel::test::model_kernel;

std::vector<u8> pattern(std::size_t size, u8 seed) {
    std::vector<u8> bytes(size);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

class bridge_copy_flat : public ::testing::Test {
protected:
    kernel_harness h;
    kernel::process *pr = h.make_process("copier");

    u8 *host(address a) { return static_cast<u8 *>(h.mem.get_real_pointer(a, 0)); }
    void fill_page(address page, u8 value) { std::fill_n(host(page), 0x1000, value); }
    bool page_is(address page, u8 value) {
        return std::all_of(host(page), host(page) + 0x1000, [value](u8 b) { return b == value; });
    }
};

TEST_F(bridge_copy_flat, ranges_straddling_pages_land_byte_for_byte) {
    h.mem.map(0x40000, 0x4000);
    struct range {
        address at;
        std::size_t size;
    };
    for (const range &r : {range{0x40010, 0x20},     // inside one page
                           {0x40FF0, 0x20},          // across one edge
                           {0x40FFF, 2},             // last byte of one page, first of the next
                           {0x40800, 0x2000},        // three pages, partial at both ends
                           {0x41000, 0x1000},        // one whole page
                           {0x40000, 0x4000}}) {     // the whole mapping
        const auto data = pattern(r.size, static_cast<u8>(r.at));
        ASSERT_TRUE(write_guest(pr, r.at, data.data(), data.size())) << std::hex << r.at;
        for (std::size_t i = 0; i < r.size; ++i) {
            ASSERT_EQ(*host(r.at + static_cast<address>(i)), data[i]) << std::hex << r.at << "+" << i;
        }
        std::vector<u8> back(r.size, 0xEE);
        ASSERT_TRUE(read_guest(pr, r.at, back.data(), back.size()));
        EXPECT_EQ(back, data);
    }
}

TEST_F(bridge_copy_flat, an_unmapped_page_anywhere_in_the_range_copies_nothing) {
    // Pages 0x50000 and 0x52000 are mapped, 0x51000 between them is not.
    h.mem.map(0x50000, 0x1000);
    h.mem.map(0x52000, 0x1000);
    h.mem.map(0x53000, 0x1000);
    h.mem.unmap(0x54000);
    struct range {
        address at;
        std::size_t size;
    };
    for (const range &r : {range{0x50F00, 0x1200},    // ends inside the hole
                           {0x50F00, 0x2200},         // spans the hole
                           {0x51F00, 0x200},          // starts in the hole
                           {0x53F00, 0x200}}) {       // runs off the end of the mapping
        fill_page(0x50000, 0x11);
        fill_page(0x52000, 0x22);
        fill_page(0x53000, 0x33);
        const std::vector<u8> data(r.size, 0x5A);
        EXPECT_FALSE(write_guest(pr, r.at, data.data(), data.size())) << std::hex << r.at;
        EXPECT_TRUE(page_is(0x50000, 0x11) && page_is(0x52000, 0x22) && page_is(0x53000, 0x33)) << std::hex << r.at;

        std::vector<u8> back(r.size, 0xCC);
        EXPECT_FALSE(read_guest(pr, r.at, back.data(), back.size()));
        EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](u8 b) { return b == 0xCC; })) << std::hex << r.at;
    }
}

TEST_F(bridge_copy_flat, a_range_ending_on_a_page_edge_leaves_the_next_page_alone) {
    h.mem.map(0x60000, 0x2000);
    fill_page(0x61000, 0xA5); // sentinel
    const std::vector<u8> data(0x1000, 0x5A);
    ASSERT_TRUE(write_guest(pr, 0x60000, data.data(), data.size()));
    ASSERT_TRUE(write_guest(pr, 0x60FFC, data.data(), 4));
    EXPECT_TRUE(page_is(0x60000, 0x5A));
    EXPECT_TRUE(page_is(0x61000, 0xA5));
}

TEST_F(bridge_copy_flat, empty_zero_and_null_arguments) {
    u8 byte = 0x77;
    // An empty range is a copy of nothing, wherever it points.
    EXPECT_TRUE(read_guest(pr, 0x30000, &byte, 0));
    EXPECT_TRUE(write_guest(pr, 0, &byte, 0));
    EXPECT_EQ(byte, 0x77);
    EXPECT_FALSE(read_guest(pr, 0, &byte, 1));
    EXPECT_FALSE(read_guest(nullptr, 0x10000, &byte, 1));
    EXPECT_FALSE(read_guest(pr, 0x10000, nullptr, 1));
    EXPECT_EQ(get_raw_pointer(nullptr, 0x10000), nullptr);
    EXPECT_EQ(get_raw_pointer(pr, 0), nullptr);
}

TEST_F(bridge_copy_flat, typed_values_and_guest_pointers) {
    h.mem.set_word(0x10FFC, 0x44332211);
    h.mem.set_word(0x11000, 0x88776655);
    // A word across the edge of two host buffers is assembled from both.
    EXPECT_EQ(read_guest_value<u32>(pr, 0x10FFE), 0x66554433u);
    EXPECT_FALSE(read_guest_value<u32>(pr, 0x1FFFE).has_value());
    EXPECT_TRUE(write_guest_value<u64>(pr, 0x10FFC, 0x0102030405060708ull));
    EXPECT_EQ(h.mem.word(0x11000), 0x01020304u);

    // ptr::get hands out a host view only when the whole object is one run.
    EXPECT_EQ(ptr<u32>(0x10FF0).get(pr), reinterpret_cast<u32 *>(host(0x10FF0)));
    EXPECT_EQ(ptr<u32>(0x10FFE).get(pr), nullptr);
    EXPECT_EQ(ptr<u32>(0x1FFFE).get(pr), nullptr);
    EXPECT_EQ(ptr<void>(0x1FFFF).get(pr), host(0x1FFFF));
    EXPECT_EQ(ptr<u32>(0).get(pr), nullptr);
    EXPECT_FALSE(ptr<u32>(0));
    EXPECT_EQ(ptr<u32>(0x1234).cast<u8>().ptr_address, 0x1234u);
}

// Flat memory gives every page a host run of its own, so a copy between two
// ranges at different page offsets is cut at both sides' page edges; the runs
// past those a range keeps from its check are walked again while copying.
TEST_F(bridge_copy_flat, guest_to_guest_copies_cut_at_both_sides_page_edges) {
    h.mem.map(0x100000, 0x40000);
    h.mem.map(0x200000, 0x40000);
    kernel::process *other = h.make_process("other");
    struct row {
        address from;
        address to;
        std::size_t size;
    };
    for (const row &r : {row{0x100123, 0x2007F1, 1},
                         {0x100FFF, 0x201000, 2},
                         {0x100010, 0x200FF0, 0x1000},
                         {0x100123, 0x2007F1, 0x11000},      // more runs than are kept
                         {0x100000, 0x200001, 0x3F000}}) {
        for (address p = 0x200000; p < 0x240000; p += 0x1000) {
            fill_page(p, 0xEE);
        }
        const auto data = pattern(r.size, static_cast<u8>(r.from >> 4));
        ASSERT_TRUE(write_guest(pr, r.from, data.data(), data.size()));
        copy_range to(other, r.to, r.size);
        copy_range from(pr, r.from, r.size);
        ASSERT_TRUE(to.mapped() && from.mapped()) << std::hex << r.from;
        copy_ranges(to, from);
        std::vector<u8> back(r.size);
        ASSERT_TRUE(read_guest(other, r.to, back.data(), back.size()));
        EXPECT_EQ(back, data) << std::hex << r.from << " " << r.size;
        EXPECT_EQ(*host(r.to - 1), 0xEE) << std::hex << r.to;
        EXPECT_EQ(*host(r.to + static_cast<address>(r.size)), 0xEE) << std::hex << r.to;
    }
}

TEST_F(bridge_copy_flat, a_range_is_refused_for_any_unmapped_page_kept_or_not) {
    h.mem.map(0x100000, 0x40000);
    for (address hole : {0x101000u, 0x130000u, 0x13F000u}) {
        h.mem.unmap(hole);
        EXPECT_FALSE(copy_range(pr, 0x100800, 0x3F000).mapped()) << std::hex << hole;
        h.mem.map(hole, 0x1000);
    }
    EXPECT_TRUE(copy_range(pr, 0x100800, 0x3F000).mapped());
    EXPECT_FALSE(copy_range(pr, 0x100800, 0x40000).mapped()); // its last page is past the mapping
    EXPECT_FALSE(copy_range(pr, 0, 4).mapped());
    EXPECT_FALSE(copy_range(nullptr, 0x100000, 4).mapped());
    EXPECT_FALSE(copy_range(nullptr, 4).mapped());
}

// Every page is mapped, so only the end of the address space can refuse.
class whole_space_memory : public memory_system {
    std::map<u32, std::vector<u8>> pages_;

public:
    void *get_real_pointer(address addr, s32) override {
        if (addr == 0) {
            return nullptr;
        }
        auto &page = pages_[addr & ~0xFFFu];
        page.resize(0x1000);
        return page.data() + (addr & 0xFFF);
    }
};

TEST(bridge_copy_limit, a_range_past_the_top_of_the_address_space_is_refused) {
    kernel_harness h;
    whole_space_memory mem;
    auto *pr = h.kern->create<kernel::process>(&mem, "top", u"", u"");
    std::vector<u8> data(0x1000, 0x5A);
    EXPECT_TRUE(write_guest(pr, 0xFFFFF000, data.data(), 0x1000));
    EXPECT_FALSE(write_guest(pr, 0xFFFFF001, data.data(), 0x1000));
    EXPECT_FALSE(read_guest(pr, 0xFFFFFFFF, data.data(), 2));
    EXPECT_NE(get_raw_pointer(pr, 0xFFFFFFFC, 4), nullptr);
    EXPECT_EQ(get_raw_pointer(pr, 0xFFFFFFFD, 4), nullptr);
}

class bridge_copy_model : public ::testing::TestWithParam<mem::mem_model_type> {};

TEST_P(bridge_copy_model, a_decommitted_page_in_a_chunk_refuses_the_copy_until_committed) {
    model_kernel k{GetParam()};
    kernel::process *p = k.make_process("p");
    kernel::chunk *c = k.make_chunk(p, kernel::chunk_type::disconnected, kernel::chunk_access::local, 0, 0, 0x10000);
    ASSERT_TRUE(c->commit(0, 0x1000));
    ASSERT_TRUE(c->commit(0x2000, 0x1000));
    const address base = c->base(p);
    auto *host = static_cast<u8 *>(c->host_base());
    std::fill_n(host, 0x1000, 0x11);
    std::fill_n(host + 0x2000, 0x1000, 0x33);

    const auto data = pattern(0x2000, 0x40); // pages 0, 1 and 2
    EXPECT_FALSE(write_guest(p, base + 0xF80, data.data(), data.size()));
    EXPECT_TRUE(std::all_of(host, host + 0x1000, [](u8 b) { return b == 0x11; }));
    EXPECT_TRUE(std::all_of(host + 0x2000, host + 0x3000, [](u8 b) { return b == 0x33; }));
    EXPECT_EQ(get_raw_pointer(p, base + 0xFF8, 16), nullptr);

    ASSERT_TRUE(c->commit(0x1000, 0x1000));
    ASSERT_TRUE(write_guest(p, base + 0xF80, data.data(), data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), host + 0xF80));
    std::vector<u8> back(data.size());
    ASSERT_TRUE(read_guest(p, base + 0xF80, back.data(), back.size()));
    EXPECT_EQ(back, data);
    // Pages of one chunk are one host run, so a record across them is served.
    EXPECT_EQ(get_raw_pointer(p, base + 0xFF8, 16), host + 0xFF8);
    // Every page of a longer range is checked, the last one included.
    EXPECT_EQ(get_raw_pointer(p, base + 0xF80, 0x2000), host + 0xF80);
    EXPECT_EQ(get_raw_pointer(p, base + 0xF80, 0x2081), nullptr);
    EXPECT_EQ(get_raw_pointer(p, base + 0x3000, 1), nullptr);
    EXPECT_EQ(ptr<epoc::security_info>(base + 0x1FF8).get(p), reinterpret_cast<epoc::security_info *>(host + 0x1FF8));
}

// One translator serves every look-up of a call and keeps the last page table
// it found: across sections, between a local and a global chunk and over
// gaps it must answer as the address space's own look-up does.
TEST_P(bridge_copy_model, one_translator_answers_as_the_address_space_across_sections_and_chunks) {
    model_kernel k{GetParam()};
    kernel::process *p = k.make_process("p");
    kernel::chunk *local = k.make_chunk(p, kernel::chunk_type::disconnected, kernel::chunk_access::local, 0, 0,
                                        0x300000);
    kernel::chunk *global = k.make_chunk(p, kernel::chunk_type::disconnected, kernel::chunk_access::global, 0, 0,
                                         0x100000);
    // Pages on both sides of the local chunk's 1 MiB edges, a gap between.
    ASSERT_TRUE(local->commit(0xFF000, 0x2000));
    ASSERT_TRUE(local->commit(0x1FF000, 0x1000));
    ASSERT_TRUE(global->commit(0, 0x1000));
    const address lb = local->base(p), gb = global->base(p);
    const mem::space_view *view = p->space_view();
    ASSERT_NE(view, nullptr);

    const std::vector<address> order = {lb + 0xFF010, lb + 0x100020, gb + 0x30,     lb + 0x100FF0, lb + 0x1FF000,
                                        lb + 0x200000, lb + 0xFF000,  gb + 0x1000,  gb + 0xFFC,    lb + 0x101000,
                                        lb + 0x100000, 0,             lb + 0xFFFFF, gb + 0x30};
    detail::translator shared(p);
    int mapped_seen = 0;
    for (address a : order) {
        u8 *const expected = a ? static_cast<u8 *>(view->get_pointer(a)) : nullptr;
        EXPECT_EQ(shared.at(a), expected) << std::hex << a;
        mapped_seen += expected != nullptr;
    }
    EXPECT_EQ(mapped_seen, 10);

    // A run across the 1 MiB edge is one host run; the page after it is not mapped.
    EXPECT_EQ(get_raw_pointer(shared, lb + 0xFFFF8, 16), static_cast<u8 *>(local->host_base()) + 0xFFFF8);
    EXPECT_EQ(get_raw_pointer(shared, lb + 0xFFFF8, 0x1010), nullptr);
    EXPECT_EQ(get_raw_pointer(shared, gb + 0xFF8, 16), nullptr);
    EXPECT_NE(detail::page_span(shared, gb + 0xFF0, 16), nullptr);
    EXPECT_EQ(detail::page_span(shared, lb + 0xFFFF8, 16), nullptr); // across a page edge
}

// A page the guest may only read is never written for it: every write path
// refuses it as it refuses an unmapped page, and reads still see it.
TEST_P(bridge_copy_model, pages_without_write_permission_are_read_but_never_written) {
    model_kernel k{GetParam()};
    kernel::process *p = k.make_process("p");
    kernel::chunk *rw = k.make_chunk(p, kernel::chunk_type::disconnected, kernel::chunk_access::local, 0, 0,
                                     0x10000);
    kernel::chunk *ro = k.make_chunk(p, kernel::chunk_type::disconnected, kernel::chunk_access::local, 0, 0,
                                     0x10000, prot::read);
    ASSERT_TRUE(rw->commit(0, 0x2000));
    ASSERT_TRUE(ro->commit(0, 0x2000));
    const address w = rw->base(p), r = ro->base(p);
    // The model maps such a chunk read-only on the host too: a write through
    // it would end the process, so what it holds is only read here.
    const auto *ro_host = static_cast<const u8 *>(ro->host_base());
    const std::vector<u8> held(ro_host, ro_host + 0x2000);
    const auto guard_kept = [&] { return std::equal(held.begin(), held.end(), ro_host); };

    const auto data = pattern(0x1800, 0x10);
    EXPECT_FALSE(write_guest(p, r + 0x10, data.data(), 16)) << "within one page";
    EXPECT_FALSE(write_guest(p, r + 0x800, data.data(), data.size())) << "across pages";
    EXPECT_FALSE(write_guest_value<u32>(p, r + 0xFFE, 0x11223344u)) << "across the edge";
    EXPECT_TRUE(guard_kept());
    EXPECT_FALSE(copy_range(p, r, 0x2000, guest_access::write).mapped());
    EXPECT_TRUE(copy_range(p, r, 0x2000).mapped());
    detail::run_walker walk(p, r, 0x2000, guest_access::write);
    EXPECT_EQ(walk.next().size, 0u);
    EXPECT_TRUE(walk.unmapped());
    EXPECT_EQ(get_raw_pointer(p, r, 16, guest_access::write), nullptr);
    EXPECT_EQ(detail::page_span(p, r, 16, guest_access::write), nullptr);
    EXPECT_EQ(get_raw_pointer(p, r, 16), ro_host);
    u32 word = 0;
    std::memcpy(&word, ro_host + 0xFFE, 4);
    EXPECT_EQ(read_guest_value<u32>(p, r + 0xFFE), word);

    // A writable page is written; one translator's access can be changed
    // without losing what it keeps.
    EXPECT_TRUE(write_guest(p, w + 0x10, data.data(), 16));
    EXPECT_EQ(get_raw_pointer(p, w, 16, guest_access::write), rw->host_base());
    detail::translator writes(p, guest_access::write);
    EXPECT_EQ(writes.at(r), nullptr);
    EXPECT_NE(writes.at(w), nullptr);
    EXPECT_NE(writes.for_access(guest_access::read).at(r), nullptr);
}

INSTANTIATE_TEST_SUITE_P(models, bridge_copy_model,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible));

} // namespace
} // namespace tavrin::hle
