// The view server on the bare kernel, driven by fake clients whose harness
// fails on any request left pending: the view event table with notification
// filters, the one pending event request, renumbering per OS version, the
// priority file, and hostile descriptors for every handler that touches
// guest memory.
#include "framework_world.h"
#include "pending_check.h"

#include "support/config_test_support.h"
#include "support/image_builder.h"

#include <services/ui/view/view.h>

#include <vfs/vfs.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::framework_test;
using ui::view::view_event;
using ui::view::view_id;

namespace {

namespace fs = std::filesystem;

// The tests count on this being 28: two ids of 8 bytes each, the type, the message uid and the
// message length. The buffer cases below state lengths just under it and at it, such as 27 and 28.
constexpr u32 event_size = sizeof(view_event);

// Client opcodes of epoc94, before the server renumbers them.
enum client_op : int {
    add_view = 2,
    remove_view = 3,
    request_event = 4,
    cancel_event = 5,
    activate_and_wait = 6,
    get_custom_message = 7,
    deactivate = 9,
    notify_deactivation = 10,
    notify_activation = 11,
    activate = 12,
    check_source = 15,
    panic_with = 16,
    get_priority = 20,
    background_colour = 21,
    current_active_view = 22,
};

// Writable buffers are passed under this same tag. Whether a descriptor can be written is told by
// the kind in its header word, 0 or 3 in these tests, which is how a constant descriptor gets as
// far as the event request handler and is refused there.
constexpr u32 des8 = type_des8;

// A plain copyable handle that owns nothing. A copy shares the session and the memory area, so a
// test can swap the thread in a copy and still find the status words through the original.
struct client {
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    service::session *ss = nullptr;
    // Each client has a page-aligned area of its own: status words from
    // +0x000, argument descriptors from +0x100, its event buffer at +0x800.
    address area = 0;

    // Status words are 8 bytes apart, so slots 0 to 31 fit below the arguments at +0x100. Going
    // past that would overwrite argument 0.
    address status(int slot) const { return area + static_cast<address>(slot) * 8; }
    // Each argument gets 0x40 bytes, 56 of them left for data after an 8-byte writable header.
    // Slots 0 to 27 fit before the event buffer at +0x800.
    address arg(int slot) const { return area + 0x100 + static_cast<address>(slot) * 0x40; }
    address events() const { return area + 0x800; }
};

// Bundles the kernel world, one view server and the clients. Helpers use fixed slots: status 0 for
// connect, 1 for plain calls and 2 for event requests; arguments 0 to 2 are overwritten by the
// helpers, so a test that keeps its own descriptor across calls puts it at 3 or above.
struct view_world {
    world w;
    view_server *svr;
    // Built from the world's memory, so it has to be declared after the world; members are
    // destroyed in reverse order, and the check then goes while that memory still exists.
    test::pending_check pending{w.h.mem};
    // A deque: tests hold references to earlier clients while adding more.
    std::deque<client> clients;

    explicit view_world(int epocver = 12)
        : w(epocver)
        , svr(w.h.kern->create<view_server>(nullptr)) {}

    // The first client runs in the world's own process; the others each get one.
    client &connect(u32 secure_id = 0) {
        client c;
        // Areas run upwards from 0x12000, so a third client sits at 0x14000. A seventh would start
        // at 0x18000, where some tests place their own scratch descriptors.
        c.area = 0x12000 + static_cast<address>(clients.size()) * 0x1000;
        if (clients.empty()) {
            c.pr = w.client_pr;
            c.thr = w.client;
        } else {
            c.pr = w.h.make_process("Client" + std::to_string(clients.size()));
            c.thr = w.h.keep(w.h.make_thread(c.pr, "Main"));
        }
        // The secure id given here is what the source check later compares with a policy: a client
        // connected with 0x1234 passes a policy naming 0x1234 and fails one naming 0x1235. It
        // holds no capabilities.
        c.pr->sec_info = epoc::security_info(secure_id, 0, 0);
        // A session belongs to the thread that opens it.
        w.h.run_as(c.thr);
        c.ss = w.open(svr);
        clients.push_back(c);
        // The reference has to be to the stored element, not to the local copy, which dies on
        // return.
        client &added = clients.back();
        // Older kernels read the version from a descriptor in argument 1.
        const address version_at = added.arg(15);
        // A four-byte descriptor holding zero. It lives in argument 15 to stay clear of the low
        // slots that the tests and helpers fill.
        w.put(version_at, des_info(0, 4));
        w.put(version_at + 4, 0);
        // Opcode -1 is the connect message, sent on status slot 0 so that it never shares a status
        // word with the calls that follow.
        send(added, -1, ipc_arg(0, static_cast<s32>(version_at), arg_flags(1, des8)), 0, "connect");
        EXPECT_EQ(w.status(added.status(0)), 0);
        return added;
    }

    view_session *session(const client &c) { return svr->session<view_session>(c.ss->unique_id()); }

    void send(const client &c, int op, const ipc_arg &args, int slot, const std::string &what) {
        // The order matters. The client's thread must be current because the session belongs to
        // it, and the status has to be tracked before sending because many handlers answer within
        // the send itself.
        w.h.run_as(c.thr);
        pending.track(c.status(slot), what);
        w.send(c.ss, op, args, c.status(slot));
    }
    s32 status(const client &c, int slot) { return w.status(c.status(slot)); }
    bool is_pending(const client &c, int slot) { return pending.is_pending(c.status(slot)); }

    // A constant 8-bit buffer descriptor holding the bytes.
    address put_const(address at, const void *data, u32 size) {
        // Constant form: one header word with the length in its low 24 bits, then the bytes at +4.
        // With size 0 the data pointer is not read, so an empty message is fine.
        w.put(at, des_info(0, size));
        if (size) {
            w.put_bytes(at + 4, data, size);
        }
        return at;
    }
    address put_view(address at, view_id id) { return put_const(at, &id, sizeof(id)); }
    // A modifiable 8-bit buffer of `max` bytes whose length is `length`, filled with 0xEE.
    address put_buffer(address at, u32 max, u32 length) {
        // Writable form: header of kind 3, the room at +4 and the bytes at +8. The 0xEE fill lets
        // a test tell an answer from an untouched buffer, whose first word still reads 0xEEEEEEEE.
        w.put(at, des_info(3, length));
        w.put(at + 4, max);
        std::vector<u8> fill(max, 0xEE);
        if (max) {
            w.put_bytes(at + 8, fill.data(), max);
        }
        return at;
    }

    // Suits requests that the server answers at once, since the status is read straight after the
    // send. One that may stay pending should go through send on a slot of its own; reusing a
    // status that is still pending makes the check fail.
    s32 call(const client &c, int op, const ipc_arg &args, const std::string &what, int slot = 1) {
        send(c, op, args, slot, what);
        return status(c, slot);
    }
    s32 register_view(const client &c, view_id id) {
        return call(c, add_view, ipc_arg(static_cast<s32>(put_view(c.arg(0), id)), arg_flags(0, des8)), "add view");
    }
    // Both descriptors are rewritten on each call, so nothing a test left in arguments 0 and 1
    // survives it. The uid travels as a plain value, and the length the event reports comes from
    // the message descriptor.
    s32 activate_view(const client &c, view_id id, u32 uid = 0, const std::string &message = {}) {
        put_view(c.arg(0), id);
        put_const(c.arg(1), message.data(), static_cast<u32>(message.size()));
        return call(c, activate,
            ipc_arg(static_cast<s32>(c.arg(0)), static_cast<s32>(uid), static_cast<s32>(c.arg(1)),
                arg_flags(0, des8) | arg_flags(1, type_value) | arg_flags(2, des8)),
            "activate");
    }
    // The request itself is answered at once; the notice comes later as an event of type 4 for an
    // activation or 3 for a deactivation. A zero filter matches any view.
    s32 ask_notification(const client &c, int op, view_id filter) {
        return call(c, op, ipc_arg(static_cast<s32>(put_view(c.arg(0), filter)), arg_flags(0, des8)),
            "notification request");
    }
    // Sends an event request on slot 2 with a fresh 28-byte buffer.
    void request(const client &c) {
        // The length must already be 28, not just the room, because the server refuses a buffer
        // stating 27. Refilling it also keeps an earlier event from being read as a new one.
        put_buffer(c.events(), event_size, event_size);
        send(c, request_event, ipc_arg(static_cast<s32>(c.events()), arg_flags(0, des8)), 2, "event request");
    }
    // Needs a request that has completed with 0. The read goes through guest memory rather than a
    // raw pointer, so a record lying across two pages is read too.
    view_event event_at(address buffer) {
        view_event e;
        EXPECT_EQ(w.word(buffer) & 0xFFFFFF, event_size);
        EXPECT_TRUE(w.h.mem.read(buffer + 8, &e, event_size));
        return e;
    }
    // Every event the client has queued, asked for one by one; the last
    // request, which finds none, is cancelled.
    std::vector<view_event> drain(const client &c) {
        // Call it with no event request pending, or the first one here would be refused with -11.
        // The bound of 64 turns a queue that keeps refilling into a test failure rather than an
        // endless loop.
        std::vector<view_event> got;
        for (int left = 64; left > 0; --left) {
            request(c);
            if (is_pending(c, 2)) {
                // The cancel answers on slot 1 while the event request on slot 2 ends with -3,
                // leaving nothing pending for the harness to complain about.
                EXPECT_EQ(call(c, cancel_event, ipc_arg(), "cancel"), 0);
                EXPECT_EQ(status(c, 2), -3);
                return got;
            }
            EXPECT_EQ(status(c, 2), 0);
            got.push_back(event_at(c.events()));
        }
        ADD_FAILURE() << "the event queue does not run dry";
        return got;
    }
    // The answer is for the whole server, not for the asking session: any client may ask, and gets
    // a zero id when no view is active.
    view_id active(const client &c) {
        put_buffer(c.arg(2), 8, 0);
        EXPECT_EQ(call(c, current_active_view, ipc_arg(static_cast<s32>(c.arg(2)), arg_flags(0, des8)), "active id"),
            0);
        view_id id;
        EXPECT_TRUE(w.h.mem.read(c.arg(2) + 8, &id, 8));
        return id;
    }
};

// Gives "type {first} {second} message-uid message-length", all in decimal, so app uid 0xA shows
// as 10. Comparing strings makes a failed expectation show the whole event list.
std::string describe(const view_event &e) {
    return std::to_string(e.event_type) + " {" + std::to_string(e.first.app_uid) + "," +
           std::to_string(e.first.view_uid) + "} {" + std::to_string(e.second.app_uid) + "," +
           std::to_string(e.second.view_uid) + "} " + std::to_string(e.custom_message_uid) + " " +
           std::to_string(e.custom_message_length);
}

std::vector<std::string> describe(const std::vector<view_event> &events) {
    std::vector<std::string> out;
    for (const view_event &e : events) {
        out.push_back(describe(e));
    }
    return out;
}

// The letters stand for app uids 0xA and 0xB. The zero id serves twice: as the filter that matches
// any view and as the expected answer when nothing is active.
constexpr view_id a1{0xA, 1}, a2{0xA, 2}, b1{0xB, 1}, b2{0xB, 2}, none{};

} // namespace

// The exclamation mark starts at version 6, so 5 and 6 are the two sides of the boundary; version
// 3 shows that the server itself takes its name from the same rule.
TEST(view_server, name_follows_the_os_version) {
    EXPECT_EQ(get_view_server_name_by_epocver(5), "ViewServer");
    EXPECT_EQ(get_view_server_name_by_epocver(6), "!ViewServer");
    view_world f(3);
    EXPECT_EQ(f.svr->name(), "ViewServer");
}

TEST(view_server, switches_give_the_event_table_with_filtered_notifications) {
    view_world f;
    client &a = f.connect(0xA);
    client &b = f.connect(0xB);
    client &c = f.connect(0xC);
    ASSERT_EQ(f.svr->session_count(), 3u);
    EXPECT_EQ(f.register_view(a, a1), 0);
    EXPECT_EQ(f.register_view(a, a2), 0);
    EXPECT_EQ(f.register_view(b, b1), 0);
    EXPECT_EQ(f.register_view(b, b2), 0);

    // C hears any activation and only the deactivation of a1, once each.
    EXPECT_EQ(f.ask_notification(c, notify_activation, none), 0);
    // Each notification request is used up by the first event it matches, so C has to ask again to
    // hear more. That is why the switch to a2 gives it no activation notice: its first one went to
    // a1.
    EXPECT_EQ(f.ask_notification(c, notify_deactivation, a1), 0);

    // With nothing active no deactivate event goes out.
    EXPECT_EQ(f.activate_view(a, a1, 0x55, "hello"), 0);
    EXPECT_EQ(f.active(a), a1);
    // A filter that does not match a2 keeps C's deactivation request waiting.
    EXPECT_EQ(f.activate_view(a, a2), 0);
    EXPECT_EQ(f.ask_notification(c, notify_activation, b2), 0);
    EXPECT_EQ(f.activate_view(b, b1), 0);
    EXPECT_EQ(f.ask_notification(c, notify_deactivation, none), 0);
    // C's activation filter b2 does not match b1; it matches now.
    EXPECT_EQ(f.activate_view(b, b2, 7, "xy"), 0);
    EXPECT_EQ(f.call(b, deactivate, ipc_arg(), "deactivate"), 0);
    EXPECT_EQ(f.active(a), none);
    // Nothing active: a second deactivation sends nothing.
    EXPECT_EQ(f.call(a, deactivate, ipc_arg(), "deactivate"), 0);

    // In type 0 the first id is the view coming in and the second the one it replaces; in type 1
    // the first is leaving and the second takes over. The message uid 0x55 shows as 85, with 5 for
    // the length of "hello".
    EXPECT_EQ(describe(f.drain(a)), (std::vector<std::string>{
                                        "0 {10,1} {0,0} 85 5",
                                        "1 {10,1} {10,2} 0 0",
                                        "0 {10,2} {10,1} 0 0",
                                        "1 {10,2} {11,1} 0 0",
                                    }));
    EXPECT_EQ(describe(f.drain(b)), (std::vector<std::string>{
                                        "0 {11,1} {10,2} 0 0",
                                        "1 {11,1} {11,2} 0 0",
                                        "0 {11,2} {11,1} 7 2",
                                        "1 {11,2} {0,0} 0 0",
                                    }));
    // The four notices in order: a1 activated, a1 deactivated by the switch to a2, b1 deactivated
    // by the switch to b2, and b2 activated. The switch to b1 adds none, as C then waits for b2
    // and has no deactivation request. The second id is zero in each.
    EXPECT_EQ(describe(f.drain(c)), (std::vector<std::string>{
                                        "4 {10,1} {0,0} 0 0",
                                        "3 {10,1} {0,0} 0 0",
                                        "3 {11,1} {0,0} 0 0",
                                        "4 {11,2} {0,0} 0 0",
                                    }));
}

TEST(view_server, one_pending_event_request_then_11_and_3_after_a_cancel) {
    view_world f;
    client &a = f.connect();
    ASSERT_EQ(f.register_view(a, a1), 0);
    // Taken after registration so that the count below covers just the requests of this test.
    const s32 before = f.w.signals();

    f.request(a);
    EXPECT_TRUE(f.is_pending(a, 2));
    // The second request gets its own buffer and slot, so its refusal can be told from the first
    // request, which must stay pending and untouched.
    f.put_buffer(a.arg(3), event_size, event_size);
    f.send(a, request_event, ipc_arg(static_cast<s32>(a.arg(3)), arg_flags(0, des8)), 3, "second request");
    EXPECT_EQ(f.status(a, 3), -11);
    EXPECT_TRUE(f.is_pending(a, 2));

    EXPECT_EQ(f.call(a, cancel_event, ipc_arg(), "cancel"), 0);
    EXPECT_EQ(f.status(a, 2), -3);
    // The cancelled request's buffer is left as it was.
    EXPECT_EQ(f.w.word(a.events() + 8), 0xEEEEEEEEu);
    // A cancel with nothing pending answers only itself.
    EXPECT_EQ(f.call(a, cancel_event, ipc_arg(), "cancel"), 0);
    // One signal for the refused second request, two for the first cancel, which ends the waiting
    // request as well as itself, and one for the cancel that found nothing. The pending request
    // gave none when it was sent.
    EXPECT_EQ(f.w.signals(), before + 4);

    // A new request is accepted and an event completes it with the record.
    f.request(a);
    EXPECT_TRUE(f.is_pending(a, 2));
    EXPECT_EQ(f.activate_view(a, a1, 3, "abc"), 0);
    EXPECT_EQ(f.status(a, 2), 0);
    EXPECT_EQ(describe(f.event_at(a.events())), "0 {10,1} {0,0} 3 3");
}

TEST(view_server, activation_that_waits_completes_at_the_next_event_request) {
    view_world f;
    client &a = f.connect(0x1234);
    ASSERT_EQ(f.register_view(a, a1), 0);

    // No switch yet: the session knows no source.
    f.put_buffer(a.arg(4), 4, 0);
    const epoc::security_policy pass;
    f.put_const(a.arg(3), &pass, sizeof(pass));
    // Holds the descriptors' addresses, not their contents, so the same arguments serve each later
    // check while the cases rewrite the policy and the result buffer.
    const ipc_arg check(static_cast<s32>(a.arg(3)), 0, static_cast<s32>(a.arg(4)),
        arg_flags(0, des8) | arg_flags(2, des8));
    EXPECT_EQ(f.call(a, check_source, check, "check source"), -19);

    f.put_view(a.arg(0), a1);
    f.put_const(a.arg(1), "msg!", 4);
    // Uses slot 5 because this request stays open across several others, which are answered on
    // slots 1 and 2.
    f.send(a, activate_and_wait,
        ipc_arg(static_cast<s32>(a.arg(0)), 9, static_cast<s32>(a.arg(1)),
            arg_flags(0, des8) | arg_flags(1, type_value) | arg_flags(2, des8)),
        5, "activate and wait");
    EXPECT_TRUE(f.is_pending(a, 5));

    // The first request takes the activate event; the waiting activation is
    // answered only when the client asks again, having handled it.
    f.request(a);
    EXPECT_EQ(f.status(a, 2), 0);
    EXPECT_EQ(describe(f.event_at(a.events())), "0 {10,1} {0,0} 9 4");
    EXPECT_TRUE(f.is_pending(a, 5));

    // The handed event's message and source stay current until then.
    f.put_buffer(a.arg(6), 3, 0);
    EXPECT_EQ(f.call(a, get_custom_message, ipc_arg(static_cast<s32>(a.arg(6)), arg_flags(0, des8)), "message"), 0);
    EXPECT_EQ(f.w.word(a.arg(6)) & 0xFFFFFF, 3u);
    EXPECT_EQ(std::memcmp(f.w.h.mem.get_real_pointer(a.arg(6) + 8, 0), "msg", 3), 0);

    struct policy_case {
        const char *what;
        epoc::security_policy policy;
        u32 length;
        s32 status;
        // The value expected in the result buffer. 0xEEEEEEEE means the server must refuse without
        // writing an answer.
        u32 passed;
    };
    epoc::security_policy own_sid;
    own_sid.type = epoc::security_policy::secure_id_cap3;
    // Capability bytes of 0xFF ask for none, which leaves the secure id alone to decide. The id is
    // stored low byte first, so 0x34 and 0x12 make 0x1234, the one this client connected with.
    std::memset(own_sid.caps, 0xFF, 3);
    own_sid.extra[0] = 0x34;
    own_sid.extra[1] = 0x12;
    epoc::security_policy other_sid = own_sid;
    other_sid.extra[0] = 0x35;
    epoc::security_policy bad_type;
    bad_type.type = 6;
    epoc::security_policy bad_cap;
    bad_cap.type = epoc::security_policy::cap3;
    // Capabilities run from 0 to 19, making 20 the first value out of range.
    bad_cap.caps[0] = 20;
    epoc::security_policy bad_extra;
    bad_extra.type = epoc::security_policy::cap7;
    std::memset(bad_extra.caps, 0xFF, 3);
    std::memset(bad_extra.extra, 0xFF, 4);
    // The other six capabilities are set to none, so the refusal can come just from the last one;
    // a check that stopped at the first three would let this policy through.
    bad_extra.extra[3] = 21;
    const policy_case cases[] = {
        {"always pass", pass, 8, 0, 1},
        {"own secure id", own_sid, 8, 0, 1},
        {"another secure id", other_sid, 8, 0, 0},
        {"type above 5", bad_type, 8, -6, 0xEEEEEEEE},
        {"capability 20", bad_cap, 8, -6, 0xEEEEEEEE},
        {"seventh capability 21", bad_extra, 8, -6, 0xEEEEEEEE},
        {"policy of 4 bytes", pass, 4, -38, 0xEEEEEEEE},
    };
    for (const policy_case &pc : cases) {
        SCOPED_TRACE(pc.what);
        f.put_const(a.arg(3), &pc.policy, pc.length);
        f.put_buffer(a.arg(4), 4, 0);
        EXPECT_EQ(f.call(a, check_source, check, "check source"), pc.status);
        EXPECT_EQ(f.w.word(a.arg(4) + 8), pc.passed);
    }

    // The queue is now empty, so this request stays pending itself; its arrival is what answers
    // the activation waiting on slot 5.
    f.request(a);
    EXPECT_EQ(f.status(a, 5), 0);
    EXPECT_TRUE(f.is_pending(a, 2));
    // Asking for a new event forgets the switch source.
    EXPECT_EQ(f.call(a, check_source, check, "check source"), -19);
    EXPECT_EQ(f.call(a, cancel_event, ipc_arg(), "cancel"), 0);
}

TEST(view_server, registration_refusals_and_removal_around_the_active_view) {
    view_world f;
    client &a = f.connect();
    EXPECT_EQ(f.register_view(a, a1), 0);
    // The first registered view fixes the session's application uid, here 0xA. That is why b1,
    // with app uid 0xB, is refused next while a2 is accepted.
    EXPECT_EQ(f.session(a)->application_uid(), 0xAu);
    EXPECT_EQ(f.register_view(a, b1), -6);
    EXPECT_EQ(f.register_view(a, a2), 0);
    // A value where the id belongs.
    EXPECT_EQ(f.call(a, add_view, ipc_arg(5, arg_flags(0, type_value)), "add value"), -6);

    // The rows share one world and depend on their order. Activating a2 sets up the refusal to
    // remove it, and removing a1 then moves a2 from index 1 to index 0, so a stored index left at
    // 1 would point past the end of the list.
    struct row {
        const char *what;
        int op;
        view_id id;
        s32 status;
        const char *log;
    } rows[] = {
        {"activate an unknown view", activate, b1, -1, "View ID can not be found!"},
        {"activate a2", activate, a2, 0, nullptr},
        {"remove an unknown view", remove_view, b2, -1, "View ID can not be found!"},
        {"remove the active view", remove_view, a2, -14, "Can't remove active view!"},
        {"remove the view before it", remove_view, a1, 0, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Activation takes three arguments and goes through its helper; removal needs the id
        // alone.
        const s32 got = r.op == activate ? f.activate_view(a, r.id)
                                         : f.call(a, r.op, ipc_arg(static_cast<s32>(f.put_view(a.arg(0), r.id)),
                                                               arg_flags(0, des8)), r.what);
        EXPECT_EQ(got, r.status);
        if (r.log) {
            EXPECT_TRUE(f.w.log.has("error", r.log, "Service.UI"));
        }
    }
    // The active index followed the removal.
    EXPECT_EQ(f.active(a), a2);
    EXPECT_EQ(f.session(a)->registered_views(), (std::vector<view_id>{a2}));
    f.drain(a);
}

TEST(view_server, renumbering_per_os_version) {
    struct mapping {
        int epocver;
        s32 client;
        s32 server;
    } table[] = {
        {5, 3, 3},
        {6, 0, -1},
        {6, 3, 2},
        {6, 8, 7},
        {6, 9, 9},
        {6, 20, 20},
        {9, 12, 13},
        {9, 17, 19},
        {9, 18, 20},
        {9, 19, 22},
        {9, 20, 21},
        {11, 11, 11},
        {11, 12, 13},
        {11, 19, 20},
        {11, 20, 22},
        {11, 21, 21},
        {11, 22, 23},
        {12, 19, 20},
        {12, 20, 21},
        {12, 21, 22},
        {12, 22, 23},
        {12, 23, 23},
    };
    for (const mapping &m : table) {
        SCOPED_TRACE(testing::Message() << "epocver " << m.epocver << " opcode " << m.client);
        // At version 6, opcodes below 9 move down by one in the cases listed, so 3 becomes 2 and 0
        // becomes -1, while 9 and 20 stay. The later versions differ mostly in the range from 19
        // to 22, which is why 11 and 12 are both listed.
        EXPECT_EQ(renumber_view_opcode(m.epocver, m.client), m.server);
    }

    // Through the server: which client opcode adds a view, reads the
    // priority or sets the background colour, and what is unknown.
    struct version_case {
        // The client numbers differ, but the handlers reached are the same. Priority is 21 at
        // versions 6 and 11 and 20 at version 12, each becoming server opcode 21; background
        // colour is 22, 20 and 21, each becoming 22.
        int epocver;
        int add;
        int priority;
        int background;
        int unknown;
    } versions[] = {
        {6, 3, 21, 22, 0},
        {11, 2, 21, 20, 24},
        {12, 2, 20, 21, 24},
    };
    for (const version_case &v : versions) {
        SCOPED_TRACE(v.epocver);
        view_world f(v.epocver);
        client &a = f.connect();
        EXPECT_EQ(f.call(a, v.add, ipc_arg(static_cast<s32>(f.put_view(a.arg(0), a1)), arg_flags(0, des8)), "add"),
            0);
        EXPECT_EQ(f.session(a)->registered_views(), (std::vector<view_id>{a1}));
        f.put_buffer(a.arg(1), 4, 0);
        // The expected priority is 0, so a value other than zero is placed first to prove that the
        // server wrote the answer.
        f.w.put(a.arg(1) + 8, 0x5A5A5A5A);
        EXPECT_EQ(f.call(a, v.priority, ipc_arg(static_cast<s32>(a.arg(1)), arg_flags(0, des8)), "priority"), 0);
        EXPECT_EQ(f.w.word(a.arg(1)) & 0xFFFFFF, 4u);
        EXPECT_EQ(f.w.word(a.arg(1) + 8), 0u);
        // Checked before the call as well, so the warning found afterwards must come from this
        // opcode and not from an earlier one.
        EXPECT_FALSE(f.w.log.has("warning", "SetBackgroundColor stubbed", "Service.UI"));
        EXPECT_EQ(f.call(a, v.background, ipc_arg(), "background"), 0);
        EXPECT_TRUE(f.w.log.has("warning", "SetBackgroundColor stubbed", "Service.UI"));
        EXPECT_EQ(f.call(a, v.unknown, ipc_arg(), "unknown"), -5);
        // The log names the server's number, not the client's: at version 6 the unknown opcode 0
        // is reported as -1.
        const s32 renumbered = renumber_view_opcode(v.epocver, v.unknown);
        EXPECT_TRUE(f.w.log.has("error", "Unimplemented view session opcode " + std::to_string(renumbered),
            "Service.UI"));
    }
}

TEST(view_server, priority_comes_from_the_first_drive_holding_the_file) {
    struct row {
        const char *what;
        // The priority is the second resource, read as a little-endian 32-bit value, so {7, 0, 0,
        // 0} gives 7. One of two bytes is too short and gives 0, yet the server still counts as
        // initialised because the file was found.
        std::vector<std::vector<u8>> resources;
        bool file;
        s32 priority;
        bool initialised;
    } rows[] = {
        {"resource 2 holds 7", {{1, 0, 0, 0}, {7, 0, 0, 0}}, true, 7, true},
        {"resource 2 of two bytes", {{1, 0, 0, 0}, {7, 0}}, true, 0, true},
        {"no file", {}, false, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        test::data_dir dir;
        // The folder is made in each case, so the last row tests a missing file and not a missing
        // path.
        fs::create_directories(dir.file("z/resource/apps"));
        if (r.file) {
            const std::vector<u8> rsc = test::build_rsc_plain({r.resources});
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the server can look for the file.
            std::ofstream(dir.file("z/resource/apps/PrioritySet.rsc"), std::ios::binary)
                .write(reinterpret_cast<const char *>(rsc.data()), static_cast<std::streamsize>(rsc.size()));
        }
        view_world f;
        io_system io;
        auto physical = create_physical_filesystem(epocver::epoc94, "XY-01");
        io.add_filesystem(physical);
        ASSERT_TRUE(io.mount_physical_path(drive_z, drive_media::physical,
            drive_attr_internal | drive_attr_write_protected, host_path(dir.file("z"))));
        f.w.h.kern->set_io_system(&io);

        client &a = f.connect();
        // A second connect, there to show that the search is not repeated: without the file the
        // warning must still be logged once.
        f.connect();
        EXPECT_EQ(f.svr->is_initialised(), r.initialised);
        f.put_buffer(a.arg(1), 4, 0);
        EXPECT_EQ(f.call(a, get_priority, ipc_arg(static_cast<s32>(a.arg(1)), arg_flags(0, des8)), "priority"), 0);
        EXPECT_EQ(static_cast<s32>(f.w.word(a.arg(1) + 8)), r.priority);
        // Without the file the first connect looks, and warns, alone.
        const auto warnings = f.w.log.messages("warning");
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                      "Can't find priority set resource file for view server! Priority set to standard 0."),
            r.file ? 0 : 1);
        // The io system is a local declared after the world and is destroyed before it, so the
        // kernel has to let go of its pointer first.
        f.w.h.kern->set_io_system(nullptr);
    }
}

TEST(view_server, event_buffers_are_checked_when_asked_and_again_when_written) {
    // Puts 12 bytes of the 28-byte record on one page and 16 on the next.
    constexpr address straddle_data = 0x1B000 - 12;
    // Leaves 16 mapped bytes before 0x20000, so the last 12 bytes of the record would fall
    // outside. The header itself is readable, which means the server has to check the whole record
    // and not just the header.
    constexpr address last_page = 0x1FFF0;
    struct row {
        const char *what;
        address header;
        u32 kind;
        u32 length;
        u32 max;
        s32 status;
    } rows[] = {
        {"unmapped header", unmapped_page, 3, event_size, event_size, -6},
        {"length 27", 0, 3, event_size - 1, event_size, -6},
        {"room 20", 0, 3, 20, 20, -6},
        {"constant descriptor", 0, 0, event_size, event_size, -6},
        {"record running into an unmapped page", last_page - 8, 3, event_size, event_size, -6},
        {"record across two pages", straddle_data - 8, 3, event_size, event_size, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        view_world f;
        client &a = f.connect();
        ASSERT_EQ(f.register_view(a, a1), 0);
        const address header = r.header ? r.header : a.events();
        // An unmapped header cannot be filled in by the test either, and the room word exists just
        // in the writable form.
        if (header != unmapped_page) {
            f.w.put(header, des_info(r.kind, r.length));
            if (r.kind == 3) {
                f.w.put(header + 4, r.max);
            }
        }
        f.send(a, request_event, ipc_arg(static_cast<s32>(header), arg_flags(0, des8)), 2, "event request");
        if (r.status != 0) {
            EXPECT_EQ(f.status(a, 2), r.status);
            EXPECT_TRUE(f.w.log.has("error", "Size of view event buffer is not sufficient enough!", "Service.UI"));
            continue;
        }
        EXPECT_TRUE(f.is_pending(a, 2));
        // A guard word directly behind the record; it must survive, which shows that the server
        // writes exactly 28 bytes.
        f.w.put(header + 8 + event_size, 0x77777777);
        EXPECT_EQ(f.activate_view(a, a1, 1, "q"), 0);
        EXPECT_EQ(f.status(a, 2), 0);
        EXPECT_EQ(describe(f.event_at(header)), "0 {10,1} {0,0} 1 1");
        EXPECT_EQ(f.w.word(header + 8 + event_size), 0x77777777u);
    }

    // A buffer whose page goes after the request: the event is dropped with
    // -38 and the later request gets the next one.
    view_world f;
    client &a = f.connect();
    client &b = f.connect();
    ASSERT_EQ(f.register_view(a, a1), 0);
    ASSERT_EQ(f.register_view(b, b1), 0);
    constexpr address doomed = 0x1E000;
    f.put_buffer(doomed, event_size, event_size);
    f.send(a, request_event, ipc_arg(static_cast<s32>(doomed), arg_flags(0, des8)), 2, "doomed request");
    // The request has already passed its check with the page mapped, so the failure can now be
    // seen just when the event is written.
    f.w.h.mem.unmap(doomed);
    // The activation succeeds even though its event cannot be delivered; the failure goes to the
    // event request alone, as -38.
    EXPECT_EQ(f.activate_view(a, a1), 0);
    EXPECT_EQ(f.status(a, 2), -38);
    EXPECT_TRUE(f.w.log.has("warning", "View event buffer can no longer take the event; dropped", "Service.UI"));
    f.w.h.mem.map(doomed, 0x1000);
    EXPECT_EQ(f.activate_view(b, b1), 0);
    // The lost activate event is not queued again: the drain finds just the deactivation caused by
    // B's switch.
    EXPECT_EQ(describe(f.drain(a)), (std::vector<std::string>{"1 {10,1} {11,1} 0 0"}));
    f.drain(b);
}

TEST(view_server, activation_arguments_and_custom_messages_from_hostile_descriptors) {
    // The message kept is never longer than the client's descriptor, nor 64 KiB.
    struct row {
        const char *what;
        int epocver;
        address view_at;   // 0: the client's own argument
        address message_at; // 0: the client's own argument; 1: a huge claimed length
        u32 stated;        // the 16-byte record's length (old form)
        s32 status;
        s32 length;
    } rows[] = {
        {"view id unmapped", 12, unmapped_page, 0, 0, -6, 0},
        {"view id of 4 bytes", 12, 1, 0, 0, -6, 0},
        {"message unmapped", 12, 0, unmapped_page, 0, 0, 0},
        {"message claiming 16 MiB", 12, 0, 1, 0, 0, 65536},
        {"old form, stated 100 of 5", 3, 0, 0, 100, 0, 5},
        {"old form, stated 3 of 5", 3, 0, 0, 3, 0, 3},
        {"old form record unmapped", 3, unmapped_page, 0, 5, -6, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        view_world f(r.epocver);
        client &a = f.connect();
        ASSERT_EQ(f.register_view(a, a1), 0);
        // Asking first makes the outcome visible on slot 2: a refused activation leaves the
        // request pending, and an accepted one completes it.
        f.request(a);

        address message = a.arg(1);
        f.put_const(message, "12345", 5);
        if (r.message_at == 1) {
            // Mapped for 32 KiB from the start, then the unmapped page.
            message = 0x18000;
            // The claim is 0xFFFFFF bytes, but 65536 are kept. Even that much runs past the mapped
            // 32 KiB, and the activation still succeeds with the capped length.
            f.w.put(message, des_info(0, 0xFFFFFF));
        } else if (r.message_at) {
            message = r.message_at;
        }
        address view = a.arg(0);
        if (r.epocver >= 4) {
            f.put_view(view, a1);
            if (r.view_at == 1) {
                // Replaces just the header, so the id's bytes are there but the stated length of 4
                // is half of what an id needs.
                f.w.put(view, des_info(0, 4));
            } else if (r.view_at) {
                view = r.view_at;
            }
            f.send(a, activate,
                ipc_arg(static_cast<s32>(view), 5, static_cast<s32>(message),
                    arg_flags(0, des8) | arg_flags(1, type_value) | arg_flags(2, des8)),
                1, "activate");
        } else {
            // The old form packs view id, message uid and message length into one 16-byte record,
            // with the message in argument 1. The shorter of the stated length and the
            // descriptor's own wins: 100 against 5 keeps 5, and 3 against 5 keeps 3.
            const u32 record[4] = {a1.app_uid, a1.view_uid, 5, r.stated};
            f.put_const(view, record, sizeof(record));
            if (r.view_at) {
                view = r.view_at;
            }
            // Versions below 6 are not renumbered, so this sends 13 directly, the number that
            // client opcode 12 becomes at version 12.
            f.send(a, 13, ipc_arg(static_cast<s32>(view), static_cast<s32>(message), 0), 1, "activate");
        }
        EXPECT_EQ(f.status(a, 1), r.status);
        if (r.status != 0) {
            EXPECT_TRUE(f.is_pending(a, 2));
            EXPECT_EQ(f.call(a, cancel_event, ipc_arg(), "cancel", 3), 0);
            continue;
        }
        EXPECT_EQ(f.status(a, 2), 0);
        const view_event e = f.event_at(a.events());
        EXPECT_EQ(e.custom_message_length, r.length);
        EXPECT_EQ(e.custom_message_uid, 5u);
        const ui::view::custom_message kept = f.session(a)->queue().current_custom_message();
        ASSERT_EQ(kept.bytes.size(), static_cast<std::size_t>(r.length));
        if (r.length > 0 && r.length <= 5) {
            EXPECT_EQ(std::string(kept.bytes.begin(), kept.bytes.end()), std::string("12345").substr(0, r.length));
        }
        f.drain(a);
    }
}

TEST(view_server, answers_written_into_hostile_descriptors) {
    view_world f;
    client &a = f.connect();
    ASSERT_EQ(f.register_view(a, a1), 0);
    ASSERT_EQ(f.activate_view(a, a1, 1, "message"), 0);
    // The custom message can still be fetched after this, but the drain's last request has
    // forgotten the switch source. That is why the view is activated again before the source
    // checks further down.
    f.drain(a);

    // Page-straddling answers land whole; unreachable ones give -38, a
    // priority that does not fit the room -2.
    constexpr address straddle = 0x1C000 - 12;
    struct row {
        const char *what;
        int op;
        address at;
        u32 max;
        s32 status;
    } rows[] = {
        {"custom message unmapped", get_custom_message, unmapped_page, 8, -38},
        {"custom message across pages", get_custom_message, straddle, 8, 0},
        {"priority unmapped", get_priority, unmapped_page, 4, -38},
        {"priority into 2 bytes", get_priority, 0, 2, -2},
        {"priority across pages", get_priority, straddle + 2, 4, 0},
        {"active view unmapped", current_active_view, unmapped_page, 8, -38},
        {"active view into 4 bytes", current_active_view, 0, 4, -2},
        {"active view across pages", current_active_view, straddle, 8, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const address at = r.at ? r.at : a.arg(5);
        if (at != unmapped_page) {
            f.put_buffer(at, r.max, 0);
        }
        EXPECT_EQ(f.call(a, r.op, ipc_arg(static_cast<s32>(at), arg_flags(0, des8)), r.what), r.status);
        if (r.status == 0) {
            // The buffer was prepared with length 0, so the length read here is the one the server
            // set.
            std::vector<u8> got(f.w.word(at) & 0xFFFFFF);
            ASSERT_TRUE(f.w.h.mem.read(at + 8, got.data(), static_cast<u32>(got.size())));
            std::vector<u8> want;
            if (r.op == get_custom_message) {
                want.assign({'m', 'e', 's', 's', 'a', 'g', 'e'});
            } else if (r.op == get_priority) {
                want.assign(4, 0);
            } else {
                want.assign({0xA, 0, 0, 0, 1, 0, 0, 0});
            }
            EXPECT_EQ(got, want);
        }
    }

    // The check's policy and result descriptors. Re-activating its own view
    // hands the session a deactivate event, then the activate event that
    // carries the source.
    ASSERT_EQ(f.activate_view(a, a1), 0);
    f.request(a);
    ASSERT_EQ(f.status(a, 2), 0);
    EXPECT_EQ(describe(f.event_at(a.events())), "1 {10,1} {10,1} 0 0");
    // This must be the last event request before the checks, since another one would forget the
    // source and turn their answers into -19.
    f.request(a);
    ASSERT_EQ(f.status(a, 2), 0);
    EXPECT_EQ(describe(f.event_at(a.events())), "0 {10,1} {10,1} 0 0");
    f.put_buffer(straddle, 4, 0);
    const epoc::security_policy pass;
    f.put_const(a.arg(3), &pass, sizeof(pass));
    f.put_buffer(a.arg(4), 4, 0);
    EXPECT_EQ(f.call(a, check_source,
                  ipc_arg(static_cast<s32>(unmapped_page), 0, static_cast<s32>(a.arg(4)),
                      arg_flags(0, des8) | arg_flags(2, des8)),
                  "policy unmapped"),
        -38);
    EXPECT_EQ(f.call(a, check_source,
                  ipc_arg(static_cast<s32>(a.arg(3)), 0, static_cast<s32>(unmapped_page),
                      arg_flags(0, des8) | arg_flags(2, des8)),
                  "result unmapped"),
        -38);
    // Succeeding after two failed checks shows that a bad descriptor does not use up or clear the
    // switch source.
    EXPECT_EQ(f.call(a, check_source,
                  ipc_arg(static_cast<s32>(a.arg(3)), 0, static_cast<s32>(straddle),
                      arg_flags(0, des8) | arg_flags(2, des8)),
                  "result across pages"),
        0);
    EXPECT_EQ(f.w.word(straddle) & 0xFFFFFF, 4u);
    u32 passed = 0;
    ASSERT_TRUE(f.w.h.mem.read(straddle + 8, &passed, 4));
    EXPECT_EQ(passed, 1u);
    f.drain(a);
}

TEST(view_server, requests_of_a_session_that_ends_are_dropped_and_others_go_on) {
    view_world f;
    client &a = f.connect();
    client &b = f.connect();
    ASSERT_EQ(f.register_view(a, a1), 0);
    ASSERT_EQ(f.register_view(b, b1), 0);
    ASSERT_EQ(f.activate_view(a, a1), 0);
    // Empties the queue first; otherwise the next request would take the activate event at once
    // and not be pending when the session ends.
    f.drain(a);
    f.request(a);
    f.send(a, panic_with, ipc_arg(), 4, "panic request");
    EXPECT_TRUE(f.session(a)->holds_panic_request());
    EXPECT_TRUE(f.is_pending(a, 4));

    // The session goes with its requests unanswered: their client closed it.
    const s32 before = f.w.signals();
    // Opcode -2 is the disconnect message. Its own answer accounts for the single extra signal, so
    // neither the event request nor the panic request was completed.
    EXPECT_EQ(f.call(a, -2, ipc_arg(), "disconnect", 1), 0);
    EXPECT_EQ(f.w.signals(), before + 1);
    EXPECT_EQ(f.svr->session_count(), 1u);
    // These two will never be answered, so the harness has to be told to stop expecting them or
    // the test would fail at its end.
    f.pending.release(a.status(2));
    f.pending.release(a.status(4));

    // The view it held is no longer active; B's switch sends no deactivation.
    EXPECT_EQ(f.active(b), none);
    EXPECT_EQ(f.activate_view(b, b1), 0);
    EXPECT_EQ(describe(f.drain(b)), (std::vector<std::string>{"0 {11,1} {0,0} 0 0"}));
}

TEST(view_server, an_event_for_a_client_whose_thread_went_is_skipped) {
    view_world f;
    client &a = f.connect();
    client &b = f.connect();
    ASSERT_EQ(f.register_view(a, a1), 0);
    ASSERT_EQ(f.register_view(b, b1), 0);
    ASSERT_EQ(f.activate_view(b, b1), 0);
    f.drain(b);

    // A second thread of B's process asks, then ends and is freed.
    client asker = b;
    // Unlike the threads made in connect, this one is not passed to keep, since the test needs it
    // to be gone once it is killed.
    asker.thr = f.w.h.make_thread(b.pr, "Asker");
    f.request(asker);
    ASSERT_TRUE(f.is_pending(asker, 2));
    // Read before the kill, because the thread pointer must not be used afterwards; the lookup by
    // id then proves that the object is gone.
    const u64 id = asker.thr->unique_id();
    f.w.h.run_as(a.thr);
    asker.thr->kill(kernel::entity_exit_type::kill, u"Kill", 0);
    ASSERT_EQ(f.w.h.kern->get_by_id<kernel::thread>(kernel::object_type::thread, id), nullptr);

    // B's deactivate event finds its requester gone: nothing is written and
    // the request is forgotten rather than answered.
    EXPECT_EQ(f.activate_view(a, a1), 0);
    EXPECT_EQ(f.w.word(b.events() + 8), 0xEEEEEEEEu);
    EXPECT_TRUE(f.is_pending(b, 2));
    // The dead thread's request no longer occupies the session's one place for a pending request,
    // although its status word was never completed.
    EXPECT_FALSE(f.session(b)->queue().listening());
    f.pending.release(b.status(2));
    EXPECT_EQ(describe(f.drain(a)), (std::vector<std::string>{"0 {10,1} {11,1} 0 0"}));
}

TEST(pending_check, fails_on_a_request_left_pending_and_on_a_reused_pending_status) {
    view_world f;
    client &a = f.connect();
    f.request(a);
    ASSERT_TRUE(f.is_pending(a, 2));
    // The macro comes from the test library's own testing header: it passes when the statement
    // produces exactly one non-fatal failure containing the text, so the expected failure does not
    // fail this test.
    EXPECT_NONFATAL_FAILURE(f.pending.track(a.status(2), "again"), "which is still pending");
    EXPECT_NONFATAL_FAILURE(f.pending.verify(), "was left pending");
    // The check forgot it; the client still tidies up.
    EXPECT_EQ(f.call(a, cancel_event, ipc_arg(), "cancel"), 0);
    EXPECT_EQ(f.status(a, 2), -3);
}
