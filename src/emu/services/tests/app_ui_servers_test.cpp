// The application-owned server's exit notifications and the application-UI
// server's forwarding to its companion sessions in the UI capability app
// server, on the bare kernel. Every request a test sends must be answered
// before it ends.
#include "framework_world.h"
#include "pending_check.h"

#include <services/ui/appserver/appserver.h>
#include <services/ui/cap/oom_app.h>
#include <services/ui/eikappui/eikappui.h>

#include <kernel/kernel.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::framework_test;

namespace {

// Plays a guest client against the two servers: `client` sends an opcode, and the server's answer
// lands in a guest status word that the test reads back. An exit notification instead stays stored
// in its session until it is cancelled or the server is destroyed, so it gets a status word of its
// own. `eik_world` pairs the application-UI server with the UI capability server, where the same
// session id finds the companion. A client has to connect before its other requests, and
// `eik_world` does so in its constructor.
constexpr address exit_status = 0x10200;
constexpr address buffer_at = 0x11000;
// Marks the words around an answer, so that a write which runs too far or should not have happened
// shows up as a changed value.
constexpr u32 guard = 0xA5A5A5A5;

// Holds references to the world and the pending check, so both must outlive it.
struct client {
    world &w;
    test::pending_check &pending;
    service::session *ss;

    // Requests share `client_status` unless given another address, so an answer there has to be
    // read before the next send overwrites it. A request meant to stay pending needs its own word.
    void send(int function, const ipc_arg &args, const std::string &what, address status = client_status) {
        pending.track(status, what);
        w.send(ss, function, args, status);
    }
    void connect() {
        send(-1, ipc_arg(0, 0), "connect");
        EXPECT_EQ(w.status(), 0);
    }
};

// No padding and no prefix: 0xA gives "a", and 0 still gives one digit. Versions 6 and 8 lie on
// either side of the change that puts an exclamation mark before the second server's name.
TEST(app_ui_based_server, names_write_both_numbers_in_plain_lower_hexadecimal) {
    EXPECT_EQ(app_ui_based_server_name(0x101FDFAE, 0x10207218), "101fdfae_10207218_AppServer");
    EXPECT_EQ(app_ui_based_server_name(0xA, 0x0), "a_0_AppServer");
    EXPECT_EQ(get_eikappui_server_name_by_epocver(6), "EikAppUiServer");
    EXPECT_EQ(get_eikappui_server_name_by_epocver(8), "!EikAppUiServer");
}

TEST(app_ui_based_server, exit_notifications_complete_when_the_server_goes) {
    // `expected` is the code that the stored notification completes with when the server is
    // destroyed.
    struct row {
        const char *what;
        bool report_exit;
        bool cancel_first;
        s32 expected;
    };
    const row rows[] = {
        {"the reported reason", true, false, -1},
        {"no reason reported: 0", false, false, 0},
        {"a new request after a cancel", false, true, 0},
    };
    // The server is destroyed at the end of a row, so the next row builds a new world.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        world w;
        test::pending_check pending(w.h.mem);
        auto *svr = w.h.kern->create<app_ui_based_server>(nullptr, 0x1234, 0xABCD);
        EXPECT_EQ(svr->name(), "1234_abcd_AppServer");
        client c{w, pending, w.open(svr)};
        c.connect();
        // The server keeps its own session object under the kernel session's unique id; the exit
        // reason is read from that object below.
        auto *session = svr->session<app_ui_based_session>(c.ss->unique_id());
        ASSERT_NE(session, nullptr);

        c.send(1, ipc_arg(), "exit notification", exit_status);
        EXPECT_TRUE(pending.is_pending(exit_status));
        if (r.cancel_first) {
            // The cancel completes two requests: itself with 0 and the stored one with -3. That
            // frees the slot, so the next opcode 1 can pend on the same status word.
            c.send(2, ipc_arg(), "cancel");
            EXPECT_EQ(w.status(), 0);
            EXPECT_EQ(w.status(exit_status), -3);
            c.send(1, ipc_arg(), "second exit notification", exit_status);
        }
        // One stored already.
        c.send(1, ipc_arg(), "third exit notification");
        // The refusal goes to the newcomer's status word. The request already stored must keep
        // waiting, which is why the two use different addresses.
        EXPECT_EQ(w.status(), -14);
        EXPECT_TRUE(pending.is_pending(exit_status));

        if (r.report_exit) {
            svr->notify_app_exit(-1);
            // Only the first reason counts, and nothing completes yet.
            svr->notify_app_exit(-7);
            EXPECT_EQ(session->get_exit_reason(), -1);
            EXPECT_TRUE(pending.is_pending(exit_status));
        }
        // Taken just before the destruction, so that the difference counts the completions it
        // causes. One stored request must give one signal; completing it twice, or signalling the
        // cancelled one again, would give more.
        const s32 signals = w.signals();
        w.h.kern->destroy(svr);
        EXPECT_EQ(w.status(exit_status), r.expected);
        EXPECT_EQ(w.signals(), signals + 1);
    }
}

TEST(app_ui_based_server, a_cancel_with_nothing_stored_and_unknown_opcodes_are_answered) {
    world w;
    test::pending_check pending(w.h.mem);
    auto *svr = w.h.kern->create<app_ui_based_server>(nullptr, 1, 2);
    client c{w, pending, w.open(svr)};
    c.connect();
    // With an empty slot the cancel is answered 0, just as when it finds a request to cancel.
    c.send(2, ipc_arg(), "cancel");
    EXPECT_EQ(w.status(), 0);
    c.send(7, ipc_arg(), "unknown");
    EXPECT_EQ(w.status(), -5);
    EXPECT_TRUE(w.log.contains("Unhandled app ui based session opcode 7"));
}

// The order of the members matters, since they are initialised in that order: the world first, the
// pending check on its memory, both servers, then the client that refers to them. A copy's client
// would still refer to the original's world.
struct eik_world {
    world w;
    test::pending_check pending{w.h.mem};
    oom_ui_app_server *oom;
    eikappui_server *svr;
    client c;

    // Without the capability server `oom` is null, so such a test must not call `companion()`,
    // which dereferences it.
    explicit eik_world(int os, bool with_oom = true)
        : w(os)
        , oom(with_oom ? w.h.kern->create<oom_ui_app_server>(nullptr) : nullptr)
        , svr(w.h.kern->create<eikappui_server>(nullptr))
        , c{w, pending, w.open(svr)} {
        c.connect();
    }

    // Both servers file the session under the client's unique id. The pointer is null if the
    // capability server has no such session.
    oom_ui_app_session *companion() { return oom->session<oom_ui_app_session>(c.ss->unique_id()); }
};

TEST(eikappui_server, a_session_lives_as_long_as_its_companion) {
    eik_world f(12);
    EXPECT_EQ(f.svr->name(), "!EikAppUiServer");
    ASSERT_NE(f.companion(), nullptr);
    EXPECT_EQ(f.oom->session_count(), 1u);
    // Function -2 closes the session, and the companion has to go with it, or the capability
    // server would keep a session without a client.
    f.c.send(-2, ipc_arg(), "disconnect");
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_EQ(f.svr->session_count(), 0u);
    EXPECT_EQ(f.oom->session_count(), 0u);
}

// Forwarded opcodes move up by 46; up to epoc93fp2 the companion raises 68
// and up by one more.
TEST(eikappui_server, forwards_requests_per_version) {
    // For opcode 24, 24 + 46 = 70: version 12 logs it as unknown 0x46, while version 11 raises it
    // to 71, the blank. Opcode 28 becomes 74 on version 12, the key block, but 75 (0x4B) on
    // version 11, which is unknown.
    struct row {
        int os;
        int op;
        s32 blank_count;
        bool key_block;
        int logged; // the companion's unknown opcode, or -1
    };
    const row rows[] = {
        {11, 24, 1, false, -1}, // blank
        {11, 25, -1, false, -1}, // unblank
        {11, 27, 0, true, -1}, // key block on
        {11, 28, 0, false, 0x4B},
        {12, 24, 0, false, 0x46},
        {12, 25, 1, false, -1}, // blank
        {12, 27, 0, false, 0x49},
        {12, 28, 0, true, -1}, // key block on
    };
    for (const row &r : rows) {
        SCOPED_TRACE(fmt::format("os {} opcode {}", r.os, r.op));
        eik_world f(r.os);
        f.c.send(r.op, ipc_arg(0, arg_flags(0, type_value)), "forwarded");
        // Unknown opcodes are answered 0 too, so the status cannot tell the rows apart. The blank
        // count, the key block and the log show which handler ran.
        EXPECT_EQ(f.w.status(), 0);
        ASSERT_NE(f.companion(), nullptr);
        EXPECT_EQ(f.companion()->get_blank_count(), r.blank_count);
        EXPECT_EQ(f.oom->get_eik_server()->key_block_mode(), r.key_block);
        if (r.logged >= 0) {
            EXPECT_TRUE(f.w.log.contains(fmt::format("Unimplemented opcode for OOM AKNCAP server: 0x{:X}", r.logged)));
        }
    }
}

TEST(eikappui_server, opcode_13_sets_screen_group_parameters_in_the_legacy_form) {
    // 13 + 46 = 59 lies below 68, so both versions must reach the same companion opcode.
    for (const int os : {11, 12}) {
        SCOPED_TRACE(os);
        eik_world f(os);
        f.c.send(13, ipc_arg(77, 1, 5, 6, arg_flags(0, type_value)), "sgc params");
        EXPECT_EQ(f.w.status(), 0);
        // The state is filed under the first argument, 77. The 1 reads back as full screen and the
        // 5 as the first layout, but the 6 does not become the screen mode, which reads -1.
        const auto *state = f.oom->get_sgc_server()->get_wg_state(77, false);
        ASSERT_NE(state, nullptr);
        EXPECT_TRUE(state->is_fullscreen());
        EXPECT_EQ(state->first_layout, 5);
        EXPECT_EQ(state->screen_mode, -1);
    }
}

TEST(eikappui_server, local_blank_unblank_and_the_old_numbering) {
    struct row {
        int os;
        int op;
        s32 blank_count;
    };
    // In the old numbering 9 blanks and 10 unblanks, where the new one has 5 and 6. Version 4 also
    // takes 5 as a blank.
    const row rows[] = {
        {12, 5, 1}, {12, 6, -1}, {4, 9, 1}, {4, 10, -1}, {4, 5, 1},
        // epoc81a is the last version numbered the old way; epoc81b is new.
        {6, 9, 1}, {6, 10, -1}, {8, 5, 1}, {8, 6, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(fmt::format("os {} opcode {}", r.os, r.op));
        // The blank count adds up over a session's life, so a row needs a fresh one to start from
        // 0.
        eik_world f(r.os);
        f.c.send(r.op, ipc_arg(), "blank");
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(f.companion()->get_blank_count(), r.blank_count);
    }
    // Unblank first, then blank: -39.
    eik_world f(12);
    // The count goes from 0 to -1 and back to 0. The blank is counted even though its answer is
    // -39.
    f.c.send(6, ipc_arg(), "unblank");
    f.c.send(5, ipc_arg(), "blank");
    EXPECT_EQ(f.w.status(), -39);
    EXPECT_EQ(f.companion()->get_blank_count(), 0);
}

TEST(eikappui_server, debug_preferences_and_hostile_buffers) {
    // `size` is the length the client claims in argument 0, and `max` is the capacity in the
    // descriptor itself; the two are checked separately.
    struct row {
        const char *what;
        u32 size;
        s32 arg1;
        u32 flags1;
        u32 max;
        s32 code;
        bool written;
    };
    const u32 des = arg_flags(1, type_des8);
    // The answer is three bytes long. A claimed size of 0 or 3 gets them, while 2 gets the needed
    // length, 3, as a positive status and no data, although the descriptor has room for 8.
    const row rows[] = {
        {"no size given", 0, static_cast<s32>(buffer_at), des, 8, 0, true},
        {"size 3", 3, static_cast<s32>(buffer_at), des, 8, 0, true},
        {"size 2 asks for 3", 2, static_cast<s32>(buffer_at), des, 8, 3, false},
        {"unmapped", 0, static_cast<s32>(unmapped_page), des, 8, -38, false},
        {"too small", 0, static_cast<s32>(buffer_at), des, 2, -2, false},
        {"a value", 0, static_cast<s32>(buffer_at), arg_flags(1, type_value), 8, -1, false},
    };
    eik_world f(12);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Rows share one session and one buffer, so the descriptor and both guard words are reset
        // before a request.
        f.w.put_buf(buffer_at, r.max);
        f.w.put(buffer_at + 8, guard);
        f.w.put(buffer_at + 12, guard);
        f.c.send(10, ipc_arg(static_cast<s32>(r.size), r.arg1, arg_flags(0, type_value) | r.flags1), "debug prefs");
        EXPECT_EQ(f.w.status(), r.code);
        if (r.written) {
            EXPECT_EQ(f.w.word(buffer_at), des_info(3, 3));
            // Three zero bytes cover the low part of the first guard word, so 0xA5A5A5A5 becomes
            // 0xA5000000. The fourth byte must survive.
            EXPECT_EQ(f.w.word(buffer_at + 8), guard & 0xFF000000u);
        } else {
            EXPECT_EQ(f.w.word(buffer_at), des_info(3, 0));
            EXPECT_EQ(f.w.word(buffer_at + 8), guard);
        }
        EXPECT_EQ(f.w.word(buffer_at + 12), guard);
    }
}

TEST(eikappui_server, unknown_local_opcodes_complete_0) {
    eik_world f(12);
    // The guest sees success here, unlike the application-owned server's -5 for an unknown opcode;
    // the log alone shows that nothing handled it.
    f.c.send(7, ipc_arg(), "unknown");
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_TRUE(f.w.log.contains("Unimplemented app ui session opcode 0x7"));
    // 16 goes to the companion as 62, which it does not know either.
    f.c.send(16, ipc_arg(), "unknown forwarded");
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_TRUE(f.w.log.contains("Unimplemented opcode for OOM AKNCAP server: 0x3E"));
}

TEST(eikappui_server, without_the_ui_capability_server_requests_are_refused) {
    eik_world f(12, false);
    EXPECT_EQ(f.svr->get_oom_server(), nullptr);
    // Opcode 5 is handled locally and the other two are forwarded, yet all three act on the
    // companion and so are refused without one.
    for (const int op : {5, 13, 28}) {
        SCOPED_TRACE(op);
        f.c.send(op, ipc_arg(), "no companion");
        EXPECT_EQ(f.w.status(), -5);
    }
    // The debug preferences need none.
    f.w.put_buf(buffer_at, 4);
    f.c.send(10, ipc_arg(0, static_cast<s32>(buffer_at), arg_flags(0, type_value) | arg_flags(1, type_des8)),
        "debug prefs");
    EXPECT_EQ(f.w.status(), 0);
}

TEST(eikappui_server, the_companion_server_going_first_leaves_sessions_safe) {
    eik_world f(12);
    // `f.oom` dangles from here on, so `companion()` must not be called. The session has to notice
    // that its companion is gone, refuse forwarding with -5 and still disconnect normally.
    f.w.h.kern->destroy(f.oom);
    f.c.send(25, ipc_arg(), "forwarded after the server went");
    EXPECT_EQ(f.w.status(), -5);
    f.c.send(-2, ipc_arg(), "disconnect");
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_EQ(f.svr->session_count(), 0u);
}

} // namespace
