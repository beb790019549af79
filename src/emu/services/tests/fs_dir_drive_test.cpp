// Directory subsessions and the drive and volume queries of the file server,
// through host-made messages on the temporary drives: packed listings split
// over reads, entry layouts per OS version, filters, drive records per client
// version, and hostile descriptors.
#include "fs_world.h"

#include <config/app_settings.h>
#include <config/config.h>

#include <services/fs/fs.h>

#include <common/crypt.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavrin::framework_test {
namespace {

using namespace fs_test;
namespace fs = std::filesystem;

// Runs directory and drive requests against the file server through descriptors at these fixed
// guest addresses. A helper writes the input descriptors, empties the output buffer, sends one
// request and reads the answer from the same memory, so an answer must be taken out before its
// address is used again. Listing tests open a handle and then read it packed or entry by entry,
// while drive tests compare the records that clients of different versions get. The last test sets
// its descriptors against the unmapped page on purpose.
constexpr address name_des = 0x11000;
constexpr address uid_des = 0x11800;
constexpr address handle_des = 0x11C00;
constexpr address out_des = 0x12000;
constexpr address packed_des = 0x13000;
constexpr address second_status = 0x10200;

// With three bits for each argument this is 5 | 1 << 3 | 4 << 6 | 4 << 9, or 0x90D: a 16-bit name,
// a plain mask, and 8-bit descriptors for the UID filter and the returned handle.
constexpr u32 open_flags =
    arg_flags(0, type_des16) | arg_flags(1, type_value) | arg_flags(2, type_des8) | arg_flags(3, type_des8);

// Holds what the tests compare of one packed entry: the words at offsets 0, 4 and 24 and the name
// whose header is at 28. The words from 8 to 20 are not kept, so nothing here checks them.
struct packed_entry {
    u32 attributes = 0;
    u32 size = 0;
    u32 uid3 = 0;
    std::u16string name;
};

// Adds one folder with four files and a subfolder to the drives. The names differ in length, so
// their entries differ in padding and size, and one file carries a UID header for the filter
// tests.
struct dir_world : fs_world {
    explicit dir_world(int ver = 12)
        : fs_world(ver) {
        write_file(dir.file("drives/c/list/a.txt"), "12345");
        write_file(dir.file("drives/c/list/bb.txt"), "");
        std::string uid_file(16, '\0');
        u32 uids[4] = {0x10000079, 0, 0x12345678, 0};
        // The checksum is taken with the first three UIDs already in place, so it has to be set
        // last. The 16 header bytes and "tail" make the 20 bytes that the listing test expects as
        // the size.
        uids[3] = crypt::calculate_checked_uid_checksum(uids);
        std::memcpy(uid_file.data(), uids, 16);
        write_file(dir.file("drives/c/list/ccc.bin"), uid_file + "tail");
        // Long enough for a UID header, but its fourth word is plain filler and not a computed
        // checksum; the UID filters below must leave this file out.
        write_file(dir.file("drives/c/list/dd.bin"), std::string(16, '\x01'));
        fs::create_directories(dir.file("drives/c/list/sub"));
    }

    // Opens a listing; the handle, or 0 with the code in *code.
    u32 open(const std::u16string &pattern, u32 mask, epoc::uid_type uids = {}, s32 *code = nullptr) {
        // The UID filter is a constant descriptor, so its 12 bytes start at +4; the handle comes
        // back in a modifiable buffer, whose data starts at +8 after the length and the room.
        w.put_des16(name_des, pattern);
        w.put(uid_des, des_info(0, 12));
        w.put_bytes(uid_des + 4, &uids, 12);
        w.put_buf(handle_des, 4);
        const s32 result = call(49, ipc_arg(static_cast<s32>(name_des), static_cast<s32>(mask),
                                        static_cast<s32>(uid_des), static_cast<s32>(handle_des), open_flags));
        if (code) {
            *code = result;
        }
        return result == 0 ? w.word(handle_des + 8) : 0;
    }

    // A packed read into a fresh buffer of that many bytes, filled with 0xCC.
    s32 read_packed(u32 handle, u32 capacity, address at = packed_des) {
        // Emptying the header and refilling the room before each read keeps an earlier answer from
        // passing for a new one. The 0xCC bytes also let entries_of see which bytes the server
        // left alone.
        w.put_buf(at, capacity);
        const std::vector<u8> fill(capacity, 0xCC);
        if (capacity > 0) {
            w.put_bytes(at + 8, fill.data(), capacity);
        }
        // The buffer's address goes in flagged as a plain value, not as a descriptor. The status
        // is 0 while entries remain and -25 once the listing has ended, even when this same read
        // still returned some.
        return call(51, ipc_arg(static_cast<s32>(at), 0, 0, static_cast<s32>(handle),
                            arg_flags(0, type_value) | arg_flags(3, type_value)));
    }

    // Walks the entries by their own sizes: 32 bytes up to the name, the name padded to a multiple
    // of 4, and 8 more bytes in the long layout. One wrong size makes each later entry start in
    // the wrong place, which the final cursor check catches.
    std::vector<packed_entry> entries_of(address at, bool long_entries) {
        std::vector<packed_entry> out;
        const u32 length = w.word(at) & 0xFFFFFF;
        u32 cursor = 0;
        while (cursor < length) {
            const address e = at + 8 + cursor;
            packed_entry entry;
            entry.attributes = w.word(e);
            entry.size = w.word(e + 4);
            entry.uid3 = w.word(e + 24);
            const u32 n = w.word(e + 28);
            EXPECT_EQ(n >> 28, 0u) << "name descriptor kind";
            entry.name.resize(n & 0xFFFFFFF);
            EXPECT_TRUE(w.h.mem.read(e + 32, entry.name.data(), static_cast<u32>(entry.name.size() * 2)));
            // For "a.txt", 10 bytes of text round up to 12, so the entry takes 32 + 12 = 44 bytes.
            // The upper half of the last name word is then padding and must still hold the 0xCC
            // fill.
            const u32 padded = (static_cast<u32>(entry.name.size()) * 2 + 3) & ~3u;
            if (padded != entry.name.size() * 2) {
                // The padding keeps what the buffer held.
                EXPECT_EQ(w.word(e + 32 + padded - 4) >> 16, 0xCCCCu) << guest_path(entry.name).utf8();
            }
            cursor += 32 + padded;
            if (long_entries) {
                EXPECT_EQ(w.word(at + 8 + cursor), 0u) << "size high";
                cursor += 8;
            }
            out.push_back(entry);
        }
        EXPECT_EQ(cursor, length);
        return out;
    }

    // Fits requests that take their output in argument 0 and the handle in argument 3. The default
    // room of 600 holds a whole 552-byte entry; a smaller one shows how the answer is cut.
    s32 handle_call(int op, u32 handle, address out = out_des, u32 out_max = 600) {
        w.put_buf(out, out_max);
        return call(op, ipc_arg(static_cast<s32>(out), 0, 0, static_cast<s32>(handle),
                            arg_flags(0, type_des8) | arg_flags(3, type_value)));
    }
};

// A set alone would hide an entry listed twice, so a failed insert is reported here. Callers can
// then compare the whole set with the names they expect.
std::set<std::u16string> names_of(const std::vector<packed_entry> &entries) {
    std::set<std::u16string> names;
    for (const packed_entry &e : entries) {
        EXPECT_TRUE(names.insert(e.name).second) << "listed twice: " << guest_path(e.name).utf8();
    }
    return names;
}

const std::set<std::u16string> all_names = {u"a.txt", u"bb.txt", u"ccc.bin", u"dd.bin", u"sub"};

// Splits one listing over two reads to show that the handle remembers where the first read
// stopped: no entry may be lost or repeated at the seam, in either entry layout.
TEST(fs_dir, a_packed_listing_over_two_reads_returns_every_entry_once) {
    for (const int ver : {12, 13}) {
        dir_world dw(ver);
        // In the short layout the entries take 40 to 48 bytes: any two need at most 44 + 48 = 92,
        // any three at least 40 + 44 + 44 = 128, and 120 lies between. The long layout adds 8 to
        // each, giving 108 and 152 around 140.
        const bool long_entries = ver >= 13;
        const u32 handle = dw.open(u"C:\\list\\*", 0);
        ASSERT_NE(handle, 0u) << ver;
        // Room for two entries of these names, not three.
        ASSERT_EQ(dw.read_packed(handle, long_entries ? 140 : 120), 0) << ver;
        const auto first = dw.entries_of(packed_des, long_entries);
        EXPECT_EQ(first.size(), 2u) << ver;
        constexpr address second_des = packed_des + 0x400;
        ASSERT_EQ(dw.read_packed(handle, 2048, second_des), -25) << ver;
        auto all = first;
        const auto second = dw.entries_of(second_des, long_entries);
        // Both reads are joined before the names are checked, so an entry returned by each of them
        // counts as a duplicate.
        all.insert(all.end(), second.begin(), second.end());
        EXPECT_EQ(names_of(all), all_names) << ver;
        for (const packed_entry &e : all) {
            if (e.name == u"a.txt") {
                EXPECT_EQ(e.attributes, 0x20u);
                EXPECT_EQ(e.size, 5u);
            } else if (e.name == u"sub") {
                EXPECT_EQ(e.attributes, 0x10u);
            } else if (e.name == u"ccc.bin") {
                EXPECT_EQ(e.uid3, 0x12345678u);
                EXPECT_EQ(e.size, 20u);
            }
        }
        // Exhausted: nothing more, and the length says so.
        EXPECT_EQ(dw.read_packed(handle, 2048), -25);
        EXPECT_EQ(dw.w.word(packed_des) & 0xFFFFFF, 0u);
    }
}

// A read that has no room for the next entry must answer 0 with length 0, not -25, and must not
// move the listing on. The full read at the end proves that both short reads used nothing up.
TEST(fs_dir, a_buffer_too_small_for_the_first_entry_returns_nothing_and_keeps_it) {
    dir_world dw;
    const u32 handle = dw.open(u"C:\\list\\*", 0);
    ASSERT_NE(handle, 0u);
    // The smallest entry (3 characters) asks for 44 + 8 bytes.
    EXPECT_EQ(dw.read_packed(handle, 51), 0);
    EXPECT_EQ(dw.w.word(packed_des) & 0xFFFFFF, 0u);
    EXPECT_EQ(dw.read_packed(handle, 0), 0);
    ASSERT_EQ(dw.read_packed(handle, 4096), -25);
    EXPECT_EQ(names_of(dw.entries_of(packed_des, false)), all_names);
}

// Each row pairs a mask and a UID filter with the names that must remain. With 0x40000000 the bits
// 0x10 and 0x20 pick directories and files, with 0x08000000 they drop them, and 0x10000000 turns
// on the UID filter, where a zero UID matches any value.
TEST(fs_dir, masks_and_uid_filters_choose_files_and_directories) {
    struct row {
        u32 mask;
        epoc::uid_type uids;
        std::set<std::u16string> names;
    };
    const std::set<std::u16string> files = {u"a.txt", u"bb.txt", u"ccc.bin", u"dd.bin"};
    const row rows[] = {
        {0, {}, all_names},
        {0x40000000 | 0x10, {}, {u"sub"}},
        {0x40000000 | 0x20, {}, files},
        {0x08000000 | 0x10, {}, files},
        {0x08000000 | 0x20, {}, {u"sub"}},
        // Neither kind left: the iterator reads 0 as no restriction.
        {0x40000000, {}, all_names},
        {0x08000000 | 0x30, {}, all_names},
        {0x10000000, {0, 0, 0x12345678}, {u"ccc.bin"}},
        {0x10000000 | 0x10, {0, 0, 0x12345678}, {u"ccc.bin", u"sub"}},
        {0x10000000, {0x10000079, 0, 0}, {u"ccc.bin"}},
    };
    for (const row &r : rows) {
        dir_world dw;
        const u32 handle = dw.open(u"C:\\list\\*", r.mask, r.uids);
        ASSERT_NE(handle, 0u) << std::hex << r.mask;
        ASSERT_EQ(dw.read_packed(handle, 4096), -25);
        EXPECT_EQ(names_of(dw.entries_of(packed_des, false)), r.names) << std::hex << r.mask;
    }
    // Checks the translation of the mask directly: the two masks that listed everything above must
    // come out as 0, the value that means no restriction.
    EXPECT_EQ(fs_dir_filter_from_mask(0x40000000), 0u);
    EXPECT_EQ(fs_dir_filter_from_mask(0x08000000 | 0x30), 0u);
    EXPECT_EQ(fs_dir_filter_from_mask(0x10000000 | 0x40000000 | 0x30), 0x43u);
}

// Reads entry by entry until -25. The pattern names no drive and starts with a backslash, so it
// also shows that the session's drive is filled in.
TEST(fs_dir, single_reads_give_full_entries_then_end_of_file) {
    dir_world dw;
    const u32 handle = dw.open(u"\\list\\*.txt", 0);
    ASSERT_NE(handle, 0u);
    std::set<std::u16string> names;
    while (true) {
        const s32 code = dw.handle_call(50, handle);
        if (code != 0) {
            EXPECT_EQ(code, -25);
            break;
        }
        // A single entry has a fixed size whatever the name's length: after the 32 bytes up to the
        // name, 520 remain, room for 260 two-byte characters.
        ASSERT_EQ(dw.w.word(out_des) & 0xFFFFFF, 552u);
        const address e = out_des + 8;
        std::u16string name(dw.w.word(e + 28) & 0xFFFFFFF, u'\0');
        ASSERT_TRUE(dw.w.h.mem.read(e + 32, name.data(), static_cast<u32>(name.size() * 2)));
        EXPECT_EQ(dw.w.word(e), 0x20u);
        names.insert(name);
        ASSERT_LT(names.size(), 10u);
    }
    EXPECT_EQ(names, (std::set<std::u16string>{u"a.txt", u"bb.txt"}));
    // An entry into a short descriptor is cut to its room.
    const u32 again = dw.open(u"C:\\list\\a.txt", 0);
    EXPECT_EQ(dw.handle_call(50, again, out_des, 40), 0);
    EXPECT_EQ(dw.w.word(out_des) & 0xFFFFFF, 40u);
    EXPECT_EQ(dw.w.word(out_des + 8), 0x20u);
}

// Follows the server's count of live objects through a failed open, an open and a close, and tries
// listing requests on handles of another kind.
TEST(fs_dir, handles_that_are_not_listings_are_refused_and_closing_frees_the_node) {
    dir_world dw;
    auto &container = dw.svr->object_container();
    const std::size_t before = container.live_count();
    s32 code = 0;
    EXPECT_EQ(dw.open(u"C:\\nowhere\\*", 0, {}, &code), 0u);
    EXPECT_EQ(code, -12);
    EXPECT_EQ(container.live_count(), before);
    const u32 handle = dw.open(u"C:\\list\\*", 0);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(container.live_count(), before + 1);
    // A file subsession's handle, made as the file handlers make it.
    fs_node *file_node = container.make_new<fs_node>();
    // The node is filled in by hand and added to the client's handle table, so its handle is valid
    // but names a file. That separates a wrong kind of object from an unknown handle; both must
    // give -8.
    file_node->host_object = dw.io.open_file(guest_path(u"C:\\list\\a.txt"), open_mode_read | open_mode_binary);
    file_node->server = dw.svr;
    ASSERT_TRUE(file_node->host_object);
    const u32 file_handle = dw.client()->objects().add(file_node);
    for (const int op : {50, 51, 27}) {
        EXPECT_EQ(dw.handle_call(op, file_handle), -8) << op;
        EXPECT_EQ(dw.handle_call(op, 0x7777), -8) << op;
        EXPECT_EQ(dw.call(op, ipc_arg()), -8) << op;
    }
    EXPECT_EQ(dw.handle_call(27, handle), 0);
    // The count was two above the start, for the listing and the file node. Closing the listing
    // takes one away and leaves the file node.
    EXPECT_EQ(container.live_count(), before + 1);
    EXPECT_EQ(dw.handle_call(50, handle), -8);
    EXPECT_EQ(dw.handle_call(27, handle), -8);
    // Listing other programs' private folders takes AllFiles.
    EXPECT_EQ(dw.open(u"C:\\private\\0badf00d\\*", 0, {}, &code), 0u);
    EXPECT_EQ(code, -46);
    // The client's own private folder needs no capability.
    EXPECT_NE(dw.open(u"C:\\private\\100039e3\\*", 0), 0u);
}

// Up to epoc81a an application with the T9 bypass on lists "*.dll" and
// "*.rsc" in a folder that does not exist; other names, other
// applications and later releases list the session path.
TEST(fs_dir, the_t9_bypass_lists_dlls_and_resources_nowhere_up_to_epoc81a) {
    struct row {
        int ver;
        bool bypass;
        const char16_t *name;
        s32 code;
    } rows[] = {
        {5, true, u"*.dll", -12},
        {6, true, u"*.RSC", -12},
        {6, true, u"*.Dll", -12},
        {8, true, u"*.dll", 0},
        {5, false, u"*.dll", 0},
        {5, true, u"*.txt", 0},
        {5, true, u"C:\\*.dll", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.ver << " " << guest_path(std::u16string(r.name)).utf8() << " "
                                        << r.bypass);
        // The world is declared before the settings, so it outlives them. The server is given a
        // pointer to the settings, which is why it is cleared at the end of each pass.
        dir_world dw(r.ver);
        write_file(dw.dir.file("drives/c/engine.dll"), "dll");
        write_file(dw.dir.file("drives/c/engine.rsc"), "rsc");
        write_file(dw.dir.file("drives/c/notes.txt"), "txt");
        config::state conf;
        config::app_settings settings(&conf);
        config::app_setting setting;
        setting.t9_bypass_hack = r.bypass;
        settings.settings[0x10203040] = setting; // the client's third UID
        dw.svr->set_app_settings(&settings);
        // Clients up to version 6 number the open request 46, later ones 49; the arguments are the
        // same.
        const int open_op = r.ver <= 6 ? 46 : 49;
        dw.w.put_des16(name_des, r.name);
        dw.w.put(uid_des, des_info(0, 12));
        dw.w.put_buf(handle_des, 4);
        EXPECT_EQ(dw.call(open_op, ipc_arg(static_cast<s32>(name_des), 0, static_cast<s32>(uid_des),
                                       static_cast<s32>(handle_des), open_flags)),
            r.code);
        dw.svr->set_app_settings(nullptr);
    }
}

// Sends request 26 with a listing's and a file's handle. It answers 0 for both versions, so the
// tests that follow it tell whether anything was closed.
TEST(fs_dir, the_generic_close_closes_what_its_handle_names_up_to_epoc81a) {
    for (const int ver : {5, 12}) {
        SCOPED_TRACE(ver);
        dir_world dw(ver);
        const bool renumbered = ver == 5;
        // Canonical 49 (open) and 50 (read) are client numbers 46 and 47 there.
        const int open_op = renumbered ? 46 : 49;
        const int read_op = renumbered ? 47 : 50;
        dw.w.put_des16(name_des, u"C:\\list\\*");
        dw.w.put(uid_des, des_info(0, 12));
        dw.w.put_buf(handle_des, 4);
        ASSERT_EQ(dw.call(open_op, ipc_arg(static_cast<s32>(name_des), 0, static_cast<s32>(uid_des),
                                        static_cast<s32>(handle_des), open_flags)),
            0);
        const u32 dir_handle = dw.w.word(handle_des + 8);
        // This handle names a file node made by hand, so the generic close is tried on two kinds
        // of object.
        fs_node *file_node = dw.svr->object_container().make_new<fs_node>();
        file_node->host_object = dw.io.open_file(guest_path(u"C:\\list\\a.txt"), open_mode_read | open_mode_binary);
        file_node->server = dw.svr;
        ASSERT_TRUE(file_node->host_object);
        const u32 file_handle = dw.client()->objects().add(file_node);

        EXPECT_EQ(dw.handle_call(26, dir_handle), 0);
        EXPECT_EQ(dw.handle_call(26, file_handle), 0);
        if (renumbered) {
            EXPECT_EQ(dw.handle_call(read_op, dir_handle), -8);
            EXPECT_EQ(dw.client()->get_file_node(file_handle), nullptr);
            EXPECT_EQ(dw.handle_call(26, dir_handle), -8);
            EXPECT_EQ(dw.handle_call(26, 0x7777), -8);
        } else {
            // Later clients close through 27 and 28; 26 leaves both open.
            EXPECT_EQ(dw.handle_call(read_op, dir_handle), 0);
            EXPECT_NE(dw.client()->get_file_node(file_handle), nullptr);
            EXPECT_EQ(dw.handle_call(26, 0x7777), 0);
        }
    }
}

// ---- drives ----

struct drive_world : fs_world {
    explicit drive_world(int ver = 12)
        : fs_world(ver) {
        // The folder has to exist before it is mounted. F is the one hidden drive, which the flags
        // of the drive list need.
        fs::create_directories(dir.file("drives/f"));
        EXPECT_TRUE(io.mount_physical_path(drive_f, drive_media::physical, drive_attr_hidden | drive_attr_internal,
            host_path(dir.file("drives/f"))));
    }

    // A second session whose client announced the version word.
    service::session *session_of_version(u32 version_word) {
        // Message -1 connects the session, and its first argument carries the client's version.
        // The world's first session stays open, so a test can ask both and compare the answers.
        service::session *other = w.open(svr);
        w.send(other, -1, ipc_arg(static_cast<s32>(version_word), arg_flags(0, type_value)));
        EXPECT_EQ(w.status(), 0);
        return other;
    }

    s32 send_on(service::session *on, int op, const ipc_arg &args) {
        w.send(on, op, args);
        return w.status();
    }
};

std::vector<u32> words(world &w, address at, u32 count) {
    std::vector<u32> out;
    for (u32 i = 0; i < count; ++i) {
        out.push_back(w.word(at + 4 * i));
    }
    return out;
}

// Asks for the same drives on both sessions. The newer client's record is 20 bytes instead of 16,
// but the first four words must be the same.
TEST(fs_drive, drive_records_follow_the_media_and_the_client_version) {
    drive_world dw;
    service::session *v2 = dw.session_of_version(0x00000102);
    struct row {
        s32 drive;
        u32 media_type, drive_attributes, media_attributes;
    };
    // An unmounted letter and numbers outside the 26 letters still succeed, with media type 1 and
    // no attributes. That includes 0x7FFFFFFF, which the volume request below takes as the C
    // drive.
    const row rows[] = {
        {drive_c, 3, 0x11, 0}, {drive_e, 3, 0x21, 0}, {drive_z, 7, 0x12, 8}, {drive_f, 3, 0x411, 0},
        {drive_h, 1, 0, 0}, {26, 1, 0, 0}, {-1, 1, 0, 0}, {0x7FFFFFFF, 1, 0, 0},
    };
    for (const row &r : rows) {
        for (service::session *on : {dw.ss, v2}) {
            const u32 expected_size = on == v2 ? 20 : 16;
            dw.w.put_buf(out_des, 64);
            ASSERT_EQ(dw.send_on(on, 6, ipc_arg(static_cast<s32>(out_des), r.drive,
                                            arg_flags(0, type_des8) | arg_flags(1, type_value))),
                0);
            EXPECT_EQ(dw.w.word(out_des) & 0xFFFFFF, expected_size) << r.drive;
            const std::vector<u32> expected = {r.media_type, 0, r.drive_attributes, r.media_attributes};
            EXPECT_EQ(words(dw.w, out_des + 8, 4), expected) << r.drive;
        }
    }
    // Cut to a short descriptor.
    dw.w.put_buf(out_des, 6);
    ASSERT_EQ(dw.call(6, ipc_arg(static_cast<s32>(out_des), drive_c, arg_flags(0, type_des8) | arg_flags(1, type_value))),
        0);
    EXPECT_EQ(dw.w.word(out_des) & 0xFFFFFF, 6u);
}

// Checks the one-byte-per-letter list. Each byte is the low part of the drive's attributes: F has
// 0x411 in its drive record but 0x11 here, so the hidden bit does not show in the list itself.
TEST(fs_drive, the_drive_list_holds_one_byte_per_letter_and_honours_the_hidden_flags) {
    drive_world dw;
    const auto list = [&](std::optional<u32> flags, u32 room = 26) {
        dw.w.put_buf(out_des, room);
        const ipc_arg args = flags ? ipc_arg(static_cast<s32>(out_des), static_cast<s32>(*flags),
                                         arg_flags(0, type_des8) | arg_flags(1, type_value))
                                   : ipc_arg(static_cast<s32>(out_des), arg_flags(0, type_des8));
        const s32 code = dw.call(5, args);
        std::vector<u8> bytes(26);
        EXPECT_TRUE(dw.w.h.mem.read(out_des + 8, bytes.data(), 26));
        return std::make_pair(code, bytes);
    };
    // Checks all 26 letters, so a drive that is listed without being expected fails as well as one
    // that is missing.
    const auto expect_drives = [](const std::vector<u8> &bytes, const std::map<int, u8> &present) {
        for (int d = 0; d < 26; ++d) {
            const auto it = present.find(d);
            EXPECT_EQ(bytes[d], it == present.end() ? 0 : it->second) << "drive " << d;
        }
    };
    auto [code, bytes] = list(0);
    ASSERT_EQ(code, 0);
    expect_drives(bytes, {{drive_c, 0x11}, {drive_d, 0x11}, {drive_e, 0x21}, {drive_f, 0x11}, {drive_z, 0x12}});
    // With 0x400 alone the hidden drives are the ones listed. The buffer still holds the previous
    // list, so the zeros expected for C, D, E and Z must be written by the server.
    std::tie(code, bytes) = list(0x400);
    ASSERT_EQ(code, 0);
    expect_drives(bytes, {{drive_f, 0x11}});
    std::tie(code, bytes) = list(0x400 | 0x40000);
    ASSERT_EQ(code, 0);
    expect_drives(bytes, {{drive_c, 0x11}, {drive_d, 0x11}, {drive_e, 0x21}, {drive_z, 0x12}});
    // Unlike the drive record, the list is not cut to a short buffer: one byte less than 26 is
    // refused.
    EXPECT_EQ(list(0, 25).first, -6);
    // Earlier versions read no flags: hidden drives stay listed.
    drive_world old(9);
    old.w.put_buf(out_des, 26);
    ASSERT_EQ(old.call(5, ipc_arg(static_cast<s32>(out_des), 0x400, arg_flags(0, type_des8) | arg_flags(1, type_value))),
        0);
    std::vector<u8> old_bytes(26);
    ASSERT_TRUE(old.w.h.mem.read(out_des + 8, old_bytes.data(), 26));
    expect_drives(old_bytes, {{drive_c, 0x11}, {drive_d, 0x11}, {drive_e, 0x21}, {drive_f, 0x11}, {drive_z, 0x12}});
}

// A volume record starts with the drive record, so the fields behind it begin at 16 for the older
// client and at 20 for the newer one.
TEST(fs_drive, volume_records_name_the_drive_and_grow_for_newer_clients) {
    drive_world dw;
    service::session *v2 = dw.session_of_version(0x00000002);
    for (service::session *on : {dw.ss, v2}) {
        const bool newer = on == v2;
        const u32 at = newer ? 20 : 16;
        for (const s32 number : {0x7FFFFFFF, static_cast<s32>(drive_z), static_cast<s32>(drive_h)}) {
            dw.w.put_buf(out_des, 600);
            ASSERT_EQ(dw.send_on(on, 7, ipc_arg(static_cast<s32>(out_des), number,
                                            arg_flags(0, type_des8) | arg_flags(1, type_value))),
                0);
            // The number 0x7FFFFFFF is answered for drive C, and the record holds the real drive
            // number, not the one asked.
            const s32 drive = number == 0x7FFFFFFF ? drive_c : number;
            const address r = out_des + 8;
            EXPECT_EQ(dw.w.word(out_des) & 0xFFFFFF, newer ? 572u : 552u);
            EXPECT_EQ(dw.w.word(r), drive == drive_h ? 1u : drive == drive_z ? 7u : 3u);
            EXPECT_EQ(dw.w.word(r + at), static_cast<u32>(drive));
            // Two 64-bit values, low word first, of 0x40000000 or 1 GiB each. The log check at the
            // end expects a warning that the size is a stub.
            EXPECT_EQ(words(dw.w, r + at + 4, 4), (std::vector<u32>{0x40000000, 0, 0x40000000, 0}));
            EXPECT_EQ(dw.w.word(r + at + 20), 8u);
            std::u16string name(8, u'\0');
            ASSERT_TRUE(dw.w.h.mem.read(r + at + 24, name.data(), 16));
            // The name is seven fixed characters and the drive's letter, so its length is 8; drive
            // H gives "TAVRIN_H".
            EXPECT_EQ(name, std::u16string(u"TAVRIN_") + static_cast<char16_t>(u'A' + drive));
            EXPECT_EQ(dw.w.word(r + at + 40), 0u);
        }
    }
    EXPECT_TRUE(dw.w.log.has("warning", "Volume size stubbed with 1GB", "Service.EFsrv"));
}

TEST(fs_drive, extended_queries_answer_fixed_values) {
    drive_world dw;
    const auto query = [&](s32 drive, s32 q, u32 room = 64) {
        dw.w.put_buf(out_des, room);
        // A known pattern in the first data word shows whether a query wrote anything. The unknown
        // query 7 answers 0, so the pattern and the log are what tell it from a real answer.
        dw.w.put(out_des + 8, 0xABABABAB);
        return dw.call(127, ipc_arg(drive, q, static_cast<s32>(out_des),
                                arg_flags(0, type_value) | arg_flags(1, type_value) | arg_flags(2, type_des8)));
    };
    ASSERT_EQ(query(drive_c, 1), 0);
    EXPECT_EQ(dw.w.word(out_des) & 0xFFFFFF, 24u);
    EXPECT_EQ(words(dw.w, out_des + 8, 6), (std::vector<u32>{512, 4096, 8192, 16384, 0xFFFFFFFF, 0}));
    for (const s32 q : {2, 3}) {
        ASSERT_EQ(query(drive_z, q), 0);
        EXPECT_EQ(dw.w.word(out_des) & 0xFFFFFF, 1u);
        EXPECT_EQ(dw.w.word(out_des + 8) & 0xFF, 1u);
    }
    ASSERT_EQ(query(drive_c, 7), 0);
    EXPECT_EQ(dw.w.word(out_des) & 0xFFFFFF, 0u);
    EXPECT_EQ(dw.w.word(out_des + 8), 0xABABABABu);
    EXPECT_TRUE(dw.w.log.has("error", "Unimplemented extended query drive opcode: 0x7", "Service.EFsrv"));
    for (const s32 drive : {static_cast<s32>(drive_h), 26, -1}) {
        EXPECT_EQ(query(drive, 1), -1) << drive;
    }
    // The file-system sub-type is 16-bit text.
    dw.w.put_buf(out_des, 16);
    ASSERT_EQ(dw.call(127, ipc_arg(drive_c, 0, static_cast<s32>(out_des),
                               arg_flags(0, type_value) | arg_flags(1, type_value) | arg_flags(2, type_des16))),
        0);
    EXPECT_EQ(dw.w.buf16(out_des), u"FAT32");
}

// Request 82 gives the drive number and the drive record in two buffers. The file is opened as
// "e:", so the letter's case must not matter.
TEST(fs_drive, the_drive_of_an_open_file_comes_from_its_name) {
    drive_world dw;
    write_file(dw.dir.file("drives/e/x.bin"), "x");
    fs_node *node = dw.svr->object_container().make_new<fs_node>();
    node->host_object = dw.io.open_file(guest_path(u"e:\\x.bin"), open_mode_read | open_mode_binary);
    node->server = dw.svr;
    ASSERT_TRUE(node->host_object);
    const u32 handle = dw.client()->objects().add(node);
    constexpr address number_des = 0x11400;
    const auto file_drive = [&](u32 h) {
        dw.w.put_buf(number_des, 4);
        dw.w.put_buf(out_des, 64);
        return dw.call(82, ipc_arg(static_cast<s32>(number_des), static_cast<s32>(out_des), 0, static_cast<s32>(h),
                               arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(3, type_value)));
    };
    ASSERT_EQ(file_drive(handle), 0);
    EXPECT_EQ(dw.w.word(number_des + 8), static_cast<u32>(drive_e));
    EXPECT_EQ(words(dw.w, out_des + 8, 4), (std::vector<u32>{3, 0, 0x21, 0}));
    const u32 listing = [&] {
        dw.w.put_des16(0x11000, u"E:\\*");
        dw.w.put(0x11800, des_info(0, 12));
        dw.w.put_buf(0x11C00, 4);
        EXPECT_EQ(dw.call(49, ipc_arg(0x11000, 0, 0x11800, 0x11C00, open_flags)), 0);
        return dw.w.word(0x11C00 + 8);
    }();
    // A listing on the same drive is refused with the same code as an unknown handle: the request
    // works on file nodes.
    EXPECT_EQ(file_drive(listing), -8);
    EXPECT_EQ(file_drive(0x4242), -8);
    EXPECT_EQ(dw.call(82, ipc_arg()), -8);
}

// ---- hostile descriptors ----

TEST(fs_dir_drive, unmapped_and_straddling_descriptors_reach_no_host_memory) {
    dir_world dw;
    const auto before = host_tree(dw.dir.path());
    // Reads: a constant descriptor whose text lies on the unmapped page.
    // Writes: a modifiable buffer whose room starts 8 bytes before it.
    constexpr address read_straddling = unmapped_page - 4;
    constexpr address write_straddling = unmapped_page - 16;
    // The first header is at 0x1FFFC, so its 20 characters would start on the unmapped page. The
    // second is at 0x1FFF0 and claims 4096 bytes, of which the 8 from 0x1FFF8 are mapped.
    dw.w.put(read_straddling, des_info(0, 20));
    dw.w.put(write_straddling, des_info(3, 0));
    dw.w.put(write_straddling + 4, 4096);
    const u32 handle = dw.open(u"C:\\list\\*", 0);
    ASSERT_NE(handle, 0u);
    const u32 all_des =
        arg_flags(0, type_des16) | arg_flags(1, type_value) | arg_flags(2, type_des8) | arg_flags(3, type_des8);
    const u32 out_flags = arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(3, type_value);
    for (const address at : {unmapped_page, read_straddling}) {
        const s32 a = static_cast<s32>(at);
        // Names and UID filters that cannot be read.
        EXPECT_EQ(dw.call(49, ipc_arg(a, 0, a, static_cast<s32>(handle_des), all_des)), -6) << at;
        dw.w.put_des16(name_des, u"C:\\list\\*");
        EXPECT_EQ(dw.call(49, ipc_arg(static_cast<s32>(name_des), 0, a, static_cast<s32>(handle_des), all_des)), -6)
            << at;
    }
    // The third address, 0x1FFFE, splits the header word itself over the page boundary. Some
    // requests answer 0 although the client gets nothing, others -6; the codes are pinned for each
    // request.
    for (const address at : {unmapped_page, write_straddling, unmapped_page - 2}) {
        const s32 a = static_cast<s32>(at);
        // Answers into memory the client does not have.
        EXPECT_EQ(dw.call(50, ipc_arg(a, 0, 0, static_cast<s32>(handle), out_flags)), 0) << at;
        EXPECT_EQ(dw.call(51, ipc_arg(a, 0, 0, static_cast<s32>(handle),
                                  arg_flags(0, type_value) | arg_flags(3, type_value))),
            -6)
            << at;
        EXPECT_EQ(dw.call(5, ipc_arg(a, 0, out_flags)), -6) << at;
        for (const int op : {6, 7}) {
            EXPECT_EQ(dw.call(op, ipc_arg(a, drive_c, out_flags)), 0) << op << " at " << at;
        }
        EXPECT_EQ(dw.call(82, ipc_arg(a, a, 0, static_cast<s32>(handle), out_flags)), -8) << at;
        EXPECT_EQ(dw.call(127, ipc_arg(drive_c, 1, a, arg_flags(2, type_des8))), 0) << at;
        EXPECT_EQ(dw.call(127, ipc_arg(drive_c, 0, a, arg_flags(2, type_des16))), 0) << at;
    }
    // What the refused packed reads left is still listed, exactly once.
    ASSERT_EQ(dw.read_packed(handle, 4096), -25);
    const auto rest = dw.entries_of(packed_des, false);
    // The single reads above answered 0 and may have used entries up, so the number left is only
    // bounded from above.
    EXPECT_LE(rest.size(), all_names.size());
    EXPECT_EQ(host_tree(dw.dir.path()), before);
}

} // namespace
} // namespace tavrin::framework_test
