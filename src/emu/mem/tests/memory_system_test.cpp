/*
 * Checks the memory system from the outside: the checked copies of the base interface, the choice
 * of model and layout, teardown, and two look-ups that must agree with a slower answer. Tests
 * build a model_fixture, place chunks in it and compare results for both models where the
 * behaviour is shared. The space view is compared with get_real_pointer and get_page_info, and the
 * committed runs with is_page_committed, so a disagreement shows up without fixed expected
 * addresses. Fixtures are declared before the chunks and processes made from them, which therefore
 * go first at scope end.
 */
#include "support/model_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::mem {
namespace {

using test::model_fixture;

// What file-system tests do: a view over one host buffer, answering only
// get_real_pointer.
class buffer_memory : public memory_system {
public:
    address base = 0x1000;
    std::vector<u8> bytes = std::vector<u8>(0x2000);
    void *get_real_pointer(address addr, s32) override {
        // Testing addr < base first keeps the subtraction from wrapping. With these defaults
        // 0x1000 to 0x2FFF resolve, and the answer covers that one address, not a length.
        if (addr == 0 || addr < base || addr - base >= bytes.size()) {
            return nullptr;
        }
        return bytes.data() + (addr - base);
    }
};

TEST(memory_system_view, fakes_get_checked_copies_and_no_model) {
    buffer_memory fake;
    memory_system &view = fake;
    const char text[] = "across the page";
    // The text and its terminator take 16 bytes, so 0x1FF8 to 0x2007 puts eight on each side of
    // the page border at 0x2000.
    EXPECT_TRUE(view.write(0x1FF8, text, sizeof(text)));
    char back[sizeof(text)] = {};
    EXPECT_TRUE(view.read(0x1FF8, back, sizeof(back)));
    EXPECT_STREQ(back, text);
    // Running off the mapped buffer copies nothing at all.
    EXPECT_FALSE(view.write(0x2FF8, text, sizeof(text)));
    // Index 0x1FF8 is guest address 0x2FF8, the first byte of the refused write. Eight of its
    // bytes would have fitted, so a zero here shows the range is checked before copying starts.
    EXPECT_EQ(fake.bytes[0x1FF8], 0);
    EXPECT_FALSE(view.read(0, back, 1));
    // The fake does not override these three, so the answers are the defaults of memory_system.
    EXPECT_EQ(view.get_page_size(), 4096u);
    EXPECT_EQ(view.get_mmu(nullptr), nullptr);
    EXPECT_EQ(view.get_control(), nullptr);
}

TEST(memory_system_impl_test, address_zero_is_never_mapped) {
    for (auto type : {mem_model_type_multiple, mem_model_type_flexible}) {
        model_fixture f{type};
        // No section reaches page 0; look at it through every entry point.
        auto chunk = f.new_chunk(chunk_region_kernel_mapping | chunk_type_normal, 0x1000);
        ASSERT_TRUE(chunk);
        // With 0xFFFFFFFF as its first argument, adjust leaves the bottom at 0 and moves just the
        // top, here committing the first page.
        ASSERT_TRUE(chunk->adjust(0xFFFFFFFF, 0x1000));
        u32 value = 0;
        EXPECT_EQ(f.mem->get_real_pointer(0, -1), nullptr);
        EXPECT_FALSE(f.mem->read(0, &value, 4));
        EXPECT_FALSE(f.mem->write(0, &value, 4));
        EXPECT_EQ(f.mem->get_page_size(), 4096u);

        const u32 base = chunk->base(nullptr);
        value = 0x600DF00D;
        // 0xFFC is the last whole word of the committed page. The read at 0xFFE further down would
        // need two bytes from the next page, which is not committed, and is refused.
        EXPECT_TRUE(f.mem->write(base + 0xFFC, &value, 4));
        u32 back = 0;
        EXPECT_TRUE(f.mem->read(base + 0xFFC, &back, 4));
        EXPECT_EQ(back, value);
        EXPECT_EQ(f.mem->get_real_pointer(base + 4, 0), static_cast<u8 *>(chunk->host_base()) + 4);
        EXPECT_FALSE(f.mem->read(base + 0xFFE, &back, 4));
    }
}

// Copies translate through the view a model hands out; it must resolve
// every address as the model's own look-up does, global windows included.
TEST(memory_system_impl_test, space_view_resolves_as_the_model_does) {
    struct row {
        mem_model_type type;
        bool old_layout;
    };
    for (const row r : {row{mem_model_type_multiple, false}, row{mem_model_type_multiple, true},
             row{mem_model_type_flexible, false}, row{mem_model_type_flexible, true}}) {
        SCOPED_TRACE(::testing::Message() << r.type << " " << r.old_layout);
        model_fixture f{r.type, r.old_layout};
        auto p1 = f.new_process();
        auto p2 = f.new_process();
        std::vector<std::unique_ptr<mem_model_chunk>> kernel_chunks;
        std::vector<u32> at;
        for (u32 flags : {chunk_region_global, chunk_region_code, chunk_region_kernel_mapping, chunk_region_io_mapping}) {
            auto c = f.new_chunk(flags | chunk_type_normal, 0x2000);
            // A region may be refused under some model and layout, so a failure here is skipped;
            // the count after the loop demands that at least three of the four were placed.
            if (c && c->adjust(0xFFFFFFFF, 0x2000)) {
                at.push_back(c->base(p1.get()));
                at.push_back(c->base(nullptr));
                kernel_chunks.push_back(std::move(c));
            }
        }
        ASSERT_GE(kernel_chunks.size(), 3u);
        for (auto *p : {p1.get(), p2.get()}) {
            // Both processes get a local chunk. Their addresses may coincide while the memory
            // behind them differs, so the view has to follow the asid and not the address alone.
            mem_model_chunk *local = model_fixture::process_chunk(*p, chunk_region_local | chunk_type_normal, 0x2000);
            ASSERT_TRUE(local && local->adjust(0xFFFFFFFF, 0x2000));
            at.push_back(local->base(p));
        }
        // Mostly pairs of pages on either side of a border between address ranges, where a look-up
        // that picks the wrong directory would show.
        for (u32 edge : {0x0FFFF000u, 0x10000000u, 0x3FFFF000u, 0x40000000u, 0x4FFFF000u, 0x50000000u, 0x5FFFF000u,
                 0x60000000u, 0x60001000u, 0x77FFF000u, 0x78000000u, 0x7FFFF000u, 0x80000000u, 0x87FFF000u,
                 0x88000000u, 0xFFFFF000u}) {
            at.push_back(edge);
        }
        for (int asid : {-1, 0, p1->address_space_id(), p2->address_space_id()}) {
            space_view view;
            ASSERT_TRUE(f.mem->get_space_view(asid, view)) << asid;
            EXPECT_EQ(view.page_size, f.mem->get_page_size());
            for (u32 base : at) {
                // Tried are the start, the second page at offset 4, and the last word of the page
                // before. The sums wrap in 32 bits: 0xFFFFF000 + 0x1004 is 4, so page 0 is covered
                // as well. Two null results count as agreement.
                for (u32 a : {base, base + 0x1004, base - 4}) {
                    EXPECT_EQ(view.get_pointer(a), f.mem->get_real_pointer(a, asid)) << asid << " " << std::hex << a;
                    EXPECT_EQ(view.get_page_info(a), f.control()->get_page_info(asid, a)) << asid << " " << std::hex << a;
                }
            }
        }
    }
}

TEST(memory_system_impl_test, model_and_layout_follow_the_os_version) {
    struct row {
        int epocver;
        mem_model_type type;
        bool old_layout;
    };
    // The rows sit around the two switches: the old layout holds at 6 and is gone at 8, and the
    // model changes between 12 and 13.
    for (const row r : {row{1, mem_model_type_multiple, true}, row{6, mem_model_type_multiple, true},
             row{8, mem_model_type_multiple, false}, row{12, mem_model_type_multiple, false},
             row{13, mem_model_type_flexible, false}, row{14, mem_model_type_flexible, false}}) {
        SCOPED_TRACE(r.epocver);
        EXPECT_EQ(model_type_for_epocver(r.epocver), r.type);
        EXPECT_EQ(old_layout_for_epocver(r.epocver), r.old_layout);
        memory_system_impl mem(nullptr, nullptr, r.type, r.old_layout);
        EXPECT_EQ(mem.get_model_type(), r.type);
        EXPECT_EQ(mem.get_control()->model_type(), r.type);
    }
    // Type values the factories do not know give null instead of falling back to some model.
    EXPECT_EQ(make_new_control(nullptr, nullptr, nullptr, 12, false, static_cast<mem_model_type>(3)), nullptr);
    memory_system_impl mem(nullptr, nullptr, mem_model_type_multiple, false);
    EXPECT_EQ(make_new_mem_model_chunk(mem.get_control(), 0, 3), nullptr);
    EXPECT_EQ(make_new_mem_model_process(mem.get_control(), 0), nullptr);
}

TEST(memory_system_impl_test, teardown_with_live_chunks_and_processes_is_clean) {
    // Chunks and processes go before their memory system, as the kernel does.
    for (auto type : {mem_model_type_multiple, mem_model_type_flexible}) {
        for (int round = 0; round < 3; round++) {
            model_fixture f{type};
            auto p1 = f.new_process();
            auto p2 = f.new_process();
            // p1 creates the global chunk and p2 attaches it, so both processes refer to it when
            // they are torn down.
            auto g = model_fixture::process_chunk(*p1, chunk_region_global | chunk_type_disconnected, 0x10000);
            ASSERT_TRUE(g);
            ASSERT_GT(g->commit(0, 0x3000, false), 0);
            ASSERT_TRUE(p2->attach_chunk(g));
            ASSERT_TRUE(model_fixture::process_chunk(*p2, chunk_region_local | chunk_type_normal, 0x4000));
            auto code = f.new_chunk(chunk_region_code | chunk_type_disconnected, 0x2000, prot::read_exec);
            ASSERT_GT(code->commit(0, 0x2000, false), 0);
            u32 w = 0;
            // p2 was made second and has id 2. It is still the MMU's current space when it is
            // destroyed below, and the read has put one of its pages in the core's TLB.
            f.switch_to(2);
            EXPECT_TRUE(f.core.read_32bit(g->base(p2.get()), &w));
            code.reset();
            p2.reset();
            p1.reset();
        }
    }
}

// The runs a model gives must be exactly the pages is_page_committed says
// are committed: a snapshot captures and restores by them. Scattered runs,
// runs across a 1 MB unit, a decommitted hole, the last page, and code
// chunks that share their unit's table with a neighbour.
class committed_runs : public ::testing::TestWithParam<mem_model_type> {};

// Marks the pages covered by the runs in a bitmap, then compares it with the page-by-page answer,
// so both a missed page and an extra one fail.
TEST_P(committed_runs, match_the_page_by_page_answer) {
    model_fixture f{GetParam()};
    struct chunk_case {
        u32 flags;
        u64 size;
        prot perm;
        std::vector<std::pair<u32, u32>> commits; // page, count
        std::vector<std::pair<u32, u32>> decommits;
    };
    // With 4 KB pages the first chunk has 768. Its decommits split the commits into the runs 0-1,
    // 2-3, 4-5, 250-260, 262-270 and 700-768, ends excluded. 250-260 crosses the unit border at
    // page 256, and the last run ends with the chunk.
    const std::vector<chunk_case> cases = {
        {chunk_region_global | chunk_type_disconnected, 0x300000, prot::read_write,
         {{0, 1}, {2, 3}, {250, 20}, {700, 68}}, {{3, 1}, {260, 2}}},
        {chunk_region_global | chunk_type_disconnected, 0x100000, prot::read_write, {{255, 1}}, {}},
        // Units without a table between runs, and after the last.
        {chunk_region_global | chunk_type_disconnected, 0x800000, prot::read_write, {{10, 1}, {1100, 3}, {1300, 2}},
         {{1300, 2}}},
        {chunk_region_global | chunk_type_disconnected, 0x100000, prot::read_write, {}, {}},
        {chunk_region_code | chunk_type_disconnected, 0x3000, prot::read_write_exec, {{0, 1}, {2, 1}}, {}},
        {chunk_region_code | chunk_type_disconnected, 0x5000, prot::read_write_exec, {{1, 3}}, {{2, 1}}},
    };
    std::vector<std::unique_ptr<mem_model_chunk>> chunks;
    for (const chunk_case &c : cases) {
        auto chunk = f.new_chunk(c.flags, c.size, c.perm);
        ASSERT_TRUE(chunk);
        const u32 ps = chunk->page_size();
        for (const auto &[page, count] : c.commits) {
            ASSERT_GT(chunk->commit(page * ps, u64{count} * ps, true), 0);
        }
        for (const auto &[page, count] : c.decommits) {
            chunk->decommit(page * ps, u64{count} * ps);
        }
        // The chunks stay alive until the walks are done; otherwise the two code chunks would not
        // share a unit.
        chunks.push_back(std::move(chunk));
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        mem_model_chunk &chunk = *chunks[i];
        // max() is the size after rounding up to the model's placement unit, so this can exceed
        // the size asked for.
        const u64 pages = chunk.max() / chunk.page_size();
        std::vector<bool> from_runs(pages, false);
        u64 runs = 0;
        // The next search starts at the end of the last run, and a first page at or past the
        // chunk's end means there are no more.
        for (page_run run = chunk.next_committed_run(0); run.first < pages; run = chunk.next_committed_run(run.end)) {
            ASSERT_LT(run.first, run.end) << "chunk " << i;
            ASSERT_LE(run.end, pages) << "chunk " << i;
            for (u64 p = run.first; p < run.end; ++p) {
                from_runs[p] = true;
            }
            // Non-empty, separate runs cannot outnumber the pages, so a larger count means the
            // walk is going round.
            ASSERT_LT(++runs, pages + 1) << "chunk " << i << ": the walk does not end";
        }
        for (u64 p = 0; p < pages; ++p) {
            EXPECT_EQ(from_runs[p], chunk.is_page_committed(static_cast<u32>(p))) << "chunk " << i << " page " << p;
        }
        // A walk that starts inside a run starts there.
        if (i == 0) {
            // Page 252 lies in the run 250-260. The answer is cut to the starting page, while the
            // end stays at the decommitted page 260.
            const page_run inside = chunk.next_committed_run(252);
            EXPECT_EQ(inside.first, 252u);
            EXPECT_EQ(inside.end, 260u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(models, committed_runs,
                         ::testing::Values(mem_model_type_multiple, mem_model_type_flexible),
                         [](const auto &info) {
                             return std::string(info.param == mem_model_type_multiple ? "multiple" : "flexible");
                         });

} // namespace
} // namespace tavrin::mem
