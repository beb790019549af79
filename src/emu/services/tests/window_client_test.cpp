// A window-server session: command buffers split and sent to the session or
// its objects, handles with their instance numbers, the renumbering of old
// clients' opcodes, the completion of a flush, region arguments, and the
// server's own functions.

#include "framework_world.h"
#include "bounded_child.h"
#include "window_world.h"

#include <services/window/classes/canvases.h>
#include <services/window/classes/scrdvc.h>
#include <services/window/classes/wingroup.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/util.h>
#include <services/window/window.h>

#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/session.h>
#include <system/epoc/security.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace tavrin;
using tavrin::framework_test::arg_flags;
using tavrin::framework_test::client_status;
using tavrin::framework_test::des_info;
using tavrin::framework_test::pending;
using tavrin::framework_test::type_des8;
using tavrin::window_test::command_buffer;

namespace {

// The command buffer's descriptor takes a length word here and its bytes from 4 above. The
// rectangles' descriptor starts 0x3000 higher, so a buffer of up to 0x2FFC bytes stays clear of
// it; a longer one would be overwritten when flush() puts the rectangles down.
constexpr address buffer_at = 0x11000;
constexpr address rects_at = 0x14000;

// One command as its receiver saw it. The defaulted comparison lets a whole list be checked with
// one EXPECT_EQ, so a missing command, an extra one or a changed order fails the row.
struct seen_command {
    std::string who; // "session", "p1", "p2", ... or "w" for the probe window
    u16 op = 0;
    u16 len = 0;
    bool operator==(const seen_command &) const = default;
};

// Points at the list of the current hook_guard and is null without one. The recorders below test
// it first, because several tests use probes with no guard in place.
std::vector<seen_command> *seen = nullptr;

// Every client opcode, once renumbered, is recorded here; none is handled,
// so the session's own fallbacks answer.
bool record_client_opcode(epoc::window_server_client &, service::ipc_context &, ws_cmd &cmd) {
    if (seen) {
        seen->push_back({"session", cmd.type, cmd.cmd_len});
    }
    return false;
}

// An object that records its commands and answers by opcode: 10 to 19
// complete with the opcode, 20 to 29 complete nothing, 30 answers the
// region argument (its rectangle count, -6 when there is none), 31 keeps
// the flush open, 32 deletes the object itself.
class probe_obj : public epoc::window_client_obj {
public:
    std::string name;
    // Filled by opcode 31 with a copy of the flush's context, so that the request outlasts the
    // call that was handed it.
    std::optional<service::ipc_context> kept;

    probe_obj(epoc::window_server_client *client, std::string name)
        : window_client_obj(client, nullptr)
        , name(std::move(name)) {}

    // Recording comes before acting, since opcode 32 destroys the probe and its name could not be
    // read afterwards. The return value tells the caller whether the object has gone: true for
    // opcode 32 alone.
    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override {
        if (seen) {
            seen->push_back({name, cmd.type, cmd.cmd_len});
        }
        // Opcodes 20 to 29 match no branch and leave an earlier answer standing. That is how a row
        // shows that the last completion wins: 15, then 11 for p2, then 20 ends with status 11.
        if (cmd.type >= 10 && cmd.type < 20) {
            ctx.complete(cmd.type);
        } else if (cmd.type == 30) {
            // The answer counts the pieces of the finished region, not the rectangles sent. Two
            // that lie apart answer 2, while a huge one sent with {5, 5, 1, 1}, whose right edge
            // is left of its left edge, answers 1.
            const auto region = client->get_region_from_context(ctx, cmd);
            ctx.complete(region ? static_cast<int>(region->rects_.size()) : -6);
        } else if (cmd.type == 31) {
            // Keeping the context is not enough to hold the flush open. Its automatic release is
            // turned off and the client is told that the batch is pending; the row then expects
            // the pending status and no signal.
            kept = ctx;
            ctx.auto_release = false;
            client->keep_batch_pending();
        } else if (cmd.type == 32) {
            // The probe must not touch its members once delete_object has run. Returning true ends
            // the run of commands for this handle: with 32 and 11 for p1 and then 14 for p3, only
            // 32 and 14 are seen.
            client->delete_object(client->handle_of(this));
            return true;
        }
        return false;
    }
};

// A window that records the opcode its common handler leaves.
class probe_window : public epoc::window {
public:
    probe_window(epoc::window_server_client *client, epoc::window *parent)
        : window(client, nullptr, parent, epoc::window_kind::client) {
        // A value unlike any handle or id the session gives out in these rows, so the row for
        // window op 130 proves that the guest's own handle comes back.
        client_handle = 0x77;
    }

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override {
        // The command is recorded after the common handler has had it by reference, so the list
        // holds the number as that handler leaves it. Op 105 from build 139 on system 3 is
        // expected as 109; recording first would lose that.
        const bool common = execute_command_for_general_node(ctx, cmd);
        if (seen) {
            seen->push_back({"w", cmd.type, cmd.cmd_len});
        }
        // A command the common handler took has its answer already, such as 0x77 for op 130, and
        // completing again would replace it. The others get 0 here, so that their rows have a
        // definite status.
        if (!common) {
            ctx.complete(0);
        }
        return false;
    }
};

// A connected session of a window server on the framework's bare kernel.
struct session_world {
    // Declared first, so it is built before the constructor body needs its kernel and destroyed
    // after the other members. The pointers below do not own what they point to.
    framework_test::world w;
    window_server *ws = nullptr;
    service::session *ss = nullptr;
    epoc::window_server_client *client = nullptr;

    session_world(int os, epoc::version version)
        : w(os) {
        ws = w.h.kern->create<window_server>(nullptr, window_server::driver_source{});
        ss = w.open(ws);
        // The cast compiles only while the version record is exactly one word in size. The same
        // word then serves both ways of connecting.
        const u32 version_word = std::bit_cast<u32>(version);
        if (os > 3) {
            w.send(ss, -1, ipc_arg(static_cast<s32>(version_word), 0));
        } else {
            // Before epoc7 the version comes as a record in argument 1.
            w.put(0x13000, des_info(0, 4));
            w.put(0x13004, version_word);
            w.send(ss, -1, ipc_arg(0, 0x13000, arg_flags(1, type_des8)));
        }
        // The connect message, function -1, is what makes the client, so the lookup has to follow
        // the send. It goes by the session's unique id, which is also the handle that addresses
        // the session in a command buffer.
        client = ws->get_client(ss->unique_id());
    }

    u32 session_handle() const { return static_cast<u32>(ss->unique_id()); }

    u32 add_probe(const std::string &name) {
        // add_object takes the pointer by reference, and a non-const reference to the base pointer
        // cannot bind to a unique_ptr of the derived type, hence the spelled-out type. On success
        // the client owns the probe; on refusal the answer is 0 and the probe dies with this
        // function.
        std::unique_ptr<epoc::window_client_obj> obj = std::make_unique<probe_obj>(client, name);
        return client->add_object(obj);
    }

    // Flushes the buffer as function 0 with the region rectangles (when
    // given) as argument 2.
    void flush(const command_buffer &buf, const std::vector<u8> *rects = nullptr) {
        // The length word is written even for an empty buffer, so that a flush of nothing still
        // passes a valid descriptor of length 0 and not the length left by an earlier flush.
        w.put(buffer_at, des_info(0, static_cast<u32>(buf.bytes.size())));
        if (!buf.bytes.empty()) {
            w.put_bytes(buffer_at + 4, buf.bytes.data(), static_cast<u32>(buf.bytes.size()));
        }
        u32 flags = arg_flags(0, type_des8);
        // A null pointer and an empty vector mean different things. Null leaves argument 2 out
        // altogether, which a region of one rectangle answers with -6; an empty vector passes a
        // descriptor of length 0, which a region of no rectangles accepts.
        if (rects) {
            w.put(rects_at, des_info(0, static_cast<u32>(rects->size())));
            if (!rects->empty()) {
                w.put_bytes(rects_at + 4, rects->data(), static_cast<u32>(rects->size()));
            }
            flags |= arg_flags(2, type_des8);
        }
        w.send(ss, window_server::function_command_buffer, ipc_arg(buffer_at, 0, rects ? rects_at : 0, 0, flags));
    }
};

// Installs the recording hook for one scope and takes it out again, so a failed ASSERT that leaves
// the test early does not leave it behind. Guards do not nest: the destructor sets the list
// pointer to null, not to an earlier list.
struct hook_guard {
    // The initialiser runs before the constructor body, so it saves the handler that was there
    // before this guard replaced it.
    epoc::client_opcode_handler saved = epoc::client_opcode_hook;
    std::vector<seen_command> commands;
    hook_guard() {
        epoc::client_opcode_hook = &record_client_opcode;
        seen = &commands;
    }
    ~hook_guard() {
        epoc::client_opcode_hook = saved;
        seen = nullptr;
    }
};

// A version other than 1.0, so rows that use it see their opcodes unchanged whatever the system
// number is.
constexpr epoc::version newest{2, 0, 200};
constexpr epoc::version v1_0(u16 build) { return epoc::version{1, 0, build}; }

// Lays the rectangles out as the region argument has them: left, top, right and bottom as four
// 32-bit words, 16 bytes each. Two rectangles make 32 bytes, the size named in the warning that
// one row expects.
std::vector<u8> rect_bytes(std::initializer_list<std::array<s32, 4>> rects) {
    std::vector<u8> out;
    for (const auto &r : rects) {
        const u8 *p = reinterpret_cast<const u8 *>(r.data());
        out.insert(out.end(), p, p + 16);
    }
    return out;
}

// Handles the rows name: the session itself, probes p1 to p3 (p2 deleted
// when the row asks), the stale handle of p2's slot, and the probe window.
struct handles {
    u32 session = 0;
    u32 p1 = 0;
    u32 p2 = 0;
    u32 p3 = 0;
    u32 w = 0;
};

struct buffer_row {
    const char *name;
    int os = 12;
    epoc::version version = newest;
    // A function and not a finished buffer, because the handles exist only once the row's own
    // session and probes have been made.
    std::function<command_buffer(const handles &)> build;
    std::vector<seen_command> expect;
    // What the flush as a whole answers. It can differ from the answer of the last command listed,
    // as that command may complete nothing or the buffer may be cut off after it.
    s32 status = 0;
    const char *log = nullptr; // a warning line the row must produce
    bool delete_p2 = false;
    std::vector<u8> rects{};
    // Kept apart from the rectangles themselves, so that a row can pass an argument that is there
    // but empty.
    bool with_rects = false;
};

TEST(window_client, command_buffers_reach_their_objects_and_complete_by_the_rules) {
    // A row gets a session of its own with four objects made in a fixed order, so the numbers in
    // the table can be worked out. p1 is 0x10001 and p2 is 0x20002; the probe window is the fourth
    // object and so has id 4. The handle 0x10009, logged as 65545, names slot 9, past the four in
    // use.
    const std::vector<buffer_row> rows = {
        {"a handle carries over to the commands without one",
         12, newest, [](const handles &h) { return command_buffer{}.to(h.p1, 20).same(21, command_buffer::words(7)); },
         {{"p1", 20, 0}, {"p1", 21, 4}}, 0},
        {"bit 15 set again switches object", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 11).to(h.p2, 20).same(12); },
         {{"p1", 11, 0}, {"p2", 20, 0}, {"p2", 12, 0}}, 12},
        {"a first command without a handle goes to handle 0, which is invalid", 12, newest,
         [](const handles &h) { return command_buffer{}.same(11).to(h.p1, 20); }, {{"p1", 20, 0}}, 0,
         "Object handle is invalid 0"},
        {"an out-of-range slot is logged and skipped", 12, newest,
         [](const handles &h) { return command_buffer{}.to(0x10009, 11).to(h.p3, 13); }, {{"p3", 13, 0}}, 13,
         "Object handle is invalid 65545"},
        {"a free slot is skipped", 12, newest, [](const handles &h) { return command_buffer{}.to(h.p2, 11); }, {}, 0,
         nullptr, true},
        {"a stale handle to a reused slot is skipped", 12, newest,
         [](const handles &h) { return command_buffer{}.to((h.p2 & 0xFFFF) | 0x70000, 11); }, {}, 0},
        {"the empty buffer completes 0", 12, newest, [](const handles &) { return command_buffer{}; }, {}, 0},
        {"the last completion wins", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 15).to(h.p2, 11).to(h.p1, 20); },
         {{"p1", 15, 0}, {"p2", 11, 0}, {"p1", 20, 0}}, 11},
        {"a command running past the end drops the rest with -6", 12, newest,
         [](const handles &h) {
             // The header word holds the opcode at the bottom, bit 15 for a handle word that
             // follows, and the data length from bit 16: here 0x00088014. The length leaves out
             // the handle word, so 8 bytes are promised and only the single word after p2 is
             // there. The -6 replaces the 12 that p1 had already answered.
             auto b = command_buffer{}.to(h.p1, 12);
             return b.header(0x8000u | 20u | (8u << 16)).word(h.p2).word(1); // 8 bytes said, 4 there
         },
         {{"p1", 12, 0}}, -6},
        {"a handle word cut off is an overrun", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 20).header(0x8000u | 11u); }, {{"p1", 20, 0}}, -6},
        {"a trailing partial header is an overrun", 12, newest,
         [](const handles &h) {
             // One byte cannot hold the next header word. The command before it has run and been
             // recorded by then, so the row expects both the record and -6.
             auto b = command_buffer{}.to(h.p1, 20);
             b.bytes.push_back(1);
             return b;
         },
         {{"p1", 20, 0}}, -6},
        {"a ready request without an address keeps the flush open", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 31); }, {{"p1", 31, 0}},
         static_cast<s32>(pending)},
        {"an object deleting itself ends its run", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 32).same(11).to(h.p3, 14); },
         {{"p1", 32, 0}, {"p3", 14, 0}}, 14},
        {"ops 0 and 99 are unknown, 76 does nothing", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.session, 0).same(99); },
         {{"session", 0, 0}, {"session", 99, 0}}, -5},
        {"op 76 completes 0", 12, newest, [](const handles &h) { return command_buffer{}.to(h.session, 76); },
         {{"session", 76, 0}}, 0},
        {"restore hot key answers -5", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.session, 3); }, {{"session", 3, 0}}, -5},
        {"build 139 on epoc81a raises client ops above 27 by 2", 6, v1_0(139),
         [](const handles &h) { return command_buffer{}.to(h.session, 28).same(80).same(27); },
         {{"session", 30, 0}, {"session", 82, 0}, {"session", 27, 0}}, -5},
        {"build 139 on epoc70 raises 80 to 83", 3, v1_0(139),
         [](const handles &h) { return command_buffer{}.to(h.session, 80); }, {{"session", 83, 0}}, -5},
        {"build 140 on epoc81a keeps the numbers", 6, v1_0(140),
         [](const handles &h) { return command_buffer{}.to(h.session, 28); }, {{"session", 28, 0}}, -5},
        {"only version 1.0 is renumbered", 6, epoc::version{1, 1, 139},
         [](const handles &h) { return command_buffer{}.to(h.session, 28); }, {{"session", 28, 0}}, -5},
        {"window op 98 of build 151 on epoc94 becomes 99", 12, v1_0(151),
         [](const handles &h) { return command_buffer{}.to(h.w, 98); }, {{"w", 99, 0}}, 0},
        {"window op 12 of build 139 on epoc94 becomes 13", 12, v1_0(139),
         [](const handles &h) { return command_buffer{}.to(h.w, 12); }, {{"w", 13, 0}}, 0},
        {"window ops of build 152 on epoc94 stay", 12, v1_0(152),
         [](const handles &h) { return command_buffer{}.to(h.w, 98); }, {{"w", 98, 0}}, 0},
        {"window op 105 on epoc70 takes all three steps", 3, v1_0(139),
         [](const handles &h) { return command_buffer{}.to(h.w, 105); }, {{"w", 109, 0}}, 0},
        {"window op 130 answers the guest's handle, 88 the id", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.w, 88).to(h.p1, 20).to(h.w, 130); },
         {{"w", 88, 0}, {"p1", 20, 0}, {"w", 130, 0}}, 0x77},
        {"window op 88 answers the server-wide id", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.w, 88); }, {{"w", 88, 0}}, 4},
        {"a region of two rectangles", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 30, command_buffer::words(2)); }, {{"p1", 30, 4}},
         2, nullptr, false, rect_bytes({{0, 0, 10, 10}, {20, 0, 30, 10}}), true},
        {"a region of none with an empty argument is present", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 30, command_buffer::words(0)); }, {{"p1", 30, 4}},
         0, nullptr, false, {}, true},
        {"a region count of 2^31-1 is refused", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 30, command_buffer::words(0x7FFFFFFF)); },
         {{"p1", 30, 4}}, -6, "Rect buffer size is insufficient (expected 2147483647 * 16 bytes, got 32 bytes)",
         false, rect_bytes({{0, 0, 1, 1}, {0, 0, 2, 2}}), true},
        {"a region count of -1 is refused", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 30, command_buffer::words(-1)); }, {{"p1", 30, 4}},
         -6, nullptr, false, rect_bytes({{0, 0, 1, 1}}), true},
        {"a region count past its argument is refused", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 30, command_buffer::words(3)); }, {{"p1", 30, 4}},
         -6, nullptr, false, rect_bytes({{0, 0, 1, 1}, {0, 0, 2, 2}}), true},
        {"a region header of 8 bytes is refused", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 30, command_buffer::words(1, 0)); },
         {{"p1", 30, 8}}, -6, "Region object's header data size is not 4 bytes!", false,
         rect_bytes({{0, 0, 1, 1}}), true},
        {"a region without argument 2 is refused", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 30, command_buffer::words(1)); }, {{"p1", 30, 4}},
         -6},
        {"hostile edges do not wrap", 12, newest,
         [](const handles &h) { return command_buffer{}.to(h.p1, 30, command_buffer::words(2)); }, {{"p1", 30, 4}},
         1, nullptr, false, rect_bytes({{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, {5, 5, 1, 1}}), true},
    };
    for (const buffer_row &row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the session so that it is destroyed after it. Whatever the session does
        // while it is torn down still finds the hook and the list alive.
        hook_guard hook;
        session_world sw(row.os, row.version);
        ASSERT_TRUE(sw.client);
        handles h;
        h.session = sw.session_handle();
        // The order of these calls matters: slots, instance numbers and ids are given out one by
        // one, and some rows state the resulting numbers outright.
        h.p1 = sw.add_probe("p1");
        h.p2 = sw.add_probe("p2");
        h.p3 = sw.add_probe("p3");
        std::unique_ptr<epoc::window_client_obj> win = std::make_unique<probe_window>(sw.client, nullptr);
        h.w = sw.client->add_object(win);
        if (row.delete_p2) {
            // The stale case is picked by a word in the row's name, as is the extra check at the
            // end of the loop. A row renamed without that word would still run but no longer set
            // up what it tests.
            ASSERT_TRUE(sw.client->delete_object(h.p2));
        } else if (std::string(row.name).find("stale") != std::string::npos) {
            // p2's slot reused: the old handle's instance no longer matches.
            ASSERT_TRUE(sw.client->delete_object(h.p2));
            // The new probe takes slot 2 again with the next instance, 0x50002 after 0x20002. The
            // row itself sends instance 7 for that slot, which no object of this session has had.
            ASSERT_NE(sw.add_probe("p2 again") & 0xFFFF0000u, h.p2 & 0xFFFF0000u);
        }
        // Only the flush below is compared, so anything recorded while the session was being set
        // up is dropped first.
        hook.commands.clear();
        const command_buffer buf = row.build(h);
        // Connecting goes through the same request as the flush, so signals are compared as a
        // difference and not as a total.
        const s32 signals_before = sw.w.signals();
        sw.flush(buf, row.with_rects ? &row.rects : nullptr);
        EXPECT_EQ(hook.commands, row.expect);
        EXPECT_EQ(sw.w.status(), row.status);
        // However many commands in the buffer complete, the client is signalled once for the
        // flush, and not at all while it stays pending.
        EXPECT_EQ(sw.w.signals() - signals_before, row.status == static_cast<s32>(pending) ? 0 : 1);
        if (row.log) {
            EXPECT_TRUE(sw.w.log.contains(row.log)) << sw.w.log.text();
        }
        // Two cases are skipped in different ways: a slot past the table leaves a warning, a slot
        // that is merely free leaves none.
        if (std::string(row.name) == "a free slot is skipped") {
            EXPECT_FALSE(sw.w.log.contains("Object handle is invalid"));
        }
    }
}

// Guest memory for the tests of short commands: a modifiable 8-bit buffer
// as argument 1, a constant descriptor for message data and one for a name.
constexpr address reply_at = 0x12000;
constexpr address message_at = 0x12800;
constexpr address name_at = 0x12C00;

// Counts the filled slots only. A deleted object leaves an empty slot in the table, so the size of
// the table would not show whether a refused command had left an object behind.
std::size_t live_objects(const epoc::window_server_client &client) {
    return static_cast<std::size_t>(
        std::count_if(client.objects.begin(), client.objects.end(), [](const auto &o) { return o != nullptr; }));
}

// A modifiable 8-bit buffer (kind 3) of max bytes as argument 1.
void reply_buffer(window_test::session_world &w, u32 max) {
    // The kind sits in the top four bits and the length below it starts at 0; the next word is the
    // maximum. The content therefore begins 8 bytes in, which is where a later test reads the
    // first group id.
    w.h.mem.set_word(reply_at, 3u << 28);
    w.h.mem.set_word(reply_at + 4, max);
    // The argument types take three bits each, so the shift by 3 describes argument 1. The
    // assignment replaces the whole flag word and so drops any types set before for other
    // arguments.
    w.msg->args.flags = 4u << 3;
    w.msg->args.args[1] = static_cast<s32>(reply_at);
}

// A constant descriptor (kind 0) of the given units at `at`.
template <typename Unit>
void put_descriptor(window_test::session_world &w, address at, const std::basic_string<Unit> &units) {
    // The length is in units while the write is in bytes: the name "Renamed" stores 7 and writes
    // 14. A failed ASSERT here leaves only this helper, and the calling test goes on with its
    // failure recorded.
    w.h.mem.set_word(at, static_cast<u32>(units.size()));
    ASSERT_TRUE(w.h.mem.write(at + 4, units.data(), static_cast<u32>(units.size() * sizeof(Unit))));
}

// A count word followed by the UTF-16 text without a terminator. The count is in characters of two
// bytes, so a text of 4 makes 12 bytes in all.
std::vector<u8> counted_text(const std::u16string &text) {
    std::vector<u8> data = command_buffer::words(static_cast<u32>(text.size()));
    const u8 *p = reinterpret_cast<const u8 *>(text.data());
    data.insert(data.end(), p, p + text.size() * 2);
    return data;
}

// One rule over every command that reads its data: data shorter than what
// the command reads answers -6 and changes nothing; the whole data runs it.
TEST(window_client, a_command_shorter_than_its_data_answers_bad_argument) {
    window_test::session_world w;
    // Key captures need SwEvent.
    w.pr->sec_info.caps = u64{1} << static_cast<int>(epoc::capability::sw_event);
    // Set up once for the whole table. Commands that write a reply use this buffer, and its 64
    // bytes have to hold the longest of them.
    reply_buffer(w, 64);
    put_descriptor(w, message_at, std::string("hi"));
    put_descriptor(w, name_at, std::u16string(u"Renamed"));
    // The objects the rows act on come from real commands, because the table needs their handles.
    // The client handle 7 given here is what the row for the group's handle expects back.
    const s32 group = w.run(command_buffer().to(0, 21, command_buffer::words(7, 1)));
    ASSERT_GT(group, 0);
    const s32 win = w.run(command_buffer().to(0, 22, command_buffer::words(group, 0x51, 0, 0)));
    ASSERT_GT(win, 0);
    const s32 gc = w.run(command_buffer().to(0, 23));
    ASSERT_GT(gc, 0);
    const s32 device = w.run(command_buffer().to(0, 25, command_buffer::words(0, 0x66)));
    ASSERT_GT(device, 0);
    const s32 dsa = w.run(command_buffer().to(0, 81));
    ASSERT_GT(dsa, 0);
    // The next line takes the name of the first factory, so the list must not be empty.
    ASSERT_FALSE(w.ws->anim_executor_factories.empty());
    const s32 anim = w.run(command_buffer().to(0, 24, counted_text(w.ws->anim_executor_factories[0].first)));
    ASSERT_GT(anim, 0);
    // Some commands name a group by its server-wide id and others by its session handle. The two
    // numbers differ, and the rows use whichever the command looks up.
    const u32 group_id = w.client->get_object(static_cast<u32>(group))->id;
    struct row {
        const char *name;
        u32 handle;
        u16 op;
        std::vector<u8> data;
        s32 whole; // the answer with all of the data; any_but_short: any other than -6
    };
    // A marker that no row expects as a real answer. It serves commands whose result is a new
    // handle or depends on what earlier rows did.
    constexpr s32 any_but_short = INT32_MIN;
    const auto window = static_cast<u32>(win);
    const auto grp = static_cast<u32>(group);
    const auto dev = static_cast<u32>(device);
    // The rows share one session and run in order. The animation created with answer 1 is the one
    // that the next two rows command and destroy, and the message is sent before it is fetched.
    // The data of a row must end exactly where one accepted shape ends, or cutting a byte would
    // not make it too short.
    const row rows[] = {
        {"set keyboard repeat rate", 0, 17, command_buffer::words(400000, 50000), 0},
        {"window group, client handle and focus", 0, 21, command_buffer::words(8, 1), any_but_short},
        {"window group, with parent and device", 0, 21, command_buffer::words(9, 1, 0, 0), any_but_short},
        {"drawable window", 0, 22, command_buffer::words(group, 0x52, 0, 0), any_but_short},
        {"screen device", 0, 25, command_buffer::words(0), any_but_short},
        {"sprite", 0, 26, command_buffer::words(window, 1, 2), any_but_short},
        {"window-server bitmap", 0, 30, command_buffer::words(0x40001), -8},
        {"group count", 0, 31, command_buffer::words(0), any_but_short},
        {"group list, priority and count", 0, 33, command_buffer::words(0, 0), 0},
        {"group list with screen", 0, 33, command_buffer::words(0, 0, 0), 0},
        {"group list, all priorities, with screen", 0, 34, command_buffer::words(0, 0, 0), 0},
        {"group chain list with screen", 0, 89, command_buffer::words(0, 0, 0), 0},
        {"group chain list, all priorities", 0, 90, command_buffer::words(0, 0), 0},
        {"group ordinal position", 0, 35, command_buffer::words(group_id, 0), 0},
        {"group handle", 0, 36, command_buffer::words(group_id), 7},
        {"group ordinal priority", 0, 37, command_buffer::words(group_id), 0},
        {"group thread id", 0, 38, command_buffer::words(group_id), 0},
        {"group name", 0, 39, command_buffer::words(group_id, 3), any_but_short},
        {"focus group of a screen", 0, 40, command_buffer::words(0), any_but_short},
        {"find group by name", 0, 43, command_buffer::words(0, 0, 0), any_but_short},
        {"find group by thread", 0, 44, command_buffer::words(0, 0, 1, 0), any_but_short},
        {"message to a group", 0, 61, command_buffer::words(group_id, 0x1234, 2, message_at), 0},
        {"fetch a message", 0, 79, command_buffer::words(group_id), 0},
        {"default mode colours", 0, 63, command_buffer::words(-1), 0},
        {"colour mode list", 0, 64, command_buffer::words(-1), any_but_short},
        {"set pointer area", 0, 68, command_buffer::words(0, 1, 2, 30, 40), 0},
        {"set pointer cursor mode", 0, 70, command_buffer::words(1), 0}, // the client has the focus
        {"set pointer cursor position", 0, 74, command_buffer::words(5, 6), 0},
        {"group focus", grp, 37, command_buffer::words(1), 0},
        {"group key capture", grp, 40, command_buffer::words(0, 0, 'a', 1), any_but_short},
        {"group key up and down capture", grp, 42, command_buffer::words(0, 0, 'b', 1), any_but_short},
        {"group text cursor", grp, 46, command_buffer::words(window, 1, 2), 0},
        {"group name from a descriptor", grp, 62, command_buffer::words(0, name_at), 0},
        {"device screen mode", dev, 19, command_buffer::words(0), 0},
        {"device mode size, twips, rotation", dev, 20, command_buffer::words(0), 0},
        {"device mode size and rotation", dev, 21, command_buffer::words(0), 0},
        {"device app screen mode", dev, 34, command_buffer::words(0), 0},
        {"device mode display mode", dev, 41, command_buffer::words(0), any_but_short},
        {"device mode dynamic", dev, 54, command_buffer::words(0), any_but_short},
        {"direct access request", static_cast<u32>(dsa), 1, command_buffer::words(window), any_but_short},
        {"direct access region", static_cast<u32>(dsa), 3, command_buffer::words(1000), any_but_short},
        {"animation create", static_cast<u32>(anim), 0, command_buffer::words(window, 0), 1},
        {"animation command", static_cast<u32>(anim), 2, command_buffer::words(1, 42), 0},
        {"animation destroy", static_cast<u32>(anim), 3, command_buffer::words(1), 0},
        {"window ordinal position", window, 5, command_buffer::words(0), 0},
        {"window ordinal position and priority", window, 6, command_buffer::words(0, 2), 0},
        {"window priority", window, 7, command_buffer::words(3), 0},
        {"window modifier notifier", window, 80, command_buffer::words(0xFF, 1), 0},
        {"window fade", window, 92, {0x10, 0xF0, 0x04}, 0},
        {"context activation", static_cast<u32>(gc), 1, command_buffer::words(window), 0},
        {"begin redraw of a rectangle", window, 17, command_buffer::words(0, 0, 10, 10), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // One byte less is the nearest miss: a single word becomes 3 bytes, and four words become
        // 15, which must not pass for the shorter shape of two words. A row needs at least one
        // byte of data, or the range would be invalid.
        std::vector<u8> cut(r.data.begin(), r.data.end() - 1);
        const std::size_t objects = live_objects(*w.client);
        EXPECT_EQ(w.run(command_buffer().to(r.handle, r.op, cut)), -6);
        EXPECT_EQ(live_objects(*w.client), objects);
        // The same command in full, straight after the short one, shows that the -6 came from the
        // length and not from the handle or the state.
        const s32 answer = w.run(command_buffer().to(r.handle, r.op, r.data));
        if (r.whole == any_but_short) {
            EXPECT_NE(answer, -6);
        } else {
            EXPECT_EQ(answer, r.whole);
        }
    }
    epoc::screen *scr = w.ws->get_screens();
    EXPECT_EQ(scr->pointer_cursor_pos, vec2(5, 6));
    // The row sent edges and the screen keeps a corner and a size: 1, 2, 30, 40 becomes the corner
    // (1, 2) with 30 - 1 = 29 across and 40 - 2 = 38 down.
    EXPECT_EQ(scr->pointer_areas.at(0), rect(vec2(1, 2), vec2(29, 38)));
    u64 initial = 0;
    u64 interval = 0;
    w.ws->get_keyboard_repeat_rate(initial, interval);
    EXPECT_EQ(initial, 400000u);
    EXPECT_EQ(interval, 50000u);
    auto *g = dynamic_cast<epoc::window_group *>(w.client->get_object(grp));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->name, u"Renamed");
}

// The shorter shapes some commands have, each with what it means.
TEST(window_client, short_shapes_that_commands_have_mean_their_defaults) {
    window_test::session_world w;
    reply_buffer(w, 64);
    const s32 group = w.run(command_buffer().to(0, 21, command_buffer::words(7, 1)));
    ASSERT_GT(group, 0);
    auto *g = dynamic_cast<epoc::window_group *>(w.client->get_object(static_cast<u32>(group)));
    ASSERT_NE(g, nullptr);
    epoc::screen *scr = w.ws->get_screens();
    ASSERT_NE(scr, nullptr);

    // A group of client handle and focus word alone hangs under the focus
    // screen's root, with no parent looked up.
    EXPECT_EQ(g->parent, scr->root.get());
    EXPECT_TRUE(g->flags & epoc::window::flag_focus_receiveable);
    EXPECT_FALSE(w.logs.contains("Use root"));

    // A screen device: no data means screen 0, under 8 bytes a client value
    // of 0, 8 bytes the value given.
    struct device_row {
        const char *name;
        std::vector<u8> data;
        u32 creation_word;
    };
    const device_row devices[] = {
        {"no data", {}, 0},
        {"screen word", command_buffer::words(0), 0},
        {"screen word and 2 bytes", {0, 0, 0, 0, 0x55, 0x55}, 0},
        {"screen word and client value", command_buffer::words(0, 0x55), 0x55},
    };
    for (const device_row &r : devices) {
        SCOPED_TRACE(r.name);
        const s32 handle = w.run(command_buffer().to(0, 25, r.data));
        ASSERT_GT(handle, 0);
        auto *d = dynamic_cast<epoc::screen_device *>(w.client->get_object(static_cast<u32>(handle)));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->scr, scr);
        EXPECT_EQ(d->creation_word, r.creation_word);
    }

    // A group list of priority and count alone lists screen 0.
    EXPECT_EQ(w.run(command_buffer().to(0, 33, command_buffer::words(0, 4))), 1);
    EXPECT_EQ(w.h.mem.word(reply_at + 8), g->id);
    EXPECT_EQ(w.run(command_buffer().to(0, 33, command_buffer::words(0, 4, 9))), 0) << "screen 9 has no groups";

    // The focus group: without data that of the focus screen. The default
    // owning group: under 4 bytes that of the session's own screen.
    EXPECT_EQ(w.run(command_buffer().to(0, 40)), static_cast<s32>(g->id));
    // Asked before and after the group's op 64 on the next line, so that the second answer is
    // known to come from that command. Two bytes are too few for a screen word.
    EXPECT_EQ(w.run(command_buffer().to(0, 41, {0, 0})), 0) << "none yet";
    EXPECT_EQ(w.run(command_buffer().to(static_cast<u32>(group), 64)), 0);
    EXPECT_EQ(w.run(command_buffer().to(0, 41, {0, 0})), static_cast<s32>(g->id));

    // Begin redraw without data redraws the whole window.
    const s32 win = w.run(command_buffer().to(0, 22, command_buffer::words(group, 0x51, 0, 0)));
    ASSERT_GT(win, 0);
    auto *canvas = dynamic_cast<epoc::redraw_msg_canvas *>(w.client->get_object(static_cast<u32>(win)));
    ASSERT_NE(canvas, nullptr);
    // The size is set before the redraw starts, so that "the whole window" is a known rectangle to
    // compare with.
    ASSERT_EQ(w.run(command_buffer().to(static_cast<u32>(win), 9, command_buffer::words(30, 20))), 0);
    ASSERT_EQ(w.run(command_buffer().to(static_cast<u32>(win), 17)), 0);
    EXPECT_EQ(canvas->redraw_rect, rect(vec2(0, 0), vec2(30, 20)));

    // An event-ready request of fewer than 4 bytes is the flush itself,
    // left open until an event comes.
    while (w.client->events.size() != 0) {
        w.client->events.get_event();
    }
    EXPECT_EQ(w.run(command_buffer().to(0, 5, {1, 2, 3})), 0x7EADBEEF);
}

TEST(window_client, handles_reuse_the_first_free_slot_with_a_new_instance) {
    session_world sw(12, newest);
    const u32 a = sw.add_probe("a");
    const u32 b = sw.add_probe("b");
    const u32 c = sw.add_probe("c");
    // The low half of a handle is the slot, counted from 1, and the high half is the instance,
    // counted up with each object added. On a fresh table the two run together.
    EXPECT_EQ(a, 0x10001u);
    EXPECT_EQ(b, 0x20002u);
    EXPECT_EQ(c, 0x30003u);
    ASSERT_TRUE(sw.client->delete_object(b));
    EXPECT_EQ(sw.client->get_object(b), nullptr);
    const u32 d = sw.add_probe("d");
    // The freed slot 2 is used again, but with instance 4. The old handle 0x20002 then names the
    // right slot with the wrong instance and finds nothing.
    EXPECT_EQ(d, 0x40002u);
    EXPECT_EQ(sw.client->get_object(b), nullptr) << "stale";
    ASSERT_NE(sw.client->get_object(d), nullptr);
    EXPECT_EQ(static_cast<probe_obj *>(sw.client->get_object(d))->name, "d");
    EXPECT_EQ(sw.client->handle_of(sw.client->get_object(d)), d);
    // Slot 0 is no slot, as counting starts at 1, and 0x10009 names slot 9 in a table of three.
    // Both are refused without harm to the others.
    EXPECT_FALSE(sw.client->delete_object(0));
    EXPECT_FALSE(sw.client->delete_object(0x10009));
    // Object ids come from the server, from 1, whatever the session.
    EXPECT_EQ(sw.client->get_object(a)->id, 1u);
    // Ids are not handed out again: the deleted object had 2, and the one that took its slot has
    // 4.
    EXPECT_EQ(sw.client->get_object(d)->id, 4u);
}

TEST(window_client, a_table_needing_slot_65536_refuses_with_no_memory) {
    session_world sw(12, newest);
    for (std::size_t i = 0; i < epoc::window_server_client::max_objects; ++i) {
        ASSERT_NE(sw.add_probe("x"), 0u) << i;
    }
    // Slots 1 to 0xFFFF are all that the low 16 bits of a handle can name. Slot 65536 would spill
    // over into the instance half.
    EXPECT_EQ(sw.client->objects.size(), 0xFFFFu);
    std::unique_ptr<epoc::window_client_obj> more = std::make_unique<probe_obj>(sw.client, "more");
    EXPECT_EQ(sw.client->add_object(more), 0u);
    EXPECT_NE(more, nullptr) << "the caller keeps what was refused";

    // Through a creating command: completed -4, nothing stored.
    struct creator : probe_obj {
        using probe_obj::probe_obj;
        bool execute_command(service::ipc_context &ctx, ws_cmd &) override {
            // The new object is offered to a table that has no slot left, so the helper has to
            // answer the request itself and let the object go.
            client->add_object_and_complete(ctx, std::make_unique<probe_obj>(client, "made"));
            return false;
        }
    };
    // One slot freed for the creating object: the table is full again after it.
    ASSERT_TRUE(sw.client->delete_object(sw.client->handle_of(sw.client->objects[0].get())));
    std::unique_ptr<epoc::window_client_obj> maker = std::make_unique<creator>(sw.client, "maker");
    const u32 maker_handle = sw.client->add_object(maker);
    ASSERT_NE(maker_handle, 0u);
    sw.flush(command_buffer{}.to(maker_handle, 40));
    EXPECT_EQ(sw.w.status(), -4);
    // The size is the same as before the command, so the refused object has not made the table
    // grow.
    EXPECT_EQ(sw.client->objects.size(), 0xFFFFu);
}

TEST(window_server_functions, init_connect_and_ready_requests) {
    session_world sw(12, newest);
    // Init twice: the same session-derived value, one initialisation.
    sw.w.send(sw.ss, window_server::function_init, ipc_arg(0, 0));
    EXPECT_EQ(static_cast<u32>(sw.w.status()), sw.session_handle());
    EXPECT_TRUE(sw.ws->loaded.load());
    // Held across the second init: the same address afterwards shows that the screens were not
    // built anew.
    epoc::screen *first = sw.ws->get_screens();
    sw.w.send(sw.ss, window_server::function_init, ipc_arg(0, 0));
    EXPECT_EQ(static_cast<u32>(sw.w.status()), sw.session_handle());
    EXPECT_EQ(sw.ws->get_screens(), first);
    EXPECT_EQ(sw.ws->get_current_focus_screen_config(), &first->config);

    // A second connect on the same session keeps the first client.
    epoc::window_server_client *before = sw.client;
    sw.w.send(sw.ss, -1, ipc_arg(0, 0));
    EXPECT_EQ(sw.ws->get_client(sw.ss->unique_id()), before);

    // A synchronous unknown function completes 0; an asynchronous one -5.
    sw.w.send(sw.ss, 3, ipc_arg(0, 0));
    EXPECT_EQ(sw.w.status(), 0);
    // Bit 16 marks an asynchronous function, and the warning names the number without it: 0x10007
    // is logged as 7.
    sw.w.send(sw.ss, 0x10007, ipc_arg(0, 0));
    EXPECT_EQ(sw.w.status(), -5);
    EXPECT_TRUE(sw.w.log.contains("Unhandle async code: 7"));

    // Event ready on an empty queue stays pending until an event comes.
    const s32 signals = sw.w.signals();
    sw.w.send(sw.ss, 0x10005, ipc_arg(0, 0));
    EXPECT_EQ(static_cast<u32>(sw.w.status()), pending);
    EXPECT_EQ(sw.w.signals(), signals);
    // Queuing completes the waiting request but does not take the event out. It is still there for
    // the second request, which is why that one completes at once.
    sw.client->events.queue_event(epoc::event(1, epoc::event_code_key));
    EXPECT_EQ(sw.w.status(), 0);
    EXPECT_EQ(sw.w.signals(), signals + 1);
    // With an event queued it completes at once.
    sw.w.send(sw.ss, 0x10005, ipc_arg(0, 0));
    EXPECT_EQ(sw.w.status(), 0);
    EXPECT_EQ(sw.w.signals(), signals + 2);

    // Redraw ready is kept the same way; the window that queues a redraw
    // answers it.
    sw.w.send(sw.ss, 0x10009, ipc_arg(0, 0));
    EXPECT_EQ(static_cast<u32>(sw.w.status()), pending);
    {
        // A window of the session's own, gone before the session is.
        epoc::window win(sw.client, nullptr, nullptr, epoc::window_kind::client);
        win.client_handle = 0x55;
        sw.client->queue_redraw(&win, rect(vec2(1, 2), vec2(10, 20)), 0);
        EXPECT_TRUE(sw.client->redraws.complete_notify(0));
        EXPECT_EQ(sw.w.status(), 0);
        EXPECT_EQ(sw.w.signals(), signals + 3);
        const auto redraw = sw.client->redraws.get_event();
        ASSERT_TRUE(redraw);
        EXPECT_EQ(redraw->handle, 0x55u);
        // The event carries edges and not a size: the corner (1, 2) with 10 by 20 gives a right
        // edge of 1 + 10 = 11 and a bottom of 2 + 20 = 22.
        EXPECT_EQ(redraw->right, 11);
        EXPECT_EQ(redraw->bottom, 22);
    }

    // Disconnect destroys the client.
    sw.w.send(sw.ss, -2, ipc_arg(0, 0));
    EXPECT_EQ(sw.ws->get_client(sw.ss->unique_id()), nullptr);
}

TEST(window_server_functions, a_screen_asked_for_first_runs_the_base_initialisation) {
    session_world sw(12, newest);
    // Connecting alone does not initialise the server. The call for screen -1 below does, and it
    // answers the screen that has the focus.
    EXPECT_FALSE(sw.ws->loaded.load());
    epoc::screen *scr = sw.ws->get_screen(-1);
    ASSERT_NE(scr, nullptr);
    EXPECT_TRUE(sw.ws->loaded.load());
    EXPECT_EQ(sw.ws->focus_screen, scr);
    u64 initial = 0;
    u64 interval = 0;
    // The rate here is the one the initialisation sets, as this session has sent no command to
    // change it.
    sw.ws->get_keyboard_repeat_rate(initial, interval);
    EXPECT_EQ(initial, 300000u);
    EXPECT_EQ(interval, 100000u);
}

TEST(window_client, capture_keys_of_priority_0_rank_above_the_queue) {
    session_world sw(12, newest);
    epoc::event_capture_key_notifier first;
    first.keycode = 65;
    epoc::event_capture_key_notifier second = first;
    // The numbers returned are ids given out in order, and they differ although the two notifiers
    // were filled in alike.
    EXPECT_EQ(sw.client->add_capture_key_notifier_to_server(first), 1u);
    EXPECT_EQ(sw.client->add_capture_key_notifier_to_server(second), 2u);
    const auto &queue = sw.ws->key_capture_notifiers.at(65);
    ASSERT_EQ(queue.size(), 2u);
    // The later capture of a key wins, because it is placed one above the current top: the second
    // one on key 65 stands at 1. Keys have separate queues, so the first one on key 66 stays at 0.
    EXPECT_EQ(queue.top()->id, 2u);
    EXPECT_EQ(queue.top()->priority, 1u);
    epoc::event_capture_key_notifier other;
    other.keycode = 66;
    other.priority = 0;
    sw.client->add_capture_key_notifier_to_server(other);
    EXPECT_EQ(sw.ws->key_capture_notifiers.at(66).top()->priority, 0u);
}

// Region arguments read straight from host copies: the union of many
// rectangles is exact and disjoint, and what a screen cannot hold is
// refused before it is built.
namespace region_args {

constexpr u64 screen_pixels = 240 * 320;

// Builds the command around a count that agrees with the edges and passes the edges as the
// argument, with no session or guest memory. The command points at the local count, which is
// enough because it is read before this function returns.
std::optional<common::region> read(const std::vector<s32> &edges, u64 limit = screen_pixels) {
    s32 count = static_cast<s32>(edges.size() / 4);
    ws_cmd cmd;
    cmd.cmd_len = 4;
    cmd.data_ptr = &count;
    return epoc::read_region_rects(cmd, reinterpret_cast<const u8 *>(edges.data()), edges.size() * 4, limit);
}

// Coverage of every pixel of a w x h area, as the rectangles put it.
std::vector<int> coverage(const std::vector<rect> &rects, s32 w, s32 h) {
    std::vector<int> out(static_cast<std::size_t>(w) * h, 0);
    for (const rect &r : rects) {
        // Rectangles are clipped to the area so that none writes outside the vector. Right and
        // bottom edges are not part of a rectangle.
        for (s32 y = std::max(r.top.y, 0); y < std::min(r.top.y + r.size.y, h); ++y) {
            for (s32 x = std::max(r.top.x, 0); x < std::min(r.top.x + r.size.x, w); ++x) {
                // Counting, where a mark would do for the union, is what shows overlap: a pixel
                // covered by two pieces comes out as 2.
                ++out[static_cast<std::size_t>(y) * w + x];
            }
        }
    }
    return out;
}

} // namespace region_args

TEST(window_client, a_region_of_many_rectangles_is_their_exact_disjoint_union) {
    using namespace region_args;
    // A fixed seed gives the same rectangles on each run, so a failure can be repeated. Unsigned
    // arithmetic wraps by definition, and the values are taken from the upper bits. The sequence
    // goes on from one count to the next.
    u32 seed = 7;
    const auto next = [&seed](u32 n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<s32>((seed >> 16) % n);
    };
    for (const std::size_t count : {std::size_t{10}, std::size_t{65}, std::size_t{600}}) {
        SCOPED_TRACE(count);
        std::vector<s32> edges;
        std::vector<rect> input;
        for (std::size_t i = 0; i < count; ++i) {
            const s32 x = next(90), y = next(90);
            // Sizes run from -1 to 10. Those of 0 or less are still sent but left out of the
            // expected input, as they cover nothing. The farthest edge is 89 + 10 = 99, so an area
            // of 110 by 110 holds them all.
            const s32 w = next(12) - 1, h = next(12) - 1; // some empty
            edges.insert(edges.end(), {x, y, x + w, y + h});
            if (w > 0 && h > 0) {
                input.push_back(rect(vec2(x, y), vec2(w, h)));
            }
        }
        const auto region = read(edges);
        ASSERT_TRUE(region);
        const std::vector<int> want = coverage(input, 110, 110);
        const std::vector<int> got = coverage(region->rects_, 110, 110);
        for (std::size_t p = 0; p < want.size(); ++p) {
            // The input may cover a pixel many times and the region must cover it once, so the
            // expected count is reduced to 1 or 0. This one comparison checks both the exact union
            // and that no pieces overlap.
            ASSERT_EQ(got[p], want[p] ? 1 : 0) << "pixel " << p % 110 << "," << p / 110;
        }
    }
}

TEST(window_client, a_region_past_what_the_screen_holds_is_refused_before_it_is_built) {
    using namespace region_args;
    // Makes one-pixel rectangles row by row. With the checker pattern only pixels with an even x +
    // y are taken; none of these shares an edge with another, so no two can be merged.
    const auto grid = [](s32 w, s32 h, bool checker) {
        std::vector<s32> edges;
        for (s32 y = 0; y < h; ++y) {
            for (s32 x = 0; x < w; ++x) {
                if (!checker || (x + y) % 2 == 0) {
                    edges.insert(edges.end(), {x, y, x + 1, y + 1});
                }
            }
        }
        return edges;
    };
    // A pixel each over the whole screen: one rectangle.
    auto region = read(grid(240, 320, false));
    ASSERT_TRUE(region);
    ASSERT_EQ(region->rects_.size(), 1u);
    EXPECT_EQ(region->rects_[0], rect(vec2(0, 0), vec2(240, 320)));
    // Half the pixels: a piece each.
    region = read(grid(240, 320, true));
    ASSERT_TRUE(region);
    EXPECT_EQ(region->rects_.size(), 240u * 320 / 2);
    // One more rectangle than the screen has pixels.
    std::vector<s32> more = grid(240, 320, false);
    // The extra rectangle covers a pixel that is covered already, so the union would still be a
    // single piece. It is the count of 76801 against 76800 that gets it refused.
    more.insert(more.end(), {0, 0, 1, 1});
    EXPECT_FALSE(read(more));
    // Few rectangles whose pieces the screen cannot hold: 300 columns
    // crossing 300 rows.
    std::vector<s32> crossing;
    // The 600 rectangles are far below the limit, but cut along the rows they make 300 full bands
    // and, in each of the 300 gaps between, 300 separate column pieces: 300 + 300 x 300 = 90300,
    // more than 76800.
    for (s32 i = 0; i < 300; ++i) {
        crossing.insert(crossing.end(), {i * 2, 0, i * 2 + 1, 600});
        crossing.insert(crossing.end(), {0, i * 2, 600, i * 2 + 1});
    }
    EXPECT_FALSE(read(crossing));
}

// A million rectangles (16 MB of argument) under `ulimit -v 4194304`: the
// count alone refuses them, with nothing allocated for them.
TEST(window_client, a_million_rectangle_region_fails_within_the_memory_budget) {
    using namespace region_args;
    const auto work = [] {
        std::vector<s32> edges(4'000'000);
        for (std::size_t i = 0; i < edges.size(); i += 4) {
            // Rectangle number i / 4 becomes one pixel of a 1000 by 1000 square: i = 4004 is
            // number 1001, at x = 1 and y = 1. They would unite into one piece, so a refusal
            // cannot come from the size of the result.
            const s32 x = static_cast<s32>(i / 4 % 1000), y = static_cast<s32>(i / 4 / 1000);
            edges[i] = x;
            edges[i + 1] = y;
            edges[i + 2] = x + 1;
            edges[i + 3] = y + 1;
        }
        // 0 stands for refused and 1 for accepted, so the work reports its outcome as a plain
        // number.
        return read(edges) ? 1 : 0;
    };
    test::expect_within_budget(work);
}

TEST(window_client, orientation_numbers) {
    // Quarter turns give the degrees divided by 90. Other angles answer 0, and a negative one is
    // not wrapped round: -90 is 0 and not the 3 of 270.
    for (const auto &[deg, n] : {std::pair{0, 0}, {90, 1}, {180, 2}, {270, 3}, {45, 0}, {-90, 0}}) {
        EXPECT_EQ(epoc::number_to_orientation(deg), n) << deg;
    }
}

} // namespace
