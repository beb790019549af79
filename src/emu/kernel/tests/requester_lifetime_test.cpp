// Pending requests whose requesting thread ends and is freed before they
// complete: the completion must reach nobody and touch no freed memory (the
// ASan build catches the latter).

#include "support/harness.h"

#include <kernel/change_notifier.h>
#include <kernel/msg_queue.h>
#include <kernel/property.h>
#include <kernel/timer.h>
#include <kernel/undertaker.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {
constexpr address status_at = 0x10100;
constexpr address handle_at = 0x10200;
constexpr u32 still_pending = 0x80000001u;

// The asker's process stays alive through a keeper thread; the target is a
// thread of another process that the asker logs on to.
struct request_world {
    kernel_harness h;
    process *home = h.make_process("Home");
    thread *keeper = h.make_thread(home, "Keeper");
    process *far = h.make_process("Far");
    thread *target = h.keep(h.make_thread(far, "Target"));
    timer *tm = h.kern->create<timer>(&h.timing, "tm", access_type::local_access);
    msg_queue *queue = h.kern->create<msg_queue>("q", 4, 1);
    change_notifier *notifier = h.kern->create<change_notifier>();
    undertaker *taker = h.kern->create<undertaker>();
    service::property *prop = h.kern->create<service::property>();
    service::property_reference *prop_ref = h.kern->create<service::property_reference>(prop);
    notify_info held;

    request_world() {
        h.set_clock(0);
        prop->define(service::property_type::int_data, 0);
        h.mem.set_word(status_at, still_pending);
        // Flags word clear: the timer sees a request already waited for and does not defer it.
        h.mem.set_word(status_at + 4, 0);
        h.mem.set_word(handle_at, 0);
    }

    // Ends the thread and drops the last count on it, so its object is freed.
    void bury(thread *t) {
        const u64 id = t->unique_id();
        h.run_as(keeper);
        t->kill(entity_exit_type::kill, u"Kill", 0);
        ASSERT_EQ(h.kern->get_by_id<thread>(object_type::thread, id), nullptr);
    }
};

struct request_kind {
    std::string name;
    // Makes the pending request with the asker as the current thread.
    std::function<void(request_world &, thread *asker)> arm;
    std::function<void(request_world &)> fire;
};

const u8 word[4] = {1, 2, 3, 4};

std::vector<request_kind> request_kinds() {
    return {
        {"thread_logon", [](request_world &w, thread *) { w.target->logon(status_at, false); },
         [](request_world &w) { w.target->kill(entity_exit_type::kill, u"Kill", 7); }},
        {"thread_rendezvous", [](request_world &w, thread *) { w.target->logon(status_at, true); },
         [](request_world &w) { w.target->rendezvous(7); }},
        {"process_logon", [](request_world &w, thread *) { w.far->logon(status_at, false); },
         [](request_world &w) { w.target->kill(entity_exit_type::kill, u"Kill", 7); }},
        {"process_rendezvous", [](request_world &w, thread *) { w.far->logon(status_at, true); },
         [](request_world &w) { w.far->rendezvous(7); }},
        {"timer", [](request_world &w, thread *asker) { ASSERT_TRUE(w.tm->after(asker, status_at, 100)); },
         [](request_world &w) {
             w.h.set_clock(10000);
             w.h.run_due_events();
         }},
        {"timer_cancel", [](request_world &w, thread *asker) { ASSERT_TRUE(w.tm->after(asker, status_at, 100)); },
         [](request_world &w) { w.tm->cancel_request(); }},
        {"queue_data_available",
         [](request_world &w, thread *asker) {
             notify_info n{status_at, asker};
             ASSERT_TRUE(w.queue->notify_available(n));
         },
         [](request_world &w) { ASSERT_TRUE(w.queue->send(word, 4)); }},
        {"queue_space_available",
         [](request_world &w, thread *asker) {
             ASSERT_TRUE(w.queue->send(word, 4));
             notify_info n{status_at, asker};
             ASSERT_TRUE(w.queue->notify_free(n));
         },
         [](request_world &w) {
             u8 out[4] = {};
             ASSERT_TRUE(w.queue->receive(out, 4));
         }},
        {"change_notifier",
         [](request_world &w, thread *) {
             // The first logon takes the changes a new notifier holds.
             ASSERT_TRUE(w.notifier->logon(status_at));
             w.h.mem.set_word(status_at, still_pending);
             ASSERT_TRUE(w.notifier->logon(status_at));
         },
         [](request_world &w) { w.notifier->notify_change_requester(); }},
        {"property_subscription",
         [](request_world &w, thread *asker) { ASSERT_TRUE(w.prop_ref->subscribe(notify_info{status_at, asker})); },
         [](request_world &w) { ASSERT_TRUE(w.prop->set_int(1)); }},
        {"undertaker",
         [](request_world &w, thread *asker) { ASSERT_TRUE(w.taker->logon(asker, status_at, handle_at)); },
         [](request_world &w) { w.target->kill(entity_exit_type::kill, u"Kill", 7); }},
        // What a server or a device keeps until it answers later.
        {"held_request", [](request_world &w, thread *asker) { w.held = notify_info{status_at, asker}; },
         [](request_world &w) { w.held.complete(0); }},
    };
}

class requester_lifetime : public ::testing::TestWithParam<request_kind> {};

// The same request with a live asker completes it: the dead case below is no
// request that never fires.
TEST_P(requester_lifetime, a_live_requester_is_completed) {
    request_world w;
    thread *asker = w.h.keep(w.h.make_thread(w.home, "Asker"));
    w.h.run_as(asker);
    GetParam().arm(w, asker);
    const s32 before = asker->request_count();
    w.h.mem.set_word(status_at, still_pending);
    GetParam().fire(w);
    EXPECT_NE(w.h.mem.word(status_at), still_pending);
    EXPECT_EQ(asker->request_count(), before + 1);
}

TEST_P(requester_lifetime, a_requester_that_died_is_skipped) {
    request_world w;
    thread *asker = w.h.make_thread(w.home, "Asker");
    w.h.run_as(asker);
    GetParam().arm(w, asker);
    w.bury(asker);
    // Made after the asker was freed, it may sit at the asker's address; its
    // unique id differs, so nothing may reach it.
    thread *newcomer = w.h.keep(w.h.make_thread(w.home, "Newcomer"));
    w.h.run_as(newcomer);
    const s32 keeper_count = w.keeper->request_count();
    const s32 target_count = w.target->request_count();
    w.h.mem.set_word(status_at, still_pending);
    GetParam().fire(w);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending);
    EXPECT_EQ(w.h.mem.word(handle_at), 0u);
    EXPECT_EQ(newcomer->request_count(), 0);
    EXPECT_EQ(w.keeper->request_count(), keeper_count);
    EXPECT_EQ(w.target->request_count(), target_count);
}

INSTANTIATE_TEST_SUITE_P(kinds, requester_lifetime, ::testing::ValuesIn(request_kinds()),
                         [](const auto &info) { return info.param.name; });

// A request left by a thread that went does not stand in the way of a new
// thread's own request, whatever address that thread has.
TEST(requester_lifetime_followers, a_new_thread_can_ask_where_a_dead_one_asked) {
    request_world w;
    thread *asker = w.h.make_thread(w.home, "Asker");
    w.h.run_as(asker);
    notify_info first{status_at, asker};
    ASSERT_TRUE(w.queue->notify_available(first));
    ASSERT_TRUE(w.notifier->logon(status_at));
    ASSERT_TRUE(w.notifier->logon(status_at));
    w.bury(asker);

    thread *newcomer = w.h.keep(w.h.make_thread(w.home, "Newcomer"));
    w.h.run_as(newcomer);
    notify_info second{status_at + 8, newcomer};
    EXPECT_TRUE(w.queue->notify_available(second));
    EXPECT_TRUE(w.notifier->logon(status_at + 16));
    EXPECT_EQ(newcomer->request_count(), 0);
    w.h.mem.set_word(status_at + 8, still_pending);
    ASSERT_TRUE(w.queue->send(word, 4));
    w.notifier->notify_change_requester();
    EXPECT_EQ(w.h.mem.word(status_at + 8), 0u);
    EXPECT_EQ(w.h.mem.word(status_at + 16), 0u);
    EXPECT_EQ(newcomer->request_count(), 2);
}

TEST(requester_lifetime_followers, the_requester_is_found_by_unique_id) {
    request_world w;
    thread *asker = w.h.make_thread(w.home, "Asker");
    const thread_ref ref{asker};
    EXPECT_TRUE(ref.refers_to(asker));
    EXPECT_EQ(ref.resolve(), asker);
    EXPECT_EQ(ref.resolve_process(), w.home);
    EXPECT_FALSE(ref.refers_to(w.keeper));
    w.bury(asker);
    EXPECT_EQ(ref.resolve(), nullptr);
    EXPECT_TRUE(thread_ref{}.empty());
    EXPECT_EQ(thread_ref{nullptr}.resolve(), nullptr);
}

// Two processes may keep their status words at the same address: a cancel
// takes only the caller's own request, on a thread and on a process alike.
TEST(requester_lifetime_followers, a_cancel_takes_only_the_callers_own_request) {
    for (const bool on_process : {false, true}) {
        for (const bool rendezvous : {false, true}) {
            SCOPED_TRACE(std::string(on_process ? "process" : "thread") + (rendezvous ? " rendezvous" : " logon"));
            request_world w;
            process *other = w.h.make_process("Other");
            thread *mine = w.h.make_thread(w.home, "Mine");
            thread *theirs = w.h.make_thread(other, "Theirs");
            auto logon = [&] { on_process ? w.far->logon(status_at, rendezvous) : w.target->logon(status_at, rendezvous); };
            auto cancel = [&] {
                return on_process ? w.far->logon_cancel(status_at, rendezvous) : w.target->logon_cancel(status_at, rendezvous);
            };
            w.h.run_as(theirs);
            logon();
            w.h.run_as(mine);
            logon();
            EXPECT_TRUE(cancel());
            EXPECT_FALSE(cancel());
            w.h.run_as(theirs);
            EXPECT_TRUE(cancel());
        }
    }
}

} // namespace
