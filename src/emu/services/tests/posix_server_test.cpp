// The POSIX server of first-generation processes over the framework's bare
// kernel with C: on a temporary folder: the descriptor table, each handler's
// outcome in the parameter block and errno word, hostile addresses, saved
// states, and the server's end with its process.
#include "applist_world.h"
#include "framework_world.h"
#include "fs_world.h"

#include <services/posix/posix.h>

#include <bridge/guest_copy.h>
#include <kernel/chunk.h>
#include <kernel/scheduler.h>
#include <kernel/state_archive.h>
#include <vfs/vfs.h>

#include "support/config_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::framework_test {
namespace {

namespace fs = std::filesystem;

// Guest addresses the requests use, spaced so that they do not overlap: the parameter block takes
// 68 bytes from 0x10300, a path has 0xC00 bytes before the buffer, and the buffer has 0x1000 bytes
// before the stat record.
constexpr address errno_at = 0x10200;
constexpr address block_at = 0x10300;
constexpr address path_at = 0x10400;
constexpr address buffer_at = 0x11000;
constexpr address stat_at = 0x12000;
// Third UID of the client process; written as eight hex digits it names the process's private
// folder, which the temporary file test looks for.
constexpr u32 own_uid3 = 0x10005A3C;

enum opcode : int {
    op_read = 0,
    op_write = 1,
    op_dup = 11,
    op_dup2 = 12,
    op_open = 13,
    op_close = 14,
    op_lseek = 15,
    op_fstat = 16,
    op_chdir = 18,
    op_mkdir = 19,
    op_unlink = 22,
    op_stat = 23,
    op_terminate = 34,
    op_getenv = 35,
};

void write_file(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string, so comparing with "" alone does not show
// that the file exists.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a handler left in guest memory: the first word of the parameter block and the errno word. A
// refused operation gives -1 and an errno; a successful one gives its value and errno 0.
struct outcome {
    s32 result;
    u32 error;
};

// One client process with its POSIX server, an open session, and drives C: and D: on folders of a
// temporary directory. Tests drive the server through requests and then check guest memory, the
// server's own state, or the host files directly.
struct posix_world {
    world w;
    test::data_dir dir;
    io_system io;
    std::shared_ptr<abstract_file_system> physical;
    posix_server *svr = nullptr;
    service::session *ss = nullptr;

    // The server exists on the first generation only; a later version shows
    // that it keeps the file server's cage all the same.
    explicit posix_world(int ver = 5)
        : w(ver) {
        // The same version number sets up the kernel world and the file system, so the two agree
        // on which generation's rules apply.
        physical = create_physical_filesystem(static_cast<epocver>(ver), "XY-01");
        io.add_filesystem(physical);
        fs::create_directories(dir.file("c"));
        EXPECT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal,
            host_path(dir.file("c"))));
        // D: is write-protected: its entries read as read-only.
        fs::create_directories(dir.file("d"));
        EXPECT_TRUE(io.mount_physical_path(drive_d, drive_media::physical,
            drive_attr_internal | drive_attr_write_protected, host_path(dir.file("d"))));
        // Seed files with sizes chosen for the tests: 10 bytes make positions easy to follow, and
        // 513 bytes are one more than a 512-byte block. sentinel.txt lies beside the two drive
        // folders, so no guest path should reach it.
        write_file(dir.file("d/ro.txt"), "read only");
        write_file(dir.file("c/data/ten.txt"), "0123456789");
        write_file(dir.file("c/data/b513.bin"), std::string(513, 'b'));
        write_file(dir.file("sentinel.txt"), "outside");
        w.client_pr->set_uid_type({0x1000007A, 0x100039CE, own_uid3});
        w.h.kern->set_io_system(&io);
        svr = w.h.kern->create<posix_server>(nullptr, w.client_pr, guest_path::from_utf8("C:\\system\\apps\\a\\a.app"));
        ss = w.open(svr);
    }

    // Sends one request with a fresh parameter block; the completion code.
    s32 send(int op, u32 fid = 0, u32 arg = 0, u32 whence = 0, address buffer = 0, u32 count = 0,
        address path = 0, address errno_word = errno_at, address block = block_at) {
        // The block is filled only if it lies wholly between 0x10000 and 0x20000, so hostile
        // addresses can be sent without the helper itself touching them. The sum is 64 bits wide
        // because 0xFFFFFFC0 + 68 would wrap to 4 in 32 bits and pass the upper limit. Offsets
        // written: 4 fid, 8 argument, 12 whence, 28 buffer, 36 path, 56 count.
        if (block >= 0x10000 && u64{block} + 68 <= 0x20000) {
            std::array<u8, 68> zero{};
            w.put_bytes(block, zero.data(), 68);
            w.put(block + 4, fid);
            w.put(block + 8, arg);
            w.put(block + 12, whence);
            w.put(block + 28, buffer);
            w.put(block + 36, path);
            w.put(block + 56, count);
        }
        if (errno_word >= 0x10000 && u64{errno_word} + 4 <= 0x20000) {
            // A value that is neither 0 nor an errno used here, so a handler that leaves the word
            // alone is told apart from one that reports success by writing 0.
            w.put(errno_word, 0xEEEEEEEE);
        }
        // The request carries only two addresses, the errno word first and the block second; the
        // operation's own arguments are read from the block. The casts keep the bits of addresses
        // above 0x7FFFFFFF.
        w.send(ss, op, ipc_arg(static_cast<s32>(errno_word), static_cast<s32>(block), 0));
        return w.status();
    }
    outcome last() { return {static_cast<s32>(w.word(block_at)), w.word(errno_at)}; }
    // Expects completion code 0 even for operations that fail, because such failures are reported
    // in the block and errno word. Tests that expect another completion code, or none, use send
    // directly.
    outcome call(int op, u32 fid = 0, u32 arg = 0, u32 whence = 0, address buffer = 0, u32 count = 0,
        address path = 0) {
        EXPECT_EQ(send(op, fid, arg, whence, buffer, count, path), 0);
        return last();
    }
    // Copies the text as 16-bit units and ends it with a zero word, so a shorter path is not
    // followed by what an earlier, longer one left behind.
    address put_path(const std::u16string &text) {
        w.put_bytes(path_at, text.data(), static_cast<u32>(text.size() * 2));
        w.put(path_at + static_cast<u32>(text.size() * 2), 0);
        return path_at;
    }
    outcome open(const std::u16string &path, u32 flags) { return call(op_open, 0, flags, 0, 0, 0, put_path(path)); }
    // The stat buffer is passed for every operation, though it matters to op_stat, which writes
    // its record there.
    outcome path_call(int op, const std::u16string &path) { return call(op, 0, 0, 0, stat_at, 0, put_path(path)); }
    std::string read(u32 fid, u32 count) {
        const outcome o = call(op_read, fid, 0, 0, buffer_at, count);
        EXPECT_GE(o.result, 0) << "errno " << o.error;
        // A failed read returns -1; clamping it to 0 gives an empty string after the failed
        // expectation instead of a huge allocation.
        std::string out(static_cast<std::size_t>(std::max(o.result, 0)), '\0');
        EXPECT_TRUE(w.h.mem.read(buffer_at, out.data(), static_cast<u32>(out.size())));
        return out;
    }
    outcome write(u32 fid, const std::string &bytes) {
        w.put_bytes(buffer_at, bytes.data(), static_cast<u32>(bytes.size()));
        return call(op_write, fid, 0, 0, buffer_at, static_cast<u32>(bytes.size()));
    }
    // Reads the host file without going through the server, so a test sees what really reached the
    // drive.
    std::string host(const std::string &rel) { return read_file(dir.file(rel)); }
};

TEST(posix_server, name_and_current_folder_come_from_the_process) {
    posix_world pw;
    EXPECT_EQ(pw.svr->name(), "Posix-" + std::to_string(pw.w.client_pr->unique_id()));
    // Only the drive of the executable counts: the current folder starts at that drive's root, not
    // in the program's own folder.
    EXPECT_EQ(pw.svr->current_directory().text(), u"C:\\");
    pw.svr->update_executable_path(guest_path::from_utf8("D:\\system\\apps\\b\\b.app"));
    EXPECT_EQ(pw.svr->current_directory().text(), u"D:\\");
}

TEST(posix_server, open_hands_out_the_lowest_free_fid) {
    posix_world pw;
    EXPECT_EQ(pw.open(u"new.txt", 0x201).result, 1);
    EXPECT_TRUE(fs::exists(pw.dir.file("c/new.txt")));
    // The new fid is also stored in the block's fid field, which the request sent as 0.
    EXPECT_EQ(pw.w.word(block_at + 4), 1u);
    EXPECT_EQ(pw.w.word(errno_at), 0u);
    EXPECT_EQ(pw.open(u"data\\ten.txt", 0).result, 2);
    EXPECT_EQ(pw.call(op_close, 1).result, 0);
    // Fid 1 was freed by the close while 2 is still in use, so the next open gets 1 rather than 3.
    EXPECT_EQ(pw.open(u"C:\\data\\ten.txt", 0).result, 1);
    const outcome again = pw.call(op_close, 7);
    EXPECT_EQ(again.result, -1);
    EXPECT_EQ(again.error, 9u);
}

TEST(posix_server, open_refusals) {
    struct row {
        const char *what;
        const char16_t *path;
        u32 flags;
        u32 error;
    };
    // Flag bits seen in these rows: the low two are the access mode (0 read only, 1 write only, 2
    // both, 3 invalid), 0x200 creates, 0x400 truncates and 0x800 is exclusive. So 0xA01 is 0x800 +
    // 0x200 + 1.
    const row rows[] = {
        {"create and exclusive of an existing file", u"data\\ten.txt", 0xA01, 17},
        {"a missing file without create", u"none.txt", 0x0, 2},
        {"truncate with read only", u"data\\ten.txt", 0x400, 22},
        {"access mode 3", u"data\\ten.txt", 0x3, 22},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new world for each row, so that nothing one open did to the files or the table can
        // hide a fault in the next.
        posix_world pw;
        const outcome o = pw.open(r.path, r.flags);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.error, r.error);
        EXPECT_EQ(pw.w.word(block_at + 4), 0u);
        // The truncate row matters here: the flags must be refused before the file is opened for
        // truncation, or its ten bytes would be lost.
        EXPECT_EQ(pw.host("c/data/ten.txt"), "0123456789");
        EXPECT_FALSE(fs::exists(pw.dir.file("c/none.txt")));
    }
}

TEST(posix_server, truncate_append_and_access_modes) {
    posix_world pw;
    // 0x402 is truncate with read and write access; the file is empty on the host as soon as the
    // open returns.
    ASSERT_EQ(pw.open(u"data\\ten.txt", 0x402).result, 1);
    EXPECT_EQ(pw.host("c/data/ten.txt"), "");
    EXPECT_EQ(pw.write(1, "abc").result, 3);
    // fstat sees what the descriptor wrote before it is closed.
    ASSERT_EQ(pw.call(op_fstat, 1, 0, 0, stat_at).result, 0);
    EXPECT_EQ(pw.w.word(stat_at + 16), 3u);
    ASSERT_EQ(pw.open(u"data\\b513.bin", 0x9).result, 2); // write only, append
    // The descriptor has not been moved since its open, yet the byte must land after the 513
    // already there. Without the append bit it would replace the first b.
    EXPECT_EQ(pw.write(2, "Z").result, 1);
    const outcome no_read = pw.call(op_read, 2, 0, 0, buffer_at, 4);
    EXPECT_EQ(no_read.result, -1);
    EXPECT_EQ(no_read.error, 9u);
    ASSERT_EQ(pw.open(u"data\\b513.bin", 0).result, 3);
    const outcome no_write = pw.write(3, "x");
    EXPECT_EQ(no_write.result, -1);
    EXPECT_EQ(no_write.error, 9u);
    EXPECT_EQ(pw.call(op_close, 1).result, 0);
    EXPECT_EQ(pw.call(op_close, 2).result, 0);
    EXPECT_EQ(pw.host("c/data/ten.txt"), "abc");
    EXPECT_EQ(pw.host("c/data/b513.bin"), std::string(513, 'b') + "Z");
}

TEST(posix_server, dup_shares_the_position_and_the_file) {
    posix_world pw;
    // Three separate opens of one file have separate positions. Only fid 3 is read, so fid 1 stays
    // at 0, which the dup2 check further down depends on.
    ASSERT_EQ(pw.open(u"data\\ten.txt", 0).result, 1);
    ASSERT_EQ(pw.open(u"data\\ten.txt", 0).result, 2);
    ASSERT_EQ(pw.open(u"data\\ten.txt", 0).result, 3);
    EXPECT_EQ(pw.read(3, 4), "0123");
    const outcome d = pw.call(op_dup, 3);
    ASSERT_EQ(d.result, 4);
    // The duplicate continues at 4, where fid 3 stopped. Closing fid 3 afterwards must not close
    // the file under fid 4, and a request for ten bytes then returns the three that are left.
    EXPECT_EQ(pw.read(4, 3), "456");
    EXPECT_EQ(pw.call(op_close, 3).result, 0);
    EXPECT_EQ(pw.read(4, 10), "789");
    EXPECT_EQ(pw.call(op_dup, 9).error, 9u);

    // dup2 onto an open fid closes that one first; a target past the table's
    // limit is refused.
    const outcome onto = pw.call(op_dup2, 4, 1);
    EXPECT_EQ(onto.result, 1);
    // Moving by 0 from the current position reports that position. 10 is where fid 4 stands; the
    // file fid 1 named before was still at 0, so this shows the replacement took place.
    EXPECT_EQ(pw.call(op_lseek, 1, 0, 1).result, 10);
    const outcome far = pw.call(op_dup2, 4, 40000);
    EXPECT_EQ(far.result, -1);
    EXPECT_EQ(far.error, 9u);
    EXPECT_EQ(pw.call(op_dup2, 4, 100).result, 100);
    // Choosing a fid far ahead grows the table up to it, and the count includes the empty slots
    // between.
    EXPECT_EQ(pw.svr->files().slot_count(), 100u);
    // Duplicating a fid onto itself returns that fid.
    EXPECT_EQ(pw.call(op_dup2, 4, 4).result, 4);
}

TEST(posix_server, lseek_from_each_origin) {
    posix_world pw;
    ASSERT_EQ(pw.open(u"data\\ten.txt", 0).result, 1);
    // The origins in turn are start, current position and end: 4, then 4 + 2 = 6, then 10 - 3 = 7.
    // The -3 travels as 0xFFFFFFFD, so the server has to read the offset as signed.
    EXPECT_EQ(pw.call(op_lseek, 1, 4, 0).result, 4);
    EXPECT_EQ(pw.call(op_lseek, 1, 2, 1).result, 6);
    EXPECT_EQ(pw.call(op_lseek, 1, static_cast<u32>(-3), 2).result, 7);
    EXPECT_EQ(pw.read(1, 5), "789");
    const outcome bad_whence = pw.call(op_lseek, 1, 0, 3);
    EXPECT_EQ(bad_whence.result, -1);
    EXPECT_EQ(bad_whence.error, 22u);
    EXPECT_EQ(pw.call(op_lseek, 2, 0, 0).error, 9u);
}

TEST(posix_server, stat_records) {
    posix_world pw;
    fs::create_directories(pw.dir.file("c/folder"));
    ASSERT_EQ(pw.open(u"data\\b513.bin", 0).result, 1);
    ASSERT_EQ(pw.call(op_fstat, 1, 0, 0, stat_at).result, 0);
    epoc::posix_stat st;
    ASSERT_TRUE(pw.w.h.mem.read(stat_at, &st, sizeof(st)));
    // Drives count from A: as 0, so C: is 2 and D: is 3.
    EXPECT_EQ(st.drive, 2);
    EXPECT_EQ(st.rdev, 2);
    // In the mode word 0x8000 marks a file and 0x4000 a folder, while 0x80 is present when the
    // entry can be written. The read-only file on D: below therefore gives plain 0x8000.
    EXPECT_EQ(st.mode, 0x8080u);
    EXPECT_EQ(st.size, 513u);
    // Blocks are rounded up: 513 bytes need two blocks of 512, and the 9 bytes of ro.txt need one.
    EXPECT_EQ(st.blocks, 2u);
    EXPECT_EQ(st.block_size, 512u);
    EXPECT_EQ(st.links, 1);
    const auto now = static_cast<u32>(std::time(nullptr));
    // Both times are seconds on the host's clock. The wide margin allows for a slow run while
    // still catching a wrong epoch or time unit.
    EXPECT_NEAR(static_cast<double>(st.mtime), static_cast<double>(now), 300.0);
    EXPECT_EQ(st.atime, st.mtime);

    ASSERT_EQ(pw.path_call(op_stat, u"folder").result, 0);
    ASSERT_TRUE(pw.w.h.mem.read(stat_at, &st, sizeof(st)));
    EXPECT_EQ(st.mode, 0x4080u);
    ASSERT_EQ(pw.path_call(op_stat, u"D:\\ro.txt").result, 0);
    ASSERT_TRUE(pw.w.h.mem.read(stat_at, &st, sizeof(st)));
    EXPECT_EQ(st.mode, 0x8000u);
    EXPECT_EQ(st.drive, 3);
    EXPECT_EQ(st.blocks, 1u);
    EXPECT_EQ(pw.path_call(op_stat, u"none").error, 2u);
    EXPECT_EQ(pw.call(op_fstat, 5, 0, 0, stat_at).error, 9u);
}

TEST(posix_server, folders_chdir_mkdir_unlink) {
    posix_world pw;
    // Missing parent folders are made as well, since neither a nor a\b exists yet. Asking for a
    // folder that already exists gives errno 17.
    EXPECT_EQ(pw.path_call(op_mkdir, u"a\\b\\c").result, 0);
    EXPECT_TRUE(fs::is_directory(pw.dir.file("c/a/b/c")));
    EXPECT_EQ(pw.path_call(op_mkdir, u"a\\b").error, 17u);
    EXPECT_EQ(pw.path_call(op_chdir, u"a\\b").result, 0);
    EXPECT_EQ(pw.svr->current_directory().text(), u"C:\\a\\b\\");
    EXPECT_EQ(pw.open(u"f.txt", 0x201).result, 1);
    EXPECT_TRUE(fs::exists(pw.dir.file("c/a/b/f.txt")));
    EXPECT_EQ(pw.path_call(op_chdir, u"none").error, 2u);
    EXPECT_EQ(pw.path_call(op_chdir, u"f.txt").error, 20u);
    // Relative to the new current folder this is C:\a\b\c, the folder made above. Unlink removes
    // files only, so it answers errno 21.
    EXPECT_EQ(pw.path_call(op_unlink, u"c").error, 21u);
    EXPECT_EQ(pw.path_call(op_unlink, u"none").error, 2u);
    // The file is still open as fid 1 and is closed before its unlink is tried.
    EXPECT_EQ(pw.call(op_close, 1).result, 0);
    EXPECT_EQ(pw.path_call(op_unlink, u"f.txt").result, 0);
    EXPECT_FALSE(fs::exists(pw.dir.file("c/a/b/f.txt")));
    // Nothing climbs above the drive's root.
    EXPECT_EQ(pw.path_call(op_unlink, u"..\\..\\..\\..\\sentinel.txt").error, 2u);
    EXPECT_EQ(read_file(pw.dir.file("sentinel.txt")), "outside");
    // A folder the host could not make is a failure: a file stands in its
    // way, or the drive is write-protected.
    const outcome blocked = pw.path_call(op_mkdir, u"C:\\data\\ten.txt\\sub");
    EXPECT_EQ(blocked.result, -1);
    EXPECT_EQ(blocked.error, 5u);
    EXPECT_FALSE(fs::exists(pw.dir.file("c/data/ten.txt/sub")));
    const outcome protected_drive = pw.path_call(op_mkdir, u"D:\\new");
    EXPECT_EQ(protected_drive.result, -1);
    EXPECT_EQ(protected_drive.error, 5u);
    EXPECT_FALSE(fs::exists(pw.dir.file("d/new")));
}

// Paths as the drives read them are caged as the file server cages them:
// every one is refused with errno 13 and the host is left as it was. The
// first generation, the only one this server runs on, lets them pass.
TEST(posix_server, protected_folders_are_caged_as_the_drives_read_them) {
    struct row {
        int op;
        const char16_t *path;
        u32 flags;
    };
    // Some paths leave out the backslash after the drive letter, and the letter case varies,
    // because the check must judge the folder the drive will really open. The refusal also comes
    // before any lookup: evil.dll does not exist and still gives 13, not 2.
    const row rows[] = {
        {op_mkdir, u"C:sys\\bin\\x", 0},
        {op_open, u"C:\\System\\Libs\\evil.dll", 0x201},
        {op_open, u"C:sys\\bin\\a.exe", 0x202},
        {op_open, u"C:\\sys", 0x201},
        {op_open, u"C:\\private\\0badf00d\\secret.txt", 0},
        {op_unlink, u"C:\\System\\Programs\\keep.exe", 0},
        {op_stat, u"C:private\\0badf00d\\secret.txt", 0},
        {op_chdir, u"C:\\sys\\bin\\", 0},
    };
    for (const row &r : rows) {
        const std::string what = guest_path(r.path).utf8() + " op " + std::to_string(r.op);
        posix_world pw(12);
        write_file(pw.dir.file("c/sys/bin/keep.exe"), "system binary");
        write_file(pw.dir.file("c/private/0badf00d/secret.txt"), "another SID's");
        // The whole host tree is compared, not just the named path, so a folder or file created on
        // the way to a refusal is noticed too.
        const auto before = fs_test::host_tree(pw.dir.path());
        const outcome o = r.op == op_open ? pw.open(r.path, r.flags) : pw.path_call(r.op, r.path);
        EXPECT_EQ(o.result, -1) << what;
        EXPECT_EQ(o.error, 13u) << what;
        EXPECT_EQ(fs_test::host_tree(pw.dir.path()), before) << what;
    }
    // The default world is first generation, where the same kind of request succeeds and makes the
    // folder.
    posix_world first;
    EXPECT_EQ(first.path_call(op_mkdir, u"C:\\sys\\bin\\x").result, 0);
    EXPECT_TRUE(fs::is_directory(first.dir.file("c/sys/bin/x")));
}

TEST(posix_server, temporary_files_live_in_the_private_folder) {
    posix_world pw;
    // The name is relative, but the file must land in the tmp folder of the process's private
    // folder instead of C:\. That folder does not exist yet, so the open has to create it. Two
    // spellings are accepted because the host may tell upper from lower case.
    const outcome o = pw.open(u"scratch.tmp", 0x10000002);
    ASSERT_EQ(o.result, 1);
    EXPECT_TRUE(fs::exists(pw.dir.file("c/Private/10005A3C/tmp/scratch.tmp")) ||
        fs::exists(pw.dir.file("c/private/10005a3c/tmp/scratch.tmp")));
}

TEST(posix_server, getenv_and_paths_without_an_end) {
    posix_world pw;
    EXPECT_EQ(pw.call(op_getenv).result, 0);
    // 256 units without a NUL.
    const std::u16string long_name(256, u'a');
    pw.w.put_bytes(path_at, long_name.data(), 512);
    // This places the NUL at index 256, one unit past the longest path the server reads, so the
    // scan ends without finding it and gives errno 14.
    pw.w.put(path_at + 512, 0);
    const outcome o = pw.call(op_open, 0, 0x201, 0, 0, 0, path_at);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, 14u);
    // 255 units and a NUL are a path.
    pw.w.put(path_at + 510, 0);
    // Offset 510 is index 255, so the path is now 255 letters long. Getting fid 1 also shows that
    // the refused open kept no descriptor.
    EXPECT_EQ(pw.call(op_open, 0, 0x201, 0, 0, 0, path_at).result, 1);
}

// Unusable errno words or parameter blocks complete -6 and write nothing;
// a buffer or path that is not mapped gives errno 14.
TEST(posix_server, hostile_addresses) {
    posix_world pw;
    // Opened for reading and writing, so that the bad buffers below are refused for their address
    // and not for the access mode.
    ASSERT_EQ(pw.open(u"data\\ten.txt", 2).result, 1);
    const address block_end = unmapped_page - 67; // its last byte is unmapped
    for (const int op : {op_read, op_write, op_dup, op_dup2, op_open, op_close, op_lseek, op_fstat, op_chdir,
             op_mkdir, op_unlink, op_stat, op_getenv, op_terminate}) {
        SCOPED_TRACE(op);
        struct bad {
            address errno_word;
            address block;
        };
        // The pairs cover a null address, a word or block that runs into the unmapped page, and
        // one that wraps past the top of memory: 0xFFFFFFFE + 4 is 2 in 32 bits.
        for (const bad b : {bad{0, block_at}, bad{errno_at, 0}, bad{unmapped_page - 2, block_at},
                 bad{errno_at, block_end}, bad{errno_at, 0xFFFFFFC0u}, bad{0xFFFFFFFEu, block_at}}) {
            // Marks both usual places first, since send fills a place only when the request names
            // a usable address there.
            pw.w.put(errno_at, 0x77777777);
            pw.w.put(block_at, 0x55555555);
            // The completion code carries this error because without both places there is nowhere
            // to put a result and an errno.
            EXPECT_EQ(pw.send(op, 1, 0, 0, 0, 0, 0, b.errno_word, b.block), -6);
            // If the errno word was the good one of the pair, send has set it to 0xEEEEEEEE;
            // otherwise the earlier mark remains. The block likewise reads 0 or its mark. Any
            // other value means the server wrote before checking both addresses.
            EXPECT_EQ(pw.w.word(errno_at), b.errno_word == errno_at ? 0xEEEEEEEEu : 0x77777777u);
            EXPECT_EQ(pw.w.word(block_at), b.block == block_at ? 0u : 0x55555555u);
        }
    }
    // op_terminate was among the requests with bad addresses, and it must not have ended the
    // process.
    EXPECT_EQ(pw.w.client_pr->exit_type, kernel::entity_exit_type::pending);
    struct data_case {
        int op;
        address buffer;
        u32 count;
    };
    // Ranges that begin in mapped memory but leave it, ranges that wrap (0xFFFFFFF0 + 0x20 is
    // 0x10), and null. The stat record started 59 bytes before the unmapped page has to reach into
    // it.
    for (const data_case c : {data_case{op_read, unmapped_page - 4, 8}, data_case{op_write, unmapped_page - 4, 8},
             data_case{op_read, 0, 1}, data_case{op_read, 0x10000, 0xFFFFFFFFu}, data_case{op_write, 0xFFFFFFF0u, 0x20},
             data_case{op_fstat, unmapped_page - 59, 0}, data_case{op_fstat, 0, 0}}) {
        SCOPED_TRACE(c.buffer);
        const outcome o = pw.call(c.op, 1, 0, 0, c.buffer, c.count);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.error, 14u);
    }
    EXPECT_EQ(pw.host("c/data/ten.txt"), "0123456789");
    for (const int op : {op_open, op_chdir, op_mkdir, op_unlink, op_stat}) {
        SCOPED_TRACE(op);
        pw.w.put(unmapped_page - 4, 0x00610061); // "aa" then the hole
        // The flags would create a file if the open accepted the two letters before the hole as a
        // name.
        EXPECT_EQ(pw.call(op, 0, 0x201, 0, stat_at, 0, unmapped_page - 4).error, 14u);
        EXPECT_EQ(pw.call(op, 0, 0x201, 0, stat_at, 0, 0).error, 14u);
    }
}

TEST(posix_server, terminate_kills_the_process_without_completing) {
    posix_world pw;
    // Uses send because the request stays unanswered. The fid field carries the exit reason, here
    // 7.
    EXPECT_EQ(pw.send(op_terminate, 7), static_cast<s32>(pending));
    EXPECT_EQ(pw.w.client_pr->exit_type, kernel::entity_exit_type::kill);
    EXPECT_EQ(pw.w.client_pr->exit_reason, 7);
}

TEST(posix_server, a_saved_state_reopens_files_at_their_positions) {
    posix_world pw;
    ASSERT_EQ(pw.open(u"data\\ten.txt", 0).result, 1);
    ASSERT_EQ(pw.open(u"data\\b513.bin", 0).result, 2);
    EXPECT_EQ(pw.read(1, 3), "012");
    // Closing fid 2 after this leaves a gap between two fids that share one position, so the saved
    // table holds both a hole and a shared description.
    ASSERT_EQ(pw.call(op_dup, 1).result, 3);
    ASSERT_EQ(pw.call(op_close, 2).result, 0);
    ASSERT_EQ(pw.path_call(op_mkdir, u"d").result, 0);
    ASSERT_EQ(pw.path_call(op_chdir, u"d").result, 0);
    kernel::state_archive archive;
    pw.svr->snapshot_state(archive);
    // Moves the live position from 3 to 6, and the chdir below changes the folder, so a restore
    // that did nothing would be noticed.
    EXPECT_EQ(pw.read(1, 3), "345");
    ASSERT_EQ(pw.path_call(op_chdir, u"C:\\").result, 0);
    archive.set_loading(true);
    archive.rewind();
    pw.svr->snapshot_state(archive);
    EXPECT_EQ(pw.svr->current_directory().text(), u"C:\\d\\");
    EXPECT_EQ(pw.svr->files().slot_count(), 3u);
    // Reads from the saved position 3, through the duplicate rather than the fid that did the
    // earlier reading.
    EXPECT_EQ(pw.read(3, 2), "34");
    EXPECT_EQ(pw.read(1, 2), "56"); // fid 1 and 3 share one description again
    EXPECT_EQ(pw.call(op_fstat, 2, 0, 0, stat_at).error, 9u);
}

// The table's edge: at its full size freed slots are handed out again.
TEST(posix_server, a_full_table_reuses_freed_slots) {
    posix_world pw;
    ASSERT_EQ(pw.open(u"data\\ten.txt", 0).result, 1);
    // 32768 is the highest fid the table takes. With it in use the table has its full size, but
    // the free slots below remain, so the next dup still gets 2.
    ASSERT_EQ(pw.call(op_dup2, 1, 32768).result, 32768);
    const outcome full = pw.call(op_dup, 1);
    ASSERT_EQ(full.result, 2);
    for (u32 fid = 3; fid < 32768; ++fid) {
        // Fills the remaining slots on the table itself, without a request for each. The new fid
        // comes first and its source second, and 0 means success.
        ASSERT_EQ(pw.svr->files().duplicate_provide_fid(static_cast<int>(fid), 1), 0);
    }
    // Fids 1 to 32768 are all in use now, so dup and open both answer errno 24.
    const outcome none = pw.call(op_dup, 1);
    EXPECT_EQ(none.result, -1);
    EXPECT_EQ(none.error, 24u);
    EXPECT_EQ(pw.open(u"data\\ten.txt", 0).error, 24u);
    EXPECT_EQ(pw.call(op_close, 500).result, 0);
    EXPECT_EQ(pw.call(op_dup, 1).result, 500);
}

} // namespace
} // namespace tavrin::framework_test

namespace {

// The start-up's callbacks: a first-generation program gets its server, and
// its exit closes the server's files and takes the server away.
TEST(posix_server_lifecycle, a_process_exit_closes_files_and_removes_its_server) {
    REQUIRE_KIT("epoc80");
    tavrin::applist_test::world w("epoc80");
    ASSERT_TRUE(w.ready);
    // Counted before the program is loaded, so that the last check shows the server list is back
    // to where it was.
    const auto before = w.kern()->list(tavrin::kernel::object_type::server).size();
    ASSERT_TRUE(w.sys->load(u"C:\\system\\programs\\ticks.exe", u""));
    tavrin::kernel::process *pr = nullptr;
    for (const auto &obj : w.kern()->list(tavrin::kernel::object_type::process)) {
        // Processes without a code segment are passed over, and the last one that has a segment is
        // taken as the program just loaded.
        if (auto *p = dynamic_cast<tavrin::kernel::process *>(obj.get()); p && p->get_codeseg()) {
            pr = p;
        }
    }
    ASSERT_NE(pr, nullptr);
    const std::string name = "Posix-" + std::to_string(pr->unique_id());
    ASSERT_EQ(w.count_servers(name), 1);
    pr->kill(tavrin::kernel::entity_exit_type::kill, u"Kill", 0);
    // No loop runs in between: the server is already gone when kill returns.
    EXPECT_EQ(w.count_servers(name), 0);
    EXPECT_EQ(w.kern()->list(tavrin::kernel::object_type::server).size(), before);
}

// A terminate request kills the server's own process while the server is
// answering it: the server outlives that request and goes at the next
// callback.
TEST(posix_server_lifecycle, a_terminate_request_retires_its_server_after_the_request) {
    using namespace tavrin;
    REQUIRE_KIT("epoc80");
    applist_test::world w("epoc80");
    ASSERT_TRUE(w.ready);
    kernel_system *kern = w.kern();
    const auto before = kern->list(kernel::object_type::server).size();
    ASSERT_TRUE(w.sys->load(u"C:\\system\\programs\\ticks.exe", u""));
    kernel::process *pr = nullptr;
    for (const auto &obj : kern->list(kernel::object_type::process)) {
        if (auto *p = dynamic_cast<kernel::process *>(obj.get()); p && p->get_codeseg()) {
            pr = p;
        }
    }
    ASSERT_NE(pr, nullptr);
    const std::string name = "Posix-" + std::to_string(pr->unique_id());
    auto *svr = kern->get_by_name_and_type<posix_server>(name, kernel::object_type::server);
    ASSERT_NE(svr, nullptr);
    kernel::thread *thr = pr->primary_thread;
    ASSERT_NE(thr, nullptr);
    auto *sched = kern->get_thread_scheduler();
    sched->dewait(thr);
    // Makes the program's primary thread the current one, so the request below comes from the
    // process that it will end.
    sched->switch_context(sched->current_thread(), thr);
    // Guest memory for the request inside the program's own process: the status word at the base,
    // the errno word at 0x10 and the parameter block at 0x40, all within the 0x100 bytes cleared
    // below.
    auto *scratch = kern->create<kernel::chunk>(pr->mem, pr, "scratch", 0, 0x1000, 0x1000, prot::read_write,
        kernel::chunk_type::normal, kernel::chunk_access::local, kernel::chunk_attrib::none);
    const address base = scratch->base(pr);
    ASSERT_NE(base, 0u);
    std::array<u8, 0x100> zero{};
    ASSERT_TRUE(hle::write_guest(pr, base, zero.data(), zero.size()));
    ASSERT_TRUE(hle::write_guest_value<u32>(pr, base + 0x40 + 4, 9)); // the exit reason
    auto *ss = kern->create<service::session>(svr, 0);
    ss->increase_access_count();
    // 34 is the terminate operation. The 0 says only that the request was sent; the server handles
    // it in the call that follows.
    ASSERT_EQ(ss->send_receive(34, ipc_arg(static_cast<s32>(base + 0x10), static_cast<s32>(base + 0x40), 0), base),
        0);
    svr->process_accepted_msg();
    EXPECT_EQ(pr->exit_type, kernel::entity_exit_type::kill);
    EXPECT_EQ(pr->exit_reason, 9);
    // Still listed until the next process event.
    EXPECT_EQ(w.count_servers(name), 1);
    // The files are closed during the request, even though the server object itself is still
    // listed.
    EXPECT_EQ(svr->files().slot_count(), 0u);
    kernel::process *other = kern->create<kernel::process>(pr->mem, "other", u"", u"");
    // The end of any process serves as the next event, even an unrelated one. It takes the retired
    // server away, so svr must not be used after this.
    other->kill(kernel::entity_exit_type::kill, u"Kill", 0);
    EXPECT_EQ(w.count_servers(name), 0);
    EXPECT_EQ(kern->list(kernel::object_type::server).size(), before);
}

} // namespace
