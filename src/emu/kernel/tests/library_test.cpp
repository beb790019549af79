/*
 * Checks how a library object attaches a code segment and its dependency to a process, finds
 * exports and lets go again. library_world sets up lib.dll importing from dep.dll, plus one
 * process whose thread is current. Attaching yields the entry points to call, dependency first;
 * destroying the library queues the segments on the current thread. From there collect_detach_eps
 * must come before cleanup_detachs, which ends the attachment.
 */
#include "codeseg_fixture.h"

#include <kernel/library.h>
#include <kernel/scheduler.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

namespace tavrin::kernel {
namespace {

using test::add_import;
using test::image_plan;
using test::make_codeseg;
using model_kernel = test::seg_kernel;

struct library_world {
    model_kernel k{mem::mem_model_type_multiple};
    codeseg *dep = nullptr;
    codeseg *seg = nullptr;
    process *pr = nullptr;
    thread *thr = nullptr;

    explicit library_world(int epocver = 12) : k(mem::mem_model_type_multiple, epocver) {
        image_plan d;
        d.name = "dep.dll";
        d.entry = 0x20;
        dep = make_codeseg(k.kern.get(), d);
        image_plan s;
        s.name = "lib.dll";
        // Ordinals count from 1, so ordinal 2 is 0x8014. The lookup test finds it 0x14 bytes past
        // the run address.
        s.exports = {0x8010, 0x8014};
        seg = make_codeseg(k.kern.get(), s);
        add_import(seg, dep, {});
        pr = k.make_process("p");
        thr = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "t", 0x1000, 0x1000,
                                     0x1000, 0x4000, false, 0, 0, 0);
        thr->increase_access_count();
        // Makes the new thread current by hand. The destroy test relies on this, since released
        // segments are queued on that thread.
        auto *sched = k.kern->get_thread_scheduler();
        sched->dewait(thr);
        sched->switch_context(sched->current_thread(), thr);
    }
};

TEST(library, first_attach_hands_out_the_entry_points_dependencies_first) {
    library_world w;
    auto *lib = w.k.kern->create<library>(w.seg);
    EXPECT_EQ(lib->name(), "lib.dll");
    // The library itself holds one count on its segment.
    EXPECT_EQ(w.seg->get_access_count(), 1);
    const auto eps = lib->attach(w.pr);
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_EQ(eps[0], w.dep->get_entry_point(w.pr));
    EXPECT_EQ(eps[1], w.seg->get_entry_point(w.pr));
    EXPECT_FALSE(w.seg->is_marked());
    EXPECT_FALSE(w.dep->is_marked());
    // A repeated attach gives an empty list, so the entry points are not called twice.
    EXPECT_TRUE(lib->attach(w.pr).empty());

    // A second library on a segment the process has already gets no list.
    auto *again = w.k.kern->create<library>(w.seg);
    EXPECT_TRUE(again->attach(w.pr).empty());
    // The record counts libraries, not calls: the first library attached twice but adds one, and
    // the second adds the other.
    EXPECT_EQ(w.seg->get_attach_record(w.pr)->count, 2);
}

TEST(library, lookup_before_the_attach_report_attaches_and_warns_on_the_second_generation) {
    for (int ver : {6, 12}) {
        library_world w(ver);
        auto *lib = w.k.kern->create<library>(w.seg);
        test::log_capture log;
        // No attach came first, so the lookup has to do it and also move the state to
        // attach_reported.
        const u32 addr = lib->get_ordinal_address(w.pr, 2);
        EXPECT_EQ(addr, w.seg->get_code_run_addr(w.pr) + 0x14);
        EXPECT_EQ(w.seg->state_with(w.pr), codeseg_state::attach_reported);
        EXPECT_EQ(log.contains("Weird behaviour"), ver == 12) << ver;
        // The segment has two exports, so ordinal 3 is out of range and yields 0 rather than an
        // address.
        EXPECT_EQ(lib->get_ordinal_address(w.pr, 3), 0u);
        EXPECT_TRUE(lib->attached(w.pr));
    }
}

TEST(library, destroy_releases_the_process_use_and_the_segment) {
    library_world w;
    auto *lib = w.k.kern->create<library>(w.seg);
    lib->attach(w.pr);
    w.seg->increase_access_count(); // the test's own hold
    w.k.kern->destroy(lib);
    auto *rec = w.seg->get_attach_record(w.pr);
    ASSERT_NE(rec, nullptr);
    // The record outlives its last use: the count is 0, yet the entry stays until cleanup_detachs
    // because the detach entry points are still to be called.
    EXPECT_EQ(rec->count, 0);
    EXPECT_EQ(w.dep->get_attach_record(w.pr)->count, 0);
    EXPECT_FALSE(w.seg->is_marked());
    // Both records wait on the thread's list for the detach calls.
    EXPECT_EQ(released_code_of(w.k.kern.get(), w.thr).size(), 2u);
    const auto eps = collect_detach_eps(w.k.kern.get(), w.thr);
    EXPECT_EQ(eps.size(), 2u);
    EXPECT_EQ(w.seg->state_with(w.pr), codeseg_state::detach_reported);
    cleanup_detachs(w.k.kern.get(), w.thr);
    EXPECT_TRUE(released_code_of(w.k.kern.get(), w.thr).empty());
    EXPECT_EQ(w.seg->state_with(w.pr), codeseg_state::none);
    EXPECT_EQ(w.k.kern->get_codedump_collector()->count(), 2);
}

} // namespace
} // namespace tavrin::kernel
