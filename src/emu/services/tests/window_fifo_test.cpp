// A session's event and redraw queues: the purge, the bound, pointer-move
// folding, pending requests and redraw ordering.

#include <services/window/fifo.h>

#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::epoc;

namespace {

// The tag travels in the key payload's code, so a test can tell apart events of the same type, as
// the bounded-queue test does with its running number.
event make_event(u32 type, u32 handle = 1, u32 tag = 0) {
    event evt(handle, static_cast<event_code>(type));
    evt.key_evt.code = tag;
    return evt;
}

// These four values are what the folding test varies: type, window handle and pointer number
// decide whether two moves fold, and x shows which position survived.
event make_pointer(u32 pointer_type, u32 handle, u8 number, s32 x) {
    event evt(handle, event_code_touch);
    evt.adv_pointer_evt.evtype = pointer_type;
    evt.adv_pointer_evt.pointer_number = number;
    evt.adv_pointer_evt.pos_x = x;
    return evt;
}

// Empties the queue as it reads. The loop runs on the size rather than stopping at a null type,
// because a null event can itself be queued and an empty queue answers with one too.
std::vector<u32> drain_types(event_fifo &q) {
    std::vector<u32> types;
    while (q.size() != 0) {
        types.push_back(q.get_event().type);
    }
    return types;
}

// A frozen clock, so the purge's log line is counted exactly.
struct frozen_fifo {
    s64 now_us = 5'000'000;
    event_fifo q;
    frozen_fifo() {
        // The clock captures this object's address, so a test moves time by changing now_us. A
        // copied or moved frozen_fifo would keep reading the clock of the object it came from.
        q.set_clock([this] { return now_us; });
    }
};

TEST(window_fifo, purge_at_the_33rd_event_by_type) {
    struct row {
        // The name goes into the trace, so a failure tells which row broke.
        const char *name;
        std::vector<u32> queued; // 32 types, then one more
        std::vector<u32> left;
    };
    auto repeat = [](u32 type, std::size_t n) { return std::vector<u32>(n, type); };
    auto join = [](std::vector<std::vector<u32>> parts) {
        std::vector<u32> all;
        for (const auto &p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    // In the third row 10, 11 and then 11, 10 each cancel as a pair, which leaves the fifth event,
    // an 11, without a partner. In the fourth, three 12s shrink to one while both 13s remain.
    const row rows[] = {
        {"key downs are kept", repeat(3, 33), repeat(3, 33)},
        {"keys, pointers and nulls go", join({repeat(1, 10), repeat(5, 10), repeat(6, 4), repeat(7, 4), repeat(0, 4),
                                              {3}}),
         {3}},
        {"focus pairs go, a lone change stays", join({{10, 11, 11, 10, 11}, repeat(3, 27), {4}}),
         join({{11}, repeat(3, 27), {4}})},
        {"doubled switch-on keeps the last, password stays", join({{12, 12, 12, 13, 13}, repeat(2, 27), {9}}),
         join({{12, 13, 13}, repeat(2, 27), {9}})},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Guards the table itself: with 32 events or fewer the purge would not be reached and the
        // row would prove nothing.
        ASSERT_EQ(r.queued.size(), 33u);
        frozen_fifo f;
        for (u32 t : r.queued) {
            f.q.queue_event(make_event(t));
        }
        EXPECT_EQ(drain_types(f.q), r.left);
    }
}

TEST(window_fifo, the_purge_line_is_logged_at_most_once_a_second) {
    test::log_capture logs;
    frozen_fifo f;
    // Events 33 to 200 all arrive over the purge threshold at the same instant, yet one line is
    // expected.
    for (int i = 0; i < 200; ++i) {
        f.q.queue_event(make_event(event_code_key_down));
    }
    EXPECT_EQ(logs.messages("error"), std::vector<std::string>{"Unhandled purge of event type: 3"});
    // One microsecond short of a second since the logged line, so the count stays at one. The next
    // step reaches exactly 1,000,000 and a line is due again.
    f.now_us += 999'999;
    f.q.queue_event(make_event(event_code_key_down));
    EXPECT_EQ(logs.messages("error").size(), 1u);
    f.now_us += 1;
    f.q.queue_event(make_event(event_code_modifiers_changed));
    EXPECT_EQ(logs.messages("error").size(), 2u);
}

TEST(window_fifo, a_queue_nobody_reads_stays_bounded_dropping_the_oldest) {
    frozen_fifo f;
    constexpr u32 total = 100'000;
    for (u32 i = 1; i <= total; ++i) {
        // The returned size is checked after each insertion, so a queue that overshoots and is
        // trimmed later would fail too.
        const u32 size = f.q.queue_event(make_event(event_code_key_down, 1, i));
        ASSERT_LE(size, event_fifo::max_elements) << i;
    }
    ASSERT_EQ(f.q.size(), event_fifo::max_elements);
    // The newest 1,024 survive, oldest first.
    for (u32 i = total - event_fifo::max_elements + 1; i <= total; ++i) {
        const event evt = f.q.get_event();
        ASSERT_EQ(evt.type, event_code_key_down);
        ASSERT_EQ(evt.key_evt.code, i);
    }
    EXPECT_EQ(f.q.get_event().type, event_code_null);
}

TEST(window_fifo, moves_of_one_pointer_fold_into_the_latest) {
    frozen_fifo f;
    f.q.queue_event(make_pointer(pointer_button1_down, 7, 0, 1));
    f.q.queue_event(make_pointer(pointer_move, 7, 0, 2));
    f.q.queue_event(make_pointer(pointer_move, 7, 0, 3));
    EXPECT_EQ(f.q.size(), 2u);
    // From here each event differs from the one before it in a single property, until the last
    // drag matches its predecessor and folds. Seven events are queued and five remain.
    f.q.queue_event(make_pointer(pointer_move, 7, 1, 4)); // another pointer
    f.q.queue_event(make_pointer(pointer_move, 8, 1, 5)); // another window
    f.q.queue_event(make_pointer(pointer_drag, 8, 1, 6)); // another type
    f.q.queue_event(make_pointer(pointer_drag, 8, 1, 7));
    struct seen {
        u32 type;
        u32 handle;
        s32 x;
    };
    const seen expected[] = {{pointer_button1_down, 7, 1}, {pointer_move, 7, 3}, {pointer_move, 7, 4},
                             {pointer_move, 8, 5},         {pointer_drag, 8, 7}};
    for (const auto &e : expected) {
        const event evt = f.q.get_event();
        EXPECT_EQ(evt.adv_pointer_evt.evtype, e.type);
        EXPECT_EQ(evt.handle, e.handle);
        EXPECT_EQ(evt.adv_pointer_evt.pos_x, e.x);
    }
    EXPECT_EQ(f.q.size(), 0u);
}

TEST(window_fifo, an_added_event_completes_the_pending_request_a_folded_one_does_not) {
    frozen_fifo f;
    // No requester thread behind it: completing skips it and clears the slot.
    const kernel::notify_info gone(0x400000, nullptr);
    // With no request pending there is nothing to complete, and the call reports that by returning
    // false.
    EXPECT_FALSE(f.q.complete_notify(0));

    f.q.set_notify(gone);
    EXPECT_TRUE(f.q.has_notify());
    f.q.queue_event(make_pointer(pointer_move, 7, 0, 1));
    EXPECT_FALSE(f.q.has_notify());

    // The request has to be set again because completing it cleared the slot. The first move is
    // still unread, so the next one folds into it.
    f.q.set_notify(gone);
    f.q.queue_event(make_pointer(pointer_move, 7, 0, 2));
    EXPECT_TRUE(f.q.has_notify()) << "a folded move adds nothing";
    EXPECT_TRUE(f.q.complete_notify(-3));
    EXPECT_FALSE(f.q.has_notify());
}

TEST(window_fifo, an_empty_queue_answers_a_null_event) {
    event_fifo q;
    const event evt = q.get_event();
    EXPECT_EQ(evt.type, event_code_null);
    EXPECT_EQ(evt.handle, 0u);
    // Even the null answer carries a time, here without a test clock installed.
    EXPECT_NE(evt.time, 0u);
    EXPECT_TRUE(event_fifo::is_my_priority_really_high(event_code_switch_on));
    EXPECT_TRUE(event_fifo::is_my_priority_really_high(event_code_password));
    EXPECT_TRUE(event_fifo::is_my_priority_really_high(event_code_case_opened));
    EXPECT_FALSE(event_fifo::is_my_priority_really_high(event_code_key));
}

TEST(window_fifo, redraws_drop_covered_requests_and_keep_priority_order) {
    int win_a = 0, win_b = 0;
    redraw_fifo q;
    // The arguments are the owner, the handle with its rectangle, and the priority. Six requests
    // go in and the first is dropped, which leaves five.
    q.queue_event(&win_a, {1, 10, 10, 20, 20}, 5);
    q.queue_event(&win_a, {1, 0, 0, 50, 50}, 5); // covers the first
    q.queue_event(&win_a, {1, 5, 5, 10, 10}, 5); // inside, but later: both stay
    q.queue_event(&win_b, {2, 0, 0, 5, 5}, 1);
    q.queue_event(&win_b, {3, 0, 0, 5, 5}, 5);
    q.queue_event(&win_a, {4, 0, 0, 100, 100}, 5); // another handle covers nothing
    EXPECT_EQ(q.size(), 5u);

    // The lower priority number comes out first, so handle 2 with priority 1 overtakes the rest.
    // Those with priority 5 keep their arrival order, and the right edges 50 and 10 tell the two
    // requests of handle 1 apart.
    const u32 order[] = {2, 1, 1, 3, 4};
    const s32 rights[] = {5, 50, 10, 5, 100};
    for (int i = 0; i < 5; ++i) {
        const auto evt = q.get_event();
        ASSERT_TRUE(evt.has_value());
        EXPECT_EQ(evt->handle, order[i]) << i;
        EXPECT_EQ(evt->right, rights[i]) << i;
    }
    EXPECT_FALSE(q.get_event().has_value());

    // The rectangles and priorities are equal, so the owner pointer is what selects the requests
    // to remove: handles 1 and 3 go together although handle 2 sits between them.
    q.queue_event(&win_a, {1, 0, 0, 5, 5}, 0);
    q.queue_event(&win_b, {2, 0, 0, 5, 5}, 0);
    q.queue_event(&win_a, {3, 0, 0, 5, 5}, 0);
    q.remove_events(&win_a);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.get_event()->handle, 2u);
}

} // namespace
