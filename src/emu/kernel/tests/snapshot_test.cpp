/*
 * Takes kernel snapshots, changes the kernel and restores it, over both memory models. A typical
 * test builds a snap_world, whose event timer is already paused because capture and restore refuse
 * while it runs, then captures, alters objects, pages or clocks, restores, and compares with what
 * it noted before. Objects belong to the kernel, and a destroyed one stays usable only while a
 * snapshot holds it, so tests keep ids beside pointers. The page helpers write patterns that an
 * image stores as zero, as one repeated byte or in full, and several tests look into the image
 * itself.
 */
#include "support/model_kernel.h"

#include <kernel/chunk.h>
#include <kernel/change_notifier.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/snapshot.h>
#include <kernel/sync.h>
#include <kernel/thread.h>
#include <kernel/timer.h>

#include <common/host_memory_ledger.h>
#include <common/log.h>
#include <common/virtualmem.h>

#include <mem/chunk.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::kernel {
namespace {

using test::model_kernel;

constexpr u32 page = 0x1000;

// A kernel over a real memory model with one process and one thread, the
// event timer paused at a known reading.
struct snap_world {
    model_kernel k;
    // Both are owned by the kernel inside k and must not be used after it is reset.
    process *pr = nullptr;
    thread *thr = nullptr;

    // Pairs each memory model with a version: the multiple model with 12, the flexible one with
    // 13.
    explicit snap_world(mem::mem_model_type type) : k(type, type == mem::mem_model_type_multiple ? 12 : 13) {
        pr = k.make_process("P");
        thr = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "main", 0x1000, 0x1000, 0,
                                     0, false, 0, 0, 0);
        k.timing.set_paused(true);
        // A known reading to come back to: the test of kernel state moves the clock to 7000 and
        // expects 1000 after the restore.
        k.timing.clock()->set_frozen_microseconds(1000);
    }

    // For captures that must succeed. The error starts as something other than none, so the check
    // shows that it was written. EXPECT is used because gtest's fatal assertions cannot stand in a
    // function that returns a value.
    std::shared_ptr<snapshot> capture() {
        snapshot_error err = snapshot_error::unsupported;
        auto snap = k.kern->capture_snapshot(err);
        EXPECT_EQ(err, snapshot_error::none);
        EXPECT_TRUE(snap);
        return snap;
    }

    chunk *disconnected(u64 max, prot perm = prot::read_write) {
        // Bottom and top are 0, so nothing is committed at first; tests commit the pages they
        // want, in any order.
        return k.make_chunk(pr, chunk_type::disconnected, chunk_access::local, 0, 0, max, perm, "data");
    }
};

// Log lines of the kernel, for the refusal message.
struct log_capture {
    // The logger's sink refers to this stream, so the destructor drops the logger first. The
    // logger is global, so a test makes one capture and lets all its worlds write to it.
    std::ostringstream out;
    log_capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("snapshot", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
    }
    ~log_capture() {
        log::spd_logger.reset();
        log::filterings.reset();
    }
    std::string text() {
        // Flushed first, so that the text holds whatever was logged up to this call.
        log::spd_logger->flush();
        return out.str();
    }
};

// Gives the host address without looking whether the page is committed; touching an absent page
// through it may fault the test.
u8 *page_ptr(chunk *c, u32 index) { return static_cast<u8 *>(c->host_base()) + index * page; }

bool committed(chunk *c, u32 index) { return c->model_chunk()->is_page_committed(index); }

// A page of data: `b` throughout but for its first byte, so that an image
// keeps its bytes rather than one fill byte.
void put_data(chunk *c, u32 index, u8 b) {
    std::memset(page_ptr(c, index), b, page);
    // The complement of a byte always differs from it, so the page is never uniform: 0xA1
    // throughout starts with 0x5E.
    page_ptr(c, index)[0] = static_cast<u8>(~b);
}

bool holds_data(chunk *c, u32 index, u8 b) {
    const u8 *p = page_ptr(c, index);
    // Looks at the first byte and counts the other 4095, so one changed byte anywhere in the page
    // is noticed.
    return p[0] == static_cast<u8>(~b) && std::count(p + 1, p + page, b) == page - 1;
}

// The image a snapshot keeps of a chunk, or null.
const chunk_image *image_of(const snapshot &snap, chunk *c) {
    // Matched by id, as an image does not say which chunk object it came from. The pointer
    // returned leads into the snapshot and lasts no longer than its images.
    const auto img = std::find_if(snap.images.begin(), snap.images.end(),
                                  [&](const chunk_image &i) { return i.id == c->unique_id(); });
    return img == snap.images.end() ? nullptr : &*img;
}

bool holds_fill(chunk *c, u32 index, u8 b) {
    return std::count(page_ptr(c, index), page_ptr(c, index) + page, b) == page;
}

// The host protection of an address, as the process's map says ("r--p"...).
std::string host_perms(const void *addr) {
    // Linux only. A test needs the protection the host really applies, not what the chunk believes
    // it has.
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(addr);
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        // A line counts when all three fields were read and the address lies from the start up to,
        // but not including, the end. Seven characters leave room for the terminator.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && at >= lo && at < hi) {
            return perms;
        }
    }
    // An address in no mapping gives an empty text, which matches no permission string.
    return "";
}

class snapshot_test : public ::testing::TestWithParam<mem::mem_model_type> {};

TEST(snapshot_error_text, every_value_and_an_unknown_one) {
    // Values with no name of their own, here 7 and -1, must still give a text and not a null
    // pointer.
    const std::pair<int, const char *> cases[] = {{0, "none"},  {1, "not paused"},      {2, "busy"},
                                                  {3, "stale"}, {4, "objects changed"}, {5, "unsupported"},
                                                  {7, "unknown"}, {-1, "unknown"}};
    for (const auto &[value, text] : cases) {
        EXPECT_STREQ(snapshot_error_to_string(static_cast<snapshot_error>(value)), text) << value;
    }
}

TEST_P(snapshot_test, refused_while_the_timer_runs_and_when_stale) {
    snap_world w(GetParam());
    auto *sem = w.k.kern->create<semaphore>(w.pr, "s", 1, access_type::local_access);

    w.k.timing.set_paused(false);
    snapshot_error err = snapshot_error::none;
    // With the timer running there is no snapshot at all, and the error says why.
    EXPECT_EQ(w.k.kern->capture_snapshot(err), nullptr);
    EXPECT_EQ(err, snapshot_error::not_paused);

    w.k.timing.set_paused(true);
    auto snap = w.capture();
    sem->signal(4);
    w.k.timing.set_paused(false);
    EXPECT_EQ(w.k.kern->restore_snapshot(*snap), snapshot_error::not_paused);
    // 1 at first plus the 4 signalled since: a refused restore must not have touched the
    // semaphore.
    EXPECT_EQ(sem->count(), 5);

    w.k.timing.set_paused(true);
    ASSERT_GT(snap->memory_size(), 0u);
    // The test still owns the snapshot here. Dropping makes it stale and takes its contents away
    // at once, without waiting for the last pointer to go.
    w.k.kern->drop_snapshots();
    EXPECT_EQ(w.k.kern->restore_snapshot(*snap), snapshot_error::stale);
    EXPECT_EQ(sem->count(), 5);
    // What it kept went with the drop.
    EXPECT_EQ(snap->memory_size(), 0u);
    EXPECT_FALSE(w.k.kern->held_by_snapshot(sem->unique_id()));
}

TEST_P(snapshot_test, ids_rewound_after_a_load_are_given_again_as_after_the_capture) {
    snap_world w(GetParam());
    auto &kern = *w.k.kern;
    auto snap = w.capture();
    // The mark to rewind to, read after the capture and before any new object takes an id.
    const u64 given = kern.uids_given();
    const u64 first_id = kern.create<semaphore>(w.pr, "a", 0, access_type::local_access)->unique_id();
    EXPECT_GT(first_id, given);
    ASSERT_EQ(kern.restore_snapshot(*snap), snapshot_error::none);
    // Comes after the restore, which has destroyed "a". Rewound earlier, the next object could be
    // given the id of one that is still alive.
    kern.rewind_uids(given);
    EXPECT_EQ(kern.create<semaphore>(w.pr, "b", 0, access_type::local_access)->unique_id(), first_id);
}

TEST_P(snapshot_test, semaphores_mutexes_and_timers_come_back_or_go) {
    snap_world w(GetParam());
    auto &kern = *w.k.kern;
    auto *kept = kern.create<semaphore>(w.pr, "kept", 2, access_type::local_access);
    auto *mut = kern.create<kernel::mutex>(&w.k.timing, w.pr, "m", false, access_type::local_access);
    auto *tmr = kern.create<kernel::timer>(&w.k.timing, "t", access_type::local_access);
    ASSERT_TRUE(tmr->after(w.thr, 0, 5000));
    // Noted now because later checks look up objects that may be gone, whose pointers cannot be
    // asked any more.
    const u64 kept_id = kept->unique_id(), mut_id = mut->unique_id(), tmr_id = tmr->unique_id();
    const std::size_t events_at_capture = w.k.timing.pending_count();
    const std::size_t semas_at_capture = kern.list(object_type::sema).size();

    auto snap = w.capture();
    EXPECT_TRUE(snap->holds(kept_id) && snap->holds(mut_id) && snap->holds(tmr_id));
    // The ids a snapshot holds are kept in ascending order.
    EXPECT_TRUE(std::is_sorted(snap->held_ids.begin(), snap->held_ids.end()));

    // In between: a semaphore and a timer made, the kept semaphore changed
    // and destroyed, the mutex destroyed, the timer cancelled.
    auto *made = kern.create<semaphore>(w.pr, "made", 0, access_type::local_access);
    auto *late_tmr = kern.create<kernel::timer>(&w.k.timing, "late", access_type::local_access);
    // Adds a pending event that the snapshot does not know and that the restore must remove.
    ASSERT_TRUE(late_tmr->after(w.thr, 0, 100));
    const u64 made_id = made->unique_id(), late_id = late_tmr->unique_id();
    kept->signal(3);
    EXPECT_TRUE(tmr->cancel_request());
    // The kernel's lists lose the semaphore, but the snapshot keeps the object alive, so the
    // pointer may still be compared and read after the restore.
    kern.destroy(kept);
    kern.destroy(mut);
    EXPECT_EQ(kern.get_by_id_raw(object_type::sema, kept_id), nullptr);
    EXPECT_TRUE(kern.held_by_snapshot(kept_id));
    // Made after the capture, so no snapshot has a claim on it, and a restore destroys it.
    EXPECT_FALSE(kern.held_by_snapshot(made_id));

    ASSERT_EQ(kern.restore_snapshot(*snap), snapshot_error::none);
    // The same objects, back in their lists with their captured state.
    EXPECT_EQ(kern.get_by_id_raw(object_type::sema, kept_id), kept);
    // Back to the captured 2, although it stood at 2 + 3 = 5 when it was destroyed.
    EXPECT_EQ(kept->count(), 2);
    EXPECT_EQ(kern.get_by_id_raw(object_type::mutex, mut_id), mut);
    EXPECT_TRUE(tmr->is_outstanding());
    EXPECT_EQ(kern.get_by_id_raw(object_type::sema, made_id), nullptr);
    EXPECT_EQ(kern.get_by_id_raw(object_type::timer, late_id), nullptr);
    EXPECT_EQ(kern.list(object_type::sema).size(), semas_at_capture);
    const auto &semas = kern.list(object_type::sema);
    // A returning object goes back to its place by id and is not appended, so the list has the
    // order it had at capture.
    EXPECT_TRUE(std::is_sorted(semas.begin(), semas.end(),
                               [](const auto &a, const auto &b) { return a->unique_id() < b->unique_id(); }));
    // The captured timer event is pending again; the late one is gone.
    EXPECT_EQ(w.k.timing.pending_count(), events_at_capture);
    // Compares the events themselves, since an equal number could hide a different time or timer.
    EXPECT_EQ(w.k.timing.snapshot_events(), snap->timer_events);

    // Without the snapshot, a destroyed semaphore is not kept.
    snap.reset();
    // With no snapshot left, this frees the object. The pointer is dead from here, and the checks
    // go by id.
    kern.destroy(kept);
    EXPECT_EQ(kern.get_by_id_raw(object_type::sema, kept_id), nullptr);
    EXPECT_FALSE(kern.held_by_snapshot(kept_id));
}

TEST_P(snapshot_test, refusal_names_the_first_difference_and_changes_nothing) {
    log_capture logs;
    snap_world w(GetParam());
    auto &kern = *w.k.kern;
    auto *sem = kern.create<semaphore>(w.pr, "s", 1, access_type::local_access);
    auto snap = w.capture();
    // The saved list is ordered by kind, processes, then threads, then chunks, so this sum is the
    // index of its first chunk. The assertion below keeps that index inside the list.
    const std::size_t saved_before_chunks =
        kern.list(object_type::process).size() + kern.list(object_type::thread).size();
    ASSERT_LT(saved_before_chunks, snap->shapes.size());
    const std::string first_saved_chunk = snap->shapes[saved_before_chunks].name;
    // Takes the count from 1 to 3, so that a restore which began before it refused would show.
    sem->signal(2);

    // A new thread sits where the saved list has its first chunk; an object
    // late in the order sits where the saved list has ended.
    thread *late = kern.create<thread>(w.k.mem.get(), &w.k.timing, w.pr, access_type::local_access, "late", 0x1000,
                                       0x1000, 0, 0, false, 0, 0, 0);
    EXPECT_EQ(kern.restore_snapshot(*snap), snapshot_error::objects_changed);
    EXPECT_NE(logs.text().find("Snapshot refused, objects differ from late (saved " + first_saved_chunk + ")"),
              std::string::npos)
        << logs.text();
    EXPECT_EQ(sem->count(), 3);
    // A restore that goes through would have destroyed this thread; after a refusal it must still
    // be there.
    EXPECT_EQ(kern.get_by_id_raw(object_type::thread, late->unique_id()), late);

    // A second world, because the first now has a thread too many and would report that before
    // anything else. Its messages go to the same captured log.
    snap_world v(GetParam());
    auto snap2 = v.capture();
    // Its kind comes after all the saved ones, so the comparison runs off the end of the saved
    // list and reports "(none)" there.
    auto *notifier = v.k.kern->create<change_notifier>();
    EXPECT_EQ(v.k.kern->restore_snapshot(*snap2), snapshot_error::objects_changed);
    EXPECT_NE(logs.text().find("objects differ from " + notifier->name() + " (saved (none))"), std::string::npos)
        << logs.text();
    // Once the set matches again, the snapshot serves.
    v.k.kern->destroy(notifier);
    // The refusal did not spoil the snapshot: with the extra object gone, the same one restores.
    EXPECT_EQ(v.k.kern->restore_snapshot(*snap2), snapshot_error::none);
}

TEST_P(snapshot_test, chunk_pages_return_to_their_captured_state) {
    snap_world w(GetParam());
    chunk *c = w.disconnected(8 * page);
    // Pages: 0 data, 1 zero, 2 data, 3 absent, 4 data, 5-7 absent.
    ASSERT_TRUE(c->commit(0, 3 * page));
    ASSERT_TRUE(c->commit(4 * page, page));
    put_data(c, 0, 0xA1);
    put_data(c, 2, 0xC3);
    put_data(c, 4, 0xE5);
    const u64 committed_at_capture = c->committed();

    auto snap = w.capture();
    const auto img = std::find_if(snap->images.begin(), snap->images.end(),
                                  [&](const chunk_image &i) { return i.id == c->unique_id(); });
    ASSERT_NE(img, snap->images.end());
    // One state per page of the maximum size (a model may round it up).
    ASSERT_EQ(img->states.size(), c->max_size() / page);
    std::vector<u8> want_states(img->states.size(), 0);
    // One code per page: 0 is absent, 1 zero, 2 kept in full. The temporary vector lives until the
    // end of the statement, long enough for the copy.
    std::copy_n(std::vector<u8>{2, 1, 2, 0, 2}.begin(), 5, want_states.begin());
    EXPECT_EQ(img->states, want_states);
    // Pages with code 2 are packed one after another in page order. Pages 0, 2 and 4 take three
    // pages, so the second page of content is page 2 of the chunk, and its second byte is the
    // first that holds 0xC3.
    ASSERT_EQ(img->content.size(), 3u * page);
    EXPECT_EQ(img->content[page + 1], 0xC3);

    // Twice, because a restore must not use the snapshot up.
    for (int round = 0; round < 2; ++round) {
        page_ptr(c, 0)[17] = 0x11;
        page_ptr(c, 1)[page - 1] = 0x22;
        // Swaps the commitment of two neighbours: page 2 goes and page 3 comes. The total
        // committed is unchanged, so a restore that compared just the totals would miss it.
        c->decommit(2 * page, page);
        ASSERT_TRUE(c->commit(3 * page, page));
        std::memset(page_ptr(c, 3), 0x33, page);

        ASSERT_EQ(w.k.kern->restore_snapshot(*snap), snapshot_error::none) << round;
        EXPECT_TRUE(committed(c, 2));
        EXPECT_FALSE(committed(c, 3));
        EXPECT_EQ(c->committed(), committed_at_capture);
        EXPECT_TRUE(holds_data(c, 0, 0xA1));
        EXPECT_TRUE(holds_fill(c, 1, 0));
        EXPECT_TRUE(holds_data(c, 2, 0xC3));
        EXPECT_TRUE(holds_data(c, 4, 0xE5));
    }
}

// Commitment that differs from the captured one in runs that meet, nest,
// alternate, cross a 1 MB unit or reach the chunk's last page, in a chunk
// of a large maximum size: each page comes back committed or not as it
// was captured, with its bytes. A pattern's pages start at `at`; in the
// captured one 'D' is data, 'F' one byte throughout, 'Z' zero, '.' absent;
// in the present one 'x' is a committed page of other bytes.
TEST_P(snapshot_test, commitment_differing_in_runs_comes_back_page_by_page) {
    struct pattern {
        u32 at;
        const char *captured;
        const char *present;
    };
    // 8 MB. A 1 MB unit has 256 pages, so the patterns that start at 250 cross the first border,
    // and those at max_pages - 4 end on the last page.
    constexpr u32 max_pages = 0x800;
    const pattern cases[] = {
        {0, "DDDD", "...."},
        {0, "....", "xxxx"},
        {0, "DD..DD", "..xx.."},
        {0, "D.Z.D.", ".x.x.x"},
        {3, "DDDDDD", "xx..xx"},
        {3, "..DD..", "xxxxxx"},
        {250, "DDDDDDDDDDDD", "xxx......xxx"},
        {250, "....ZZDD....", "xx........xx"},
        {max_pages - 4, "..DD", "xx.."},
        {max_pages - 4, "DZ.D", "x.xx"},
        {0, "DZDZ", "xxxx"},
        {0, "FDFZ", "x.x."},
        {250, "..FFFFFFFFDF", "xxx......xxx"},
    };
    for (const pattern &pt : cases) {
        SCOPED_TRACE(std::string(pt.captured) + " over " + pt.present + " at " + std::to_string(pt.at));
        // A fresh kernel for each pattern, so that no page left by an earlier case can hide a
        // failure.
        snap_world w(GetParam());
        chunk *c = w.disconnected(u64{max_pages} * page);
        // A model that rounded the size up would leave the last patterns short of the real end of
        // the chunk.
        ASSERT_EQ(c->max_size(), u64{max_pages} * page);
        const u32 n = static_cast<u32>(std::strlen(pt.captured));
        // Runs from 0x40 upward, one value per position, so that two swapped pages are noticed; it
        // never meets the 0xEE written later.
        const auto data_byte = [&](u32 i) { return static_cast<u8>(0x40 + i); };
        for (u32 i = 0; i < n; ++i) {
            if (pt.captured[i] != '.') {
                ASSERT_TRUE(c->commit((pt.at + i) * page, page));
                if (pt.captured[i] == 'D') {
                    put_data(c, pt.at + i, data_byte(i));
                } else {
                    std::memset(page_ptr(c, pt.at + i), pt.captured[i] == 'F' ? data_byte(i) : 0, page);
                }
            }
        }
        auto snap = w.capture();
        for (u32 i = 0; i < n; ++i) {
            if (pt.captured[i] != '.') {
                // Everything captured is removed first and the present pattern committed
                // afterwards, so a page in both patterns has been away in between and has lost its
                // old bytes.
                ASSERT_TRUE(c->decommit((pt.at + i) * page, page));
            }
        }
        for (u32 i = 0; i < n; ++i) {
            if (pt.present[i] == 'x') {
                ASSERT_TRUE(c->commit((pt.at + i) * page, page));
                std::memset(page_ptr(c, pt.at + i), 0xEE, page);
            }
        }

        ASSERT_EQ(w.k.kern->restore_snapshot(*snap), snapshot_error::none);
        u64 want_committed = 0;
        for (u32 i = 0; i < n; ++i) {
            const u32 p = pt.at + i;
            if (pt.captured[i] == '.') {
                // Covers pages that were committed after the capture; nothing is asked of their
                // bytes, as they must be absent.
                EXPECT_FALSE(committed(c, p)) << "page " << p;
                continue;
            }
            want_committed += page;
            ASSERT_TRUE(committed(c, p)) << "page " << p;
            if (pt.captured[i] == 'D') {
                EXPECT_TRUE(holds_data(c, p, data_byte(i))) << "page " << p;
            } else {
                EXPECT_TRUE(holds_fill(c, p, pt.captured[i] == 'F' ? data_byte(i) : 0)) << "page " << p;
            }
        }
        // The chunk's own count must agree with the pages: "DZ.D" gives three pages, whatever was
        // there before the restore.
        EXPECT_EQ(c->committed(), want_committed);
    }
}

// A page of one byte value throughout keeps that byte alone, whatever the
// page held since: another byte of it changed, the page filled otherwise,
// zeroed, decommitted.
TEST_P(snapshot_test, pages_of_one_byte_keep_the_byte_and_come_back) {
    snap_world w(GetParam());
    chunk *c = w.disconnected(8 * page);
    ASSERT_TRUE(c->commit(0, 6 * page));
    // Pages 0 and 1 share a byte, to show that equal neighbours are stored one by one; page 3 is
    // zero, which is a case of its own.
    const u8 fills[] = {0xCC, 0xCC, 0x5A, 0x00, 0x77, 0xFF};
    for (u32 i = 0; i < 6; ++i) {
        std::memset(page_ptr(c, i), fills[i], page);
    }
    auto snap = w.capture();
    const chunk_image *img = image_of(*snap, c);
    ASSERT_NE(img, nullptr);
    std::vector<u8> want_states(img->states.size(), 0);
    std::copy_n(std::vector<u8>{3, 3, 3, 1, 3, 3}.begin(), 6, want_states.begin());
    EXPECT_EQ(img->states, want_states);
    // State 3 takes one entry here, and the zero page, state 1, takes none. Six pages thus leave
    // five fills, and the entry after 0x5A belongs to page 4.
    EXPECT_EQ(img->fills, (std::vector<u8>{0xCC, 0xCC, 0x5A, 0x77, 0xFF}));
    EXPECT_TRUE(img->content.empty());

    for (int round = 0; round < 2; ++round) {
        // The last byte of page 0 and, further down, the first byte of page 5 are changed, so a
        // comparison that sampled part of a page would be caught.
        page_ptr(c, 0)[page - 1] = 0x00;
        std::memset(page_ptr(c, 1), 0x29, page);
        std::memset(page_ptr(c, 2), 0x00, page);
        // The reverse case: a page captured as zero now holds the fill byte of another page.
        std::memset(page_ptr(c, 3), 0xCC, page);
        ASSERT_TRUE(c->decommit(4 * page, page));
        page_ptr(c, 5)[0] = 0xFE;
        ASSERT_EQ(w.k.kern->restore_snapshot(*snap), snapshot_error::none) << round;
        for (u32 i = 0; i < 6; ++i) {
            ASSERT_TRUE(committed(c, i)) << round << " page " << i;
            EXPECT_TRUE(holds_fill(c, i, fills[i])) << round << " page " << i;
        }
    }
}

// A new thread's stack is filled below its creation record: its image
// keeps that record's page alone, however large the stack, and a stack the
// guest wrote into comes back filled.
TEST_P(snapshot_test, a_filled_thread_stack_keeps_one_page_of_bytes) {
    snap_world w(GetParam());
    constexpr u32 stack = 0x100000;
    auto *thr = w.k.kern->create<thread>(w.k.mem.get(), &w.k.timing, w.pr, access_type::local_access, "deep", 0x1000,
                                         stack, 0x1000, 0x1000, false, 0, 0, 0);
    // The chunk the kernel made for the thread's stack. Its 0x100000 bytes are 256 pages, all
    // committed from the start.
    chunk *c = thr->get_stack_chunk();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->committed(), stack);
    auto snap = w.capture();
    const chunk_image *img = image_of(*snap, c);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->content.size(), page);
    // 255 pages of the one byte 0xCC; the page left over is the top one, with the creation record.
    EXPECT_EQ(img->fills, std::vector<u8>(stack / page - 1, 0xCC));

    // Copied out before the whole stack is overwritten, since the record's expected bytes are not
    // known to the test.
    const std::vector<u8> record(page_ptr(c, stack / page - 1), page_ptr(c, stack / page));
    std::memset(page_ptr(c, 0), 0x11, stack);
    ASSERT_EQ(w.k.kern->restore_snapshot(*snap), snapshot_error::none);
    for (u32 i = 0; i + 1 < stack / page; ++i) {
        ASSERT_TRUE(holds_fill(c, i, 0xCC)) << "page " << i;
    }
    EXPECT_EQ(std::memcmp(page_ptr(c, stack / page - 1), record.data(), page), 0);
}

// A capture after another was released reuses that one's buffers: nothing of
// its pages, states or length shows in the new image, which restores what
// memory held at its own capture.
TEST_P(snapshot_test, a_capture_after_a_released_one_keeps_nothing_of_it) {
    snap_world w(GetParam());
    chunk *c = w.disconnected(8 * page);
    ASSERT_TRUE(c->commit(0, 4 * page));
    for (u32 i = 0; i < 4; ++i) {
        put_data(c, i, static_cast<u8>(0x10 + i));
    }
    // Captures and releases in one statement, which leaves this capture's buffers free for the
    // next one.
    w.capture().reset();

    // Page 0 becomes zero, 1 absent, 2 other data, 3 stays, 5 is new.
    std::memset(page_ptr(c, 0), 0, page);
    ASSERT_TRUE(c->decommit(page, page));
    // Pages 2 and 3 hold data in both captures, page 2 with new bytes, so a stale copy of 0x12
    // would show.
    put_data(c, 2, 0x77);
    ASSERT_TRUE(c->commit(5 * page, page));
    put_data(c, 5, 0x55);
    auto snap = w.capture();
    const auto img = std::find_if(snap->images.begin(), snap->images.end(),
                                  [&](const chunk_image &i) { return i.id == c->unique_id(); });
    ASSERT_NE(img, snap->images.end());
    std::vector<u8> want_states(img->states.size(), 0);
    // Page 1 is absent now, and page 4 was never committed. Both must be 0, although the released
    // image had page 1 as data.
    std::copy_n(std::vector<u8>{1, 0, 2, 2, 0, 2}.begin(), 6, want_states.begin());
    EXPECT_EQ(img->states, want_states);
    ASSERT_EQ(img->content.size(), 3u * page);
    // The content is packed from pages 2, 3 and 5. Page 3 still has its first filling, 0x10 + 3 =
    // 0x13.
    const u8 want_bytes[] = {0x77, 0x13, 0x55};
    for (u32 i = 0; i < 3; ++i) {
        // One short of a page, because put_data makes the first byte differ.
        EXPECT_EQ(std::count(img->content.begin() + i * page, img->content.begin() + (i + 1) * page, want_bytes[i]),
                  page - 1)
            << i;
    }

    // The four pages that are committed now; pages 1 and 4 are absent and must not be written.
    for (u32 i : {0u, 2u, 3u, 5u}) {
        std::memset(page_ptr(c, i), 0xEE, page);
    }
    ASSERT_EQ(w.k.kern->restore_snapshot(*snap), snapshot_error::none);
    EXPECT_FALSE(committed(c, 1));
    for (u32 i : {0u, 2u, 3u, 5u}) {
        if (i == 0) {
            EXPECT_TRUE(holds_fill(c, i, 0));
        } else {
            EXPECT_TRUE(holds_data(c, i, i == 2 ? 0x77 : i == 3 ? 0x13 : 0x55)) << i;
        }
    }
}

// An image past the size kept on the heap, of a run of pages that crosses
// a 1 MB unit with a zero page inside it: every page comes back, from a
// first capture and from one that reuses the released one's buffer.
TEST_P(snapshot_test, a_large_image_across_units_comes_back_whole) {
    snap_world w(GetParam());
    chunk *c = w.disconnected(0x200000);
    // Pages 200 to 319, with the unit border at 256 and the zero page at 260, just past it.
    constexpr u32 first = 200, count = 120, zero_page = 260;
    ASSERT_TRUE(c->commit(first * page, count * page));
    const auto fill = [&] {
        for (u32 i = first; i < first + count; ++i) {
            if (i == zero_page) {
                std::memset(page_ptr(c, i), 0, page);
            } else {
                // Gives 1 to 255 and never 0: page 254 has 255 and page 255 has 1. Neighbouring
                // pages differ, so an image shifted by a page is noticed.
                put_data(c, i, static_cast<u8>(i % 255 + 1));
            }
        }
    };
    fill();
    w.capture().reset();
    for (int round = 0; round < 2; ++round) {
        fill();
        auto snap = w.capture();
        const auto img = std::find_if(snap->images.begin(), snap->images.end(),
                                      [&](const chunk_image &i) { return i.id == c->unique_id(); });
        ASSERT_NE(img, snap->images.end());
        // 119 pages, as the zero page keeps no bytes.
        ASSERT_EQ(img->content.size(), (count - 1) * u64{page}) << round;
        // Guards the test's purpose: a content below this size would lie on the heap and leave the
        // mapped buffer untested.
        ASSERT_GE(img->content.size(), page_bytes::mapped_from);

        // Pages 250 to 259, a gap that crosses the unit border and ends just before the zero page.
        ASSERT_TRUE(c->decommit(250 * page, 10 * page));
        std::memset(page_ptr(c, first), 0xEE, page);
        std::memset(page_ptr(c, zero_page), 0xEE, page);
        // A stray page far from the run, which the restore must take away.
        ASSERT_TRUE(c->commit(10 * page, page));
        ASSERT_EQ(w.k.kern->restore_snapshot(*snap), snapshot_error::none) << round;
        EXPECT_FALSE(committed(c, 10)) << round;
        // The pages just outside the run must stay absent, so a run written back one page too long
        // or too early fails.
        EXPECT_FALSE(committed(c, first - 1)) << round;
        EXPECT_FALSE(committed(c, first + count)) << round;
        for (u32 i = first; i < first + count; ++i) {
            ASSERT_TRUE(committed(c, i)) << round << " page " << i;
            EXPECT_TRUE(i == zero_page ? holds_fill(c, i, 0) : holds_data(c, i, static_cast<u8>(i % 255 + 1)))
                << round << " page " << i;
        }
    }
}

TEST_P(snapshot_test, bounds_of_a_normal_chunk_follow_the_image) {
    snap_world w(GetParam());
    // A normal chunk is committed from its bottom to its top, here two pages of a possible eight.
    chunk *heap = w.k.make_chunk(w.pr, chunk_type::normal, chunk_access::local, 0, 2 * page, 8 * page,
                                 prot::read_write, "heap");
    std::memset(page_ptr(heap, 1), 0x5A, page);
    auto snap = w.capture();

    // Moves the top from two pages to five, so the restore has to take three pages back as well as
    // rewrite page 1.
    ASSERT_TRUE(heap->adjust(5 * page));
    std::memset(page_ptr(heap, 1), 0x00, page);
    std::memset(page_ptr(heap, 4), 0x77, page);
    ASSERT_EQ(w.k.kern->restore_snapshot(*snap), snapshot_error::none);
    EXPECT_EQ(heap->top_offset(), 2 * page);
    EXPECT_EQ(heap->committed(), 2u * page);
    EXPECT_FALSE(committed(heap, 4));
    EXPECT_EQ(page_ptr(heap, 1)[100], 0x5A);
    // It grows again as from the captured top.
    ASSERT_TRUE(heap->adjust(3 * page));
    // A top of three pages means that pages 0 to 2 are committed, so page 2 proves the growth
    // started from the restored top.
    EXPECT_TRUE(committed(heap, 2));
}

TEST_P(snapshot_test, read_only_pages_are_rewritten_and_keep_their_protection) {
    snap_world w(GetParam());
    chunk *code = w.disconnected(2 * page, prot::read_exec);
    ASSERT_TRUE(code->commit(0, page));
    u8 *p = page_ptr(code, 0);
    // Opens the page on the host side just long enough to fill it, then closes it again, as for
    // code that the guest must not write.
    ASSERT_TRUE(common::change_protection(p, page, prot::read_write));
    std::memset(p, 0x90, page);
    ASSERT_TRUE(common::change_protection(p, page, prot::read));
    // The whole text is kept for the comparison at the end; the next line merely makes sure that
    // the page is readable and not writable.
    const std::string perms = host_perms(p);
    ASSERT_EQ(perms.substr(0, 2), "r-");

    auto snap = w.capture();
    ASSERT_TRUE(common::change_protection(p, page, prot::read_write));
    std::memset(p + 8, 0x00, 16);
    ASSERT_TRUE(common::change_protection(p, page, prot::read));

    ASSERT_EQ(w.k.kern->restore_snapshot(*snap), snapshot_error::none);
    // The restore had to write into a page the host holds read-only, and afterwards it must leave
    // the protection as it found it.
    EXPECT_EQ(p[8], 0x90);
    EXPECT_EQ(host_perms(p), perms);
}

TEST_P(snapshot_test, outside_memory_and_the_static_kernel_data_are_left_alone) {
    snap_world w(GetParam());
    auto &kern = *w.k.kern;
    kern.setup_custom_static_data_chunk();
    auto *statics = kern.get_by_name_and_type<chunk>("Global static kernel data", object_type::chunk);
    ASSERT_NE(statics, nullptr);
    ASSERT_NE(kern.put_global_kernel_string("before"), 0u);

    // Memory that belongs to the test and not to the chunk laid over it, so a snapshot has no say
    // over its contents.
    void *outside = common::map_memory(page);
    ASSERT_TRUE(common::commit(outside, page, prot::read_write));
    static_cast<u8 *>(outside)[0] = 1;
    chunk *mapped = kern.create<chunk>(w.k.mem.get(), w.pr, "mapped", 0, page, page, prot::read_write,
                                       chunk_type::normal, chunk_access::local, chunk_attrib::none, 0, false, 0,
                                       outside);
    ASSERT_TRUE(mapped->model_chunk());

    auto snap = w.capture();
    for (const auto &img : snap->images) {
        EXPECT_NE(img.id, statics->unique_id());
        EXPECT_NE(img.id, mapped->unique_id());
    }
    static_cast<u8 *>(outside)[0] = 2;
    // Six bytes without a terminator, enough to overwrite "before" if the string lies at the start
    // of the chunk.
    std::memcpy(statics->host_base(), "after!", 6);

    ASSERT_EQ(kern.restore_snapshot(*snap), snapshot_error::none);
    // The later values stay. Had either chunk been imaged, the restore would have brought the old
    // bytes back.
    EXPECT_EQ(static_cast<u8 *>(outside)[0], 2);
    EXPECT_EQ(std::memcmp(statics->host_base(), "after!", 6), 0);
    // The chunk goes before the memory it uses is unmapped.
    kern.destroy(mapped);
    common::unmap_memory(outside, page);
}

TEST_P(snapshot_test, kernel_state_beside_the_objects_comes_back) {
    snap_world w(GetParam());
    auto &kern = *w.k.kern;
    ipc_msg *used = kern.create_msg(owner_type::kernel);
    ASSERT_NE(used, nullptr);
    used->function = 5;
    // The reference marks the slot as taken, so the capture saves the message with a count of 1.
    used->ref();
    address first_dll = 0, second_dll = 0;
    ASSERT_TRUE(kern.allocate_global_dll_space(0x70000000, 0x100, &first_dll));
    ASSERT_TRUE(w.thr->set_tls_slot(7, 1, 0x1234));
    kern.set_base_time(500000);
    auto *sem = kern.create<semaphore>(w.pr, "h", 0, access_type::local_access);
    const u32 handle = kern.open_handle_with_thread(w.thr, sem, owner_type::process);
    ASSERT_NE(handle, invalid_handle);
    // Depends on the base time and on the clock. Both are moved after the capture, so both must
    // come back for this value to return.
    const u64 universal_at_capture = kern.universal_time();

    auto snap = w.capture();
    // Message ids start at 1 and the slots at 0.
    EXPECT_EQ(snap->msg_slots[used->id - 1], 1);
    used->function = 9;
    // Frees the slot, so the loop below may be given this message again and has to pass over it.
    used->unref();
    ipc_msg *later = nullptr;
    for (;;) {
        // The first slot no message held at capture.
        later = kern.create_msg(owner_type::kernel);
        ASSERT_NE(later, nullptr);
        if (!snap->msg_slots[later->id - 1]) {
            break;
        }
        // Keeps a slot that was in use at capture from being handed out again, so that the search
        // moves on and ends.
        later->ref();
    }
    later->ref();
    later->type = ipc_message_type::sync;
    ASSERT_TRUE(kern.allocate_global_dll_space(0x70001000, 0x100, &second_dll));
    w.thr->close_tls_slot(7);
    ASSERT_TRUE(w.thr->set_tls_slot(8, 2, 0x5678));
    kern.set_base_time(900000);
    w.k.timing.clock()->set_frozen_microseconds(7000);
    // Closes the handle alone; the semaphore must still exist afterwards, as the restored handle
    // has to lead to that very object.
    EXPECT_GE(w.thr->own_process->process_handles.close(handle), 0);
    ASSERT_EQ(w.thr->own_process->process_handles.get_object(handle), nullptr);

    ASSERT_EQ(kern.restore_snapshot(*snap), snapshot_error::none);
    EXPECT_EQ(used->function, 5);
    EXPECT_EQ(used->ref_count.load(), 1);
    // Free at capture, so it returns to the pool with no reference, no owner and its pool type,
    // whatever was done with it since.
    EXPECT_EQ(later->ref_count.load(), 0);
    EXPECT_EQ(later->type, ipc_message_type::pool);
    EXPECT_EQ(later->own_thr, nullptr);
    EXPECT_EQ(kern.get_global_dll_space(0x70001000), 0u);
    EXPECT_EQ(kern.get_global_dll_space(0x70000000), first_dll);
    address again = 0;
    ASSERT_TRUE(kern.allocate_global_dll_space(0x70002000, 0x100, &again));
    // The space given after the capture is free again, and the next request gets the same address
    // even for another library.
    EXPECT_EQ(again, second_dll);
    ASSERT_TRUE(w.thr->get_tls_slot(7, 1).has_value());
    EXPECT_EQ(w.thr->get_tls_slot(7, 1)->pointer, 0x1234u);
    // Slot 8 was set after the capture and must be gone, as slot 7, which was closed, must be
    // back.
    EXPECT_FALSE(w.thr->get_tls_slot_no_uid(8).has_value());
    EXPECT_EQ(w.k.timing.microseconds(), 1000u);
    EXPECT_EQ(kern.universal_time(), universal_at_capture);
    EXPECT_EQ(w.thr->own_process->process_handles.get_object(handle), sem);
}

// A process made after the capture charges, hooks a trampoline, exits and
// goes, its account and hooks with its object; after the load its id is
// given again, and the new process must neither meet the closed account of
// the old one nor find its hook in the place of its own.
TEST_P(snapshot_test, a_process_given_an_id_again_after_a_load_starts_with_an_open_account_and_no_hooks) {
    snap_world w(GetParam());
    auto &kern = *w.k.kern;
    hle::lib_manager &libs = *kern.get_lib_manager();
    constexpr u32 hooked = 0x70000100;
    // Hooks are kept by address and process. The first process takes this address before the
    // capture, so its hook has to survive the restore.
    ASSERT_TRUE(libs.add_trampoline_hook(hooked, w.pr->unique_id(), [](arm::core *) {}));
    auto snap = w.capture();
    const u64 given = kern.uids_given();

    process *late = kern.create<process>(w.k.mem.get(), "late", u"", u"");
    const u64 late_id = late->unique_id();
    ASSERT_TRUE(libs.add_trampoline_hook(hooked, late_id, [](arm::core *) {}));
    common::host_memory_charge late_charge;
    ASSERT_TRUE(late_charge.hold(kern.host_memory_account(late), 4 * page));
    // A handle keeps the process past its exit; meanwhile a late request
    // of it is refused.
    late->increase_access_count();
    late->kill(entity_exit_type::kill, u"Kill", 0);
    // The exit closes the account although the object lives on, and a closed account takes no new
    // charge.
    EXPECT_TRUE(kern.host_memory_account(late)->closed());
    EXPECT_FALSE(common::host_memory_charge().hold(kern.host_memory_account(late), page));
    // Given back before the last count is dropped, so the process object leaves with nothing
    // charged to it.
    late_charge.release();
    late->decrease_access_count();
    ASSERT_EQ(kern.get_by_id_raw(object_type::process, late_id), nullptr);

    ASSERT_EQ(kern.restore_snapshot(*snap), snapshot_error::none);
    // After the restore, so that the next object is numbered as it would have been right after the
    // capture.
    kern.rewind_uids(given);
    process *again = kern.create<process>(w.k.mem.get(), "again", u"", u"");
    // Without the same id the checks below would prove nothing, since they are about what an
    // earlier holder of it left behind.
    ASSERT_EQ(again->unique_id(), late_id);
    EXPECT_TRUE(libs.add_trampoline_hook(hooked, late_id, [](arm::core *) {}));
    // Adding a second hook for the same address and process is refused, which shows that the first
    // is still in place.
    EXPECT_FALSE(libs.add_trampoline_hook(hooked, w.pr->unique_id(), [](arm::core *) {})) << "a live process keeps its hook";
    const auto account = kern.host_memory_account(again);
    EXPECT_FALSE(account->closed());
    common::host_memory_charge charge;
    EXPECT_TRUE(charge.hold(account, 8 * page));
    // Exactly the new charge: the four pages of the earlier process do not appear in the account
    // or in the kernel's total.
    EXPECT_EQ(account->held(), 8u * page);
    EXPECT_EQ(kern.host_memory().held(), 8u * page);
}

// An account is listed from the first charge to the end of its process
// object, and no longer: a run that starts many processes keeps no entry of
// each; a reset forgets them all and gives back what is still held.
TEST_P(snapshot_test, host_memory_accounts_go_with_their_processes_and_at_a_reset) {
    snap_world w(GetParam());
    auto &kern = *w.k.kern;
    // Weak pointers, so that the test's own list does not keep the accounts alive.
    std::vector<std::weak_ptr<common::host_memory_account>> gone;
    for (int i = 0; i < 3; ++i) {
        process *pr = kern.create<process>(w.k.mem.get(), "p" + std::to_string(i), u"", u"");
        common::host_memory_charge charge;
        ASSERT_TRUE(charge.hold(kern.host_memory_account(pr), page));
        gone.push_back(kern.host_memory_account(pr));
        // Gone with the charge still held: the object may outlive it.
        kern.destroy(pr);
        // The charge still refers to the account, so lock succeeds. The account is closed and its
        // page is already off the kernel's total.
        EXPECT_TRUE(gone.back().lock()->closed());
        EXPECT_EQ(kern.host_memory().held(), 0u);
    }
    for (const auto &account : gone) {
        // Each charge ended with its loop round, and with it the last owner of the account.
        EXPECT_TRUE(account.expired());
    }

    common::host_memory_charge kept;
    ASSERT_TRUE(kept.hold(kern.host_memory_account(w.pr), 2 * page));
    const std::weak_ptr<common::host_memory_account> live = kern.host_memory_account(w.pr);
    // A reset closes the accounts of live processes too and takes their charges off the total,
    // while this charge still holds on.
    kern.reset();
    EXPECT_EQ(kern.host_memory().held(), 0u);
    EXPECT_TRUE(live.lock()->closed());
    // Releasing after the reset must be harmless to the totals, and it lets go of the last
    // reference to the account.
    kept.release();
    EXPECT_TRUE(live.expired());
}

INSTANTIATE_TEST_SUITE_P(models, snapshot_test, ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible),
                         [](const auto &info) {
                             // Names the cases after the memory model instead of by index, so a
                             // failure shows which one it was.
                             return info.param == mem::mem_model_type_multiple ? "multiple" : "flexible";
                         });

} // namespace
} // namespace tavrin::kernel
