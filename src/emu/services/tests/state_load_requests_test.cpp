// Requests the small servers keep pending across a state load: the one the
// state held comes back and is answered as before; one made since the save
// is forgotten unanswered, so nothing completes into a status word or
// message that the restored guest uses for something else.

#include "framework_world.h"

#include <services/memorymanager/memorymanager.h>
#include <services/shutdown/shutdown.h>
#include <services/sysagt/sysagt.h>
#include <services/timezone/timezone.h>
#include <services/ui/appserver/appserver.h>
#include <services/ui/view/view.h>

#include <kernel/snapshot.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tavrin;
using namespace tavrin::framework_test;

namespace {

constexpr address held_status = 0x10200;
constexpr address later_status = 0x10210;
constexpr address cancel_status = 0x10220;
constexpr address uid_des = 0x11000;
constexpr address state_des = 0x11100;
constexpr address event_des = 0x11200; // a view event's 28 bytes
constexpr u32 reused = 0x5EED5EED;

// One server: how it is made, and the messages that wait and cancel.
struct row {
    const char *name;
    std::function<service::server *(kernel_system *)> make;
    int wait_function;
    ipc_arg wait_args;
    int cancel_function;
};

const row rows[] = {
    {"time zone change notifier",
     [](kernel_system *k) { return k->create<timezone_server>(static_cast<tavrin::system *>(nullptr)); }, 10,
     ipc_arg(), 11},
    {"system agent listener",
     [](kernel_system *k) { return k->create<system_agent_server>(static_cast<tavrin::system *>(nullptr)); }, 3,
     ipc_arg(static_cast<s32>(uid_des), static_cast<s32>(state_des), 0), 5},
    {"low memory notification",
     [](kernel_system *k) { return k->create<memory_manager_server>(static_cast<tavrin::system *>(nullptr)); }, 3,
     ipc_arg(), 4},
    {"shutdown notification",
     [](kernel_system *k) { return k->create<shutdown_server>(static_cast<tavrin::system *>(nullptr)); }, 0,
     ipc_arg(), 1},
    {"view event request",
     [](kernel_system *k) { return k->create<view_server>(static_cast<tavrin::system *>(nullptr)); }, 4,
     ipc_arg(static_cast<s32>(event_des), arg_flags(0, type_des8)), 5},
    {"application exit notification",
     [](kernel_system *k) { return k->create<app_ui_based_server>(static_cast<tavrin::system *>(nullptr), 1u, 2u); },
     1, ipc_arg(), 2},
};

struct load_world {
    world w;
    service::server *svr;
    service::session *ss;
    const row &r;
    std::shared_ptr<kernel::snapshot> snap;

    explicit load_world(const row &which)
        : svr(which.make(w.h.kern.get()))
        , r(which) {
        ss = w.open(svr);
        w.send(ss, -1, ipc_arg(0x00010001, 0));
        EXPECT_EQ(w.status(), 0);
        for (const address at : {uid_des, state_des}) {
            w.put_buf(at, 4);
        }
        w.put(event_des, des_info(3, sizeof(ui::view::view_event)));
        w.put(event_des + 4, sizeof(ui::view::view_event));
        w.h.timing.set_paused(true);
    }
    void wait(address status) {
        w.send(ss, r.wait_function, r.wait_args, status);
        EXPECT_EQ(w.word(status), pending);
    }
    s32 cancel() {
        w.send(ss, r.cancel_function, ipc_arg(), cancel_status);
        return w.status(cancel_status);
    }
    void save() {
        kernel::snapshot_error err = kernel::snapshot_error::unsupported;
        snap = w.h.kern->capture_snapshot(err);
        ASSERT_EQ(err, kernel::snapshot_error::none);
    }
    void load() { ASSERT_EQ(w.h.kern->restore_snapshot(*snap), kernel::snapshot_error::none); }
};

TEST(state_load_requests, a_request_made_after_the_save_is_forgotten_unanswered) {
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        load_world l(r);
        l.save();
        l.wait(held_status);
        l.load();
        // The restored guest holds something else in that word, and its
        // next request takes the message slot the forgotten one had.
        l.w.put(held_status, reused);
        l.wait(later_status);
        const s32 signals = l.w.signals();
        EXPECT_EQ(l.cancel(), 0);
        EXPECT_EQ(l.w.status(later_status), -3);
        EXPECT_EQ(l.w.word(held_status), reused);
        // The cancel's answer and the request it cancelled: nothing more.
        EXPECT_EQ(l.w.signals(), signals + 2);
    }
}

TEST(state_load_requests, a_request_the_state_held_comes_back_and_is_answered) {
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        load_world l(r);
        l.wait(held_status);
        l.save();
        EXPECT_EQ(l.cancel(), 0);
        EXPECT_EQ(l.w.status(held_status), -3);
        l.load();
        l.w.put(held_status, pending);
        const s32 signals = l.w.signals();
        EXPECT_EQ(l.cancel(), 0);
        EXPECT_EQ(l.w.status(held_status), -3);
        EXPECT_EQ(l.w.signals(), signals + 2);
        // Once only: a second cancel finds nothing waiting.
        l.w.put(held_status, pending);
        l.cancel();
        EXPECT_EQ(l.w.word(held_status), pending);
    }
}

} // namespace
