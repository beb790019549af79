// The application list's guest requests through a fake client on the
// framework's bare kernel, under each OS version's opcode table.
#include "applist_client.h"
#include "applist_records.h"

#include <services/applist/applist.h>

#include <common/chunkyseri.h>
#include <kernel/state_archive.h>
#include <system/epoc/des_string.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tavrin::framework_test {
namespace {

// Sends application list opcodes to a server holding three small registrations and decodes the
// answers from guest memory. `applist_world` connects through its base class, fills the list, and
// empties both answer buffers before a request made through its `send`; `out_word`, `out_length`
// and `block_text` then read what that request left. Tests that need a buffer of another size, or
// a separate status word, go to `w.send` directly. The version passed in decides which opcode
// numbers apply, and a session also keeps state between requests: its filter, its place in the
// list and a pending change request.
constexpr address out_des = 0x11000;   // an 8-bit buffer of 2000 bytes
constexpr address out16_des = 0x12000; // a 16-bit buffer of 300 units
constexpr address in_des = 0x13000;
// A separate status word for the request that stays pending, so that later answers at the default
// one do not overwrite it.
constexpr address notify_status = 0x10200;

using applist_test::app;

// Every request starts with fresh answer buffers.
struct applist_world : applist_client {
    // The tests rely on how these three differ: 0x10 owns two files and has no views, 0x20 is
    // marked as not counted, and 0x30 has one view, of mode 1.
    explicit applist_world(int epocver)
        : applist_client(epocver) {
        svr->add_registration(app(0x10, 0, {}, {u"C:\\data\\one.txt", u"C:\\data\\two.txt"}));
        svr->add_registration(app(0x20, apa_capability::not_counted));
        svr->add_registration(app(0x30, 0, {1}));
    }

    // Hides the base class's `send`. Because the buffers are emptied first, a length of 0
    // afterwards means that the request wrote nothing. It also undoes a custom size given to
    // either descriptor.
    s32 send(int op, ipc_arg args = ipc_arg()) {
        w.put_buf(out_des, 2000);
        w.put_buf(out16_des, 300);
        w.send(ss, op, args);
        return w.status();
    }
    // `at` counts from the start of the data, which follows the descriptor's length and maximum
    // words, 8 bytes in all.
    u32 out_word(u32 at) { return w.word(out_des + 8 + at); }
    // The low 24 bits hold the length; the bits above them hold the descriptor type.
    u32 out_length() { return w.word(out_des) & 0xFFFFFF; }
    // The text of a buffer descriptor inside the answer block.
    std::u16string block_text(u32 at) {
        // The nested descriptor has the same 8-byte header. With `at` 4, the length is at 4, the
        // maximum at 8 and the text at 12. The length counts 16-bit units, so twice as many bytes
        // are read.
        const u32 length = out_word(at) & 0xFFFFFF;
        std::u16string text(length, u'\0');
        EXPECT_TRUE(w.h.mem.read(out_des + 8 + at + 8, text.data(), length * 2));
        return text;
    }
};

constexpr u32 out_arg(int index) { return arg_flags(index, type_des8); }
constexpr u32 out16_arg(int index) { return arg_flags(index, type_des16); }

} // namespace

// Every opcode of each version's table is answered (none as unknown), and
// anything else is logged with the version's format and refused with -5.
TEST(applist_ipc, each_version_answers_its_table_and_refuses_the_rest) {
    // A number can be valid in one table and unknown in another: 7 is answered under version 3 and
    // refused under 5. The log prints the opcode in decimal for 3 and 5 and in hexadecimal from 6
    // on, so 100 appears as 0x64.
    struct row {
        int epocver;
        std::vector<int> table;
        int unknown;
        const char *unknown_log;
    } rows[] = {
        {3, {5, 7, 16, 17, 22, 23, 27, 28}, 6, "Unimplemented applist opcode 6"},
        {5, {5, 17, 23, 24, 28}, 7, "Unimplemented applist opcode 7"},
        {6, {6, 7, 8, 23, 24, 28, 36, 99}, 3, "Unimplemented applist opcode 0x3"},
        {9, {3, 5, 6, 7, 10, 11, 14, 19, 22, 24, 25, 26, 27, 31, 32, 34, 36, 37, 40, 43, 44, 55, 56, 57, 58, 64,
                65, 99},
            0x2A, "Unimplemented applist opcode 0x2A"},
        {12, {3, 5, 6, 7, 10, 11, 14, 19, 22, 24, 25, 26, 27, 31, 32, 34, 36, 37, 40, 43, 44, 55, 56, 57, 58, 64,
                 65, 99},
            100, "Unimplemented applist opcode 0x64"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.epocver);
        applist_world a(r.epocver);
        for (int op : r.table) {
            SCOPED_TRACE(op);
            // Cleared for each opcode, so that a message found below belongs to this request.
            a.w.log.clear();
            // Sent without arguments, so an error code is a fine answer here; the opcode just has
            // to be recognised and completed. Opcode 33 is not in the lists because it stays
            // pending when its argument is zero.
            const s32 status = a.send(op);
            EXPECT_NE(static_cast<u32>(status), pending);
            EXPECT_FALSE(a.w.log.contains("Unimplemented applist opcode"));
        }
        a.w.log.clear();
        EXPECT_EQ(a.send(r.unknown), -5);
        EXPECT_TRUE(a.w.log.logged("error", r.unknown_log)) << a.w.log.text();
    }
}

TEST(applist_ipc, app_info_follows_the_table_and_the_host_launch_map) {
    for (const auto &[ver, op] : std::vector<std::pair<int, int>>{{3, 5}, {5, 5}, {6, 6}, {12, 6}}) {
        SCOPED_TRACE(ver);
        applist_world a(ver);
        EXPECT_EQ(a.send(op, ipc_arg(0x30, static_cast<s32>(out_des), out_arg(1))), 0);
        // The block is the UID's 4 bytes and then descriptors of 8 + 256 x 2 = 520 bytes. The path
        // is therefore at 4, the next text at 524, and 4 + 3 x 520 = 1564.
        EXPECT_EQ(a.out_length(), 1564u);
        EXPECT_EQ(a.out_word(0), 0x30u);
        EXPECT_EQ(a.out_word(8), 256u); // the path's maximum length
        EXPECT_EQ(a.block_text(4), u"C:\\sys\\bin\\app3.exe");
        EXPECT_EQ(a.block_text(524), u"App");
        EXPECT_EQ(a.send(op, ipc_arg(0x77, static_cast<s32>(out_des), out_arg(1))), -1);
    }
    applist_world a(12);
    a.svr->add_app_uid_to_host_launch_name(0x99, u"browser");
    a.svr->add_app_uid_to_host_launch_name(0x99, u"second");
    // The first name given for a UID stays; adding another does not replace it.
    EXPECT_EQ(a.svr->host_launch_name(0x99), u"browser");
    // A host-launch name alone is no registration.
    EXPECT_EQ(a.send(6, ipc_arg(0x99, static_cast<s32>(out_des), out_arg(1))), -1);
    EXPECT_FALSE(a.svr->find_registration(0x99).has_value());
    EXPECT_EQ(a.svr->get_registration(0x99), nullptr);
    ASSERT_TRUE(a.svr->add_registration(app(0x99, 0)));
    ASSERT_EQ(a.send(6, ipc_arg(0x99, static_cast<s32>(out_des), out_arg(1))), 0);
    // The registration supplies the entry, but the host-launch name replaces its path with a
    // made-up one that can be recognised when a guest sends it back.
    const std::u16string mapped = a.block_text(4);
    EXPECT_EQ(mapped, u"MappedExecutable_browser.mapper");

    // That path named back gives the host-launch executable.
    a.w.put_des16(in_des, u"mappedexecutable_browser.MAPPER");
    // The case differs from the path handed out above, so the match must ignore case.
    EXPECT_EQ(a.send(24, ipc_arg(static_cast<s32>(out16_des), static_cast<s32>(in_des),
                             out16_arg(0) | arg_flags(1, type_des16))),
        0);
    EXPECT_EQ(a.w.buf16(out16_des), u"native://TAVRIN_HostLaunch.exe");

    // Executable names: a host-launch UID fills both arguments from its
    // name, not its registration; a registered one only argument 1.
    constexpr address second16 = 0x14000;
    // `send` does not reset this buffer, so it is prepared by hand, or text from the previous
    // request could pass for an answer.
    a.w.put_buf(second16, 300);
    a.w.send(a.ss, 22,
        ipc_arg(static_cast<s32>(out16_des), static_cast<s32>(second16), 0x99, out16_arg(0) | out16_arg(1)));
    EXPECT_EQ(a.w.status(), 0);
    EXPECT_EQ(a.w.buf16(second16), u"browser");
    a.w.put_buf(out16_des, 300);
    a.w.put_buf(second16, 300);
    a.w.send(a.ss, 22,
        ipc_arg(static_cast<s32>(out16_des), static_cast<s32>(second16), 0x10, out16_arg(0) | out16_arg(1)));
    EXPECT_EQ(a.w.status(), 0);
    EXPECT_EQ(a.w.buf16(second16), u"C:\\sys\\bin\\app1.exe");
    EXPECT_EQ(a.w.buf16(out16_des), u"");
    // 0x55 has neither a host-launch name nor a registration.
    a.w.send(a.ss, 22,
        ipc_arg(static_cast<s32>(out16_des), static_cast<s32>(second16), 0x55, out16_arg(0) | out16_arg(1)));
    EXPECT_EQ(a.w.status(), -1);
}

TEST(applist_ipc, iteration_needs_a_filter_and_lists_each_match_once) {
    applist_world a(12);
    // No filter has been set on this session yet, which is a different error from reaching the end
    // of the list, -1.
    EXPECT_EQ(a.send(3, ipc_arg(0, static_cast<s32>(out_des), out_arg(1))), -18);
    // Mode -1 takes any application. One passes when its capability flags under `mask` equal
    // `value`: with mask 2, value 0 drops 0x20 and value 2 leaves it alone.
    struct row {
        s32 mode;
        u32 mask, value;
        std::vector<u32> uids;
    } rows[] = {
        {-1, 0, 0, {0x10, 0x20, 0x30}},
        {0, 0, 0, {0x10, 0x20}},      // no views: mode 0 only
        {1, 0, 0, {0x30}},            // a view of mode 1
        {-1, 2, 0, {0x10, 0x30}},     // not counted is filtered out
        {-1, 2, 2, {0x20}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        // Setting a filter also starts the list again from the top, which lets the rows share one
        // session.
        EXPECT_EQ(a.send(43, ipc_arg(r.mode, static_cast<s32>(r.mask), static_cast<s32>(r.value), 0)), 0);
        for (u32 uid : r.uids) {
            ASSERT_EQ(a.send(3, ipc_arg(0, static_cast<s32>(out_des), out_arg(1))), 0);
            EXPECT_EQ(a.out_word(0), uid);
        }
        EXPECT_EQ(a.send(3, ipc_arg(0, static_cast<s32>(out_des), out_arg(1))), -1);
        // Asked again, the end must still be the end: the iteration does not wrap round to the
        // first match.
        EXPECT_EQ(a.send(3, ipc_arg(0, static_cast<s32>(out_des), out_arg(1))), -1);
    }
    // The count leaves out what is not counted; the filter does not matter.
    EXPECT_EQ(a.send(5), 2);
}

TEST(applist_ipc, owned_files_language_screen_and_small_answers) {
    applist_world a(12);
    // Two files need 4 + 2 x 520 bytes: a smaller buffer gets the size.
    EXPECT_EQ(a.send(40, ipc_arg(0x10, 1000, static_cast<s32>(out_des), out_arg(2))), 1044);
    EXPECT_EQ(a.out_length(), 0u);
    ASSERT_EQ(a.send(40, ipc_arg(0x10, 1044, static_cast<s32>(out_des), out_arg(2))), 0);
    std::vector<u8> got(a.out_length());
    ASSERT_TRUE(a.w.h.mem.read(out_des + 8, got.data(), static_cast<u32>(got.size())));
    // The reader is limited to the length the server set. The count comes first and the names
    // follow in the order they were registered.
    common::chunkyseri reader(got.data(), got.size(), common::seri_mode::read);
    u32 count = 0;
    reader.absorb(count);
    EXPECT_EQ(count, 2u);
    std::u16string name;
    ASSERT_TRUE(epoc::absorb_des_string(name, reader, true));
    EXPECT_EQ(name, u"C:\\data\\one.txt");
    ASSERT_TRUE(epoc::absorb_des_string(name, reader, true));
    EXPECT_EQ(name, u"C:\\data\\two.txt");
    EXPECT_EQ(a.send(40, ipc_arg(0x77, 1044, static_cast<s32>(out_des), out_arg(2))), -1);

    // Kernel languages 100 and 0 are both answered as 1, while 2 passes through unchanged.
    for (const auto &[kernel_lang, answered] : std::vector<std::pair<int, u32>>{{100, 1}, {0, 1}, {2, 2}}) {
        a.w.h.kern->set_current_language(kernel_lang);
        EXPECT_EQ(a.send(55, ipc_arg(0, static_cast<s32>(out_des), out_arg(1))), 0);
        EXPECT_EQ(a.out_word(0), answered);
    }
    // The number is returned as the status itself, so a negative value marks an unknown UID.
    EXPECT_EQ(a.send(64, ipc_arg(0x10, 0)), 3);
    EXPECT_EQ(a.send(64, ipc_arg(0x77, 0)), -1);
    EXPECT_EQ(a.send(99, ipc_arg(0x10, static_cast<s32>(out_des), out_arg(1))), 0);
    EXPECT_EQ(a.out_length(), 1u);
    EXPECT_EQ(a.out_word(0) & 0xFF, 1u);
    // The capability block, cut to a descriptor of 20 bytes.
    a.w.put_buf(out_des, 20);
    // Sent through `w.send`, because the wrapper would set the descriptor back to 2000 bytes. The
    // block is cut to fit rather than refused.
    a.w.send(a.ss, 7, ipc_arg(static_cast<s32>(out_des), 0x20, out_arg(0)));
    EXPECT_EQ(a.w.status(), 0);
    EXPECT_EQ(a.out_length(), 20u);
    a.w.put_des16(in_des, u"Game.exe");
    EXPECT_EQ(a.send(65, ipc_arg(static_cast<s32>(in_des), arg_flags(0, type_des16))), 1);
    // An unreadable name is answered 0, the same as a plain no, and not with an error code.
    EXPECT_EQ(a.send(65, ipc_arg(0x20000, arg_flags(0, type_des16))), 0);
}

TEST(applist_ipc, one_list_change_request_pends_until_cancelled) {
    applist_world a(12);
    a.w.send(a.ss, 33, ipc_arg(0, 0), notify_status);
    EXPECT_EQ(static_cast<u32>(a.w.status(notify_status)), pending);
    // A session holds one such request. The second is refused on its own status word and the first
    // goes on waiting.
    EXPECT_EQ(a.send(33, ipc_arg(0, 0)), -14);
    EXPECT_EQ(static_cast<u32>(a.w.status(notify_status)), pending);
    // Completes both requests: the cancel with 0 and the stored one with -3.
    EXPECT_EQ(a.send(34), 0);
    EXPECT_EQ(a.w.status(notify_status), -3);
    // A non-zero argument answers at once.
    EXPECT_EQ(a.send(33, ipc_arg(1, 0)), 0);
}

// The guest's launch request: an unreadable or blank command line is -6;
// one whose first piece does not load starts nothing and is -1.
TEST(applist_ipc, a_guest_launch_request_needs_a_command_line_that_starts) {
    for (const auto &[ver, op] : std::vector<std::pair<int, int>>{{3, 7}, {6, 8}}) {
        SCOPED_TRACE(ver);
        applist_world a(ver);
        a.w.log.clear();
        EXPECT_EQ(a.send(op, ipc_arg(0x20000, arg_flags(0, type_des16))), -6);
        EXPECT_TRUE(a.w.log.logged("error", "Failed to launch a new app! Command line is not available."));
        a.w.put_des16(in_des, u"   ");
        EXPECT_EQ(a.send(op, ipc_arg(static_cast<s32>(in_des), arg_flags(0, type_des16))), -6);
        // The command line is split at the space, so the first piece is C:\missing.exe, and that
        // alone is named in the log message below.
        a.w.put_des16(in_des, u"C:\\missing.exe -x");
        EXPECT_EQ(a.send(op, ipc_arg(static_cast<s32>(in_des), static_cast<s32>(out_des),
                                 arg_flags(0, type_des16) | out_arg(1))),
            -1);
        EXPECT_TRUE(a.w.log.logged("error", "Failed to launch a new app! C:\\missing.exe does not load."))
            << a.w.log.text();
        // This message would mean that process creation had been tried; the request must fail
        // before that, at the load.
        EXPECT_FALSE(a.w.log.logged("error", "Failed to create new app process (command line: C:\\missing.exe -x)"));
        EXPECT_EQ(a.out_length(), 0u);
    }
}

// A saved state brings back the list, the host-launch names and a
// session's iteration.
TEST(applist_ipc, a_snapshot_restores_the_list_and_the_iteration) {
    applist_world a(12);
    a.svr->add_app_uid_to_host_launch_name(0x99, u"browser");
    ASSERT_EQ(a.send(43, ipc_arg(-1, 0, 0, 0)), 0);
    // Takes 0x10 from the list, so the saved position lies after the first application.
    ASSERT_EQ(a.send(3, ipc_arg(0, static_cast<s32>(out_des), out_arg(1))), 0);
    std::vector<u64> shape;
    // The shape is a list of numbers that can be compared: it must differ after the changes below
    // and match again once the state is loaded.
    a.svr->snapshot_shape(shape);
    kernel::state_archive archive;
    a.svr->snapshot_state(archive);

    // Changes both the list and the iteration after saving, so that loading has something to undo
    // in each.
    ASSERT_TRUE(a.svr->add_registration(app(0x40, 0)));
    ASSERT_EQ(a.send(43, ipc_arg(-1, 0, 0, 0)), 0);
    std::vector<u64> changed;
    a.svr->snapshot_shape(changed);
    EXPECT_NE(changed, shape);

    archive.set_loading(true);
    // The same `snapshot_state` call saves or loads depending on the archive's mode. Without the
    // rewind, loading would begin where saving stopped.
    archive.rewind();
    a.svr->snapshot_state(archive);
    std::vector<u64> restored;
    a.svr->snapshot_shape(restored);
    EXPECT_EQ(restored, shape);
    EXPECT_EQ(a.svr->host_launch_name(0x99), u"browser");
    EXPECT_FALSE(a.svr->find_registration(0x40).has_value());
    // The iteration goes on after the first application.
    ASSERT_EQ(a.send(3, ipc_arg(0, static_cast<s32>(out_des), out_arg(1))), 0);
    // Had the position not been restored, the filter set after saving would have made this 0x10.
    EXPECT_EQ(a.out_word(0), 0x20u);
}

} // namespace tavrin::framework_test
