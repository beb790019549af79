/*
 * Exercises kernel chunks together with the memory model, the MMU and the process address spaces.
 * The parameterised tests run under both the multiple and the flexible model and assert where the
 * two may differ. Most follow one pattern: make processes and chunks, change what is committed,
 * then compare the view through a process with the chunk's host memory. The last test uses a plain
 * harness in which a chunk gets no model chunk, and checks the answers it then gives.
 */
#include "support/harness.h"
#include "support/mock_core.h"
#include "support/model_kernel.h"

#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/thread.h>

#include <mem/memory_system.h>
#include <mem/mmu.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

namespace tavrin::kernel {
namespace {

using test::mock_core;
using test::model_kernel;

// The parameter is the memory model; each test passes it to model_kernel, so no state carries over
// between models.
class chunk_model_test : public ::testing::TestWithParam<mem::mem_model_type> {};

TEST_P(chunk_model_test, names_by_access_and_attribute) {
    model_kernel k{GetParam()};
    process *p = k.make_process("p");
    // Generated names end in a number, so the tests match a pattern, not a fixed string.
    const std::regex code_name{"code[0-9]+"}, local_name{"local[0-9]+"}, anon_name{"anonymous[0-9]+"};
    // A code chunk gets a generated name even though "lib" was asked for.
    EXPECT_TRUE(std::regex_match(
        k.make_chunk(nullptr, chunk_type::disconnected, chunk_access::code, 0, 0, 0x3000, prot::read_exec, "lib")
            ->name(),
        code_name));
    // A local chunk keeps the name it is given and gets a generated one only when that is empty.
    EXPECT_EQ(k.make_chunk(p, chunk_type::normal, chunk_access::local, 0, 0, 0x1000, prot::read_write, "Heap")->name(),
              "Heap");
    EXPECT_TRUE(std::regex_match(
        k.make_chunk(p, chunk_type::normal, chunk_access::local, 0, 0, 0x1000, prot::read_write, "")->name(),
        local_name));
    chunk *anon = k.make_chunk(p, chunk_type::normal, chunk_access::global, 0, 0, 0x1000, prot::read_write, "x",
                               chunk_attrib::anonymous);
    // The anonymous attribute replaces the given name "x", yet the chunk stays global in its
    // access type.
    EXPECT_TRUE(std::regex_match(anon->name(), anon_name));
    EXPECT_EQ(anon->get_access_type(), access_type::global_access);
}

TEST_P(chunk_model_test, operations_are_allowed_by_type_only) {
    model_kernel k{GetParam()};
    process *p = k.make_process("p");
    // The three numbers are bottom, top and maximum size. The disconnected chunk starts with
    // nothing committed, the normal one with its first page, the double-ended one with the page
    // from 0x1000 to 0x2000.
    chunk *dis = k.make_chunk(p, chunk_type::disconnected, chunk_access::local, 0, 0, 0x10000);
    chunk *nor = k.make_chunk(p, chunk_type::normal, chunk_access::local, 0, 0x1000, 0x10000);
    chunk *de = k.make_chunk(p, chunk_type::double_ended, chunk_access::local, 0x1000, 0x2000, 0x10000);
    ASSERT_TRUE(dis->model_chunk() && nor->model_chunk() && de->model_chunk());

    EXPECT_TRUE(dis->commit(0, 0x1000));
    // Partly committed: accepted by commit, refused with -11 by the compat form.
    EXPECT_TRUE(dis->commit(0, 0x2000));
    // The range runs from 0x1000 to 0x3000 and its first page is already committed, which is
    // enough for -11. The next call covers a free page and returns 0.
    EXPECT_EQ(dis->commit_symbian_compat(0x1000, 0x2000), -11);
    EXPECT_EQ(dis->commit_symbian_compat(0x4000, 0x1000), 0);
    EXPECT_TRUE(dis->decommit(0x4000, 0x1000));
    // allocate answers with an offset, so 0 or more is success and a negative number is failure.
    EXPECT_GE(dis->allocate(0x1000), 0);
    EXPECT_FALSE(dis->adjust(0x3000));
    EXPECT_FALSE(dis->adjust_de(0, 0x3000));

    // A normal chunk has one committed run from 0, moved only by adjust. Page commits, decommits
    // and allocate are refused, and the committed size must not change through the attempts.
    EXPECT_FALSE(nor->commit(0x2000, 0x1000));
    EXPECT_EQ(nor->commit_symbian_compat(0x2000, 0x1000), -2);
    EXPECT_FALSE(nor->decommit(0, 0x1000));
    EXPECT_EQ(nor->allocate(0x1000), -1);
    EXPECT_EQ(nor->committed(), 0x1000u);
    EXPECT_FALSE(nor->adjust_de(0, 0x3000));
    EXPECT_TRUE(nor->adjust(0x3000));
    EXPECT_EQ(nor->committed(), 0x3000u);
    // One page above the maximum is refused.
    EXPECT_FALSE(nor->adjust(nor->max_size() + 0x1000));

    EXPECT_TRUE(de->adjust_de(0x2000, 0x5000));
    EXPECT_EQ(de->bottom_offset(), 0x2000u);
    EXPECT_EQ(de->top_offset(), 0x5000u);
    // On a double-ended chunk adjust leaves the bottom where adjust_de put it.
    EXPECT_TRUE(de->adjust(0x6000));
    EXPECT_EQ(de->bottom_offset(), 0x2000u);
}

TEST_P(chunk_model_test, creation_clears_the_committed_range) {
    model_kernel k{GetParam()};
    process *p = k.make_process("p");
    // The last argument is the fill byte for the range committed at creation.
    chunk *de = k.make_chunk(p, chunk_type::double_ended, chunk_access::local, 0x1000, 0x3000, 0x10000,
                             prot::read_write, "de", chunk_attrib::none, 0xAA);
    auto *host = static_cast<u8 *>(de->host_base());
    ASSERT_TRUE(host);
    EXPECT_TRUE(std::all_of(host + 0x1000, host + 0x3000, [](u8 b) { return b == 0xAA; }));
    // base is the address of offset 0, not of the first committed byte. The bottom is 0x1000 here,
    // so the address at base itself has nothing mapped.
    EXPECT_EQ(p->get_ptr_on_addr_space(de->base(p) + 0x1000), host + 0x1000);
    EXPECT_EQ(p->get_ptr_on_addr_space(de->base(p)), nullptr);

    // Zeros are not laid but come with fresh memory: a chunk in the place
    // of one whose pages were written reads none of what they held.
    for (int round = 0; round < 2; ++round) {
        // The second round is the real check: by then the first chunk's pages were filled with
        // 0x5A and given back, and none of that may show in the new chunk.
        SCOPED_TRACE(round);
        chunk *c = k.make_chunk(p, chunk_type::normal, chunk_access::local, 0, 0x3000, 0x10000);
        auto *bytes = static_cast<u8 *>(c->host_base());
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(std::all_of(bytes, bytes + 0x3000, [](u8 b) { return b == 0; }));
        std::memset(bytes, 0x5A, 0x3000);
        k.kern->destroy(c);
    }
}

TEST_P(chunk_model_test, destroy_releases_the_owner_and_the_range) {
    model_kernel k{GetParam()};
    process *p = k.make_process("p");
    // A chunk holds one reference on its owning process, taken at creation and returned when it is
    // destroyed.
    const s32 count = p->get_access_count();
    chunk *c = k.make_chunk(p, chunk_type::normal, chunk_access::local, 0, 0x1000, 0x10000);
    EXPECT_EQ(p->get_access_count(), count + 1);
    // Read before the destroy, as the chunk cannot be asked afterwards.
    const u32 base = c->base(p);
    ASSERT_NE(p->get_ptr_on_addr_space(base), nullptr);
    k.kern->destroy(c);
    EXPECT_EQ(p->get_access_count(), count);
    EXPECT_EQ(p->get_ptr_on_addr_space(base), nullptr);
}

TEST_P(chunk_model_test, allocator_maps_inside_committed_memory_only) {
    model_kernel k{GetParam()};
    process *p = k.make_process("p");
    chunk *c = k.make_chunk(p, chunk_type::normal, chunk_access::global, 0, 0x1000, 0x4000);
    epoc::chunk_allocator alloc{c};
    const u32 base = c->base(p);
    auto *block = static_cast<u8 *>(alloc.allocate(0x100));
    ASSERT_TRUE(block);
    const u32 guest = alloc.to_address(block, p);
    // Guest address and host pointer must convert both ways to the same byte.
    EXPECT_EQ(alloc.to_pointer(guest, p), block);
    EXPECT_EQ(p->get_ptr_on_addr_space(guest), block);
    // One page is committed: 0xFFF is its last byte, 0x1000 the first one outside, and base - 1
    // lies before the chunk.
    EXPECT_EQ(alloc.to_pointer(base + 0xFFF, p), static_cast<u8 *>(c->host_base()) + 0xFFF);
    EXPECT_EQ(alloc.to_pointer(base + 0x1000, p), nullptr);
    EXPECT_EQ(alloc.to_pointer(base - 1, p), nullptr);

    // Growing commits more of the chunk; past its maximum it is refused.
    ASSERT_TRUE(alloc.allocate(0x1000));
    EXPECT_GE(c->committed(), 0x2000u);
    EXPECT_NE(alloc.to_pointer(base + 0x1000, p), nullptr);
    EXPECT_FALSE(alloc.expand(c->max_size() + 1));
    EXPECT_EQ(alloc.allocate(c->max_size()), nullptr);
}

// Two processes see a local chunk, a global chunk and a code chunk.
TEST_P(chunk_model_test, two_processes_see_what_they_should) {
    const bool multiple = GetParam() == mem::mem_model_type_multiple;
    model_kernel k{GetParam()};
    process *p1 = k.make_process("one");
    process *p2 = k.make_process("two");
    // asid is optional and empty for a process that failed to get one, so it is checked before it
    // is read.
    ASSERT_TRUE(p1->asid && p2->asid);
    EXPECT_NE(*p1->asid, *p2->asid);

    chunk *local = k.make_chunk(p1, chunk_type::normal, chunk_access::local, 0, 0x1000, 0x4000);
    chunk *global = k.make_chunk(p1, chunk_type::disconnected, chunk_access::global, 0, 0, 0x4000);
    chunk *code = k.make_chunk(nullptr, chunk_type::disconnected, chunk_access::code, 0, 0, 0x4000,
                               prot::read_write_exec);
    ASSERT_TRUE(local->model_chunk() && global->model_chunk() && code->model_chunk());
    ASSERT_TRUE(global->commit(0, 0x1000));
    ASSERT_TRUE(code->commit(0, 0x1000));
    for (process *pr : {p1, p2}) {
        // The creator is opened to as well as the other process, so both must end up with a usable
        // view.
        global->open_to(pr);
        code->open_to(pr);
    }

    // The other process may have something else at that address, never the chunk.
    EXPECT_EQ(p1->get_ptr_on_addr_space(local->base(p1)), local->host_base());
    EXPECT_NE(p2->get_ptr_on_addr_space(local->base(p1)), local->host_base());
    if (multiple) {
        // Only the multiple model promises that the address is unmapped in the other process.
        EXPECT_EQ(p2->get_ptr_on_addr_space(local->base(p1)), nullptr);
    }

    // The flexible model may place the global chunk at a different address in each process, so g1
    // is used only for the first process's view and g2 for the second's.
    const u32 g1 = global->base(p1), g2 = global->base(p2);
    if (multiple) {
        EXPECT_EQ(g1, g2);
    }
    EXPECT_EQ(p1->get_ptr_on_addr_space(g1), global->host_base());
    EXPECT_EQ(p2->get_ptr_on_addr_space(g2), global->host_base());
    // Code must sit at one address in both processes under either model.
    EXPECT_EQ(code->base(p1), code->base(p2));
    EXPECT_EQ(p2->get_ptr_on_addr_space(code->base(p2)), code->host_base());

    // A word written by one process is read by the other through the MMU.
    k.switch_to(p1);
    u32 word = 0x1234;
    ASSERT_TRUE(k.mmu->write_32bit_data(g1 + 8, &word));
    k.switch_to(p2);
    // Cleared so that the value found below can only come from the read.
    word = 0;
    ASSERT_TRUE(k.mmu->read_32bit_data(g2 + 8, &word));
    EXPECT_EQ(word, 0x1234u);

    // Commit and decommit turn the callbacks on and off and dirty the TLB.
    EXPECT_FALSE(k.mmu->read_32bit_data(g2 + 0x1000, &word));
    ASSERT_TRUE(global->commit(0x1000, 0x1000));
    EXPECT_TRUE(k.mmu->read_32bit_data(g2 + 0x1000, &word));
    // Forget earlier TLB calls, so that what is seen afterwards comes from the decommit alone.
    k.core.tlb_calls.clear();
    ASSERT_TRUE(global->decommit(0x1000, 0x1000));
    EXPECT_FALSE(k.mmu->read_32bit_data(g2 + 0x1000, &word));
    // Either process's address for the page is accepted, as the bases may differ.
    EXPECT_TRUE(k.dirtied(g2 + 0x1000) || k.dirtied(g1 + 0x1000));

    // A read that runs from a committed page into an uncommitted one fails.
    u64 wide = 0;
    // Eight bytes from 0xFFC reach 0x1004, four of them in the uncommitted page; the four-byte
    // read at the same address ends exactly at the page's end.
    EXPECT_FALSE(k.mmu->read_64bit_data(g2 + 0xFFC, &wide));
    EXPECT_TRUE(k.mmu->read_32bit_data(g2 + 0xFFC, &word));

    // Exclusive writes: stored, another value, not mapped.
    word = 7;
    ASSERT_TRUE(k.mmu->write_32bit_data(g2, &word));
    // The arguments are address, new value and expected value. Memory holds 7, so 8 is stored; the
    // next call still expects 7, finds 8 and returns 0; the last hits an uncommitted page and
    // returns -1.
    EXPECT_EQ(k.mmu->exclusive_write_32bit(g2, 8, 7), 1);
    EXPECT_EQ(k.mmu->exclusive_write_32bit(g2, 9, 7), 0);
    EXPECT_EQ(k.mmu->exclusive_write_32bit(g2 + 0x1000, 9, 8), -1);
}

TEST_P(chunk_model_test, opening_to_a_process_maps_only_committed_pages) {
    model_kernel k{GetParam()};
    process *p1 = k.make_process("one");
    process *p2 = k.make_process("two");
    chunk *g = k.make_chunk(p1, chunk_type::disconnected, chunk_access::global, 0, 0, 0x4000);
    // Pages 0 and 2 are committed before the second process is opened to, so open_to has to map
    // the existing pages itself and leave holes at 1 and 3.
    ASSERT_TRUE(g->commit(0, 0x1000));
    ASSERT_TRUE(g->commit(0x2000, 0x1000));
    g->open_to(p2);
    const u32 b = g->base(p2);
    auto *host = static_cast<u8 *>(g->host_base());
    EXPECT_EQ(p2->get_ptr_on_addr_space(b), host);
    EXPECT_EQ(p2->get_ptr_on_addr_space(b + 0x1000), nullptr);
    EXPECT_EQ(p2->get_ptr_on_addr_space(b + 0x2000), host + 0x2000);
    EXPECT_EQ(p2->get_ptr_on_addr_space(b + 0x3000), nullptr);
}

TEST_P(chunk_model_test, exclusive_writes_on_a_kernel_chunk) {
    model_kernel k{GetParam()};
    process *p = k.make_process("p");
    chunk *km = k.make_chunk(nullptr, chunk_type::normal, chunk_access::kernel_mapping, 0, 0x1000, 0x1000);
    ASSERT_TRUE(km->model_chunk());
    // A null process asks for the kernel's own view, which must lie in the upper half of the
    // address space.
    const u32 base = km->base(nullptr);
    EXPECT_GE(base, 0x80000000u);
    // Kernel memory has to be reachable while an ordinary process is the current one.
    k.switch_to(p);
    // The little-endian word 3, written through the host pointer, is the value the first exclusive
    // write expects.
    std::memcpy(km->host_base(), "\x03\0\0\0", 4);
    EXPECT_EQ(k.mmu->exclusive_write_32bit(base, 4, 3), 1);
    EXPECT_EQ(k.mmu->exclusive_write_32bit(base, 5, 3), 0);
    EXPECT_EQ(k.mmu->exclusive_write_32bit(base + 0x1000, 5, 4), -1);
}

TEST_P(chunk_model_test, address_space_ids_run_out_and_come_back) {
    // The number of processes that can be alive together before address space ids run out, which
    // depends on the model.
    const int limit = GetParam() == mem::mem_model_type_multiple ? 255 : 511;
    model_kernel k{GetParam()};
    std::vector<process *> live;
    for (int i = 0; i < limit; ++i) {
        live.push_back(k.make_process("p" + std::to_string(i)));
        ASSERT_FALSE(live.back()->creation_failed()) << i;
    }
    // One process too many is still returned as an object, but marked as failed and with neither
    // an id nor an address space.
    process *refused = k.make_process("late");
    EXPECT_TRUE(refused->creation_failed());
    EXPECT_FALSE(refused->asid.has_value());
    EXPECT_EQ(refused->address_space(), nullptr);

    // Copied before the reference is dropped, because the process may be gone after that.
    const s32 freed = *live[7]->asid;
    live[7]->decrease_access_count();
    process *again = k.make_process("again");
    ASSERT_FALSE(again->creation_failed());
    // All other ids are in use, so the new process can only receive the one just freed.
    EXPECT_EQ(*again->asid, freed);
}

TEST_P(chunk_model_test, snapshot_shape_lists_bases_per_process) {
    model_kernel k{GetParam()};
    process *p = k.make_process("p");
    chunk *c = k.make_chunk(p, chunk_type::normal, chunk_access::local, 0, 0x1000, 0x4000);
    std::vector<u64> shape;
    c->snapshot_shape(shape);
    // The maximum size comes first, then the chunk's base in its one process.
    ASSERT_EQ(shape.size(), 2u);
    EXPECT_EQ(shape[0], c->max_size());
    EXPECT_EQ(shape[1], c->base(p));
}

INSTANTIATE_TEST_SUITE_P(models, chunk_model_test,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible),
                         [](const auto &info) {
                             // Gives each instance a readable suffix in place of its index.
                             return std::string(info.param == mem::mem_model_type_multiple ? "multiple" : "flexible");
                         });

TEST(chunk, without_a_model_chunk_every_answer_is_empty) {
    // This harness sets up no memory model for the chunk, unlike model_kernel.
    test::kernel_harness h;
    auto *c = h.kern->create<chunk>(&h.mem, nullptr, "c", 0, 0x1000, 0x4000, prot::read_write, chunk_type::disconnected,
                                    chunk_access::global, chunk_attrib::none);
    EXPECT_EQ(c->model_chunk(), nullptr);
    EXPECT_EQ(c->base(nullptr), 0u);
    EXPECT_EQ(c->host_base(), nullptr);
    EXPECT_FALSE(c->commit(0, 0x1000));
    // Here the compat form reports -4, not the -2 it gives for a chunk of the wrong type.
    EXPECT_EQ(c->commit_symbian_compat(0, 0x1000), -4);
    EXPECT_EQ(c->allocate(0x10), -1);
    std::vector<u64> shape;
    c->snapshot_shape(shape);
    // A single 0: no size and no bases.
    EXPECT_EQ(shape, std::vector<u64>{0});
}

} // namespace
} // namespace tavrin::kernel
