// The alarm, ALF streamer and old backup servers on the bare kernel: their
// function tables, the requests they hold and what releases them.
#include "framework_world.h"

#include <services/alarm/alarm.h>
#include <services/alf/alf.h>
#include <services/backup/backup.h>
#include <services/framework/placeholder.h>

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include <fmt/format.h>

using namespace tavrin;
using namespace tavrin::framework_test;

namespace {

// Drives each server through real IPC messages and reads the results back from guest memory, where
// a status word still equal to pending means the server is holding the request. The fixture builds
// a world, creates one server, opens a session and connects it before the test body runs. Tests
// then compare status words, descriptor contents, log text and the running signal count. The count
// matters because it exposes a completion that nobody asked for, even when the status words look
// right. Held requests use status addresses apart from the default one, so that later calls do not
// overwrite them.
constexpr address held_status = 0x10200;
constexpr address second_status = 0x10210;
constexpr address buffer_a = 0x11000;
constexpr address buffer_b = 0x11100;
constexpr address constant_c = 0x11200;

// A modifiable 8-bit buffer of `max` bytes, filled with 0xEE.
void put_buffer(world &w, address at, u32 max) {
    // Type 3 with length 0: the maximum sits at +4 and the data starts at +8, so a non-zero length
    // afterwards was written by the server.
    w.put(at, des_info(3, 0));
    w.put(at + 4, max);
    // The filler is non-zero so that zeros the server writes can be told from bytes it left alone.
    std::memset(w.h.mem.get_real_pointer(at + 8, 0), 0xEE, max);
}

// Returns as many bytes as the descriptor's current length says, so a reply of the wrong size
// fails the comparison as well as one with wrong contents.
std::vector<u8> buffer_bytes(world &w, address at) {
    // The top four bits of the header hold the descriptor type; only the low 28 are length.
    const u32 length = w.word(at) & 0x0FFFFFFF;
    const u8 *data = static_cast<const u8 *>(w.h.mem.get_real_pointer(at + 8, 0));
    return std::vector<u8>(data, data + length);
}

template <typename Server>
struct server_fixture {
    // Declaration order matters: the server is created in this world's kernel, and the session is
    // opened on that server, so each initializer relies on the members above it.
    world w;
    Server *svr = make();
    service::session *ss = w.open(svr);

    server_fixture() {
        // Function -1 is the connect message. It uses up one signal, which is why tests take their
        // signal baseline after the fixture exists.
        w.send(ss, -1, ipc_arg(0, 0));
        EXPECT_EQ(w.status(), 0);
    }

    Server *make() {
        // The placeholder takes its name as an extra argument. Being constexpr, the branch not
        // chosen is never instantiated, so each server needs only its own form of create.
        if constexpr (std::is_same_v<Server, service::placeholder_server>) {
            return w.h.kern->template create<Server>(nullptr, "!SomeServer");
        } else {
            return w.h.kern->template create<Server>(nullptr);
        }
    }
};

} // namespace

TEST(placeholder_server, takes_connect_and_disconnect_and_refuses_the_rest) {
    server_fixture<service::placeholder_server> f;
    EXPECT_EQ(f.svr->session_count(), 1u);
    // A refused call must still be answered, here with -5, and must leave the session usable for
    // the next one.
    for (const int function : {0, 5, 0x7F}) {
        SCOPED_TRACE(function);
        f.w.send(f.ss, function, ipc_arg());
        EXPECT_EQ(f.w.status(), -5);
        EXPECT_TRUE(f.w.log.contains(fmt::format("Unimplemented IPC call: 0x{:x} for server: !SomeServer", function)));
    }
    // Function -2 disconnects: it is answered with 0 and the session count falls from 1 to 0.
    f.w.send(f.ss, -2, ipc_arg());
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_EQ(f.svr->session_count(), 0u);
}

TEST(alarm_server, streams_the_empty_list_and_hands_it_over) {
    server_fixture<alarm_server> f;
    EXPECT_EQ(f.svr->name(), "!AlarmServer");
    // The three functions behave alike here: each writes the size of a stream, 4 in little-endian
    // order, to argument 1, and function 21 then delivers those 4 bytes. They are all zero for an
    // empty list.
    for (const int function : {9, 11, 12}) {
        SCOPED_TRACE(function);
        put_buffer(f.w, buffer_a, 8);
        f.w.send(f.ss, function, ipc_arg(0, static_cast<s32>(buffer_a), arg_flags(1, type_des8)));
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(buffer_bytes(f.w, buffer_a), (std::vector<u8>{4, 0, 0, 0}));

        // Function 21 gets a different buffer, so its zeros cannot be mistaken for the size reply.
        put_buffer(f.w, buffer_b, 8);
        f.w.send(f.ss, 21, ipc_arg(static_cast<s32>(buffer_b), arg_flags(0, type_des8)));
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(buffer_bytes(f.w, buffer_b), (std::vector<u8>{0, 0, 0, 0}));
    }
}

TEST(alarm_server, a_change_wait_lasts_until_cancelled) {
    server_fixture<alarm_server> f;
    const s32 before = f.w.signals();
    f.w.send(f.ss, 19, ipc_arg(), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);
    EXPECT_EQ(f.w.signals(), before);

    // The cancel produces two completions, -3 for the held request and 0 for itself, hence the
    // count of before + 2.
    f.w.send(f.ss, 20, ipc_arg(), second_status);
    EXPECT_EQ(f.w.status(held_status), -3);
    EXPECT_EQ(f.w.status(second_status), 0);
    EXPECT_EQ(f.w.signals(), before + 2);

    // Nothing is held any more: the second cancel answers only itself.
    f.w.put(held_status, pending);
    f.w.send(f.ss, 20, ipc_arg(), second_status);
    EXPECT_EQ(f.w.word(held_status), pending);
    EXPECT_EQ(f.w.status(second_status), 0);
    EXPECT_EQ(f.w.signals(), before + 3);
}

TEST(alarm_server, an_unknown_function_is_logged_and_refused) {
    server_fixture<alarm_server> f;
    // Function 7 gets the same -5 as on the placeholder, but the log line carries the alarm
    // server's own wording.
    f.w.send(f.ss, 7, ipc_arg());
    EXPECT_EQ(f.w.status(), -5);
    EXPECT_TRUE(f.w.log.contains("Unimplemented opcode for Alarm server 0x7"));
}

TEST(alf_streamer_server, holds_one_request_until_replaced_or_cancelled) {
    server_fixture<alf_streamer_server> f;
    EXPECT_EQ(f.svr->name(), "alfstreamerserver");
    // The typed session is looked up by the kernel session's id so the test can ask it directly
    // whether it holds a request.
    auto *session = f.svr->session<alf_streamer_session>(f.ss->unique_id());
    ASSERT_NE(session, nullptr);

    // 20003 is function 3; 20006 is past the renumbered range.
    f.w.send(f.ss, 20003, ipc_arg(), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);
    EXPECT_TRUE(session->holds_request());
    f.w.send(f.ss, 20006, ipc_arg());
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_EQ(f.w.word(held_status), pending);

    // A second hold answers the first with -3 and is kept itself.
    f.w.send(f.ss, 3, ipc_arg(), second_status);
    EXPECT_EQ(f.w.status(held_status), -3);
    EXPECT_EQ(f.w.word(second_status), pending);

    // Function 4 cancels: it succeeds itself, and the held request gets -3, the same answer as
    // when it was replaced.
    f.w.send(f.ss, 4, ipc_arg());
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_EQ(f.w.status(second_status), -3);
    EXPECT_FALSE(session->holds_request());
}

TEST(alf_streamer_server, control_35_releases_the_held_request) {
    struct row {
        const char *what;
        u32 control;
        bool readable;
        bool released;
    } rows[] = {
        {"35 releases", 35, true, true},
        {"34 keeps it", 34, true, false},
        {"argument 1 unreadable", 35, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh server for each row, since a row that does not release its request would leave
        // it held for the next.
        server_fixture<alf_streamer_server> f;
        f.w.send(f.ss, 3, ipc_arg(), held_status);
        // A type 0 descriptor has no maximum word, so its four data bytes follow the header at +4.
        f.w.put(constant_c, des_info(0, 4));
        f.w.put(constant_c + 4, r.control);
        put_buffer(f.w, buffer_b, 4);
        const s32 arg1 = static_cast<s32>(r.readable ? constant_c : unmapped_page);
        f.w.send(f.ss, 2, ipc_arg(0, arg1, static_cast<s32>(buffer_b),
                              arg_flags(1, type_des8) | arg_flags(2, type_des8)));
        EXPECT_EQ(f.w.status(), 0);
        // The zero reply in argument 2 and the status of 0 come back in every row, even when
        // argument 1 cannot be read; only the held request tells the rows apart.
        EXPECT_EQ(buffer_bytes(f.w, buffer_b), (std::vector<u8>{0, 0, 0, 0}));
        if (r.released) {
            EXPECT_EQ(f.w.status(held_status), -3);
        } else {
            EXPECT_EQ(f.w.word(held_status), pending);
        }
    }
}

TEST(alf_streamer_server, a_session_that_goes_drops_its_held_request_unanswered) {
    server_fixture<alf_streamer_server> f;
    f.w.send(f.ss, 3, ipc_arg(), held_status);
    // Taken after the hold, so the one extra signal below is the disconnect's own answer. The held
    // status word stays pending, unlike after a cancel, which writes -3.
    const s32 before = f.w.signals();
    f.w.send(f.ss, -2, ipc_arg());
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_EQ(f.svr->session_count(), 0u);
    EXPECT_EQ(f.w.word(held_status), pending);
    EXPECT_EQ(f.w.signals(), before + 1);
}

TEST(backup_old_server, answers_its_fixed_functions) {
    server_fixture<backup_old_server> f;
    EXPECT_EQ(f.svr->name(), "BackupServer");
    struct row {
        int function;
        s32 answer;
    } rows[] = {{19, -5}, {21, -1}, {22, 0}, {23, 0}, {24, 0}, {25, 0}, {26, 0}, {27, 0}, {28, -5}, {29, 0},
        {36, -5}};
    // Functions 19, 28 and 36 are all refused with -5, but only 19 (0x13) and 36 (0x24) are logged
    // as unimplemented; 28 (0x1C) is refused silently.
    for (const row &r : rows) {
        SCOPED_TRACE(r.function);
        f.w.send(f.ss, r.function, ipc_arg());
        EXPECT_EQ(f.w.status(), r.answer);
    }
    EXPECT_TRUE(f.w.log.contains("Unimplemented opcode for Old Backup server 0x13"));
    EXPECT_TRUE(f.w.log.contains("Unimplemented opcode for Old Backup server 0x24"));
    EXPECT_FALSE(f.w.log.contains("Unimplemented opcode for Old Backup server 0x1C"));

    // Function 31 must set a length of 4 and function 33 a length of 8 in the same 8-byte buffer,
    // so the size of the reply is checked along with its zeros.
    for (const auto &[function, size] : {std::pair{31, 4u}, std::pair{33, 8u}}) {
        SCOPED_TRACE(function);
        put_buffer(f.w, buffer_a, 8);
        f.w.send(f.ss, function, ipc_arg(static_cast<s32>(buffer_a), arg_flags(0, type_des8)));
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(buffer_bytes(f.w, buffer_a), std::vector<u8>(size, 0));
    }
}

TEST(backup_old_server, file_change_waits_only_once_enabled) {
    server_fixture<backup_old_server> f;
    // Until function 34 has been sent with 1, a wait is not held but completes at once with 0.
    f.w.send(f.ss, 32, ipc_arg(), held_status);
    EXPECT_EQ(f.w.status(held_status), 0);

    f.w.send(f.ss, 34, ipc_arg(1, arg_flags(0, type_value)));
    EXPECT_EQ(f.w.status(), 0);
    f.w.send(f.ss, 32, ipc_arg(), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);

    f.w.send(f.ss, 30, ipc_arg(), second_status);
    EXPECT_EQ(f.w.status(held_status), -3);
    EXPECT_EQ(f.w.status(second_status), 0);

    // Function 30 also switched holding off.
    f.w.send(f.ss, 32, ipc_arg(), held_status);
    EXPECT_EQ(f.w.status(held_status), 0);
}

TEST(backup_old_server, operation_done_answers_the_held_event_wait) {
    // Completion here means 0, not the -3 of a cancel. With nothing held, function 35 signals once
    // for itself; with a wait held it signals twice, which makes three in all.
    server_fixture<backup_old_server> f;
    const s32 before = f.w.signals();
    f.w.send(f.ss, 35, ipc_arg());
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_EQ(f.w.signals(), before + 1);

    f.w.send(f.ss, 20, ipc_arg(), held_status);
    EXPECT_EQ(f.w.word(held_status), pending);
    f.w.send(f.ss, 35, ipc_arg(), second_status);
    EXPECT_EQ(f.w.status(held_status), 0);
    EXPECT_EQ(f.w.status(second_status), 0);
    EXPECT_EQ(f.w.signals(), before + 3);
}
