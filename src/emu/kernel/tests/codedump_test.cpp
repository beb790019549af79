/*
 * Checks the collector that keeps unused code segments and per-process attach records for a while
 * before freeing them. Segments reach it through add or through detach, and leave by remove, by a
 * new attach or by a flush. A flush comes when the item count or total size reaches its limit, or
 * directly through clean_impl. Since a flush can destroy what the collector holds, the tests track
 * segments by id and not by pointer.
 */
#include "codeseg_fixture.h"

#include <kernel/thread.h>

#include <gtest/gtest.h>

namespace tavrin::kernel {
namespace {

using test::image_plan;
using test::make_codeseg;
using model_kernel = test::seg_kernel;

// A fixed-address segment whose collector size is its BSS size alone.
codeseg *sized(model_kernel &k, u32 bss, const std::string &name = "sized.dll") {
    image_plan p;
    p.name = name;
    p.code_run = 0x50001000;
    p.bss = bss;
    return make_codeseg(k.kern.get(), p);
}

// Looks the segment up by id, so it can be asked after the object itself has been destroyed.
bool alive(model_kernel &k, u64 id) { return k.kern->get_by_id<codeseg>(object_type::codeseg, id) != nullptr; }

TEST(codedump_collector, item_sizes_count_code_and_data_only_for_ram_images) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan ram;
    ram.code = std::vector<u8>(0x30);
    ram.data = std::vector<u8>(0x10);
    ram.bss = 0x100;
    // 0x30 of code, 0x10 of data and 0x100 of BSS make 0x140. The segment from sized runs at a
    // fixed address and counts its BSS alone.
    EXPECT_EQ(make_codeseg(k.kern.get(), ram)->collector_size(), 0x140u);
    EXPECT_EQ(sized(k, 0x100)->collector_size(), 0x100u);
}

TEST(codedump_collector, the_1024th_item_flushes_everything_first) {
    model_kernel k{mem::mem_model_type_multiple};
    auto *c = k.kern->get_codedump_collector();
    std::vector<u64> ids;
    // One short of the limit, so that nothing is flushed inside the loop.
    for (int i = 0; i < 1023; ++i) {
        codeseg *seg = sized(k, 0x10);
        ids.push_back(seg->unique_id());
        c->add(seg);
    }
    EXPECT_EQ(c->count(), 1023);
    EXPECT_EQ(c->total_size(), 1023u * 0x10);
    codeseg *last = sized(k, 0x10);
    c->add(last);
    // The flush runs before the new item goes in, so the item that triggers it is the one left.
    EXPECT_EQ(c->count(), 1);
    EXPECT_EQ(c->total_size(), 0x10u);
    EXPECT_TRUE(c->holds(last));
    // Only the collector held them: the flush ended them.
    EXPECT_FALSE(alive(k, ids.front()));
    EXPECT_FALSE(alive(k, ids.back()));
}

TEST(codedump_collector, reaching_exactly_8_mib_flushes_first) {
    model_kernel k{mem::mem_model_type_multiple};
    auto *c = k.kern->get_codedump_collector();
    // One page below 8 MiB. Adding 0xFFF makes 0x7FFFFF and is kept; adding 0x1000 makes exactly
    // 0x800000 and flushes.
    codeseg *big = sized(k, 0x800000 - 0x1000);
    const u64 big_id = big->unique_id();
    c->add(big);
    // Just below the limit: kept.
    codeseg *small = sized(k, 0xFFF);
    c->add(small);
    EXPECT_EQ(c->count(), 2);
    EXPECT_TRUE(alive(k, big_id));
    // Taking the small one out must also take its size off the total, or the next add would not
    // land exactly on the limit.
    c->remove(small);
    EXPECT_EQ(c->count(), 1);
    EXPECT_EQ(c->total_size(), 0x800000u - 0x1000);
    codeseg *page = sized(k, 0x1000);
    c->add(page);
    EXPECT_FALSE(alive(k, big_id));
    EXPECT_EQ(c->count(), 1);
    EXPECT_EQ(c->total_size(), 0x1000u);
}

TEST(codedump_collector, adding_twice_counts_once) {
    model_kernel k{mem::mem_model_type_multiple};
    auto *c = k.kern->get_codedump_collector();
    codeseg *seg = sized(k, 0x20);
    c->add(seg);
    c->add(seg);
    EXPECT_EQ(c->count(), 1);
    // The second add must not take another reference, or a later flush would leave the segment
    // alive.
    EXPECT_EQ(seg->get_access_count(), 1);
    // 0x20 held plus 0x100 stays far below 8 MiB, so the item is kept; an argument of the full
    // limit empties the collector.
    c->cleanup(0x100);
    EXPECT_TRUE(c->holds(seg));
    c->cleanup(0x800000);
    EXPECT_EQ(c->count(), 0);
}

TEST(codedump_collector, a_segment_taken_back_before_a_flush_survives_it) {
    model_kernel k{mem::mem_model_type_multiple};
    auto *c = k.kern->get_codedump_collector();
    image_plan plan;
    plan.data = {1, 2, 3, 4};
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    const u64 id = seg->unique_id();
    process *a = k.make_process("a");
    process *b = k.make_process("b");
    ASSERT_TRUE(seg->attach(a, false));
    seg->unmark();
    // With true the collector receives the segment itself; the tests that pass false have it hold
    // the process's attach record instead.
    ASSERT_TRUE(seg->detach(a, true));
    ASSERT_TRUE(c->holds(seg));
    // Started again: the attach takes it back.
    ASSERT_TRUE(seg->attach(b, false));
    seg->unmark();
    EXPECT_FALSE(c->holds(seg));
    // Flushes whatever is held without regard to the limits; the segment lives on because the
    // attach had removed it.
    c->clean_impl();
    EXPECT_TRUE(alive(k, id));
    EXPECT_EQ(seg->get_access_count(), 1);
}

TEST(codedump_collector, flushing_a_record_frees_its_chunks_and_its_segment) {
    model_kernel k{mem::mem_model_type_multiple};
    auto *c = k.kern->get_codedump_collector();
    image_plan plan;
    plan.data = {1, 2, 3, 4};
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    const u64 id = seg->unique_id();
    process *pr = k.make_process("p");
    // Counted after the process exists, so that its own chunks are in the baseline and only those
    // of the attach show up as the extra two.
    const std::size_t chunks = test::count_of(k.kern.get(), object_type::chunk);
    ASSERT_TRUE(seg->attach(pr, false));
    seg->unmark();
    // The record waits in the collector and keeps its two chunks, so a quick restart could use
    // them again.
    ASSERT_TRUE(seg->detach(pr, false));
    EXPECT_EQ(c->count(), 1);
    EXPECT_EQ(test::count_of(k.kern.get(), object_type::chunk), chunks + 2);
    EXPECT_TRUE(alive(k, id));
    // The freed record hands the segment over, and the same flush ends it.
    c->clean_impl();
    EXPECT_EQ(test::count_of(k.kern.get(), object_type::chunk), chunks);
    EXPECT_FALSE(alive(k, id));
    EXPECT_EQ(c->count(), 0);
}

TEST(codedump_collector, snapshot_brings_back_the_lists_and_the_links_into_them) {
    model_kernel k{mem::mem_model_type_multiple};
    auto *c = k.kern->get_codedump_collector();
    image_plan plan;
    plan.data = {1, 2, 3, 4};
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    process *pr = k.make_process("p");
    thread *thr = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "t", 0x1000, 0x1000,
                                         0x1000, 0x4000, false, 0, 0, 0);
    ASSERT_TRUE(seg->attach(pr, false));
    seg->unmark();
    seg->deref(thr);
    seg->unmark();
    ASSERT_TRUE(seg->detach(pr, false));
    // Kept across the capture and the load: the restored collector must link to this same record.
    auto *rec = seg->get_attach_record(pr);
    const u64 size = c->total_size();

    state_archive ar;
    // The collector is captured before the segment, and the load below must go through them in the
    // same order.
    c->snapshot_state(ar);
    seg->snapshot_state(ar);
    // Taken back from the collector after the capture.
    EXPECT_FALSE(seg->attach(pr, false));
    seg->unmark();
    ASSERT_EQ(c->count(), 0);

    // The same snapshot_state calls now read; rewind returns to the start of what was written.
    ar.set_loading(true);
    ar.rewind();
    c->snapshot_state(ar);
    seg->snapshot_state(ar);
    EXPECT_EQ(c->count(), 1);
    EXPECT_EQ(c->total_size(), size);
    EXPECT_TRUE(c->holds(*rec));
    EXPECT_EQ(rec->count, 0);
    // The restored lists work: a flush frees the record it holds (the test
    // keeps the segment, which is then used by nothing, alive to look at it).
    seg->increase_access_count();
    // Walks the restored lists for real: a broken link would show here, not in the counts above.
    c->clean_impl();
    EXPECT_EQ(seg->get_attach_record(pr), nullptr);
}

TEST(codedump_collector, wipe_out_with_items_held_is_clean) {
    model_kernel k{mem::mem_model_type_multiple};
    image_plan plan;
    plan.data = {1, 2, 3, 4};
    codeseg *seg = make_codeseg(k.kern.get(), plan);
    process *pr = k.make_process("p");
    ASSERT_TRUE(seg->attach(pr, false));
    seg->unmark();
    ASSERT_TRUE(seg->detach(pr, false));
    // The collector now holds both kinds of item, an attach record and a plain segment, when the
    // kernel is reset.
    k.kern->get_codedump_collector()->add(sized(k, 0x10, "other.dll"));
    k.kern->reset();
    EXPECT_EQ(k.kern->get_codedump_collector()->count(), 0);
    EXPECT_TRUE(k.kern->list(object_type::codeseg).empty());
}

} // namespace
} // namespace tavrin::kernel
