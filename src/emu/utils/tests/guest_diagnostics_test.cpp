// The guest-object readers over a process of a real memory model: the
// active scheduler's queue (its dump, its stray check, the walk guards), the
// window-client session and the virtual-table search.
#include <utils/guest_diagnostics.h>

#include "support/model_kernel.h"

#include <bridge/guest_copy.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace tavrin;
using kernel::test::model_kernel;

namespace {

// The dump prints status words as signed numbers, so this one appears below as -2147483647, the
// bit pattern 0x80000001.
constexpr u32 pending = utils::active_object::request_pending;
constexpr u32 link_offset = 0x10;
constexpr u32 object_size = 0x20;

// One process with a 64-page data chunk; active objects are laid out
// object_size apart, each with its queue link at link_offset.
struct queue_world {
    model_kernel k{mem::mem_model_type_multiple};
    kernel::process *pr = nullptr;
    kernel::chunk *data = nullptr;
    address base = 0;

    // The commit covers the same 0x100000 as the chunk, so writes anywhere above `base` within
    // that range succeed. `base` is read last because it depends on both the chunk and its owning
    // process.
    queue_world() {
        pr = k.make_process("queue");
        data = k.make_chunk(pr, kernel::chunk_type::disconnected, kernel::chunk_access::local, 0, 0, 0x100000);
        data->commit(0, 0x100000);
        base = data->base(pr);
    }

    // Returns void because a fatal gtest assertion needs that. A failed write ends only this
    // helper, and the calling test runs on.
    void put(address at, u32 value) { ASSERT_TRUE(hle::write_guest_value(pr, at, value)); }

    // Objects start 0x1000 past the base, which leaves the space below for structures a test
    // places by hand, such as a scheduler at 0x100. Object 2 is at base + 0x1040 and its link at
    // base + 0x1050. Even 10,050 objects end at 0x4F840, well inside the chunk.
    address object(int n) const { return base + 0x1000 + static_cast<u32>(n) * object_size; }
    address link(int n) const { return object(n) + link_offset; }

    // Writes just the three words the walk depends on: status at +4, flags at +8 and the next
    // link's address in the second word of the link, so at object + 0x14. `next_link` points at
    // another object's link, not at the start of that object.
    void make_object(int n, u32 status, u32 flags, address next_link) {
        put(object(n) + 4, status);
        put(object(n) + 8, flags);
        put(link(n) + 4, next_link);
    }

    // Builds a scheduler directly, without guest memory behind it. `last` is the final link to
    // visit, and its object is still dumped and checked.
    utils::active_scheduler scheduler(address first, address last) const {
        utils::active_scheduler s;
        s.first_link = first;
        s.last_link = last;
        s.link_offset = link_offset;
        return s;
    }
};

// Matches the end of each captured line, so whatever the log puts before a message is ignored. The
// size test must come first: for a shorter line the unsigned subtraction would wrap and `compare`
// would throw.
int count_of(const test::log_capture &logs, const std::string &line) {
    const auto lines = logs.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0;
    }));
}

} // namespace

TEST(active_scheduler, dumps_each_object_of_the_queue_with_its_flag_text) {
    queue_world w;
    w.make_object(0, 0, 3, w.link(1));
    w.make_object(1, pending, 2, w.link(2));
    w.make_object(2, static_cast<u32>(-3), 0, 0);
    // Read from guest memory, as the kernel finds it.
    const address at = w.base + 0x100;
    // The last link sits at +8 and the first at +12. Swapping them would start the walk at object
    // 2.
    w.put(at + 8, w.link(2));
    w.put(at + 12, w.link(0));
    w.put(at + 16, link_offset);
    const auto sched = utils::active_scheduler::read(w.pr, at);
    ASSERT_TRUE(sched);

    test::log_capture logs;
    sched->dump(w.pr);
    const std::vector<std::string> want = {
        "Active scheduler dump",
        "(note: Address of active object = address of request status)",
        "-----------------------------------",
        "\t-Code: 0",
        "\t-Flags: Active, Pending (3)",
        "-----------------------------------",
        "\t-Code: -2147483647",
        "\t-Flags: Pending (2)",
        "-----------------------------------",
        "\t-Code: -3",
        "\t-Flags: Not active (0)",
        "-----------------------------------",
    };
    // Three header lines, then code, flags and a separator for each of three objects make the
    // twelve expected. The comparison is exact, so order and extra lines count too.
    EXPECT_EQ(logs.messages("info"), want);
    // The address line goes out at trace level, which keeps it out of the list above. Its text
    // depends on where the chunk was mapped, so it is formatted here.
    char first[32];
    std::snprintf(first, sizeof(first), "Active object 0x%X", w.object(0));
    EXPECT_TRUE(logs.logged("trace", first)) << logs.text();
    // The first object's request completed while it is active.
    EXPECT_FALSE(sched->check_stray(w.pr));
}

TEST(active_scheduler, stops_at_unreadable_memory) {
    queue_world w;
    {
        // The first link unmapped: the header alone.
        test::log_capture logs;
        w.scheduler(0x7000, 0x7000).dump(w.pr);
        EXPECT_EQ(logs.messages("info").size(), 3u);
        // A queue that can't be read counts as having no stray, so the check returns true.
        EXPECT_TRUE(w.scheduler(0x7000, 0x7000).check_stray(w.pr));
    }
    {
        // A link whose object lies below the mapping.
        test::log_capture logs;
        // The link itself is readable, but its object would start at base + 4 - 0x100, which is
        // 0xFC below the chunk. The walk gets past the link and fails on the object: three header
        // lines, the invalid mark and one line more.
        utils::active_scheduler s = w.scheduler(w.base + 4, w.base + 4);
        s.link_offset = 0x100;
        s.dump(w.pr);
        const auto info = logs.messages("info");
        ASSERT_EQ(info.size(), 5u);
        EXPECT_EQ(info[3], "\tInvalid!");
        EXPECT_TRUE(s.check_stray(w.pr));
    }
}

TEST(active_scheduler, a_completed_active_object_is_a_stray_and_is_not_dumped) {
    queue_world w;
    // Both objects have the active flag, so the status alone tells them apart: a pending request
    // is still being waited for, a completed one makes the stray.
    w.make_object(0, pending, 1, w.link(1));
    w.make_object(1, 0, 1, 0);
    test::log_capture logs;
    // The check dumps the objects it passes as it walks, so the counts below come from this call
    // alone.
    EXPECT_FALSE(w.scheduler(w.link(0), w.link(1)).check_stray(w.pr));
    // The pending one before it was dumped; the stray was not.
    EXPECT_EQ(count_of(logs, "\t-Flags: Active (1)"), 1);
    EXPECT_EQ(count_of(logs, "\t-Code: 0"), 0);

    // Completed but not active: not a stray.
    w.make_object(1, 0, 0, 0);
    EXPECT_TRUE(w.scheduler(w.link(0), w.link(1)).check_stray(w.pr));
}

TEST(active_scheduler, a_looped_or_endless_queue_is_cut) {
    struct walk_case {
        const char *what;
        int objects; // linked in a row; the last one links back to `back_to`
        int back_to;
        int dumped;
        const char *warning;
    };
    // A loop is cut once every distinct object has been dumped. With the lead-in, the walk goes 0,
    // 1, 2, 3, 4 and then back to 2, which gives five dumps. The endless chain has no repeat to
    // detect, so only the link limit stops it.
    const walk_case cases[] = {
        {"two links pointing at each other", 2, 0, 2, "loops back"},
        {"a loop after a lead-in", 5, 2, 5, "loops back"},
        {"a link pointing at itself", 1, 0, 1, "loops back"},
        {"a chain longer than the guard", 10050, -1, utils::active_scheduler::max_links, "more than 10000 links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        queue_world w;
        for (int n = 0; n < c.objects; ++n) {
            const bool last = n + 1 == c.objects;
            // A negative `back_to` lets the last object point one slot past the chain, at a link
            // nobody wrote. The limit cuts the walk before it gets there.
            const address next = last ? (c.back_to >= 0 ? w.link(c.back_to) : w.link(n + 1)) : w.link(n + 1);
            w.make_object(n, pending, 2, next);
        }
        // The last link is never reached.
        const auto sched = w.scheduler(w.link(0), w.base + 0x800);
        test::log_capture logs;
        sched.dump(w.pr);
        EXPECT_EQ(count_of(logs, "\t-Flags: Pending (2)"), c.dumped);
        const auto warnings = logs.messages("warning");
        ASSERT_EQ(warnings.size(), 1u) << logs.text();
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        // The check walks and logs the same queue again, so it has to come after the dump count
        // and the warnings were taken.
        EXPECT_TRUE(sched.check_stray(w.pr));
    }
}

TEST(window_client_interface, finds_the_session_behind_two_words) {
    queue_world w;
    const address client = w.base + 0x200, holder = w.base + 0x300, session = w.base + 0x400;
    // Two hops lead to the session: the word at client + 4 gives the holder, and the holder's
    // first word gives the session address.
    w.put(client + 4, holder);
    w.put(holder, session);
    const auto wci = utils::window_client_interface::read(w.pr, client);
    ASSERT_TRUE(wci);
    EXPECT_EQ(wci->get_window_session(w.pr), hle::get_raw_pointer(w.pr, session));
    EXPECT_EQ(wci->get_window_session(w.pr), static_cast<u8 *>(w.data->host_base()) + 0x400);

    // A holder in unmapped memory, and a session address that is unmapped.
    EXPECT_EQ((utils::window_client_interface{0, 0x7000}.get_window_session(w.pr)), nullptr);
    w.put(holder, 0x7000);
    EXPECT_EQ(wci->get_window_session(w.pr), nullptr);
    EXPECT_FALSE(utils::window_client_interface::read(w.pr, 0x7000));
}

TEST(cpp_gcc98_abi_analyser, finds_the_zero_run_before_the_functions) {
    constexpr u32 x = 0x1234, f1 = 0x80001000, f2 = 0x80001040, f3 = 0x80002000;
    struct search_case {
        const char *what;
        std::vector<u32> image;
        std::vector<u32> functions;
        u32 offset;
    };
    // With 1,100 words the last 1,001 begin at index 99, so the function at index 1 is out of
    // reach.
    std::vector<u32> far_away(1100, 7);
    far_away[0] = 0;
    far_away[1] = f1;
    // The function is at index 199 and the zero at index 0, so the backward scan gives up before
    // reaching it.
    std::vector<u32> zeros_far(200, 9);
    zeros_far[0] = 0;
    zeros_far.back() = f1;
    // The farthest words each scan still examines.
    std::vector<u32> at_the_edges(1003, 9);
    at_the_edges[1] = 0;
    at_the_edges[2] = f1;
    std::vector<u32> zero_at_the_edge(102, 9);
    zero_at_the_edge[1] = 0;
    zero_at_the_edge[101] = f2;
    // Results are byte offsets of the first zero in the run: in the first row the run starts at
    // word 3, hence 12. In the row where tables disagree, F1 would give 4 and F2 would give 16, so
    // the answer is 0. Zero therefore means both "not found" and "table at the very start".
    const search_case cases[] = {
        {"X, 0, 0, F1, F2", {5, 6, x, 0, 0, f1, f2}, {f1, f2}, 12},
        {"a zero run down to the first word", {0, 0, f1, f2}, {f1, f2}, 0},
        {"one function not in the image is passed over", {x, 0, f1}, {f3, f1}, 4},
        {"two tables disagree", {x, 0, f1, x, 0, f2}, {f1, f2}, 0},
        {"no zero before the function", {x, f1}, {f1}, 0},
        {"the function beyond the last 1,001 words", far_away, {f1}, 0},
        {"the zero beyond 101 words back", zeros_far, {f1}, 0},
        {"the function 1,000 words from the end", at_the_edges, {f1}, 4},
        {"the zero 100 words back", zero_at_the_edge, {f2}, 4},
        {"no functions", {0, f1}, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> bytes(c.image.size() * 4);
        std::memcpy(bytes.data(), c.image.data(), bytes.size());
        std::vector<u32> functions = c.functions;
        utils::cpp_gcc98_abi_analyser analyser(bytes.data(), bytes.size());
        EXPECT_EQ(analyser.search_vtable(functions), c.offset);
    }
    // Less than one word: nothing is read.
    const u8 three[3] = {0, 0, 0};
    std::vector<u32> zero_function = {0};
    EXPECT_EQ(utils::cpp_gcc98_abi_analyser(three, 3).search_vtable(zero_function), 0u);
}
