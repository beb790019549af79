// The file server's sessions over the framework's bare kernel, with C:, D:
// and E: on temporary folders, a read-only Z: and sentinel files outside the
// drives: renumbering, name resolution, protected folders, entries and
// notifications, driven by host-made messages.
#include "fs_world.h"

#include <services/fs/fs.h>

#include <kernel/state_archive.h>
#include <vfs/vfs.h>

#include "support/config_test_support.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace tavrin::framework_test {
namespace {

using namespace fs_test;
namespace fs = std::filesystem;

// The largest client number a message can carry. The rows near it check that raising a number
// stops at the range's end instead of wrapping round to a negative one.
constexpr s32 max_s32 = std::numeric_limits<s32>::max();

// Two client numbers may share a canonical one: under epoc80 both 66 and 67 become 69. The step
// also differs by version, so a handler is looked up by the canonical number and not by what the
// client sent.
TEST(fs_server, client_numbers_map_onto_one_numbering_for_every_version) {
    struct row {
        epocver ver;
        s32 client;
        std::optional<s32> canonical;
    };
    // The steps can be read off the rows. Under epoc80, 27 becomes 30, a step of 3, so max_s32 - 2
    // lands past the end and gives no number only from there on: max_s32 - 2 itself still fits as
    // max_s32 - 2 + 3 is reached through the shared number. Under epoc91, 141 becomes 148, a step
    // of 7, so max_s32 - 7 is the last number that fits.
    const row rows[] = {
        {epocver::epoc80, 66, 69}, {epocver::epoc80, 67, 69}, {epocver::epoc80, 26, 26}, {epocver::epoc80, 27, 30},
        {epocver::epoc81a, 92, 85}, {epocver::epoc81a, 80, 82}, {epocver::epoc81a, 81, 83},
        {epocver::epoc81a, 104, 149}, {epocver::epoc81a, 105, std::nullopt}, {epocver::epoc93fp2, 147, 148},
        {epocver::epoc93fp2, 128, 128}, {epocver::epoc91, 141, 148}, {epocver::epoc93fp1, 122, 122},
        {epocver::epoc94, 148, 148}, {epocver::epoc94, 259, 259},
        // Raised past the top of the range: no canonical number.
        {epocver::epoc80, max_s32, std::nullopt}, {epocver::epoc80, max_s32 - 1, std::nullopt},
        {epocver::epoc80, max_s32 - 2, max_s32}, {epocver::epoc6, 66, 69},
        {epocver::epoc91, max_s32 - 6, std::nullopt}, {epocver::epoc91, max_s32 - 7, max_s32},
        {epocver::epoc93fp2, max_s32, std::nullopt}, {epocver::epoc94, max_s32, max_s32},
    };
    for (const row &r : rows) {
        EXPECT_EQ(fs_canonical_function(r.client, r.ver), r.canonical)
            << epocver_to_string(r.ver) << " " << r.client;
    }
}

// Sends real messages, so it covers the path from the client's number through the renumbering to
// the handler. Each version gets its own block and its own world, because the version is fixed
// when the world is built.
TEST(fs_server, renumbered_messages_reach_their_handlers) {
    {
        fs_world fw(5);
        EXPECT_EQ(fw.call(66, ipc_arg()), -5);
        EXPECT_EQ(fw.call(67, ipc_arg()), -5);
        // The log names 69, the canonical number, although the client sent 66 and 67. The text
        // therefore shows that the renumbering ran before the lookup failed.
        EXPECT_TRUE(fw.w.log.has("error", "Unknown FSServer client opcode 69!", "Service.EFsrv")) << fw.w.log.text();
        // Under version 12 the number 66 sets this flag, as the last block shows. Here 66 has
        // become 69, so the flag must stay clear; it would be set if the raw number were
        // dispatched.
        EXPECT_FALSE(fw.client()->should_notify_failure());
        // A number with no canonical one is unknown under its own value.
        EXPECT_EQ(fw.call(max_s32, ipc_arg()), -5);
        EXPECT_TRUE(fw.w.log.has("error", "Unknown FSServer client opcode 2147483647!", "Service.EFsrv"));
    }
    {
        fs_world fw(6);
        fw.w.put(arg0_des, 0);
        // For this version 92 becomes 85, the number that moves a session to its private folder on
        // a given drive. The changed session path proves that the right handler ran, which the
        // result 0 alone would not.
        EXPECT_EQ(fw.call(92, ipc_arg(drive_d, arg_flags(0, type_value))), 0);
        // The first generation names its private folder by UID3.
        EXPECT_EQ(fw.client()->get_session_path().text(), u"D:\\Private\\10203040\\");
        EXPECT_EQ(fw.call(105, ipc_arg()), -5);
        EXPECT_TRUE(fw.w.log.has("error", "Unknown FSServer client opcode 105!", "Service.EFsrv"));
    }
    // Both reach the mapping flush, which knows no mapping handle 0.
    for (const int ver : {11, 9}) {
        fs_world fw(ver);
        // Version 11 sends 147 and version 9 sends 141, and both become 148. The result -8 (bad
        // handle) comes from the handler itself; a number without a handler would give -5, as
        // above.
        EXPECT_EQ(fw.call(ver == 11 ? 147 : 141, ipc_arg()), -8);
        EXPECT_FALSE(fw.w.log.has("error", "Unknown FSServer client opcode 148!", "Service.EFsrv")) << ver;
    }
    {
        fs_world fw(12);
        // Low byte 3: a change notification, kept pending.
        EXPECT_EQ(fw.call(259, ipc_arg(7, arg_flags(0, type_value)), other_status), static_cast<s32>(pending));
        // Asserted and not just expected, because the next line indexes the list.
        ASSERT_EQ(fw.client()->notifications().size(), 1u);
        EXPECT_EQ(fw.client()->notifications()[0].type, 7);
        EXPECT_EQ(fw.call(4, ipc_arg()), 0);
        // Opcode 4 completes with 0 on its own status, while the request it cancels gets -3 on the
        // status address given when it was made.
        EXPECT_EQ(fw.w.status(other_status), -3);
        // The accepted stubs and the flag of 66 (unchanged above epoc81a).
        EXPECT_EQ(fw.call(141, ipc_arg()), 0);
        EXPECT_EQ(fw.call(66, ipc_arg()), 0);
        EXPECT_TRUE(fw.client()->should_notify_failure());
        EXPECT_EQ(fw.call(26, ipc_arg()), 0);
    }
}

TEST(fs_server, names_resolve_against_the_session_path_and_normalise) {
    const guest_path session(u"C:\\x\\");
    struct row {
        const char16_t *name;
        const char16_t *resolved;
    };
    // Leading ".." parts that climb past the root are dropped: "..\..\..\sys" starts from C:\x\,
    // has one folder to leave, and ends at C:\sys. A trailing backslash survives, and a run of
    // spaces shrinks to one. U+4E20 has the low byte 0x20, so code that looked at bytes would take
    // it for a space and lose it.
    const row rows[] = {
        {u"", u"C:\\x\\"},
        {u"\\y\\b", u"C:\\y\\b"},
        {u"/y/b", u"C:\\y\\b"},
        {u"D:\\z", u"D:\\z"},
        {u"b  c", u"C:\\x\\b c"},
        {u"a.txt", u"C:\\x\\a.txt"},
        {u"C:\\x\\..\\sys\\bin\\a.exe", u"C:\\sys\\bin\\a.exe"},
        {u"C:/x/./y/", u"C:\\x\\y\\"},
        {u"C:\\..\\..\\private\\1\\f", u"C:\\private\\1\\f"},
        {u"..\\..\\..\\sys", u"C:\\sys"},
        // Whole units: U+4E20 is no space.
        {u"\u4E20\u4E20", u"C:\\x\\\u4E20\u4E20"},
        // A drive-relative name takes the session's folders; above epoc81a
        // the old executable folders read as \sys\bin, as the drives open them.
        {u"C:sys\\bin\\a.exe", u"C:\\x\\sys\\bin\\a.exe"},
        {u"C:\\System\\Libs\\evil.dll", u"C:\\sys\\bin\\evil.dll"},
        {u"C:\\system\\PROGRAMS\\", u"C:\\sys\\bin\\"},
        {u"C:\\System\\Data\\a", u"C:\\System\\Data\\a"},
    };
    for (const row &r : rows) {
        // The expected text is wrapped in a string so that the contents are compared and not the
        // pointer.
        EXPECT_EQ(get_full_symbian_path(session, guest_path(r.name), epocver::epoc94).text(),
            std::u16string(r.resolved))
            << guest_path(r.name).utf8();
    }
    // A session path set as the client gave it is read as the drives read
    // it: "C:sys" from the root.
    EXPECT_EQ(get_full_symbian_path(guest_path(u"C:sys\\bin\\"), guest_path(u"a.exe"), epocver::epoc94).text(),
        u"C:\\sys\\bin\\a.exe");
    // An empty name yields the session path itself, and that path is normalised too: the missing
    // backslash after "C:" is put in.
    EXPECT_EQ(get_full_symbian_path(guest_path(u"C:sys\\bin\\"), guest_path(), epocver::epoc94).text(),
        u"C:\\sys\\bin\\");
    // The first generation keeps its executable folders.
    EXPECT_EQ(get_full_symbian_path(session, guest_path(u"C:\\System\\Libs\\a.dll"), epocver::epoc80).text(),
        u"C:\\System\\Libs\\a.dll");
}

// Calls the check directly, with a process and a path text. No server or drive is set up, so the
// result cannot depend on whether a file exists.
TEST(fs_server, protected_folders_follow_the_read_and_write_rules) {
    world w(12);
    kernel::process *pr = w.client_pr;
    const u64 tcb = u64{1} << 0;
    const u64 all_files = u64{1} << 11;
    struct row {
        const char16_t *path;
        u64 caps;
        const fs_path_rule *rule;
        bool passes;
    };
    const row rows[] = {
        {u"C:\\sys", 0, &fs_write_rule(), true},
        {u"C:\\sys\\", 0, &fs_read_rule(), true},
        {u"C:\\sys", 0, &fs_entry_write_rule(), false},
        {u"C:\\sys\\bin\\a.exe", all_files, &fs_write_rule(), false},
        {u"C:\\sys\\bin\\a.exe", tcb, &fs_write_rule(), true},
        {u"C:\\sys\\bin\\a.exe", tcb, &fs_read_rule(), false},
        {u"C:\\sys\\bin\\a.exe", all_files, &fs_read_rule(), true},
        {u"C:\\x\\..\\sys\\bin\\a.exe", 0, &fs_write_rule(), false},
        {u"C:\\PRIVATE\\100039e3\\x", 0, &fs_write_rule(), true},
        {u"C:\\private\\zz\\x", 0, &fs_read_rule(), false},
        {u"C:\\private\\0badf00d\\x", all_files, &fs_read_rule(), true},
        {u"C:\\resource\\a.rsc", 0, &fs_read_rule(), true},
        {u"C:\\resource\\a.rsc", 0, &fs_write_rule(), false},
        {u"C:\\data\\a.txt", 0, &fs_entry_write_rule(), true},
        // Read as the drives open them.
        {u"C:sys\\bin\\a.exe", 0, &fs_write_rule(), false},
        {u"C:sys\\bin\\a.exe", tcb, &fs_write_rule(), true},
        {u"C:\\System\\Libs\\evil.dll", 0, &fs_write_rule(), false},
        {u"C:\\System\\Programs\\a.exe", 0, &fs_read_rule(), false},
        {u"C:private\\0badf00d\\x", 0, &fs_read_rule(), false},
        {u"C:\\System\\Data\\a", 0, &fs_write_rule(), true},
    };
    for (const row &r : rows) {
        // Replaced for each row, so capabilities from one row cannot leak into the next.
        pr->sec_info = epoc::security_info(own_sid, 0, r.caps);
        EXPECT_EQ(check_path_capabilities_pass(guest_path(r.path), pr, epocver::epoc94, *r.rule), r.passes)
            << guest_path(r.path).utf8() << " caps " << r.caps;
    }
    pr->sec_info = epoc::security_info(0x0badf00d, 0, 0);
    // A secure id of 0 matches a third component that does not read as hex.
    pr->sec_info.secure_id = 0;
    EXPECT_TRUE(check_path_capabilities_pass(guest_path(u"C:\\private\\zz\\x"), pr, epocver::epoc94, fs_read_rule()));
    pr->sec_info.secure_id = own_sid;
    EXPECT_TRUE(check_path_capabilities_pass(guest_path(u"C:\\sys\\bin\\a.exe"), pr, epocver::epoc81a,
        fs_entry_write_rule()));
}

// Entry operations on protected targets as a hostile guest sends them, with
// and without the capabilities, each on a fresh world.
TEST(fs_server, entry_operations_on_protected_targets_are_refused_without_capabilities) {
    const char16_t *targets[] = {u"C:\\sys", u"C:\\private", u"C:\\private\\0badf00d\\secret.txt",
        u"C:\\x\\..\\sys\\bin\\a.exe", u"C:\\x\\..\\sys\\bin\\keep.exe"};
    enum op { del, rename_from, rename_to, mk, rm };
    const u64 mighty = (u64{1} << 0) | (u64{1} << 11);
    for (const char16_t *target : targets) {
        for (const op o : {del, rename_from, rename_to, mk, rm}) {
            for (const u64 caps : {u64{0}, mighty}) {
                // A fresh world for each of the 5 x 5 x 2 combinations, because a run with
                // capabilities may really delete or move the target and would spoil the runs after
                // it.
                fs_world fw(12, caps);
                // Taken after the world is built, so the folders the server makes on first use are
                // already in it and do not show up as a change.
                const auto before = host_tree(fw.dir.path());
                s32 code = 0;
                switch (o) {
                case del: code = fw.path_call(19, target); break;
                // The protected path is the source here and the target in the next case. Both ends
                // of a rename have to be checked, since either one alone changes a protected
                // folder.
                case rename_from: code = fw.two_paths(20, target, u"C:\\data\\moved"); break;
                case rename_to: code = fw.two_paths(20, u"C:\\data\\f.txt", target); break;
                // The value 1 asks for missing parents to be made as well. Without it a missing
                // parent could give an error of its own and hide whether the capability check ran.
                case mk: code = fw.path_call(16, std::u16string(target) + u"\\new\\", 1); break;
                case rm: code = fw.path_call(17, target); break;
                }
                const std::string what = guest_path(target).utf8() + " op " + std::to_string(o) + " caps "
                    + std::to_string(caps);
                if (caps == 0) {
                    // The code alone is not enough: an operation could report -46 (permission
                    // denied) after it had already changed something, so the whole tree is
                    // compared as well, names and contents.
                    EXPECT_EQ(code, -46) << what;
                    EXPECT_EQ(host_tree(fw.dir.path()), before) << what;
                } else {
                    // With capabilities the result differs by target, for example when a.exe does
                    // not exist, so the test asks just that the refusal is gone.
                    EXPECT_NE(code, -46) << what;
                }
                // Checked for both capability sets: even a privileged client must not reach host
                // files outside the mounted folders.
                EXPECT_TRUE(fw.host_exists("sentinel.txt") && fw.host_exists("drives/sentinel.txt")) << what;
            }
        }
    }
}

// The client has no capabilities, so every success in its private folder comes from its secure id
// matching the folder's name.
TEST(fs_server, the_own_private_folder_is_open_without_capabilities) {
    fs_world fw(12);
    EXPECT_EQ(fw.text_call(86), u"\\Private\\100039E3\\");
    EXPECT_EQ(fw.client()->get_session_path().text(), u"C:\\Private\\100039E3\\");
    // A relative name with no drive lands below the session path, which starts as the private
    // folder on C:. The host check on the next line confirms the place.
    EXPECT_EQ(fw.path_call(16, u"sub\\", 0), 0);
    EXPECT_TRUE(fs::is_directory(fw.dir.file("drives/c/private/100039e3/sub")));
    EXPECT_EQ(fw.path_call(19, u"mine.txt"), 0);
    EXPECT_FALSE(fw.host_exists("drives/c/private/100039e3/mine.txt"));
    // Private folders on other drives: only the last level is made, so E:
    // without \Private\ refuses; drive numbers past Z: are refused.
    EXPECT_EQ(fw.call(87, ipc_arg(drive_e, arg_flags(0, type_value))), -46);
    // Made from the host side, so that the one missing level is the client's own folder, which the
    // next call can make.
    fs::create_directories(fw.dir.file("drives/e/private"));
    EXPECT_EQ(fw.call(87, ipc_arg(drive_e, arg_flags(0, type_value))), 0);
    EXPECT_TRUE(fw.io.is_directory(guest_path(u"E:\\Private\\100039E3\\")));
    // Repeating the call on a folder that already exists is a success and not an "already exists"
    // error.
    EXPECT_EQ(fw.call(87, ipc_arg(drive_e, arg_flags(0, type_value))), 0);
    // Drives count from 0 for A: to 25 for Z:, so 26 is the first number out of range. The next
    // call tries the other end with -1.
    EXPECT_EQ(fw.call(87, ipc_arg(26, arg_flags(0, type_value))), -6);
    EXPECT_EQ(fw.call(85, ipc_arg(-1, arg_flags(0, type_value))), -6);
    EXPECT_EQ(fw.call(85, ipc_arg(drive_d, arg_flags(0, type_value))), 0);
    // Opcode 14 reads back the path that 85 has just set, which shows that the change stays with
    // the session between messages.
    EXPECT_EQ(fw.text_call(14), u"D:\\Private\\100039E3\\");
    EXPECT_EQ(fw.text_call(74, drive_z), u"ROFS");
    EXPECT_EQ(fw.text_call(74, drive_c), u"FAT");
    // Still C:, although the session path is now on D:, so this answer does not follow the
    // session.
    EXPECT_EQ(fw.text_call(12), u"C:\\");
    // The first use made C:\Data\Others\ and each drive's temporary folder.
    EXPECT_TRUE(fw.io.is_directory(guest_path(u"C:\\Data\\Others\\")));
    EXPECT_TRUE(fw.svr->initialised());
}

TEST(fs_server, directories_are_made_and_removed_with_their_codes) {
    fs_world fw(12);
    fw.w.put(arg0_des, 0);
    // The parent C:\a is missing and the value 0 does not ask for it to be made. The same code,
    // -11, comes back below for a folder that already exists, so a caller cannot tell the two
    // cases apart by it.
    EXPECT_EQ(fw.path_call(16, u"C:\\a\\b\\", 0), -11);
    EXPECT_EQ(fw.path_call(16, u"C:\\a\\b\\", 1), 0);
    EXPECT_TRUE(fs::is_directory(fw.dir.file("drives/c/a/b")));
    EXPECT_EQ(fw.path_call(16, u"C:\\a\\", 0), -11);
    EXPECT_EQ(fw.path_call(17, u"C:\\none\\"), -12);
    // C:\a still holds b, and a folder that is not empty is refused with -14. It has to be left
    // whole, which the next line checks on the host.
    EXPECT_EQ(fw.path_call(17, u"C:\\a\\"), -14);
    EXPECT_TRUE(fs::is_directory(fw.dir.file("drives/c/a")));
    EXPECT_EQ(fw.path_call(17, u"C:\\a\\b\\"), 0);
    EXPECT_FALSE(fw.host_exists("drives/c/a/b"));
    // A file is no directory to remove.
    EXPECT_EQ(fw.path_call(17, u"C:\\data\\f.txt"), -12);
    EXPECT_TRUE(fw.host_exists("drives/c/data/f.txt"));
}

TEST(fs_server, renames_replaces_and_deletes_give_their_codes) {
    fs_world fw(12);
    // The trailing backslash decides the code for a missing source: a folder gives -12 (path not
    // found) and a file gives -1 (not found).
    EXPECT_EQ(fw.two_paths(20, u"C:\\none\\", u"C:\\n2\\"), -12);
    EXPECT_EQ(fw.two_paths(20, u"C:\\none.txt", u"C:\\n2.txt"), -1);
    write_file(fw.dir.file("drives/c/data/g.txt"), "other");
    // Opcode 20 does not overwrite: g.txt exists, so the result is -11 and f.txt stays in place
    // for the next rename.
    EXPECT_EQ(fw.two_paths(20, u"C:\\data\\f.txt", u"C:\\data\\g.txt"), -11);
    EXPECT_EQ(fw.two_paths(20, u"C:\\data\\f.txt", u"C:\\data\\h.txt"), 0);
    std::ifstream moved(fw.dir.file("drives/c/data/h.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "data");
    // Replacing from a missing source must fail before the target is touched; otherwise g.txt
    // would be lost with nothing to take its place.
    EXPECT_EQ(fw.two_paths(21, u"C:\\data\\none.txt", u"C:\\data\\g.txt"), -2);
    EXPECT_TRUE(fw.host_exists("drives/c/data/g.txt"));
    // Opcode 21 does overwrite. Reading "data" instead of "other" from g.txt afterwards shows that
    // the content moved and not just the name.
    EXPECT_EQ(fw.two_paths(21, u"C:\\data\\h.txt", u"C:\\data\\g.txt"), 0);
    std::ifstream replaced(fw.dir.file("drives/c/data/g.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(replaced), {}), "data");
    EXPECT_EQ(fw.path_call(19, u"C:\\data\\g.txt"), 0);
    EXPECT_EQ(fw.path_call(19, u"C:\\data\\g.txt"), -1);
    // Missing arguments.
    EXPECT_EQ(fw.call(19, ipc_arg()), -6);
    EXPECT_EQ(fw.call(20, ipc_arg()), -6);
}

TEST(fs_server, entries_carry_attributes_sizes_and_uids) {
    fs_world fw(12);
    // The length 13 is given because the bytes contain zeros, at which a plain C string would end.
    // Read as little-endian words, 79 00 00 10 becomes 0x10000079, the first UID; the last byte
    // shows that the size covers the whole file and not just the three UIDs.
    write_file(fw.dir.file("drives/c/data/uids.bin"),
        std::string("\x79\x00\x00\x10\x11\x22\x33\x44\xAA\xBB\xCC\xDD!", 13));
    write_file(fw.dir.file("drives/c/data/short.bin"), std::string("\x01\x02\x03\x04\x05", 5));
    struct row {
        const char16_t *path;
        u32 attributes;
        u32 size;
        u32 uid1, uid2, uid3;
    };
    // The short file has five bytes: four fill the first UID and the fifth replaces the low byte
    // of the second, turning 0xDEADBEEF into 0xDEADBE05. A folder has no bytes to read and keeps
    // all three fillers.
    const row rows[] = {
        {u"C:\\data\\uids.bin", 0x20, 13, 0x10000079, 0x44332211, 0xDDCCBBAA},
        // The bytes a short file cannot supply stay as they were.
        {u"C:\\data\\short.bin", 0x20, 5, 0x04030201, 0xDEADBE05, 0xDEADBEEF},
        {u"C:\\data\\", 0x10, 0, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF},
    };
    for (const row &r : rows) {
        fw.w.put_des16(arg0_des, r.path);
        fw.w.put_buf(out_des, 552);
        ASSERT_EQ(fw.call(22, ipc_arg(static_cast<s32>(arg0_des), static_cast<s32>(out_des),
                      arg_flags(0, type_des16) | arg_flags(1, type_des8))),
            0)
            << guest_path(r.path).utf8();
        // The top four bits of a descriptor's first word hold its type, so they are masked off to
        // leave the length.
        EXPECT_EQ(fw.w.word(out_des) & 0xFFFFFFF, 552u);
        // The data of this kind of buffer follows two words, the length with its type and the
        // maximum length, hence the 8.
        const address e = out_des + 8;
        EXPECT_EQ(fw.w.word(e), r.attributes) << guest_path(r.path).utf8();
        EXPECT_EQ(fw.w.word(e + 4), r.size);
        EXPECT_EQ(fw.w.word(e + 16), r.uid1);
        EXPECT_EQ(fw.w.word(e + 20), r.uid2);
        EXPECT_EQ(fw.w.word(e + 24), r.uid3);
        EXPECT_EQ(fw.w.word(e + 544), 0u);
    }
    fw.w.put_des16(arg0_des, u"C:\\data\\none");
    EXPECT_EQ(fw.call(22, ipc_arg(static_cast<s32>(arg0_des), static_cast<s32>(out_des),
                  arg_flags(0, type_des16) | arg_flags(1, type_des8))),
        -1);
    fw.w.put_des16(arg0_des, u"C:\\private\\0badf00d\\secret.txt");
    // The file exists, and still the answer is -46: the path is checked before anything about the
    // entry is given away.
    EXPECT_EQ(fw.call(22, ipc_arg(static_cast<s32>(arg0_des), static_cast<s32>(out_des),
                  arg_flags(0, type_des16) | arg_flags(1, type_des8))),
        -46);
    EXPECT_EQ(fw.path_call(23, u"C:\\data\\f.txt"), 0);
    EXPECT_EQ(fw.path_call(23, u"C:\\data\\none"), -1);
}

TEST(fs_server, notifications_stay_pending_until_cancelled) {
    fs_world fw(12);
    // Each outstanding request needs its own status word, since the address is also what
    // identifies the request when it is cancelled.
    constexpr address second_status = 0x10300;
    fw.w.put_des16(arg1_des, u"C:\\data\\*.txt");
    const ipc_arg pattern(1, static_cast<s32>(arg1_des), arg_flags(0, type_value) | arg_flags(1, type_des16));
    EXPECT_EQ(fw.call(71, pattern, other_status), static_cast<s32>(pending));
    EXPECT_EQ(fw.call(3, ipc_arg(2, arg_flags(0, type_value)), second_status), static_cast<s32>(pending));
    ASSERT_EQ(fw.client()->notifications().size(), 2u);
    EXPECT_TRUE(fw.w.log.has("trace", "Notify requested with wildcard: C:\\data\\*.txt", "Service.EFsrv"));
    // Case-sensitive: the lower-case name matches, the upper-case one does not.
    const auto &regex = *fw.client()->notifications()[0].regex;
    EXPECT_TRUE(re2::RE2::FullMatch("C:\\data\\a.txt", regex));
    EXPECT_FALSE(re2::RE2::FullMatch("C:\\DATA\\a.txt", regex));

    // File changes complete nothing.
    EXPECT_EQ(fw.path_call(19, u"C:\\data\\f.txt"), 0);
    EXPECT_EQ(fw.w.status(other_status), static_cast<s32>(pending));

    // Cancelling one address that was never registered touches nothing.
    EXPECT_EQ(fw.call(72, ipc_arg(0x10400, arg_flags(0, type_value))), 0);
    EXPECT_EQ(fw.client()->notifications().size(), 2u);
    // The argument is the address of the request's status word and not an index or a type, so the
    // other request stays as it is.
    EXPECT_EQ(fw.call(72, ipc_arg(static_cast<s32>(second_status), arg_flags(0, type_value))), 0);
    EXPECT_EQ(fw.w.status(second_status), -3);
    EXPECT_EQ(fw.w.status(other_status), static_cast<s32>(pending));
    EXPECT_EQ(fw.call(4, ipc_arg()), 0);
    EXPECT_EQ(fw.w.status(other_status), -3);
    EXPECT_TRUE(fw.client()->notifications().empty());
    EXPECT_EQ(fw.call(71, ipc_arg()), -6);

    // A second opcode 80 or 116 cancels the first.
    for (const int op : {80, 116}) {
        // These opcodes keep one request at a time. The second call takes the place and completes
        // the first with -3, so that the first waiter is not left hanging; the following opcode,
        // 81 or 117, then cancels the one that remains.
        EXPECT_EQ(fw.call(op, ipc_arg(), other_status), static_cast<s32>(pending));
        EXPECT_EQ(fw.call(op, ipc_arg(), second_status), static_cast<s32>(pending));
        EXPECT_EQ(fw.w.status(other_status), -3) << op;
        EXPECT_EQ(fw.call(op + 1, ipc_arg()), 0);
        EXPECT_EQ(fw.w.status(second_status), -3) << op;
    }
}

// Here the status address travels as an argument and the message itself completes with 0. The
// request therefore lives on after its message, and the server has to remember the address.
TEST(fs_server, first_generation_notifications_complete_the_message_at_once) {
    fs_world fw(5);
    constexpr address kept = 0x10500;
    fw.w.put(kept, pending);
    EXPECT_EQ(fw.call(3, ipc_arg(0, static_cast<s32>(kept), arg_flags(0, type_value) | arg_flags(1, type_value))), 0);
    EXPECT_EQ(fw.w.status(kept), static_cast<s32>(pending));
    const s32 signals = fw.w.signals();
    EXPECT_EQ(fw.call(4, ipc_arg()), 0);
    EXPECT_EQ(fw.w.status(kept), -3);
    // Two signals: one for the cancelled request at the kept address and one for the completion of
    // the cancel message itself. A missing signal would leave a waiting thread asleep.
    EXPECT_EQ(fw.w.signals(), signals + 2);
}

// Builds its drives by hand instead of using fs_world, which opens a session at once and so would
// run the first use before old.tmp could be put in place.
TEST(fs_server, the_first_use_empties_temporary_folders_and_keeps_their_subfolders) {
    world w(12);
    test::data_dir dir;
    io_system io;
    auto physical = create_physical_filesystem(epocver::epoc94, "XY-01");
    io.add_filesystem(physical);
    fs::create_directories(dir.file("c/System/Temp/keep"));
    write_file(dir.file("c/System/Temp/old.tmp"), "x");
    ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal, host_path(dir.file("c"))));
    fs::create_directories(dir.file("d"));
    ASSERT_TRUE(io.mount_physical_path(drive_d, drive_media::physical, drive_attr_internal, host_path(dir.file("d"))));
    auto *svr = w.h.kern->create<fs_server>(&io);
    EXPECT_EQ(svr->name(), "!FileServer");
    EXPECT_EQ(svr->get_owner_secure_uid(), 0x100039E3u);
    EXPECT_EQ(svr->get_owner_vendor_uid(), 0x100039E3u);
    // Creating the server does no file work; the clean-up waits for the session opened on the next
    // line.
    EXPECT_FALSE(svr->initialised());
    service::session *ss = w.open(svr);
    EXPECT_NE(svr->get_correspond_client(ss), nullptr);
    // The session has just been opened and stands at the root of C:. The clients of fs_world are
    // sent message -1 as well, and theirs start in the private folder.
    EXPECT_EQ(svr->get_correspond_client(ss)->get_session_path().text(), u"C:\\");
    EXPECT_FALSE(fs::exists(dir.file("c/System/Temp/old.tmp")));
    EXPECT_TRUE(fs::is_directory(dir.file("c/System/Temp/keep")));
    // This folder was not there before, so the first use also makes the temporary folder where a
    // drive lacks it.
    EXPECT_TRUE(fs::is_directory(dir.file("d/System/Temp")));
    EXPECT_TRUE(fs::is_directory(dir.file("c/Data/Others")));
}

TEST(fs_server, names_are_validated_with_kind_and_position) {
    const guest_path session(u"C:\\x\\");
    struct row {
        std::u16string name;
        bool with_record;
        int code;
        char16_t bad;
        s32 kind;
        s32 position;
    };
    // Positions count from 1: in "C:\a<b" the '<' has index 4 and is reported as 5. Kind 1 names a
    // bad character; kinds 2 and 3, for a missing part and a name that is too long, give a space
    // and position 0. A folder name may end in a space but may not consist of one, and a dot at
    // its end is refused.
    const row rows[] = {
        {u"", true, -28, u' ', 2, 0},
        {std::u16string(257, u'a'), true, -28, u' ', 3, 0},
        {u"1:\\a", true, -28, u':', 1, 2},
        {u"dir\\file", true, -28, u' ', 2, 0},
        {u"a*.txt", true, -28, u'*', 1, 2},
        {u"C:\\a\\\\b", true, -28, u'\\', 1, 6},
        {u"C:\\a.\\b", true, -28, u'.', 1, 5},
        {u"C:\\a \\b", true, 0, 0, 0, 0},
        {u"C:\\ \\b", true, -28, u' ', 2, 0},
        {u"C:\\a<b", true, -28, u'<', 1, 5},
        {u"C:\\dir\\", true, 0, 0, 0, 0},
        {u"C:\\dir\\", false, -28, u' ', 0, 0},
        {u"C:\\dir\\\u4E20.txt", false, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        // Starts as a character that no row expects, so the rows that pass also prove that the
        // function writes 0 here instead of leaving it alone.
        char16_t bad = u'#';
        file_name_validation_params params;
        // Whether a record is passed changes the verdict and not just the output: "C:\dir\" is
        // accepted with one, but without it a file name is required and the result is -28.
        EXPECT_EQ(validate_file_name(r.name, session, bad, r.with_record ? &params : nullptr), r.code)
            << guest_path(r.name).utf8();
        EXPECT_EQ(bad, r.bad) << guest_path(r.name).utf8();
        if (r.with_record) {
            EXPECT_EQ(params.result, r.kind) << guest_path(r.name).utf8();
            EXPECT_EQ(params.position, r.position) << guest_path(r.name).utf8();
        }
    }
}

TEST(fs_server, parse_takes_each_part_from_the_first_source_that_has_it) {
    fs_world fw(12);
    constexpr address record_at = 0x13000;
    fw.w.put_des16(arg0_des, u"*.txt");
    fw.w.put_des16(arg1_des, u"C:\\dir\\x.dat");
    // A modifiable 8-bit descriptor holding a zeroed record, name buffer ready.
    fw.w.put(record_at, des_info(3, 544));
    fw.w.put(record_at + 4, 544);
    file_parse blank;
    fw.w.put_bytes(record_at + 8, &blank, sizeof(blank));
    const u32 flags = arg_flags(0, type_des16) | arg_flags(1, type_des16) | arg_flags(2, type_des8);
    ASSERT_EQ(fw.call(18, ipc_arg(static_cast<s32>(arg0_des), static_cast<s32>(arg1_des),
                  static_cast<s32>(record_at), flags)),
        0);
    file_parse out;
    ASSERT_TRUE(fw.w.h.mem.read(record_at + 8, &out, sizeof(out)));
    // Each row is start, length and whether the part came from the given name. In "C:\dir\*.txt"
    // the drive is 0 to 1 and the folder 2 to 6, both from the default; the name "*" is at 7 and
    // the extension takes four characters from 8, both from the first argument.
    const u8 expected[4][3] = {{0, 2, 0}, {2, 5, 0}, {7, 1, 1}, {8, 4, 1}};
    for (int part = 0; part < 4; ++part) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(out.fields[part][i], expected[part][i]) << part << " " << i;
        }
    }
    EXPECT_EQ(out.flags, 0x25u);
    // The low 24 bits of name_info hold the length of the name; the rest must be masked off or the
    // length would be far too large.
    EXPECT_EQ(std::u16string(out.name, out.name_info & 0xFFFFFF), u"C:\\dir\\*.txt");

    // The root alone sets the root flag; the drive comes from the default.
    fw.w.put_des16(arg0_des, u"\\");
    // Clears the first result, so that nothing left over from it can pass for output of the second
    // call.
    fw.w.put_bytes(record_at + 8, &blank, sizeof(blank));
    // Slot 1 has no type flag and so counts as absent, which leaves the session path to supply the
    // drive.
    ASSERT_EQ(fw.call(18, ipc_arg(static_cast<s32>(arg0_des), 0, static_cast<s32>(record_at),
                  arg_flags(0, type_des16) | arg_flags(2, type_des8))),
        0);
    ASSERT_TRUE(fw.w.h.mem.read(record_at + 8, &out, sizeof(out)));
    EXPECT_EQ(out.flags, 0x08u);
    EXPECT_EQ(std::u16string(out.name, out.name_info & 0xFFFFFF), u"C:\\");
    EXPECT_EQ(fw.call(18, ipc_arg()), -6);
}

TEST(fs_server, validation_messages_write_the_record_or_the_bad_character) {
    fs_world fw(12);
    constexpr address flag_at = 0x13000;
    constexpr address bad_at = 0x13100;
    constexpr address params_at = 0x13200;
    fw.w.put_des16(arg0_des, u"C:\\a<b");
    // A descriptor with its data inline: one header word with the length 4, then the value 1
    // straight after it.
    fw.w.put(flag_at, des_info(0, 4));
    fw.w.put(flag_at + 4, 1);
    fw.w.put_buf(bad_at, 2);
    EXPECT_EQ(fw.call(68, ipc_arg(static_cast<s32>(arg0_des), static_cast<s32>(flag_at), static_cast<s32>(bad_at), 0,
                  arg_flags(0, type_des16) | arg_flags(1, type_des8) | arg_flags(2, type_des8))),
        -28);
    // The buffer holds a single two-byte character, so the upper half of the word read here does
    // not belong to it.
    EXPECT_EQ(fw.w.word(bad_at + 8) & 0xFFFF, static_cast<u32>(u'<'));
    fw.w.put(params_at, des_info(3, 12));
    fw.w.put(params_at + 4, 12);
    const file_name_validation_params params{0, 1, 0};
    fw.w.put_bytes(params_at + 8, &params, sizeof(params));
    // The same opcode answers in another form: with a record in slot 3 and nothing in slots 1 and
    // 2 it writes kind and position instead of the character.
    EXPECT_EQ(fw.call(68, ipc_arg(static_cast<s32>(arg0_des), 0, 0, static_cast<s32>(params_at),
                  arg_flags(0, type_des16) | arg_flags(3, type_des8))),
        -28);
    EXPECT_EQ(fw.w.word(params_at + 8), 1u);
    // The '<' is the fifth character of "C:\a<b". The position is the third word of the record, 8
    // bytes past the kind.
    EXPECT_EQ(fw.w.word(params_at + 16), 5u);
}

TEST(fs_server, a_loaded_state_brings_back_sessions_and_files) {
    fs_world fw(12);
    fw.w.put_des16(arg1_des, u"C:\\*");
    EXPECT_EQ(fw.call(71, ipc_arg(1, static_cast<s32>(arg1_des), arg_flags(0, type_value) | arg_flags(1, type_des16)),
                  other_status),
        static_cast<s32>(pending));
    kernel::state_archive archive;
    fw.svr->snapshot_state(archive);

    // After the save, one thing of each sort is changed: a file, the session path and the list of
    // notifications. Each must come back on loading.
    EXPECT_EQ(fw.path_call(19, u"C:\\data\\f.txt"), 0);
    EXPECT_EQ(fw.path_call(15, u"D:\\elsewhere\\"), 0);
    EXPECT_EQ(fw.call(4, ipc_arg()), 0);
    // Makes sure the file is really gone, or its presence after the load would prove nothing.
    ASSERT_FALSE(fw.host_exists("drives/c/data/f.txt"));

    // The same snapshot_state call saves or loads depending on this flag. The archive has to be
    // rewound first, because the save left its position at the end.
    archive.set_loading(true);
    archive.rewind();
    fw.svr->snapshot_state(archive);
    EXPECT_TRUE(fw.host_exists("drives/c/data/f.txt"));
    EXPECT_EQ(fw.client()->get_session_path().text(), u"C:\\Private\\100039E3\\");
    ASSERT_EQ(fw.client()->notifications().size(), 1u);
    // A compiled expression cannot be stored as such, so the loaded notification needs one made
    // again from its text; the two must agree.
    EXPECT_EQ(fw.client()->notifications()[0].pattern, fw.client()->notifications()[0].regex->pattern());
    EXPECT_FALSE(fw.w.log.has("error", "Files can't be brought back to the loaded snapshot", "Service.EFsrv"));
}

TEST(fs_server, unreadable_arguments_give_bad_argument_and_touch_nothing) {
    fs_world fw(12);
    const auto before = host_tree(fw.dir.path());
    // Descriptors on an unmapped page, and one straddling onto it.
    constexpr address straddling = unmapped_page - 4;
    fw.w.put(straddling, des_info(0, 20));
    for (const address at : {unmapped_page, straddling}) {
        for (const int op : {16, 17, 18, 19, 20, 21, 22, 23, 63, 67, 68, 71}) {
            // The same bad address fills three slots, so an opcode meets it whichever of them it
            // reads. Slot 2 is typed as 8-bit, the kind that opcode 18 expects for its record.
            const ipc_arg args(static_cast<s32>(at), static_cast<s32>(at), static_cast<s32>(at),
                arg_flags(0, type_des16) | arg_flags(1, type_des16) | arg_flags(2, type_des8));
            EXPECT_EQ(fw.call(op, args), -6) << op << " at " << at;
        }
    }
    EXPECT_EQ(host_tree(fw.dir.path()), before);
    // Opcode 71 is among those tried, so a request registered before its pattern was read would
    // show up here.
    EXPECT_TRUE(fw.client()->notifications().empty());
}

} // namespace
} // namespace tavrin::framework_test
