// Window-group queries, events and messages between two sessions, from
// synthesized command buffers: listing and counting, look-ups by id, name
// and thread, events and key input sent to other sessions' groups, messages
// and the hostile forms of each.

#include "window_world.h"

#include <services/context.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <support/harness.h>
#include <support/log_capture.h>
#include <system/epoc/security.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tavrin;
using window_test::command_buffer;

namespace {

constexpr u32 session_handle = 0; // clients made without a kernel session

// Opcode numbers are read per target: 40 is op_focus_group when sent to session_handle but
// group_capture_key when sent to a group's handle. The op_ names go to the session and the group_
// names to a group, so a mix-up of handles still yields a known command, just a different one.
enum op : u16 {
    op_create_window_group = 21,
    op_create_window_base = 22,
    op_count_groups = 31,
    op_count_all_groups = 32,
    op_group_list = 33,
    op_group_list_all = 34,
    op_set_ordinal_position = 35,
    op_group_handle = 36,
    op_group_priority = 37,
    op_group_thread_id = 38,
    op_group_name = 39,
    op_focus_group = 40,
    op_default_owning = 41,
    op_send_event = 42,
    op_find_group = 43,
    op_find_group_thread = 44,
    op_add_raw_event = 57,
    op_send_message = 61,
    op_add_key_event = 65,
    op_send_event_all = 66,
    op_fetch_message = 79,
    op_send_event_one_per_client = 85,
    op_group_chain = 89,
    op_group_chain_all = 90,
    op_clear_redraw_stores = 92,
    group_default_owning = 64,
    group_capture_key = 40,
};

// Flags word: argument i's type in bits 3i to 3i+2; 4 an 8-bit descriptor,
// 5 a 16-bit one.
constexpr u32 des8_arg1 = 4u << 3;
// 5 << 3 is 40, binary 101 000: bits 3 to 5 hold type 5 for argument 1, and argument 0's bits stay
// 0.
constexpr u32 des16_arg1 = 5u << 3;

// The capability is a bit position, so the 1 is widened to 64 bits before the shift; a plain int
// would overflow for high positions.
u64 sw_event_caps() { return u64{1} << static_cast<int>(epoc::capability::sw_event); }

// One session: its process and thread, the message its batches come in and
// a corner of guest memory for its status word and descriptors.
struct session {
    // The process and thread are plain pointers that a session does not own, while the message and
    // client below are owned and go away with it.
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    std::unique_ptr<ipc_msg> msg;
    std::unique_ptr<epoc::window_server_client> client;
    // The three areas are fixed offsets from here. With base 0x10000 the status word is at
    // 0x10000, the reply at 0x10100 and the constant data at 0x11000, which leaves 0xF00 bytes for
    // a reply with its header and 0x3000 for data before the next session's 0x14000. Larger
    // payloads need a new layout.
    address base = 0;

    address status() const { return base; }
    address reply() const { return base + 0x100; } // a modifiable buffer
    address data() const { return base + 0x1000; } // a constant one
};

// Member order matters, as destruction runs backwards: the sessions go first, then the driver,
// then the kernel harness, and the log capture last, so logging during teardown still has its
// capture. The server's callback keeps a pointer to this object, so a query_world must stay where
// it was built.
struct query_world {
    test::log_capture logs;
    kernel::test::kernel_harness h;
    window_test::recording_driver driver;
    drivers::graphics_driver *drv = &driver;
    window_server *ws = nullptr;
    session a;
    session b;

    // The harness takes the system generation from os. The tests see its effect in thread ids: 8
    // bytes with the default 12, 4 bytes with 6.
    explicit query_world(int os = 12)
        : h(os) {
        // The callback reads drv at each call instead of copying the driver's address, which lets
        // the destructor withdraw the driver later. The server must exist before open(), which
        // hands ws to each client.
        ws = h.kern->create<window_server>(nullptr, [this]() { return drv; });
        open(a, "Alpha", 0x10000);
        open(b, "Beta", 0x14000);
    }

    // Clients are dropped by hand while the server and kernel are still alive. Clearing drv then
    // makes the server's callback return null, because driver is destroyed before the harness.
    ~query_world() {
        a.client.reset();
        b.client.reset();
        drv = nullptr;
    }

    // The order is fixed by what each step uses: the message needs the thread, status() needs
    // base, and the client needs both the thread and the server.
    void open(session &s, const std::string &name, address base) {
        s.pr = h.make_process(name);
        s.thr = h.keep(h.make_thread(s.pr, "Main"));
        s.msg = std::make_unique<ipc_msg>(s.thr);
        s.base = base;
        s.msg->request_sts = s.status();
        s.client = std::make_unique<epoc::window_server_client>(ws, nullptr, s.thr, epoc::version{1, 0, 152});
    }

    // One batch from session s; the status word it left.
    s32 run(session &s, const command_buffer &buffer) {
        // Tests switch between the two sessions freely, so the sender's thread is made the running
        // one before each batch.
        h.run_as(s.thr);
        return window_test::run_batch(h, *s.client, *s.msg, buffer.bytes);
    }

    // A batch of one command, so the status word is that command's own result. The argument set by
    // reply_buffer() is not touched here; a test that wants a fresh reply must call reply_buffer()
    // again.
    s32 call(session &s, u16 opcode, const std::vector<u8> &data = {}) {
        return run(s, command_buffer().to(session_handle, opcode, data));
    }

    // A group is known by three numbers: the client_handle chosen here, which comes back in events
    // and from op_group_handle; the server handle returned by the command, which is the target for
    // group commands; and its id, which the queries take.
    epoc::window_group *make_group(session &s, u32 client_handle, bool focus = true) {
        const s32 handle = call(s, op_create_window_group, command_buffer::words(client_handle, focus ? 1 : 0));
        EXPECT_GT(handle, 0);
        // The cast gives null if the handle names no window group, and a failed EXPECT_GT above
        // does not stop the method.
        return dynamic_cast<epoc::window_group *>(s.client->get_object(static_cast<u32>(handle)));
    }

    // A modifiable 8-bit buffer (kind 3) of max bytes as argument 1,
    // filled with 0xEE so that untouched bytes show.
    void reply_buffer(session &s, u32 max, u32 flags = des8_arg1) {
        // The first word holds the kind in its top four bits and the current length below, so the
        // buffer starts out as 0x30000000, empty. The maximum follows at +4 and the content at +8.
        h.mem.set_word(s.reply(), (3u << 28) | 0);
        h.mem.set_word(s.reply() + 4, max);
        std::vector<u8> fill(max, 0xEE);
        if (max) {
            // A failed assertion leaves only this method, not the test, and the message then keeps
            // its earlier flags and argument.
            ASSERT_TRUE(h.mem.write(s.reply() + 8, fill.data(), max));
        }
        // The flags word is replaced whole, so it describes argument 1 alone at this point.
        s.msg->args.flags = flags;
        s.msg->args.args[1] = static_cast<s32>(s.reply());
    }

    // The mask strips the kind: 0x3000000C reads as 12. The length counts bytes in an 8-bit buffer
    // and characters in a 16-bit one.
    u32 reply_length(session &s) { return h.mem.word(s.reply()) & 0xFFFFFF; }
    // Reads n words from the content whatever length the reply claims, so callers check
    // reply_length() as well.
    std::vector<u32> reply_words(session &s, u32 n) {
        std::vector<u32> out(n);
        for (u32 i = 0; i < n; ++i) {
            out[i] = h.mem.word(s.reply() + 8 + i * 4);
        }
        return out;
    }

    // A constant 8-bit descriptor (kind 0) at s.data().
    void put_data(session &s, const std::vector<u8> &bytes) {
        // Kind 0 leaves the top bits clear, so the first word is simply the size. A constant
        // descriptor has no maximum word, which is why its content starts at +4 and not at +8.
        h.mem.set_word(s.data(), static_cast<u32>(bytes.size()));
        if (!bytes.empty()) {
            ASSERT_TRUE(h.mem.write(s.data() + 4, bytes.data(), static_cast<u32>(bytes.size())));
        }
    }

    // Takes the events out in queue order and leaves the queue empty. Tests also call it right
    // after making groups, to throw away events from the setup so that later counts cover only the
    // command under test.
    std::vector<epoc::event> drain(session &s) {
        std::vector<epoc::event> out;
        while (s.client->events.size() != 0) {
            out.push_back(s.client->events.get_event());
        }
        return out;
    }

    epoc::screen *screen() { return ws->get_screens(); }
};

// The data of ops 42, 66 and 85: a group id, 4 unused bytes and the event.
std::vector<u8> event_command(u32 group_id, const epoc::event &evt) {
    // The event follows the 8-byte head as a raw copy of the structure, so a full command is 8 +
    // sizeof(evt) bytes and anything shorter is refused.
    std::vector<u8> data = command_buffer::words(group_id, 0);
    const u8 *p = reinterpret_cast<const u8 *>(&evt);
    data.insert(data.end(), p, p + sizeof(evt));
    return data;
}

epoc::event key_event(u32 code) {
    // The handle 0x1234 matches no group in these tests; delivery replaces it with the receiving
    // group's own.
    epoc::event evt(0x1234, epoc::event_code_key);
    evt.key_evt = epoc::key_event{code, 30, 0, 0};
    return evt;
}

std::vector<u8> find_command(u32 previous, s32 offset, const std::u16string &pattern) {
    // The third word is the pattern's length in characters, while the text takes two bytes for
    // each. For u"app" that is a length of 3 and 12 + 6 = 18 bytes.
    std::vector<u8> data = command_buffer::words(previous, offset, static_cast<u32>(pattern.size()));
    const u8 *p = reinterpret_cast<const u8 *>(pattern.data());
    data.insert(data.end(), p, p + pattern.size() * 2);
    return data;
}

TEST(window_group_queries, lists_write_at_most_what_was_asked_the_reply_holds_and_exists) {
    query_world w;
    std::vector<u32> ids;
    for (u32 i = 0; i < 5; ++i) {
        // Groups alternate between the sessions, three in a and two in b, so a list asked for by a
        // must also hold b's groups.
        ids.push_back(w.make_group(i % 2 ? w.b : w.a, 0x10 + i)->id);
    }
    // Front-most first: the last made is in front.
    const std::vector<u32> front_to_back(ids.rbegin(), ids.rend());

    struct row {
        const char *name;
        s32 count;
        u32 reply_bytes;
        s32 code;
        // Expected to be the smallest of the count asked for, the reply's room in 4-byte ids, and
        // the five groups that exist. For "reply room for two" that is min(5, 8 / 4, 5) = 2. A
        // negative count writes nothing and returns -6.
        u32 written; // ids
    };
    const row rows[] = {
        {"3 of 5", 3, 64, 3, 3},
        {"more than exist", 7, 64, 5, 5},
        {"10^6", 1000000, 64, 5, 5},
        {"reply room for two", 5, 8, 2, 2},
        {"zero", 0, 64, 0, 0},
        {"negative", -5, 64, -6, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A new buffer for each row, or ids left by the row before could make a reply that wrote
        // nothing look right.
        w.reply_buffer(w.a, r.reply_bytes);
        EXPECT_EQ(w.call(w.a, op_group_list_all, command_buffer::words(0, r.count)), r.code);
        EXPECT_EQ(w.reply_length(w.a), r.written * 4);
        const std::vector<u32> got = w.reply_words(w.a, r.written);
        EXPECT_EQ(got, std::vector<u32>(front_to_back.begin(), front_to_back.begin() + r.written));
        // Nothing past what was written.
        if (r.written * 4 < r.reply_bytes) {
            // Still the 0xEE fill. The row whose reply is exactly full is skipped, since the next
            // word would lie outside the buffer.
            EXPECT_EQ(w.h.mem.word(w.a.reply() + 8 + r.written * 4), 0xEEEEEEEEu);
        }
    }
    EXPECT_EQ(w.call(w.a, op_count_all_groups), 5);

    // A reply that is no descriptor at all.
    w.a.msg->args.args[1] = 0x3FFF0;
    // Only the address differs from a good call; the flags still announce an 8-bit descriptor.
    EXPECT_EQ(w.call(w.a, op_group_list_all, command_buffer::words(0, 3)), -6);
}

TEST(window_group_queries, priorities_screens_and_chains) {
    query_world w;
    epoc::window_group *low = w.make_group(w.a, 1);
    epoc::window_group *high = w.make_group(w.b, 2);
    // Set straight on the object, with no command to reorder the groups. `high` is in front
    // because it was made last.
    high->priority = 1;
    // A child group below `low`: in the walk, but outside the id look-up.
    const s32 child = w.call(w.a, op_create_window_group,
                             command_buffer::words(3, 0, w.a.client->handle_of(low), 0));
    ASSERT_GT(child, 0);
    auto *child_group = dynamic_cast<epoc::window_group *>(w.a.client->get_object(static_cast<u32>(child)));

    EXPECT_EQ(w.call(w.a, op_count_groups, command_buffer::words(1)), 1);
    // The priority has to match exactly: `low` and its child give 2, where "0 or higher" would
    // give 3.
    EXPECT_EQ(w.call(w.a, op_count_groups, command_buffer::words(0)), 2);
    EXPECT_EQ(w.call(w.a, op_count_all_groups), 3);

    w.reply_buffer(w.a, 64);
    EXPECT_EQ(w.call(w.a, op_group_list, command_buffer::words(1, 10)), 1);
    EXPECT_EQ(w.reply_words(w.a, 1), std::vector<u32>{high->id});
    // A third word names the screen; one that does not exist lists nothing.
    EXPECT_EQ(w.call(w.a, op_group_list, command_buffer::words(0, 10, 4)), 0);
    // An answer of 0 could also mean that no group has this priority; the log line shows that the
    // missing screen was the reason.
    EXPECT_TRUE(w.logs.logged("trace", "Screen number 4 doesnt exist"));

    // Children first, each with its parent group's id (0 under the root).
    w.reply_buffer(w.a, 64);
    EXPECT_EQ(w.call(w.a, op_group_chain_all, command_buffer::words(0, 10)), 3);
    EXPECT_EQ(w.reply_length(w.a), 24u);
    // Three pairs of id and parent id, 3 * 8 = 24 bytes: high under the root, the child under low,
    // then low under the root. The returned 3 counts pairs, not words.
    EXPECT_EQ(w.reply_words(w.a, 6), (std::vector<u32>{high->id, 0, child_group->id, low->id, low->id, 0}));
    EXPECT_EQ(w.call(w.a, op_group_chain, command_buffer::words(0, -1)), -6);

    // Child groups are not found by id.
    EXPECT_EQ(w.call(w.a, op_group_handle, command_buffer::words(child_group->id)), -1);
    // The answer is the client handle that b chose in make_group(), not the server's handle.
    EXPECT_EQ(w.call(w.a, op_group_handle, command_buffer::words(high->id)), 2);
    EXPECT_EQ(w.call(w.a, op_group_priority, command_buffer::words(high->id)), 1);
    EXPECT_EQ(w.call(w.a, op_group_priority, command_buffer::words(999)), -1);
    EXPECT_TRUE(w.logs.logged("trace", "Can't find group with id 999"));
}

TEST(window_group_queries, names_focus_owning_and_order) {
    query_world w;
    epoc::window_group *g1 = w.make_group(w.a, 0x1A);
    epoc::window_group *g2 = w.make_group(w.b, 0x2B);

    // Name cut to the maximum; a negative maximum is the whole name.
    w.reply_buffer(w.a, 64, des16_arg1);
    // The result is 0 on success, not a length; the length of the name is found in the descriptor.
    EXPECT_EQ(w.call(w.a, op_group_name, command_buffer::words(g1->id, 3)), 0);
    EXPECT_EQ(w.reply_length(w.a), 3u);
    // Resets the length to 0, so the 13 below can only come from the second call.
    w.reply_buffer(w.a, 64, des16_arg1);
    EXPECT_EQ(w.call(w.a, op_group_name, command_buffer::words(g1->id, -1)), 0);
    EXPECT_EQ(w.reply_length(w.a), 13u);
    // An unknown id gives -6 here and for the ordinal position, but -1 for the handle, priority
    // and thread id queries.
    EXPECT_EQ(w.call(w.a, op_group_name, command_buffer::words(999, 10)), -6);
    g2->name.clear();
    // An existing group with an empty name has its own result, distinct from that of an unknown
    // id.
    EXPECT_EQ(w.call(w.a, op_group_name, command_buffer::words(g2->id, 10)), -18);

    EXPECT_EQ(w.call(w.a, op_focus_group), static_cast<s32>(g2->id));
    // With no screen word, or with -1, the same group is reported; a number that names no screen
    // is refused instead.
    EXPECT_EQ(w.call(w.a, op_focus_group, command_buffer::words(-1)), static_cast<s32>(g2->id));
    EXPECT_EQ(w.call(w.a, op_focus_group, command_buffer::words(3)), -6);
    EXPECT_TRUE(w.logs.logged("error", "Invalid screen number 3"));

    // 0 means that no group owns the default yet. The next command goes to g1's server handle, not
    // to the session, and makes g1 the owner.
    EXPECT_EQ(w.call(w.a, op_default_owning), 0);
    EXPECT_EQ(w.run(w.a, command_buffer().to(w.a.client->handle_of(g1), group_default_owning)), 0);
    EXPECT_EQ(w.call(w.a, op_default_owning), static_cast<s32>(g1->id));
    EXPECT_EQ(w.call(w.a, op_default_owning, command_buffer::words(0)), static_cast<s32>(g1->id));
    EXPECT_EQ(w.call(w.a, op_default_owning, command_buffer::words(5)), -6);

    // Ordinal position: g1 goes to the front.
    EXPECT_EQ(w.screen()->root->child, g2);
    EXPECT_EQ(w.call(w.a, op_set_ordinal_position, command_buffer::words(g1->id, 0)), 0);
    EXPECT_EQ(w.screen()->root->child, g1);
    EXPECT_EQ(w.call(w.a, op_set_ordinal_position, command_buffer::words(999, 0)), -6);

    // The connecting thread's id: 8 bytes on this kernel.
    w.reply_buffer(w.a, 16);
    EXPECT_EQ(w.call(w.a, op_group_thread_id, command_buffer::words(g2->id)), 0);
    EXPECT_EQ(w.reply_length(w.a), 8u);
    // Low half first, then the high half. The id is that of b's thread although a is asking.
    EXPECT_EQ(w.reply_words(w.a, 2), (std::vector<u32>{static_cast<u32>(w.b.thr->unique_id()),
                                                        static_cast<u32>(w.b.thr->unique_id() >> 32)}));
    EXPECT_EQ(w.call(w.a, op_group_thread_id, command_buffer::words(999)), -1);
}

TEST(window_group_queries, finding_by_name_and_by_thread) {
    query_world w;
    epoc::window_group *clock = w.make_group(w.a, 1);
    epoc::window_group *menu = w.make_group(w.b, 2);
    epoc::window_group *menu2 = w.make_group(w.a, 3);
    // Names are set on the objects directly, so the search is tested apart from any naming
    // command.
    clock->name = u"CLOCKAPP";
    menu->name = u"MENU";
    menu2->name = u"MenuTwo";
    // Chain, front to back: menu2, menu, clock.

    struct row {
        const char *name;
        // The search starts behind this group in the chain, and 0 starts it at the front. After
        // menu2 the next match for "menu*" is therefore menu.
        u32 previous;
        // Characters skipped in each name before matching. At 5 "CLOCKAPP" leaves "APP", which
        // u"app" matches. At 4 "MENU" leaves an empty rest, equal to the empty pattern, while
        // "MenuTwo" still leaves "Two". At 9 the offset is past the longest name, so even "*"
        // finds nothing.
        s32 offset;
        // Has to cover the whole rest of the name: u"MENU" skips "MenuTwo", though that is in
        // front, because no "*" takes up the "Two".
        std::u16string pattern;
        s32 code;
    };
    const row rows[] = {
        {"contains, any case", 0, 0, u"*clock*", static_cast<s32>(clock->id)},
        {"? and *", 0, 0, u"m?n*", static_cast<s32>(menu2->id)},
        {"after the previous", menu2->id, 0, u"menu*", static_cast<s32>(menu->id)},
        {"the last has nothing after it", clock->id, 0, u"*", -1},
        {"from an offset", 0, 5, u"app", static_cast<s32>(clock->id)},
        {"offset at the end matches the empty rest", 0, 4, u"", static_cast<s32>(menu->id)},
        {"offset beyond every name", 0, 9, u"*", -1},
        {"negative offset", 0, -1, u"*", -1},
        {"whole name only", 0, 0, u"MENU", static_cast<s32>(menu->id)},
        {"unknown previous", 999, 0, u"*", -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(w.call(w.a, op_find_group, find_command(r.previous, r.offset, r.pattern)), r.code);
    }
    EXPECT_TRUE(w.logs.logged("error", "Previous group sibling not found with id 999"));

    // A pattern that runs past the command, or a negative length.
    std::vector<u8> short_pattern = find_command(0, 0, u"ab");
    // Drops one character of two while the length word still says 2.
    short_pattern.resize(short_pattern.size() - 2);
    EXPECT_EQ(w.call(w.a, op_find_group, short_pattern), -6);
    EXPECT_EQ(w.call(w.a, op_find_group, command_buffer::words(0, 0, -1)), -6);

    const u64 tid = w.b.thr->unique_id();
    // The 64-bit id sits in the third and fourth words, low half first, after a zero word. The
    // older form further down has the id directly in the second word.
    EXPECT_EQ(w.call(w.a, op_find_group_thread, command_buffer::words(0, 0, tid, tid >> 32)),
              static_cast<s32>(menu->id));
    // The only group behind menu is clock, which belongs to a's thread.
    EXPECT_EQ(w.call(w.a, op_find_group_thread, command_buffer::words(menu->id, 0, tid, tid >> 32)), -1);
}

TEST(window_group_queries, an_older_kernel_reads_a_32_bit_thread_id) {
    query_world w(6);
    epoc::window_group *g = w.make_group(w.b, 1);
    const u32 tid = static_cast<u32>(w.b.thr->unique_id());
    EXPECT_EQ(w.call(w.a, op_find_group_thread, command_buffer::words(0, tid)), static_cast<s32>(g->id));
    w.reply_buffer(w.a, 16);
    EXPECT_EQ(w.call(w.a, op_group_thread_id, command_buffer::words(g->id)), 0);
    // Half the length the default kernel gives for the same query, though the buffer has room for
    // 16 bytes.
    EXPECT_EQ(w.reply_length(w.a), 4u);
}

TEST(window_group_events, a_server_kind_of_event_to_another_session_needs_sw_event) {
    query_world w;
    epoc::window_group *own = w.make_group(w.a, 0xA1);
    epoc::window_group *other = w.make_group(w.b, 0xB1);
    w.drain(w.a);
    w.drain(w.b);
    epoc::event custom(0x99, static_cast<epoc::event_code>(0x1000)); // an application's own event
    std::memcpy(custom.data, "hello", 5);

    // Clears the sender's capabilities; the receiving process is left as it was.
    w.a.pr->sec_info.caps = 0;
    struct row {
        const char *name;
        // The result depends on both target and event type: a key may go to the sender's own
        // group, and an application's event may go to another session, but a key or focus event
        // for another session is refused.
        epoc::window_group *target;
        epoc::event evt;
        s32 code;
    };
    const row rows[] = {
        {"key to another session", other, key_event('a'), -46},
        {"focus to another session", other, epoc::event(0, epoc::event_code_focus_gained), -46},
        {"key to an own group", own, key_event('b'), 0},
        {"own event to another session", other, custom, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(w.call(w.a, op_send_event, event_command(r.target->id, r.evt)), r.code);
    }
    const std::vector<epoc::event> at_b = w.drain(w.b);
    // The two refused events must have left nothing behind, and the checks below index the first
    // element, so a wrong count has to end the test here.
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_b[0].type, 0x1000u);
    EXPECT_EQ(at_b[0].handle, 0xB1u); // the receiving group's handle
    EXPECT_EQ(std::memcmp(at_b[0].data, "hello", 5), 0);
    const std::vector<epoc::event> at_a = w.drain(w.a);
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].key_evt.code, u32{'b'});

    // Broadcasts are refused whole.
    EXPECT_EQ(w.call(w.a, op_send_event_all, event_command(0, key_event('c'))), -46);
    EXPECT_EQ(w.call(w.a, op_send_event_one_per_client, event_command(0, key_event('c'))), -46);
    EXPECT_TRUE(w.drain(w.a).empty());
    EXPECT_TRUE(w.drain(w.b).empty());

    // The client stays connected and the same kind of send now succeeds, so the capability is
    // looked up when the command runs and not once at connection.
    w.a.pr->sec_info.caps = sw_event_caps();
    EXPECT_EQ(w.call(w.a, op_send_event, event_command(other->id, key_event('d'))), 0);
    EXPECT_EQ(w.drain(w.b).size(), 1u);

    // 20 bytes, an unknown id.
    EXPECT_EQ(w.call(w.a, op_send_event, command_buffer::words(other->id, 0, 1, 2, 3)), -6);
    EXPECT_EQ(w.call(w.a, op_send_event, event_command(999, custom)), -1);
    std::vector<u8> short_broadcast = event_command(0, custom);
    // One byte short of the full event is enough for a refusal, even though the sender now has the
    // capability.
    short_broadcast.pop_back();
    EXPECT_EQ(w.call(w.a, op_send_event_all, short_broadcast), -6);
}

TEST(window_group_events, broadcasts_reach_every_group_or_one_per_client) {
    query_world w;
    w.make_group(w.a, 1);
    w.make_group(w.a, 2);
    w.make_group(w.b, 3);
    w.drain(w.a);
    w.drain(w.b);
    const epoc::event custom(0, static_cast<epoc::event_code>(0x2000));

    EXPECT_EQ(w.call(w.a, op_send_event_all, event_command(0, custom)), 0);
    std::vector<u32> handles;
    for (const auto &e : w.drain(w.a)) {
        handles.push_back(e.handle);
    }
    // Each of a's groups gets its own copy under its own handle, front-most first, so the later
    // group 2 comes before 1.
    EXPECT_EQ(handles, (std::vector<u32>{2, 1}));
    EXPECT_EQ(w.drain(w.b).size(), 1u);

    EXPECT_EQ(w.call(w.a, op_send_event_one_per_client, event_command(0, custom)), 0);
    const std::vector<epoc::event> once = w.drain(w.a);
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once[0].handle, 2u); // the front-most of its groups
    EXPECT_EQ(w.drain(w.b).size(), 1u);
}

TEST(window_group_events, a_flood_from_another_session_stays_bounded) {
    query_world w;
    epoc::window_group *target = w.make_group(w.b, 1);
    w.drain(w.b);
    const std::vector<u8> one = event_command(target->id, epoc::event(0, static_cast<epoc::event_code>(0x3000)));
    command_buffer batch;
    for (int i = 0; i < 1000; ++i) {
        // 1000 sends in a batch and 100 batches make 100000 events for a client that never reads
        // any.
        batch.to(session_handle, op_send_event, one);
    }
    for (int i = 0; i < 100; ++i) {
        // The sender still gets 0 when the receiver's queue is full: old events are purged there
        // and the send does not fail.
        ASSERT_EQ(w.run(w.a, batch), 0);
    }
    EXPECT_LE(w.b.client->events.size(), epoc::event_fifo::max_elements);
    EXPECT_GT(w.b.client->events.size(), 0u);
    // 12288 is 0x3000, the type sent above.
    EXPECT_TRUE(w.logs.logged("error", "Unhandled purge of event type: 12288"));
}

TEST(window_group_input, added_key_events_need_sw_event_and_follow_captures) {
    query_world w;
    epoc::window_group *capturer = w.make_group(w.a, 0xA1);
    epoc::window_group *focus = w.make_group(w.b, 0xB1);
    // The last group made has the focus. The rest of the test relies on this, since uncaptured
    // keys are expected in b's queue.
    ASSERT_EQ(w.screen()->focus, focus);
    w.drain(w.a);
    w.drain(w.b);
    const std::vector<u8> key = command_buffer::words('x', 45, 0x10, 0);

    w.a.pr->sec_info.caps = 0;
    EXPECT_EQ(w.call(w.a, op_add_key_event, key), -46);
    EXPECT_TRUE(w.drain(w.b).empty());

    w.a.pr->sec_info.caps = sw_event_caps();
    // Three words, 12 bytes of the 16 needed. The capability is granted by now, so the refusal
    // comes from the size.
    EXPECT_EQ(w.call(w.a, op_add_key_event, command_buffer::words('x', 45, 0)), -6);
    EXPECT_EQ(w.call(w.a, op_add_key_event, key), 0);
    const std::vector<epoc::event> at_focus = w.drain(w.b);
    ASSERT_EQ(at_focus.size(), 1u);
    EXPECT_EQ(at_focus[0].type, u32{epoc::event_code_key});
    EXPECT_EQ(at_focus[0].handle, 0xB1u);
    EXPECT_EQ(at_focus[0].key_evt.code, u32{'x'});
    EXPECT_EQ(at_focus[0].key_evt.scancode, 45u);
    EXPECT_EQ(at_focus[0].key_evt.modifiers, 0x10u);
    EXPECT_EQ(at_focus[0].key_evt.repeats, 0);

    // A capture (type 0, mask 0, modifiers 0) by a group without focus.
    const u32 capturer_handle = w.a.client->handle_of(capturer);
    ASSERT_GT(w.run(w.a, command_buffer().to(capturer_handle, group_capture_key, command_buffer::words(0, 0, 'x', 0))),
              0);
    // The mask of 0 ignores modifiers: the key's 0x10 & 0 equals the wanted 0, so the capture
    // matches. The key goes to the capturer in place of the focused group, not to both.
    EXPECT_EQ(w.call(w.a, op_add_key_event, key), 0);
    EXPECT_TRUE(w.drain(w.b).empty());
    const std::vector<epoc::event> captured = w.drain(w.a);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].handle, 0xA1u);
    // A capture whose modifiers do not match is passed over.
    ASSERT_GT(w.run(w.a, command_buffer().to(capturer_handle, group_capture_key,
                                             command_buffer::words(0x4, 0x4, 'y', 0))),
              0);
    // Modifiers 0 masked with 0x4 give 0, not the wanted 0x4, so the key falls through to the
    // focused group.
    EXPECT_EQ(w.call(w.a, op_add_key_event, command_buffer::words('y', 46, 0, 0)), 0);
    EXPECT_EQ(w.drain(w.b).size(), 1u);
}

TEST(window_group_input, raw_events_become_key_downs_and_ups) {
    query_world w;
    w.make_group(w.b, 0xB1);
    w.drain(w.b);
    std::vector<u8> raw = command_buffer::words(3, 0, 17, 0);
    w.a.pr->sec_info.caps = 0;
    EXPECT_EQ(w.call(w.a, op_add_raw_event, raw), -46);
    w.a.pr->sec_info.caps = sw_event_caps();
    EXPECT_EQ(w.call(w.a, op_add_raw_event, raw), 0);
    // Only the lowest byte of the first word changes, which turns type 3, a key down, into type 4,
    // a key up, for the same scancode.
    raw[0] = 4;
    EXPECT_EQ(w.call(w.a, op_add_raw_event, raw), 0);
    raw[0] = 9;
    // A type without handling is logged and answered with 0; the list of types at the end shows
    // that it queued nothing.
    EXPECT_EQ(w.call(w.a, op_add_raw_event, raw), 0);
    EXPECT_TRUE(w.logs.logged("trace", "Add raw event stubbed, event type 9"));
    EXPECT_EQ(w.call(w.a, op_add_raw_event, command_buffer::words(3, 0, 17)), -6);
    // Shipped as from the keyboard: the key down, its key event, the key up.
    std::vector<u32> types;
    for (const epoc::event &e : w.drain(w.b)) {
        types.push_back(e.type);
        EXPECT_EQ(e.handle, 0xB1u);
        EXPECT_EQ(e.key_evt.scancode, 17u);
    }
    // Type 3 yields two events, the key down and its key event, and type 4 only the key up.
    EXPECT_EQ(types, (std::vector<u32>{epoc::event_code_key_down, epoc::event_code_key, epoc::event_code_key_up}));
}

TEST(window_group_messages, a_message_is_announced_and_fetched) {
    query_world w;
    epoc::window_group *target = w.make_group(w.b, 0xB1);
    w.drain(w.b);
    // Sets the clock to a known point; the event's time is later compared with the kernel's home
    // time.
    w.h.set_clock(5000);
    const std::vector<u8> payload = {'p', 'i', 'n', 'g', '!', 0, 7};
    w.put_data(w.a, payload);
    const auto send = [&](s32 length) {
        // The last word is the guest address of the descriptor in a's memory: the text is reached
        // through the command's data and not through a message argument.
        return w.call(w.a, op_send_message, command_buffer::words(target->id, 0x1234, length, w.a.data()));
    };
    EXPECT_EQ(send(7), 0);
    const std::vector<epoc::event> ready = w.drain(w.b);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].type, 16u);
    EXPECT_EQ(ready[0].handle, 0xB1u);
    EXPECT_EQ(ready[0].time, w.h.kern->home_time());
    u32 fields[3] = {};
    std::memcpy(fields, ready[0].data, sizeof(fields));
    EXPECT_EQ(fields[0], target->id);
    EXPECT_EQ(fields[1], 0x1234u);
    // The event carries only the group id, the sender's second word and the length. The bytes stay
    // in the group's queue until fetched.
    EXPECT_EQ(fields[2], 7u);

    // Longer than the descriptor, negative, no descriptor, no group.
    EXPECT_EQ(send(8), -6);
    EXPECT_EQ(send(-1), -6);
    EXPECT_EQ(w.call(w.a, op_send_message, command_buffer::words(target->id, 1, 2, 0x3FFF0)), -6);
    EXPECT_EQ(w.call(w.a, op_send_message, command_buffer::words(999, 1, 2, w.a.data())), -1);
    // Only the first send is queued; the refused ones left no partial message.
    EXPECT_EQ(target->messages.size(), 1u);

    // Fetched into a modifiable descriptor, cut to its room.
    w.reply_buffer(w.b, 5);
    EXPECT_EQ(w.call(w.b, op_fetch_message, command_buffer::words(target->id)), 0);
    EXPECT_EQ(w.reply_length(w.b), 5u);
    std::vector<u8> got(5);
    ASSERT_TRUE(w.h.mem.read(w.b.reply() + 8, got.data(), 5));
    EXPECT_EQ(got, std::vector<u8>(payload.begin(), payload.begin() + 5));
    // The whole message is gone although only 5 of its 7 bytes fitted, so the tail cannot be
    // fetched later.
    EXPECT_TRUE(target->messages.empty());
    // Nothing left: length 0.
    EXPECT_EQ(w.call(w.b, op_fetch_message, command_buffer::words(target->id)), 0);
    // The buffer was not reset after the last fetch, so the drop from 5 to 0 was written by this
    // one.
    EXPECT_EQ(w.reply_length(w.b), 0u);

    // A constant descriptor is no place to fetch into; an unknown group.
    w.put_data(w.b, payload);
    w.b.msg->args.args[1] = static_cast<s32>(w.b.data());
    EXPECT_EQ(w.call(w.b, op_fetch_message, command_buffer::words(target->id)), -6);
    w.reply_buffer(w.b, 5);
    EXPECT_EQ(w.call(w.b, op_fetch_message, command_buffer::words(999)), -1);
}

TEST(window_group_messages, unread_messages_stay_bounded) {
    query_world w;
    epoc::window_group *target = w.make_group(w.b, 0xB1);
    std::vector<u8> payload(3000, 0x5A);
    w.put_data(w.a, payload);
    command_buffer batch;
    for (int i = 0; i < 500; ++i) {
        // Each message is 3000 bytes, and four runs of 500 offer 2000 of them, about 6 MB.
        batch.to(session_handle, op_send_message, command_buffer::words(target->id, i, 3000, w.a.data()));
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(w.run(w.a, batch), 0);
    }
    std::size_t bytes = 0;
    for (const auto &m : target->messages) {
        bytes += m.size();
    }
    EXPECT_LE(target->messages.size(), 1024u);
    EXPECT_LE(bytes, std::size_t{1} << 20);
    // The byte limit is reached before the count limit: 1048576 / 3000 allows 349 messages, well
    // under 1024. The lower bound of 300 shows that the queue is kept near its limit and not
    // simply emptied.
    EXPECT_GT(target->messages.size(), 300u);
    EXPECT_LE(w.b.client->events.size(), epoc::event_fifo::max_elements);
}

// Another session's pending drawing is no one else's to drop.
TEST(window_group_redraws, clearing_redraw_stores_answers_waiting_redraw_requests_and_keeps_the_drawing) {
    query_world w;
    epoc::window_group *g = w.make_group(w.b, 1);
    const s32 win = w.call(w.b, op_create_window_base,
                           command_buffer::words(w.b.client->handle_of(g), 0x51, epoc::window_type_redraw, 0));
    ASSERT_GT(win, 0);
    auto *canvas = dynamic_cast<epoc::canvas_base *>(w.b.client->get_object(static_cast<u32>(win)));
    ASSERT_NE(canvas, nullptr);
    // Put into the window's list directly, standing for drawing that b has not yet had carried
    // out.
    canvas->pending_commands().emplace_back();

    // Lies in b's area, between its reply and its data, and apart from b's status word at 0x14000,
    // which b's own batches write to.
    constexpr address pending_status = 0x14800;
    // A value other than 0, so that the 0 read later must have been written when the request
    // completed.
    w.h.mem.set_word(pending_status, 0x7EADBEEF);
    w.b.client->redraws.set_notify(kernel::notify_info(pending_status, w.b.thr));
    w.b.client->queue_redraw(canvas, rect(vec2(0, 0), vec2(4, 4)), 0);

    // Sent by a, which owns no window here, yet it is b's waiting request that gets answered.
    EXPECT_EQ(w.call(w.a, op_clear_redraw_stores), 0);
    EXPECT_EQ(canvas->pending_commands().size(), 1u);
    EXPECT_EQ(w.h.mem.word(pending_status), 0u);
    // The request is used up, so it cannot be completed a second time.
    EXPECT_FALSE(w.b.client->redraws.has_notify());
}

} // namespace
