// File subsessions, mappings and section reads of the file server, driven
// by host-made messages over the temporary drives.

#include "fs_world.h"

#include <support/counting_new.h>

#include <config/config.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/scheduler.h>
#include <kernel/state_archive.h>
#include <mem/chunk.h>
#include <mem/memory_system.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin::framework_test {
namespace {

using namespace fs_test;

// Runs file requests against the server and checks both sides of each: the status and data the
// client gets back, and the bytes, sharing counts and handles left on the host and in the server.
// Requests are built from descriptors at these fixed guest addresses, which later requests reuse,
// so results are read out at once. Most tests use the flat test memory; those that need a real
// mapping build a kernel with a memory model and keep their descriptors in a chunk of the client.
// A second process can take part through its own session.
constexpr address handle_des = 0x11C00;
constexpr address data_des = 0x13000;
constexpr address read_des = 0x18000;
constexpr address wide_des = 0x11E00;
constexpr address settings_des = 0x11A00;
constexpr address map_addr_des = 0x11B00;

// The low bits choose the sharing and 0x200 asks for write access. Sharing 0 is exclusive, 1 is
// for readers only and 2 lets anyone in, so 0x200 alone is an exclusive open for writing.
constexpr s32 mode_read_any = 2;
constexpr s32 mode_write_any = 0x200 | 2;
constexpr s32 mode_write_exclusive = 0x200;
// As a signed position this is the lowest 32-bit value. Reads and writes take it as "go on from
// the current position".
constexpr s32 current = static_cast<s32>(0x80000000u);

// Argument 2 is left without a type, since a plain open does not use it. Requests that return a
// name there add its type to these flags.
constexpr u32 open_flags = arg_flags(0, type_des16) | arg_flags(1, type_value) | arg_flags(3, type_des8);
constexpr u32 values = arg_flags(0, type_value) | arg_flags(1, type_value) | arg_flags(2, type_value) |
    arg_flags(3, type_value);
constexpr u32 des0_values = arg_flags(0, type_des8) | arg_flags(1, type_value) | arg_flags(2, type_value) |
    arg_flags(3, type_value);

// A file that cannot be opened reads as an empty string, so an empty result alone does not prove
// that the file exists.
std::string host_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Another process with its own session to the same server.
struct peer {
    kernel::thread *thr = nullptr;
    service::session *ss = nullptr;
};

// Wraps each file request in a call that hides its argument order. Helpers that return a handle,
// text or a position leave the status in last, which the next such helper overwrites, so a test
// has to look at it straight away.
struct file_world : fs_world {
    s32 last = 0;

    explicit file_world(int ver = 12, u64 caps = 0)
        : fs_world(ver, caps) {}

    // Makes a process with its own security identity and connects it while its own thread is the
    // current one. The client's thread is made current again before returning, so later plain
    // calls come from the client.
    peer make_peer(u32 sid = 0x20000001) {
        kernel::process *pr = w.h.make_process("Other");
        pr->sec_info = epoc::security_info(sid, 0, 0);
        peer p;
        p.thr = w.h.keep(w.h.make_thread(pr, "Main"));
        w.h.run_as(p.thr);
        p.ss = w.open(svr);
        w.send(p.ss, -1, ipc_arg());
        EXPECT_EQ(w.status(), 0);
        w.h.run_as(w.client);
        return p;
    }

    s32 call_on(service::session *on, int function, const ipc_arg &args) {
        w.send(on, function, args);
        return w.status();
    }
    // The peer's thread is current only while its request is sent and answered, so the server sees
    // the peer's process. Putting the client back keeps the next call from being counted for the
    // wrong process.
    s32 call_as(const peer &p, int function, const ipc_arg &args) {
        w.h.run_as(p.thr);
        const s32 code = call_on(p.ss, function, args);
        w.h.run_as(w.client);
        return code;
    }

    ipc_arg open_args(const std::u16string &name, s32 mode) {
        w.put_des16(arg0_des, name);
        w.put_buf(handle_des, 4);
        return ipc_arg(static_cast<s32>(arg0_des), mode, 0, static_cast<s32>(handle_des), open_flags);
    }
    // The new handle, or 0 with the code in last.
    u32 open(int op, const std::u16string &name, s32 mode, const peer *as = nullptr) {
        const ipc_arg args = open_args(name, mode);
        last = as ? call_as(*as, op, args) : call(op, args);
        return last == 0 ? w.word(handle_des + 8) : 0;
    }

    // The default length of -2 means all the bytes given. It cannot be -1, because a test passes
    // -1 through to see the server refuse a negative length.
    s32 write(u32 handle, const std::string &bytes, s32 position = current, s32 length = -2) {
        w.put(data_des, des_info(0, static_cast<u32>(bytes.size())));
        w.put_bytes(data_des + 4, bytes.data(), static_cast<u32>(bytes.size()));
        const s32 count = length == -2 ? static_cast<s32>(bytes.size()) : length;
        return call(35, ipc_arg(static_cast<s32>(data_des), count, position, static_cast<s32>(handle), des0_values));
    }
    std::string read(u32 handle, s32 length, s32 position = current, u32 room = 4096) {
        w.put_buf(read_des, room);
        last = call(34, ipc_arg(static_cast<s32>(read_des), length, position, static_cast<s32>(handle), des0_values));
        // The text is taken by the length the server set. The buffer was emptied before the
        // request, so a read that fails without setting a length gives an empty string.
        std::string bytes(w.word(read_des) & 0xFFFFFFF, '\0');
        w.h.mem.read(read_des + 8, bytes.data(), static_cast<u32>(bytes.size()));
        return bytes;
    }
    // The new position, or -1 with the code in last.
    s64 seek(u32 handle, s32 offset, s32 mode) {
        w.put_buf(out_des, 8);
        last = call(38, ipc_arg(offset, mode, static_cast<s32>(out_des), static_cast<s32>(handle),
                            arg_flags(0, type_value) | arg_flags(1, type_value) | arg_flags(2, type_des8) |
                                arg_flags(3, type_value)));
        return last == 0 ? static_cast<s64>(w.word(out_des + 8)) : -1;
    }
    s32 close(u32 handle) { return call(28, ipc_arg(0, 0, 0, static_cast<s32>(handle), values)); }
    s32 set_size(u32 handle, s32 size) { return call(41, ipc_arg(size, 0, 0, static_cast<s32>(handle), values)); }
    // Adds the opens of all processes for a path. A path with no entry gives 0, as does an entry
    // with no opens, so tests that need the entry itself gone look in the map.
    u32 opens_of(const std::u16string &path) {
        auto it = svr->file_attribs.find(guest_path(path));
        u32 total = 0;
        if (it != svr->file_attribs.end()) {
            for (const auto &[process, count] : it->second.opens) {
                total += count;
            }
        }
        return total;
    }
};

// ---- reading, writing and sizes ----

TEST(fs_file, writes_past_the_end_fill_with_zeros_and_reads_stop_at_the_end) {
    file_world fw;
    write_file(fw.dir.file("drives/c/data/a.bin"), std::string(20, 'a'));
    const u32 h = fw.open(30, u"C:\\data\\a.bin", mode_write_any);
    ASSERT_NE(h, 0u) << fw.last;
    // The file has 20 bytes and the write starts at 100, so 80 zeros fill the gap and the size
    // becomes 110.
    ASSERT_EQ(fw.write(h, "0123456789", 100), 0);
    const std::string bytes = host_bytes(fw.dir.file("drives/c/data/a.bin"));
    EXPECT_EQ(bytes, std::string(20, 'a') + std::string(80, '\0') + "0123456789");

    // At the end: empty and 0; 0x80000000 reads on from the current position.
    EXPECT_EQ(fw.read(h, 16, 110), "");
    EXPECT_EQ(fw.last, 0);
    // From 98 the read takes the last two zeros and "01" and leaves the position at 102. The next
    // read asks for position -1, which also goes on from there and gives "234".
    EXPECT_EQ(fw.seek(h, 98, 1), 98);
    EXPECT_EQ(fw.read(h, 4, current), std::string(2, '\0') + "01");
    EXPECT_EQ(fw.read(h, 3, -1), "234");
    // A length past the descriptor's room is cut to the room; a negative
    // length reads to the end.
    EXPECT_EQ(fw.read(h, 50, 0, 8), std::string(8, 'a'));
    EXPECT_EQ(fw.read(h, -1, 105), "56789");

    // Sizes of 1 GiB or more, and write positions there, are refused before
    // anything is written.
    EXPECT_EQ(fw.set_size(h, 0x40000000), -40);
    EXPECT_EQ(fw.set_size(h, -1), -40);
    EXPECT_EQ(fw.write(h, "x", 0x40000000), -40);
    EXPECT_EQ(fw.write(h, "x", -7), -6);
    EXPECT_EQ(fw.write(h, "x", 0, -1), -6);
    EXPECT_EQ(fs::file_size(fw.dir.file("drives/c/data/a.bin")), 110u);
    // A length past the data writes only the data.
    EXPECT_EQ(fw.write(h, "yz", 0, 100), 0);
    EXPECT_EQ(fs::file_size(fw.dir.file("drives/c/data/a.bin")), 110u);
    // The two bytes written replace the first two, and the third is still the "a" that was there.
    EXPECT_EQ(fw.read(h, 3, 0), "yza");

    // Shrinking below the position moves it to the new end.
    EXPECT_EQ(fw.seek(h, 60, 1), 60);
    EXPECT_EQ(fw.set_size(h, 30), 0);
    EXPECT_EQ(fw.seek(h, 0, 2), 30);
    EXPECT_EQ(fs::file_size(fw.dir.file("drives/c/data/a.bin")), 30u);
    // Seeks: the address mode has no meaning on a host folder.
    EXPECT_EQ(fw.seek(h, 0, 0), -1);
    EXPECT_EQ(fw.last, -6);
    EXPECT_EQ(fw.seek(h, -5, 3), 25);
}

// The buffers a read and a write go through are kept between requests, but
// give back what one large transfer made them take.
TEST(fs_file, a_large_transfer_leaves_no_buffer_of_its_size_behind) {
    file_world fw;
    constexpr address big = 0x100000;
    constexpr u32 size = 1 << 20;
    // The transfer needs more room than the usual test pages have, so an extra 1 MiB is mapped for
    // it.
    fw.w.h.mem.map(big, size);
    const u32 h = fw.open(32, u"C:\\data\\big.bin", mode_write_any);
    ASSERT_NE(h, 0u) << fw.last;
    // Warm: what the small requests keep is there before the count starts.
    ASSERT_EQ(fw.write(h, "warm", 0), 0);
    fw.read(h, 4, 0);
    const long long before = test::counting_new::live_bytes.load();
    // A 1 MiB write through a pointer descriptor, then a 1 MiB read into a
    // 16-bit descriptor, which goes through the host buffer.
    fw.w.put(data_des, des_info(1, size));
    fw.w.put(data_des + 4, big);
    ASSERT_EQ(fw.call(35, ipc_arg(static_cast<s32>(data_des), static_cast<s32>(size), 0, static_cast<s32>(h),
                              des0_values)), 0);
    // The room of a 16-bit descriptor counts characters, so size / 2 of them hold the whole 1 MiB.
    fw.w.put(read_des, des_info(2, 0));
    fw.w.put(read_des + 4, size / 2);
    fw.w.put(read_des + 8, big);
    fw.call(34, ipc_arg(static_cast<s32>(read_des), static_cast<s32>(size), 0, static_cast<s32>(h),
                    (des0_values & ~arg_flags(0, 7)) | arg_flags(0, type_des16)));
    // A single kept buffer of the transfer's size would add 1 MiB, four times this limit; small
    // allocations fit under it.
    EXPECT_LT(test::counting_new::live_bytes.load() - before, 256 << 10);
    EXPECT_EQ(fs::file_size(fw.dir.file("drives/c/data/big.bin")), size);
}

// Asks for the size on both versions with the same 8-byte buffer and looks at the length the
// server set. The low word comes first, so the value 300 is found in the same place.
TEST(fs_file, sizes_and_positions_are_four_bytes_before_epoc95_and_eight_from_it) {
    for (const int ver : {12, 13}) {
        file_world fw(ver);
        write_file(fw.dir.file("drives/c/data/a.bin"), std::string(300, 'a'));
        const u32 h = fw.open(30, u"C:\\data\\a.bin", mode_read_any);
        ASSERT_NE(h, 0u) << ver;
        fw.w.put_buf(out_des, 8);
        ASSERT_EQ(fw.call(40, ipc_arg(static_cast<s32>(out_des), 0, 0, static_cast<s32>(h),
                                  arg_flags(0, type_des8) | arg_flags(3, type_value))),
            0);
        EXPECT_EQ(fw.w.word(out_des) & 0xFFFFFFF, ver == 12 ? 4u : 8u);
        EXPECT_EQ(fw.w.word(out_des + 8), 300u);
        // Reading needs no write access; writing does.
        EXPECT_EQ(fw.read(h, 2, 0), "aa");
        // Both calls need write access but report its absence differently: the write gives -21 and
        // the resize -46.
        EXPECT_EQ(fw.write(h, "b", 0), -21);
        EXPECT_EQ(fw.set_size(h, 10), -46);
    }
}

// Goes through the codes for opening, creating and replacing, then through the requests that
// report on an open file. The refused replace must leave the old content, since emptying the file
// is part of a successful one.
TEST(fs_file, open_create_replace_and_names) {
    file_world fw;
    write_file(fw.dir.file("drives/c/data/old.txt"), "old content");
    EXPECT_EQ(fw.open(31, u"C:\\data\\old.txt", mode_write_any), 0u);
    EXPECT_EQ(fw.last, -11);
    EXPECT_EQ(fw.open(30, u"C:\\data\\missing.txt", mode_read_any), 0u);
    EXPECT_EQ(fw.last, -1);
    EXPECT_EQ(fw.open(30, u"C:\\nowhere\\x.txt", mode_read_any), 0u);
    EXPECT_EQ(fw.last, -12);
    EXPECT_EQ(fw.open(32, u"C:\\data\\", mode_write_any), 0u);
    EXPECT_EQ(fw.last, -28);
    // Readers-only sharing with write access, or for create and replace.
    EXPECT_EQ(fw.open(30, u"C:\\data\\old.txt", 0x200 | 1), 0u);
    EXPECT_EQ(fw.last, -6);
    EXPECT_EQ(fw.open(32, u"C:\\data\\old.txt", 1), 0u);
    EXPECT_EQ(fw.last, -6);
    EXPECT_EQ(host_bytes(fw.dir.file("drives/c/data/old.txt")), "old content");

    const u32 h = fw.open(32, u"C:\\data\\old.txt", mode_write_any);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(host_bytes(fw.dir.file("drives/c/data/old.txt")), "");
    const u32 made = fw.open(31, u"data/new.txt", mode_write_any);
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(fw.last, -12) << "relative to the private session path";
    // A leading backslash starts at the root of the drive, so this finds the folder that the
    // relative name before it did not.
    const u32 fresh = fw.open(31, u"\\data\\new.txt", mode_write_any);
    ASSERT_NE(fresh, 0u) << fw.last;
    EXPECT_TRUE(fw.host_exists("drives/c/data/new.txt"));

    const auto name_of = [&](int op) {
        fw.w.put_buf(out_des, 128);
        EXPECT_EQ(fw.call(op, ipc_arg(static_cast<s32>(out_des), 0, 0, static_cast<s32>(fresh),
                                  arg_flags(0, type_des16) | arg_flags(3, type_value))),
            0);
        return fw.w.buf16(out_des);
    };
    // Request 105 gives the full name with its drive, and 103 the last part alone.
    EXPECT_EQ(name_of(105), u"C:\\data\\new.txt");
    EXPECT_EQ(name_of(103), u"new.txt");
    fw.w.put_buf(out_des, 4);
    EXPECT_EQ(fw.call(42, ipc_arg(static_cast<s32>(out_des), 0, 0, static_cast<s32>(fresh),
                              arg_flags(0, type_des8) | arg_flags(3, type_value))),
        0);
    EXPECT_EQ(fw.w.word(out_des + 8) & 0x10, 0u) << "not a directory";
    // The attribute request has its own codes for bad handles: -6 for 0 and -1 for an unknown one,
    // where the requests in the loop below give -8.
    EXPECT_EQ(fw.call(42, ipc_arg(static_cast<s32>(out_des), 0, 0, 0, values)), -6);
    EXPECT_EQ(fw.call(42, ipc_arg(static_cast<s32>(out_des), 0, 0, 0x7777, values)), -1);
    EXPECT_EQ(fw.call(43, ipc_arg(0, 0, 0, static_cast<s32>(fresh), values)), 0);
    EXPECT_EQ(fw.call(45, ipc_arg(0, 0, 0, static_cast<s32>(fresh), values)), 0);
    EXPECT_EQ(fw.call(39, ipc_arg(0, 0, 0, static_cast<s32>(fresh), values)), 0);
    // Handles that name nothing.
    for (const int op : {34, 38, 39, 40, 41, 44, 45, 48, 103, 105}) {
        EXPECT_EQ(fw.call(op, ipc_arg(0, 0, 0, 0x4242, values)), -8) << op;
    }
    EXPECT_EQ(fw.close(0x4242), -8);
    EXPECT_EQ(fw.close(h), 0);
    // A closed handle is refused like one that never existed.
    EXPECT_EQ(fw.close(h), -8);
}

// ---- sharing ----

TEST(fs_file, the_sharing_matrix_refuses_what_would_break_an_exclusive_hold) {
    struct row {
        s32 first_mode;
        bool same_process;
        s32 second_mode;
        s32 expected;
    };
    const row rows[] = {
        {mode_read_any, true, 0, 0},
        {mode_read_any, false, 0, -14},
        {mode_read_any, false, mode_read_any, 0},
        {mode_read_any, false, 3, 0},
        {0, true, mode_read_any, 0},
        {0, true, 0, 0},
        {0, false, mode_read_any, -14},
        {0, false, 3, -14},
        {0, false, 1, -14},
        {mode_write_exclusive, false, mode_write_any, -14},
        {1, false, 1, 0},
        {1, false, 0, -14},
    };
    for (const row &r : rows) {
        file_world fw;
        const peer other = fw.make_peer();
        const std::u16string path = u"C:\\data\\f.txt";
        ASSERT_NE(fw.open(30, path, r.first_mode), 0u);
        const u32 second = fw.open(30, path, r.second_mode, r.same_process ? nullptr : &other);
        EXPECT_EQ(fw.last, r.expected) << r.first_mode << (r.same_process ? " same " : " other ") << r.second_mode;
        EXPECT_EQ(second != 0, r.expected == 0);
        // A refused open must not be counted; otherwise the file would stay held by a process that
        // has no handle to close.
        EXPECT_EQ(fw.opens_of(path), r.expected == 0 ? 2u : 1u);
    }
}

// Counts are kept per process and path, so one holder leaving must not release the other's hold,
// and the entry must go away with the last open.
TEST(fs_file, sharing_is_counted_for_each_process) {
    file_world fw;
    const peer other = fw.make_peer();
    const std::u16string path = u"C:\\data\\f.txt";
    const u32 mine = fw.open(30, path, mode_read_any);
    ASSERT_NE(mine, 0u);
    ASSERT_NE(fw.open(30, path, mode_read_any, &other), 0u);
    // The first holder leaves; the other one still holds the file.
    ASSERT_EQ(fw.close(mine), 0);
    EXPECT_EQ(fw.opens_of(path), 1u);
    // An exclusive open by the first process is refused although it has closed its own handle,
    // because the other process still counts.
    EXPECT_EQ(fw.open(30, path, 0), 0u);
    EXPECT_EQ(fw.last, -14);
    // Both of one process's opens close, then the entry is gone.
    const u32 a = fw.open(30, u"C:\\data\\g.txt", mode_read_any);
    write_file(fw.dir.file("drives/c/data/g.txt"), "g");
    // The open before this one failed, as the file did not exist yet. The count of 2 below shows
    // that it left nothing behind.
    const u32 g1 = fw.open(30, u"C:\\data\\g.txt", mode_read_any);
    const u32 g2 = fw.open(30, u"C:\\data\\g.txt", mode_read_any);
    EXPECT_EQ(a, 0u);
    ASSERT_NE(g1, 0u);
    ASSERT_NE(g2, 0u);
    EXPECT_EQ(fw.opens_of(u"C:\\data\\g.txt"), 2u);
    EXPECT_EQ(fw.close(g1), 0);
    EXPECT_EQ(fw.opens_of(u"C:\\data\\g.txt"), 1u);
    EXPECT_EQ(fw.close(g2), 0);
    EXPECT_FALSE(fw.svr->file_attribs.contains(guest_path(u"C:\\data\\g.txt")));
    // A failed host open (a folder) leaves no entry behind.
    fs::create_directories(fw.dir.file("drives/c/data/folder"));
    EXPECT_EQ(fw.open(30, u"C:\\data\\folder", 0), 0u);
    EXPECT_FALSE(fw.svr->file_attribs.contains(guest_path(u"C:\\data\\folder")));
}

// A duplicate is a second handle with the same file position: "abc" through the first moves the
// copy on to "de". Each handle counts as an open, so closing the first leaves the copy working and
// one open counted.
TEST(fs_file, duplicates_share_the_position_and_closing_one_keeps_it) {
    file_world fw;
    write_file(fw.dir.file("drives/c/data/a.bin"), "abcdefgh");
    const u32 h = fw.open(30, u"C:\\data\\a.bin", mode_read_any);
    ASSERT_NE(h, 0u);
    fw.w.put_buf(handle_des, 4);
    ASSERT_EQ(fw.call(96, ipc_arg(static_cast<s32>(h), 0, 0, static_cast<s32>(handle_des),
                              arg_flags(0, type_value) | arg_flags(3, type_des8))),
        0);
    const u32 copy = fw.w.word(handle_des + 8);
    ASSERT_NE(copy, h);
    EXPECT_EQ(fw.opens_of(u"C:\\data\\a.bin"), 2u);
    EXPECT_EQ(fw.read(h, 3), "abc");
    EXPECT_EQ(fw.read(copy, 2), "de");
    ASSERT_EQ(fw.close(h), 0);
    EXPECT_EQ(fw.read(copy, 2), "fg");
    EXPECT_EQ(fw.opens_of(u"C:\\data\\a.bin"), 1u);
    EXPECT_EQ(fw.call(96, ipc_arg(0x4242, 0, 0, static_cast<s32>(handle_des),
                              arg_flags(0, type_value) | arg_flags(3, type_des8))),
        -1);
}

// ---- renames ----

TEST(fs_file, a_rename_keeps_content_position_and_sharing) {
    for (const int op : {30, 31, 32, 33}) {
        file_world fw;
        const peer other = fw.make_peer();
        u32 h = 0;
        std::u16string from = u"C:\\data\\a.bin";
        // The temporary-file request chooses the name itself, so the old name has to be read back
        // from its answer.
        if (op == 33) {
            fw.w.put_des16(arg0_des, u"C:\\data\\");
            fw.w.put_buf(out_des, 128);
            fw.w.put_buf(handle_des, 4);
            ASSERT_EQ(fw.call(33, ipc_arg(static_cast<s32>(arg0_des), mode_write_any, static_cast<s32>(out_des),
                                      static_cast<s32>(handle_des),
                                      open_flags | arg_flags(2, type_des16))),
                0);
            h = fw.w.word(handle_des + 8);
            from = fw.w.buf16(out_des);
        } else {
            if (op == 30) {
                write_file(fw.dir.file("drives/c/data/a.bin"), "");
            }
            // Request 30 needs a file that exists, so it was written first. It opens exclusively
            // and the others share, which lets the check by the other process below cover both
            // kinds of hold.
            h = fw.open(op, from, op == 30 ? mode_write_exclusive : mode_write_any);
        }
        ASSERT_NE(h, 0u) << op;
        ASSERT_EQ(fw.write(h, "hello world"), 0);
        ASSERT_EQ(fw.seek(h, 4, 1), 4);
        fw.w.put_des16(arg0_des, u"C:\\data\\b.bin");
        ASSERT_EQ(fw.call(48, ipc_arg(static_cast<s32>(arg0_des), 0, 0, static_cast<s32>(h),
                                  arg_flags(0, type_des16) | arg_flags(3, type_value))),
            0)
            << op;
        EXPECT_FALSE(fw.svr->get_io()->exist(guest_path(from))) << op;
        EXPECT_EQ(host_bytes(fw.dir.file("drives/c/data/b.bin")), "hello world") << op;
        // The position was 4 in "hello world", so this reads "o w" and leaves it at 7. The "!"
        // written later replaces the character there and gives "hello w!rld".
        EXPECT_EQ(fw.read(h, 3), "o w") << op;
        EXPECT_EQ(fw.opens_of(from), 0u) << op;
        EXPECT_EQ(fw.opens_of(u"C:\\data\\b.bin"), 1u) << op;
        // The claim moved too when the open was exclusive.
        fw.open(30, u"C:\\data\\b.bin", op == 30 ? mode_read_any : 0, &other);
        EXPECT_EQ(fw.last, -14) << op;
        EXPECT_EQ(fw.write(h, "!"), 0) << op;
        EXPECT_EQ(host_bytes(fw.dir.file("drives/c/data/b.bin")), "hello w!rld") << op;
    }
}

// Other nodes of a renamed file keep its old name: their opens stay on the
// old entry, where their closes find them, and nothing is left held.
TEST(fs_file, a_rename_moves_only_the_renamed_nodes_opens) {
    file_world fw;
    const peer other = fw.make_peer();
    const peer third = fw.make_peer(0x20000002);
    const std::u16string from = u"C:\\data\\f.txt";
    const std::u16string to = u"C:\\data\\g.txt";
    const u32 mine = fw.open(30, from, mode_write_any);
    const u32 mine_again = fw.open(30, from, mode_read_any);
    const u32 theirs = fw.open(30, from, mode_read_any, &other);
    ASSERT_NE(mine, 0u);
    ASSERT_NE(mine_again, 0u);
    ASSERT_NE(theirs, 0u);
    // A duplicate counts with the renamed node.
    fw.w.put_buf(handle_des, 4);
    ASSERT_EQ(fw.call(96, ipc_arg(static_cast<s32>(mine), 0, 0, static_cast<s32>(handle_des),
                              arg_flags(0, type_value) | arg_flags(3, type_des8))),
        0);
    const u32 copy = fw.w.word(handle_des + 8);
    ASSERT_EQ(fw.opens_of(from), 4u);
    fw.w.put_des16(arg0_des, to);
    ASSERT_EQ(fw.call(48, ipc_arg(static_cast<s32>(arg0_des), 0, 0, static_cast<s32>(mine),
                              arg_flags(0, type_des16) | arg_flags(3, type_value))),
        0);
    // Two opens move, the renamed handle and its duplicate, and two stay: the client's other
    // handle and the peer's.
    EXPECT_EQ(fw.opens_of(to), 2u);
    EXPECT_EQ(fw.opens_of(from), 2u);
    // Each close uncounts the entry its node holds.
    EXPECT_EQ(fw.call_as(other, 28, ipc_arg(0, 0, 0, static_cast<s32>(theirs), values)), 0);
    EXPECT_EQ(fw.close(mine_again), 0);
    EXPECT_FALSE(fw.svr->file_attribs.contains(guest_path(from)));
    EXPECT_EQ(fw.opens_of(to), 2u);
    EXPECT_EQ(fw.close(copy), 0);
    EXPECT_EQ(fw.close(mine), 0);
    EXPECT_TRUE(fw.svr->file_attribs.empty());
    // Nobody holds the new name: another process may take it for itself.
    EXPECT_NE(fw.open(30, to, 0, &third), 0u) << fw.last;
}

// The target of a rename needs the same rights as an open there. The first four targets are
// refused for capabilities, one of them only after ".." is resolved, and the fifth because a file
// already has that name.
TEST(fs_file, a_rename_is_refused_into_and_out_of_protected_folders_and_onto_a_file) {
    file_world fw;
    const auto rename_to = [&](u32 h, const std::u16string &to) {
        fw.w.put_des16(arg0_des, to);
        return fw.call(48, ipc_arg(static_cast<s32>(arg0_des), 0, 0, static_cast<s32>(h),
                               arg_flags(0, type_des16) | arg_flags(3, type_value)));
    };
    const u32 h = fw.open(30, u"C:\\data\\f.txt", mode_write_any);
    ASSERT_NE(h, 0u);
    const auto before = host_tree(fw.dir.path());
    EXPECT_EQ(rename_to(h, u"C:\\sys\\bin\\a.exe"), -46);
    EXPECT_EQ(rename_to(h, u"C:\\x\\..\\sys\\bin\\a.exe"), -46);
    EXPECT_EQ(rename_to(h, u"C:\\private\\0badf00d\\x.txt"), -46);
    EXPECT_EQ(rename_to(h, u"C:\\resource\\x.txt"), -46);
    EXPECT_EQ(rename_to(h, u"C:\\private\\100039e3\\mine.txt"), -11);
    // All the refusals come before the file moves, so the whole host tree must be unchanged.
    EXPECT_EQ(host_tree(fw.dir.path()), before);
    EXPECT_EQ(rename_to(h, u"C:\\private\\100039e3\\moved.txt"), 0);
    EXPECT_EQ(host_bytes(fw.dir.file("drives/c/private/100039e3/moved.txt")), "data");
}

// ---- temporary files ----

TEST(fs_file, temporary_files_get_a_fresh_name_in_the_folder) {
    file_world fw;
    const auto temp_in = [&](const std::u16string &dir) {
        fw.w.put_des16(arg0_des, dir);
        fw.w.put_buf(out_des, 128);
        fw.w.put_buf(handle_des, 4);
        return fw.call(33, ipc_arg(static_cast<s32>(arg0_des), mode_write_any, static_cast<s32>(out_des),
                               static_cast<s32>(handle_des), open_flags | arg_flags(2, type_des16)));
    };
    ASSERT_EQ(temp_in(u"C:/data/"), 0);
    const std::u16string name = fw.w.buf16(out_des);
    // "C:\data\temp" has 12 characters, so more than 13 means at least two more, which the loop
    // requires to be lowercase hexadecimal digits.
    ASSERT_GT(name.size(), 13u);
    EXPECT_EQ(name.substr(0, 12), u"C:\\data\\temp");
    EXPECT_EQ(name.find(u'/'), std::u16string::npos);
    for (const char16_t c : name.substr(12)) {
        EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')) << static_cast<int>(c);
    }
    const u32 h = fw.w.word(handle_des + 8);
    EXPECT_EQ(fw.write(h, "scratch"), 0);
    EXPECT_EQ(fw.read(h, 7, 0), "scratch");
    EXPECT_EQ(temp_in(u"C:\\nowhere\\"), -12);

    // A failed hand-back of the handle leaves no file behind.
    const auto files_in_data = [&] {
        std::size_t n = 0;
        for (const auto &item : fs::directory_iterator(fw.dir.file("drives/c/data"))) {
            n += item.is_regular_file() ? 1 : 0;
        }
        return n;
    };
    const std::size_t before = files_in_data();
    fw.w.put_des16(arg0_des, u"C:\\data\\");
    fw.w.put_buf(out_des, 128);
    // The folder and the name buffer are good, and only the handle's buffer is on the unmapped
    // page, so the request fails at the point where the handle is handed back.
    EXPECT_NE(fw.call(33, ipc_arg(static_cast<s32>(arg0_des), mode_write_any, static_cast<s32>(out_des),
                              static_cast<s32>(unmapped_page), open_flags | arg_flags(2, type_des16))),
        0);
    EXPECT_EQ(files_in_data(), before);
    // A closed temporary file is deleted with the server.
    EXPECT_EQ(fw.close(h), 0);
    // After the close the name is still on the server's list of temporary files, which is what the
    // deletion goes by.
    EXPECT_TRUE(fw.svr->temp_files.contains(guest_path(name)));
}

// ---- caging ----

TEST(fs_file, opens_and_temporary_files_in_protected_folders_need_capabilities) {
    struct row {
        int op;
        const char16_t *path;
        s32 mode;
    };
    const row rows[] = {
        {32, u"C:\\sys\\bin\\a.exe", mode_write_any},
        {32, u"C:\\x\\..\\sys\\bin\\a.exe", mode_write_any},
        {31, u"C:\\resource\\a.rsc", mode_write_any},
        {30, u"C:\\sys\\bin\\keep.exe", mode_write_any},
        {30, u"C:\\sys\\bin\\keep.exe", mode_read_any},
        {30, u"C:\\private\\0badf00d\\secret.txt", mode_read_any},
        {30, u"C:\\private\\0BADF00D\\..\\0badf00d\\secret.txt", mode_write_any},
        {33, u"C:\\sys\\bin\\", mode_write_any},
        {33, u"C:\\sys\\", mode_write_any},
        {33, u"C:\\private\\0badf00d\\", mode_write_any},
        {70, u"C:\\private\\0badf00d\\secret.txt", 0},
        {146, u"C:\\private\\0badf00d\\secret.txt", mode_read_any},
        // Capabilities come before any answer about what exists: a file
        // there (-11), one that is not (-1), a folder that is not (-12).
        {31, u"C:\\private\\0badf00d\\secret.txt", mode_write_any},
        {30, u"C:\\private\\0badf00d\\missing.txt", mode_read_any},
        {30, u"C:\\private\\0badf00d\\no\\such.txt", mode_read_any},
        {30, u"C:\\sys\\bin\\missing.exe", mode_write_any},
        // Spellings the drives read another way: the check reads them so too.
        {32, u"C:\\System\\Libs\\evil.dll", mode_write_any},
        {31, u"C:\\system\\programs\\evil.exe", mode_write_any},
        {30, u"C:\\System\\Libs\\keep.exe", mode_read_any},
        {33, u"C:\\System\\Libs\\", mode_write_any},
        {146, u"C:\\SYSTEM\\PROGRAMS\\keep.exe", mode_read_any},
        // Op 15: the session path as given, then a relative create in it.
        {15, u"C:sys\\bin\\", mode_write_any},
        // A file may not take a protected folder's own name.
        {32, u"C:\\sys", mode_write_any},
        {31, u"D:\\sys", mode_write_any},
        {32, u"D:\\private", mode_write_any},
        {32, u"C:\\resource", mode_write_any},
        // A listing of a protected folder follows the rule of its content.
        {49, u"C:\\private\\", 0},
        {49, u"C:\\private\\*", 0},
        {49, u"C:\\sys\\", 0},
        {49, u"C:\\System\\Libs\\", 0},
    };
    // A process with these two capability bits must no longer get -46 in any row.
    const u64 mighty = (u64{1} << 0) | (u64{1} << 11);
    for (const row &r : rows) {
        for (const u64 caps : {u64{0}, mighty}) {
            file_world fw(12, caps);
            // The resource folder is made before the host tree is recorded, so it does not count
            // as a change made by the request.
            fs::create_directories(fw.dir.file("drives/c/resource"));
            const auto before = host_tree(fw.dir.path());
            s32 code = 0;
            if (r.op == 33) {
                fw.w.put_des16(arg0_des, r.path);
                fw.w.put_buf(out_des, 128);
                fw.w.put_buf(handle_des, 4);
                code = fw.call(33, ipc_arg(static_cast<s32>(arg0_des), r.mode, static_cast<s32>(out_des),
                                       static_cast<s32>(handle_des), open_flags | arg_flags(2, type_des16)));
            } else if (r.op == 15) {
                fw.w.put_des16(arg0_des, r.path);
                // Setting the session path succeeds even for a protected folder. The check falls
                // on the create that follows, whose relative name is resolved in it.
                ASSERT_EQ(fw.call(15, ipc_arg(static_cast<s32>(arg0_des), arg_flags(0, type_des16))), 0);
                code = fw.open(31, u"b.exe", r.mode) ? 0 : fw.last;
            } else if (r.op == 49) {
                fw.w.put_des16(arg0_des, r.path);
                fw.w.put(settings_des, des_info(0, 12));
                // The filter is 12 zero bytes, and the mask of 0 asks for no UID filter.
                fw.w.put_bytes(settings_des + 4, std::array<u8, 12>{}.data(), 12);
                fw.w.put_buf(handle_des, 4);
                code = fw.call(49, ipc_arg(static_cast<s32>(arg0_des), 0, static_cast<s32>(settings_des),
                                       static_cast<s32>(handle_des),
                                       arg_flags(0, type_des16) | arg_flags(1, type_value) |
                                           arg_flags(2, type_des8) | arg_flags(3, type_des8)));
            } else if (r.op == 70) {
                fw.w.put_buf(read_des, 64);
                fw.w.put_des16(arg1_des, r.path);
                code = fw.call(70, ipc_arg(static_cast<s32>(read_des), static_cast<s32>(arg1_des), 0, 64,
                                       arg_flags(0, type_des8) | arg_flags(1, type_des16) |
                                           arg_flags(2, type_value) | arg_flags(3, type_value)));
            } else if (r.op == 146) {
                // Offset 0, size 4, and a third 64-bit word whose low half is the mode and whose
                // high half, the flags, is 0. This matches the 24-byte settings block that
                // map_world::map fills.
                const u64 settings[3] = {0, 4, static_cast<u64>(r.mode)};
                fw.w.put(settings_des, des_info(0, 24));
                fw.w.put_bytes(settings_des + 4, settings, 24);
                fw.w.put_buf(map_addr_des, 4);
                fw.w.put_buf(handle_des, 4);
                fw.w.put_des16(arg0_des, r.path);
                code = fw.call(146, ipc_arg(static_cast<s32>(arg0_des), static_cast<s32>(settings_des),
                                        static_cast<s32>(map_addr_des), static_cast<s32>(handle_des),
                                        arg_flags(0, type_des16) | arg_flags(1, type_des8) |
                                            arg_flags(2, type_des8) | arg_flags(3, type_des8)));
            } else {
                code = fw.open(r.op, r.path, r.mode) ? 0 : fw.last;
            }
            const std::string what = guest_path(r.path).utf8() + " op " + std::to_string(r.op);
            if (caps == 0) {
                EXPECT_EQ(code, -46) << what;
                // No file may be made or changed, and no handle may be left in the client's table.
                EXPECT_EQ(host_tree(fw.dir.path()), before) << what;
                EXPECT_EQ(fw.client()->objects().live_count(), 0u) << what;
            } else {
                // Several rows still fail with other codes, for example for files that do not
                // exist, so this only rules out the capability refusal.
                EXPECT_NE(code, -46) << what;
            }
            // These two files lie outside the mounted folders, so a path that climbed out of its
            // drive would show up here.
            EXPECT_EQ(host_bytes(fw.dir.file("sentinel.txt")), "outside") << what;
            EXPECT_EQ(host_bytes(fw.dir.file("drives/sentinel.txt")), "beside the drives") << what;
        }
    }
}

// Creating a file in the client's own private folder makes that folder when it is missing. The
// name's spelling, here in capitals, is kept on the host.
TEST(fs_file, the_own_private_folder_is_made_on_the_fly_on_any_drive) {
    file_world fw;
    // As for the private-path request, only the last level is made.
    fs::create_directories(fw.dir.file("drives/d/private"));
    const u32 h = fw.open(31, u"D:\\private\\100039E3\\new.txt", mode_write_any);
    ASSERT_NE(h, 0u) << fw.last;
    EXPECT_TRUE(fs::is_regular_file(fw.dir.file("drives/d/private/100039E3/new.txt")));
    // Not for another folder, nor another process's (which the client may
    // not reach at all: refused before anything says whether it exists).
    EXPECT_EQ(fw.open(31, u"D:\\private\\100039E4\\new.txt", mode_write_any), 0u);
    EXPECT_EQ(fw.last, -46);
    // The own folder exists by now, but a folder inside it is not made on the fly, so the code is
    // that of a missing path.
    EXPECT_EQ(fw.open(31, u"D:\\private\\100039E3\\sub\\new.txt", mode_write_any), 0u);
    EXPECT_EQ(fw.last, -12);
    EXPECT_FALSE(fs::exists(fw.dir.file("drives/d/private/100039E4")));
}

// ---- saved states ----

TEST(fs_file, a_loaded_state_brings_files_back_and_reopened_handles_continue) {
    file_world fw;
    write_file(fw.dir.file("drives/c/data/log.txt"), "");
    write_file(fw.dir.file("drives/c/data/gone.txt"), "keep me");
    write_file(fw.dir.file("drives/c/data/read.txt"), "0123456789");
    const u32 log = fw.open(32, u"C:\\data\\log.txt", mode_write_any);
    const u32 rd = fw.open(30, u"C:\\data\\read.txt", mode_read_any);
    ASSERT_NE(log, 0u);
    ASSERT_NE(rd, 0u);
    ASSERT_EQ(fw.write(log, "abc"), 0);
    EXPECT_EQ(fw.read(rd, 4), "0123");

    kernel::state_archive archive;
    // The same call saves or loads, depending on the archive's loading flag. Here the log holds
    // "abc" with the position at 3, and the reader is at 4.
    fw.svr->snapshot_state(archive);

    ASSERT_EQ(fw.write(log, "XYZ"), 0);
    EXPECT_EQ(fw.read(rd, 2), "45");
    EXPECT_EQ(fw.path_call(19, u"C:\\data\\gone.txt"), 0);
    ASSERT_EQ(fw.close(rd), 0);
    ASSERT_FALSE(fw.host_exists("drives/c/data/gone.txt"));

    // Loading must be set and the archive rewound first, because the read has to start at the
    // beginning of what was saved.
    archive.set_loading(true);
    archive.rewind();
    fw.svr->snapshot_state(archive);
    EXPECT_EQ(host_bytes(fw.dir.file("drives/c/data/log.txt")), "abc");
    EXPECT_EQ(host_bytes(fw.dir.file("drives/c/data/gone.txt")), "keep me");
    EXPECT_FALSE(fw.w.log.has("error", "Can't reopen C:\\data\\log.txt for a loaded snapshot", "Service.EFsrv"));
    // The replaced file reopens without being emptied, at its position.
    ASSERT_EQ(fw.write(log, "d"), 0);
    EXPECT_EQ(host_bytes(fw.dir.file("drives/c/data/log.txt")), "abcd");
    // The closed handle is back too, where it was.
    EXPECT_EQ(fw.read(rd, 3), "456");
    // The close after the save is undone as well: the count is one, and one close brings it back
    // to zero.
    EXPECT_EQ(fw.opens_of(u"C:\\data\\read.txt"), 1u);
    EXPECT_EQ(fw.close(rd), 0);
    EXPECT_EQ(fw.opens_of(u"C:\\data\\read.txt"), 0u);
}

// ---- other servers ----

TEST(fs_file, get_file_finds_the_host_file_behind_a_session_handle) {
    file_world fw;
    const u32 h = fw.open(30, u"C:\\data\\f.txt", mode_read_any);
    ASSERT_NE(h, 0u);
    file *f = fw.svr->get_file(fw.ss->unique_id(), h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->file_name().text(), u"C:\\data\\f.txt");
    EXPECT_EQ(fw.svr->get_file(fw.ss->unique_id(), h + 1), nullptr);
    EXPECT_EQ(fw.svr->get_file(fw.ss->unique_id() + 999, h), nullptr);
    // A message server opens its own store without the capability check.
    fs_server_client *client = fw.client();
    // The node is made directly through the client object and not by a message. It lands in the
    // same handle table, so get_file finds it by the returned number.
    const int own = client->new_node(&fw.io, nullptr, guest_path(u"C:\\private\\0badf00d\\secret.txt"), 2, false,
        false, true);
    ASSERT_GT(own, 0);
    EXPECT_NE(fw.svr->get_file(fw.ss->unique_id(), static_cast<u32>(own)), nullptr);
}

// ---- mappings and section reads ----

struct map_world : file_world {
    using file_world::file_world;

    // Sends both mapping requests: 146 takes a name descriptor in the first argument, 147 a file
    // handle, and the rest is shared. The room for the address can be made too small on purpose.
    s32 map(int op, s32 first, u64 offset, u64 size, s32 mode, u32 flags, u32 addr_room = 4) {
        // Two 64-bit and two 32-bit fields make 24 bytes without padding, the length given in the
        // descriptor.
        struct {
            u64 offset;
            u64 size;
            s32 mode;
            u32 flags;
        } settings{offset, size, mode, flags};
        w.put(settings_des, des_info(0, 24));
        w.put_bytes(settings_des + 4, &settings, 24);
        w.put_buf(map_addr_des, addr_room);
        w.put_buf(handle_des, 4);
        const u32 first_flags = op == 146 ? arg_flags(0, type_des16) : arg_flags(0, type_value);
        return call(op, ipc_arg(first, static_cast<s32>(settings_des), static_cast<s32>(map_addr_des),
                            static_cast<s32>(handle_des),
                            first_flags | arg_flags(1, type_des8) | arg_flags(2, type_des8) |
                                arg_flags(3, type_des8)));
    }
};

// Goes through the reasons to refuse a mapping. None of them may leave a handle or an open behind,
// which the counts at the end check for all rows together.
TEST(fs_mapping, settings_and_ranges_are_checked_before_anything_is_made) {
    map_world mw;
    write_file(mw.dir.file("drives/c/data/m.bin"), std::string(100, 'm'));
    write_file(mw.dir.file("drives/e/m.bin"), std::string(100, 'e'));
    const u32 h = mw.open(30, u"C:\\data\\m.bin", mode_read_any);
    const u32 e = mw.open(30, u"E:\\m.bin", mode_read_any);
    // This file is empty and open for writing. Its row expects -21, not the -6 of a bad range, so
    // the access is looked at before the range.
    const u32 w = mw.open(32, u"C:\\data\\w.bin", mode_write_any);
    ASSERT_NE(h, 0u);
    ASSERT_NE(e, 0u);
    ASSERT_NE(w, 0u);
    struct row {
        u32 handle;
        u64 offset;
        u64 size;
        u32 flags;
        s32 expected;
    };
    // The file has 100 bytes: an offset of 100 is already outside, and a size of 101 is one too
    // many. The largest 64-bit size is there so that adding it to an offset cannot wrap round into
    // a valid range. The file on the removable drive gives -5 without flag 2.
    const row rows[] = {
        {h, 0, 10, 1, -5},
        {h, 0, 10, 4, -6},
        {h, 100, 10, 0, -6},
        {h, 0x1000, 10, 0, -6},
        {h, 0, 0, 0, -6},
        {h, 0, 101, 0, -6},
        {h, 0, 0x7FFFFFFF, 0, -6},
        {h, 0, ~u64{0}, 0, -6},
        {e, 0, 10, 0, -5},
        {w, 0, 1, 0, -21},
        {0x4242, 0, 10, 0, -8},
    };
    for (const row &r : rows) {
        EXPECT_EQ(mw.map(147, static_cast<s32>(r.handle), r.offset, r.size, 0, r.flags), r.expected)
            << r.offset << " " << r.size << " " << r.flags;
    }
    // An address descriptor without room for the address.
    EXPECT_EQ(mw.map(147, static_cast<s32>(h), 0, 10, 0, 0, 2), -6);
    // The flat test memory has no memory model: the chunk cannot be made,
    // and nothing stays behind.
    EXPECT_EQ(mw.map(147, static_cast<s32>(e), 0, 10, 0, 2), -4);
    mw.w.put_des16(arg0_des, u"C:\\data\\m.bin");
    EXPECT_EQ(mw.map(146, static_cast<s32>(arg0_des), 0, 10, mode_read_any, 0), -4);
    // The three handles opened at the start are all that remain. The mapping by name opened the
    // file itself, so that open must have been taken back when the chunk could not be made.
    EXPECT_EQ(mw.client()->objects().live_count(), 3u);
    EXPECT_EQ(mw.opens_of(u"C:\\data\\m.bin"), 1u);
    // The handle is valid but names a file and not a mapping.
    EXPECT_EQ(mw.call(148, ipc_arg(0, 0, 0, static_cast<s32>(h), values)), -8);
}

// The file server over a real memory model, so that mappings get their
// chunk; the client's descriptors live in a chunk of its own.
struct mapped_world {
    config::state settings;
    ntimer timing{484000000};
    mem::settings mem_conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;
    test::data_dir dir;
    io_system io;
    std::shared_ptr<abstract_file_system> physical;
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    kernel::chunk *data = nullptr;
    u8 *host = nullptr;
    address base = 0;
    fs_server *svr = nullptr;
    service::session *ss = nullptr;

    mapped_world() {
        settings.cpu_load_save = false;
        // The clock is stopped, so no timer event comes between the requests that a test drives
        // itself.
        timing.clock()->stop();
        mem = std::make_unique<mem::memory_system_impl>(nullptr, &mem_conf, mem::mem_model_type_multiple, false);
        kern = std::make_unique<kernel_system>(&timing, nullptr, &settings);
        kern->install_memory(mem.get());
        kern->set_epoc_version(12);
        service::install_framework();
        physical = create_physical_filesystem(epocver::epoc94, "XY-01");
        io.add_filesystem(physical);
        for (const auto &[drive, folder, attributes] :
            {std::tuple{drive_c, "drives/c", drive_attr_internal}, std::tuple{drive_e, "drives/e", drive_attr_removable}}) {
            fs::create_directories(dir.file(folder));
            EXPECT_TRUE(io.mount_physical_path(drive, drive_media::physical, attributes, host_path(dir.file(folder))));
        }
        pr = kern->create<kernel::process>(mem.get(), "Client", u"", u"");
        pr->increase_access_count();
        pr->sec_info = epoc::security_info(own_sid, 0, 0);
        thr = kern->create<kernel::thread>(mem.get(), &timing, pr, kernel::access_type::local_access, "Main", 0x10000,
            0x1000, 0x1000, 0x100000, false, 0, 0, 0);
        thr->increase_access_count();
        auto *sched = kern->get_thread_scheduler();
        // The thread is put in the waiting state so that dewait makes it ready, and the switch
        // then makes it current. The requests need a current thread, as they are sent on its
        // behalf.
        thr->state = kernel::thread_state::wait;
        sched->dewait(thr);
        sched->switch_context(sched->current_thread(), thr);
        data = kern->create<kernel::chunk>(mem.get(), pr, "Data", 0, 0x4000, 0x4000, prot::read_write,
            kernel::chunk_type::normal, kernel::chunk_access::local, kernel::chunk_attrib::none);
        // If the chunk could not be made, host stays null. Tests assert on it before writing any
        // descriptor, because put and word copy through it unchecked.
        host = data ? static_cast<u8 *>(data->host_base()) : nullptr;
        base = data ? data->base(pr) : 0;
        svr = kern->create<fs_server>(&io);
        ss = kern->create<service::session>(svr, 0);
        ss->increase_access_count();
    }
    ~mapped_world() {
        timing.stop();
        // Members are destroyed in reverse order, which would take the file system object away
        // before the kernel. The server in the kernel holds a pointer to it, so the kernel goes
        // first here.
        kern.reset();
    }

    void put(u32 at, u32 v) { std::memcpy(host + at, &v, 4); }
    u32 word(u32 at) const {
        u32 v = 0;
        std::memcpy(&v, host + at, 4);
        return v;
    }
    // The first 8 bytes of the chunk are the status and its flags word, set to pending and clear
    // before each message. Descriptors must therefore start after them.
    s32 call(int function, const ipc_arg &args) {
        put(0, pending);
        put(4, 0);
        EXPECT_EQ(ss->send_receive(function, args, base), 0);
        svr->process_accepted_msg();
        return static_cast<s32>(word(0));
    }
    s32 arg(u32 offset) const { return static_cast<s32>(base + offset); }

    // Maps the first `size` bytes of a file by name (opcode 146): the name at
    // 0x100, the settings at 0x200, the chunk's address back at 0x308 and
    // the mapping's handle at 0x408.
    s32 map_by_name(const std::u16string &name, u64 size) {
        put(0x100, des_info(0, static_cast<u32>(name.size())));
        std::memcpy(host + 0x104, name.data(), name.size() * 2);
        const u64 settings[3] = {0, size, static_cast<u64>(mode_read_any)};
        put(0x200, des_info(0, 24));
        std::memcpy(host + 0x204, settings, 24);
        for (const u32 at : {0x300u, 0x400u}) {
            put(at, des_info(3, 0));
            put(at + 4, 4);
        }
        const u32 flags = arg_flags(0, type_des16) | arg_flags(1, type_des8) | arg_flags(2, type_des8) |
            arg_flags(3, type_des8);
        return call(146, ipc_arg(arg(0x100), arg(0x200), arg(0x300), arg(0x400), flags));
    }
};

// Maps the first 10 bytes of a 100-byte file, checks the chunk and the counts, closes the mapping,
// and then maps the same file again through an open handle.
TEST(fs_mapping, a_mapping_copies_the_range_into_a_read_only_chunk_of_whole_pages) {
    mapped_world mw;
    ASSERT_TRUE(mw.host) << "no data chunk in the client";
    ASSERT_EQ(mw.call(-1, ipc_arg()), 0);
    std::string content(100, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('A' + i % 26);
    }
    write_file(mw.dir.file("drives/c/data/m.bin"), content);
    ASSERT_EQ(mw.map_by_name(u"C:\\data\\m.bin", 10), 0);
    const u32 chunk_base = mw.word(0x308);
    const u32 mapping = mw.word(0x408);
    fs_server_client *client = mw.svr->session<fs_server_client>(mw.ss->unique_id());
    ASSERT_NE(client, nullptr);
    // Exactly one new handle, the mapping's; the file node lives through it.
    EXPECT_EQ(client->objects().live_count(), 1u);
    auto *m = client->objects().get<fs_file_mapping>(mapping);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->chunk, nullptr);
    // The model reserves its own granule; one page is committed.
    EXPECT_EQ(m->length, 4096u);
    EXPECT_EQ(m->chunk->committed(), 4096u);
    EXPECT_EQ(m->chunk->top_offset(), 4096u);
    EXPECT_EQ(m->chunk->base(mw.pr), chunk_base);
    const u8 *mapped = static_cast<const u8 *>(mw.pr->get_ptr_on_addr_space(chunk_base));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mapped), 10), content.substr(0, 10));
    // The file's own byte at 10 is "K", so the zero shows that just the asked range was copied
    // into the page.
    EXPECT_EQ(mapped[10], 0);
    // The guest may read it, not write it.
    EXPECT_EQ(m->chunk->model_chunk()->permission(), prot::read);
    // The mapping by name has no file handle beside it, but it still holds the file open, and so
    // the sharing entry exists.
    EXPECT_EQ(mw.svr->file_attribs.size(), 1u);
    EXPECT_EQ(mw.call(148, ipc_arg(0, 0, 0, static_cast<s32>(mapping), arg_flags(3, type_value))), 0);

    // Closing the mapping takes the chunk and the sharing count away.
    const u64 chunk_id = m->chunk_id;
    ASSERT_EQ(mw.call(28, ipc_arg(0, 0, 0, static_cast<s32>(mapping), arg_flags(3, type_value))), 0);
    EXPECT_EQ(client->objects().live_count(), 0u);
    EXPECT_EQ(mw.kern->get_by_id<kernel::chunk>(kernel::object_type::chunk, chunk_id), nullptr);
    EXPECT_TRUE(mw.svr->file_attribs.empty());
    EXPECT_EQ(mw.call(148, ipc_arg(0, 0, 0, static_cast<s32>(mapping), arg_flags(3, type_value))), -8);

    // By handle: the file stays open beside the mapping, which is left open
    // for the kernel's teardown.
    mw.put(0x400, des_info(3, 0));
    ASSERT_EQ(mw.call(30, ipc_arg(mw.arg(0x100), mode_read_any, 0, mw.arg(0x400), open_flags)), 0);
    const u32 file_handle = mw.word(0x408);
    mw.put(0x400, des_info(3, 0));
    ASSERT_EQ(mw.call(147, ipc_arg(static_cast<s32>(file_handle), mw.arg(0x200), mw.arg(0x300), mw.arg(0x400),
                              arg_flags(0, type_value) | arg_flags(1, type_des8) | arg_flags(2, type_des8) |
                                  arg_flags(3, type_des8))),
        0);
    EXPECT_EQ(client->objects().live_count(), 2u);
    // One process holds the file twice: through the open handle and through the mapping.
    EXPECT_EQ(mw.svr->file_attribs.begin()->second.opens.begin()->second, 2u);
}

// Server writes honour the guest's page permissions: a read whose target
// descriptor points into the read-only mapping writes nothing there.
TEST(fs_mapping, a_read_into_a_mapping_chunk_writes_nothing_there) {
    mapped_world mw;
    ASSERT_TRUE(mw.host) << "no data chunk in the client";
    ASSERT_EQ(mw.call(-1, ipc_arg()), 0);
    write_file(mw.dir.file("drives/c/data/m.bin"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_EQ(mw.map_by_name(u"C:\\data\\m.bin", 10), 0);
    const u32 chunk_base = mw.word(0x308);
    const u8 *mapped = static_cast<const u8 *>(mw.pr->get_ptr_on_addr_space(chunk_base));
    ASSERT_NE(mapped, nullptr);
    // The whole page is copied and not just the 10 mapped bytes, so a write anywhere in it would
    // be seen.
    const std::string before(reinterpret_cast<const char *>(mapped), 4096);
    mw.put(0x400, des_info(3, 0));
    ASSERT_EQ(mw.call(30, ipc_arg(mw.arg(0x100), mode_read_any, 0, mw.arg(0x400), open_flags)), 0);
    const u32 file_handle = mw.word(0x408);
    // A pointer descriptor with room for 16 over the mapping's first bytes.
    mw.put(0x500, des_info(2, 0));
    mw.put(0x504, 16);
    mw.put(0x508, chunk_base);
    EXPECT_EQ(mw.call(34, ipc_arg(mw.arg(0x500), 16, 0, static_cast<s32>(file_handle), des0_values)), -38);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mapped), 4096), before);
    // The header lies in writable memory but must keep length 0, since no data arrived.
    EXPECT_EQ(mw.word(0x500), des_info(2, 0));
    // The same read into the client's own data lands.
    mw.put(0x508, static_cast<u32>(mw.arg(0x600)));
    EXPECT_EQ(mw.call(34, ipc_arg(mw.arg(0x500), 16, 0, static_cast<s32>(file_handle), des0_values)), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mw.host + 0x600), 16), "ABCDEFGHIJKLMNOP");
}

// Closes one mapping and makes another between saving and loading. Loading must bring the closed
// one back under its old handle and drop the later one, with the sharing entry correct after both.
TEST(fs_mapping, a_saved_state_survives_mappings_made_and_closed_around_it) {
    mapped_world mw;
    ASSERT_TRUE(mw.host) << "no data chunk in the client";
    ASSERT_EQ(mw.call(-1, ipc_arg()), 0);
    write_file(mw.dir.file("drives/c/data/m.bin"), std::string(5000, 'm'));
    const std::u16string name = u"C:\\data\\m.bin";
    mw.put(0x100, des_info(0, static_cast<u32>(name.size())));
    std::memcpy(mw.host + 0x104, name.data(), name.size() * 2);
    // Offset 4096 is the start of the second page of the 5000-byte file, and bytes 4096 to 4195
    // lie inside it. The mapped address points at the first of these.
    const u64 settings[3] = {4096, 100, static_cast<u64>(mode_read_any)};
    mw.put(0x200, des_info(0, 24));
    std::memcpy(mw.host + 0x204, settings, 24);
    // Unlike the world's own helper, this one keeps the non-zero offset written above and returns
    // the handle.
    const auto map_by_name = [&] {
        for (const u32 at : {0x300u, 0x400u}) {
            mw.put(at, des_info(3, 0));
            mw.put(at + 4, 4);
        }
        EXPECT_EQ(mw.call(146, ipc_arg(mw.arg(0x100), mw.arg(0x200), mw.arg(0x300), mw.arg(0x400),
                                   arg_flags(0, type_des16) | arg_flags(1, type_des8) | arg_flags(2, type_des8) |
                                       arg_flags(3, type_des8))),
            0);
        return mw.word(0x408);
    };
    fs_server_client *client = mw.svr->session<fs_server_client>(mw.ss->unique_id());
    const u32 kept = map_by_name();
    ASSERT_NE(client->objects().get<fs_file_mapping>(kept), nullptr);
    const u8 *mapped = static_cast<const u8 *>(mw.pr->get_ptr_on_addr_space(mw.word(0x308)));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped[99], 'm');

    kernel::state_archive archive;
    mw.svr->snapshot_state(archive);
    // One mapping closed after the save (retired), one made after it.
    ASSERT_EQ(mw.call(28, ipc_arg(0, 0, 0, static_cast<s32>(kept), arg_flags(3, type_value))), 0);
    const u32 later = map_by_name();
    ASSERT_NE(client->objects().get<fs_file_mapping>(later), nullptr);
    EXPECT_EQ(mw.svr->file_attribs.size(), 1u);

    archive.set_loading(true);
    archive.rewind();
    mw.svr->snapshot_state(archive);
    // The saved mapping and its file are back, the later one is gone.
    EXPECT_EQ(client->objects().live_count(), 1u);
    ASSERT_NE(client->objects().get<fs_file_mapping>(kept), nullptr);
    EXPECT_EQ(mw.svr->file_attribs.size(), 1u);
    // Closing the restored mapping empties the handle table and the sharing map, so the load did
    // not count the file twice.
    ASSERT_EQ(mw.call(28, ipc_arg(0, 0, 0, static_cast<s32>(kept), arg_flags(3, type_value))), 0);
    EXPECT_EQ(client->objects().live_count(), 0u);
    EXPECT_TRUE(mw.svr->file_attribs.empty());
}

// Reads part of a file by name without a handle, in both argument orders. The result is cut by the
// length asked, the end of the file and the target's room, whichever comes first.
TEST(fs_mapping, section_reads_clamp_to_the_target_and_the_file) {
    for (const int ver : {6, 12}) {
        map_world mw(ver);
        write_file(mw.dir.file("drives/c/data/s.bin"), "0123456789");
        // The older client passes name, position, length and target; the newer one passes target,
        // name, position and length.
        const bool old = ver <= 6;
        const auto section = [&](const std::u16string &name, u32 position, u32 length, u32 room) {
            mw.w.put_buf(read_des, room);
            mw.w.put_des16(arg1_des, name);
            const s32 target = static_cast<s32>(read_des);
            const s32 n = static_cast<s32>(arg1_des);
            const ipc_arg args = old ? ipc_arg(n, static_cast<s32>(position), static_cast<s32>(length), target,
                                           arg_flags(0, type_des16) | arg_flags(3, type_des8))
                                     : ipc_arg(target, n, static_cast<s32>(position), static_cast<s32>(length),
                                           arg_flags(0, type_des8) | arg_flags(1, type_des16));
            // The first generation numbers the request 68.
            mw.last = mw.call(old ? 68 : 70, args);
            std::string bytes(mw.w.word(read_des) & 0xFFFFFFF, '\0');
            mw.w.h.mem.read(read_des + 8, bytes.data(), static_cast<u32>(bytes.size()));
            return bytes;
        };
        EXPECT_EQ(section(u"C:\\data\\s.bin", 2, 3, 64), "234") << ver;
        EXPECT_EQ(section(u"C:\\data\\s.bin", 7, 100, 64), "789") << ver;
        EXPECT_EQ(section(u"C:\\data\\s.bin", 0, 100, 4), "0123") << ver;
        EXPECT_EQ(section(u"C:\\data\\s.bin", 50, 4, 64), "") << ver;
        EXPECT_EQ(mw.last, 0);
        section(u"C:\\data\\nothing.bin", 0, 4, 64);
        // A missing file gives -12 here, where opening one through a handle request gives -1.
        EXPECT_EQ(mw.last, -12);
        section(u"C:\\data\\", 0, 4, 64);
        EXPECT_EQ(mw.last, -28);
        // The file is open only during the request, so no sharing entry may remain, not even after
        // the failures.
        EXPECT_TRUE(mw.svr->file_attribs.empty());
        if (!old) {
            // A 64-bit position in a descriptor.
            const u64 at = 6;
            mw.w.put(wide_des, des_info(0, 8));
            mw.w.put_bytes(wide_des + 4, &at, 8);
            mw.w.put_buf(read_des, 64);
            mw.w.put_des16(arg1_des, u"C:\\data\\s.bin");
            // The bit 0x40000, or 1 << 18, marks argument 2 as a descriptor holding a 64-bit
            // value; the same scheme puts 0x10000 on argument 0 in the last test. Two bytes at
            // position 6 fit, so the length is 2.
            EXPECT_EQ(mw.call(70 | 0x40000, ipc_arg(static_cast<s32>(read_des), static_cast<s32>(arg1_des),
                                                static_cast<s32>(wide_des), 2,
                                                arg_flags(0, type_des8) | arg_flags(1, type_des16) |
                                                    arg_flags(2, type_des8))),
                0);
            EXPECT_EQ(mw.w.word(read_des) & 0xFFFFFFF, 2u);
        }
    }
}

// A read lands in the client's pages directly where they are mapped; a room
// that runs onto an unmapped page still takes what fits, and data that does
// not fit fails after the file was read, as a copy through a buffer would.
TEST(fs_file, reads_into_rooms_over_an_unmapped_page_take_what_fits) {
    file_world fw;
    write_file(fw.dir.file("drives/c/data/r.bin"), "0123456789abcdef");
    const u32 h = fw.open(30, u"C:\\data\\r.bin", mode_read_any);
    ASSERT_NE(h, 0u) << fw.last;
    // The characters start 8 bytes before the unmapped page.
    constexpr address room = unmapped_page - 16;
    const auto read_at = [&](s32 length, s32 position) {
        fw.w.put_buf(room, 4096);
        return fw.call(34, ipc_arg(static_cast<s32>(room), length, position, static_cast<s32>(h), des0_values));
    };
    // Four bytes from position 10 fit in the 8, so the read succeeds and leaves the position at
    // 14.
    EXPECT_EQ(read_at(4, 10), 0);
    EXPECT_EQ(fw.w.word(room) & 0xFFFFFF, 4u);
    EXPECT_EQ(fw.seek(h, 0, 2), 14);
    // The whole room asked, the file's last 6 bytes fit.
    EXPECT_EQ(read_at(-1, 10), 0);
    EXPECT_EQ(fw.w.word(room) & 0xFFFFFF, 6u);
    // 16 bytes do not fit: the length stays, the position moved on.
    EXPECT_EQ(read_at(-1, 0), -38);
    EXPECT_EQ(fw.w.word(room) & 0xFFFFFF, 0u);
    EXPECT_EQ(fw.seek(h, 0, 2), 16);
    // Over two pages that lie apart in host memory: in whole and in order,
    // cut to the room.
    constexpr address apart = 0x18FF0;
    // The data starts at 0x18FF8, so 8 bytes lie before the page boundary at 0x19000 and the rest
    // after it. With a room of 12, four bytes come from the second page.
    for (const auto &[room_size, want] : {std::pair<u32, std::string>{4096, "0123456789abcdef"}, {12, "0123456789ab"}}) {
        fw.w.put_buf(apart, room_size);
        ASSERT_EQ(fw.call(34, ipc_arg(static_cast<s32>(apart), -1, 0, static_cast<s32>(h), des0_values)), 0);
        std::string got(fw.w.word(apart) & 0xFFFFFF, '\0');
        fw.w.h.mem.read(apart + 8, got.data(), static_cast<u32>(got.size()));
        EXPECT_EQ(got, want);
    }
}

// The length is set through the header as it is after the read: one whose
// characters lie over its own header has it rewritten by the data. A 16-bit
// descriptor takes the bytes through a buffer and counts characters.
TEST(fs_file, a_read_sets_the_length_through_the_header_as_the_data_left_it) {
    file_world fw;
    // Read as a header: a buffer (kind 3) of length 5 and room 100.
    const u32 fake[2] = {des_info(3, 5), 100};
    std::string content(reinterpret_cast<const char *>(fake), sizeof(fake));
    content += "0123456789abcdef";
    write_file(fw.dir.file("drives/c/data/h.bin"), content);
    const u32 h = fw.open(30, u"C:\\data\\h.bin", mode_read_any);
    ASSERT_NE(h, 0u) << fw.last;
    const s32 hs = static_cast<s32>(h);

    // A pointer descriptor (kind 2, room 16) whose characters are its header.
    fw.w.put(read_des, des_info(2, 0));
    fw.w.put(read_des + 4, 16);
    fw.w.put(read_des + 8, read_des);
    ASSERT_EQ(fw.call(34, ipc_arg(static_cast<s32>(read_des), 16, 0, hs, des0_values)), 0);
    // The first word read from the file says kind 3 and length 5. The server sets the length to
    // the 16 bytes read and keeps the new kind, and the room of 100 also comes from the file.
    EXPECT_EQ(fw.w.word(read_des), des_info(3, 16));
    EXPECT_EQ(fw.w.word(read_des + 4), 100u);

    // Garbage over the header: the length cannot be set.
    write_file(fw.dir.file("drives/c/data/g.bin"), std::string(32, 'b'));
    const u32 g = fw.open(30, u"C:\\data\\g.bin", mode_read_any);
    ASSERT_NE(g, 0u) << fw.last;
    fw.w.put(read_des, des_info(2, 0));
    fw.w.put(read_des + 4, 16);
    fw.w.put(read_des + 8, read_des);
    // Four "b" characters make the header 0x62626262, whose top four bits give kind 6, and no
    // length can be set in it.
    EXPECT_EQ(fw.call(34, ipc_arg(static_cast<s32>(read_des), 16, 0, static_cast<s32>(g), des0_values)), -38);

    // 16-bit: a room of 4 characters takes 6 of the 8 bytes asked as 3.
    fw.w.put_buf(wide_des, 4);
    const u32 wide_flags = arg_flags(0, type_des16) | arg_flags(1, type_value) | arg_flags(2, type_value) |
        arg_flags(3, type_value);
    // The position 8 skips the made-up header in the file. Six bytes arrive as three 16-bit
    // characters, inside the room of four.
    ASSERT_EQ(fw.call(34, ipc_arg(static_cast<s32>(wide_des), 6, 8, hs, wide_flags)), 0);
    EXPECT_EQ(fw.w.word(wide_des) & 0xFFFFFF, 3u);
    std::string got(6, '\0');
    fw.w.h.mem.read(wide_des + 8, got.data(), 6);
    EXPECT_EQ(got, "012345");

    // Over ten pages that lie apart in host memory: in whole and in order.
    std::string pattern(0x9000, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The second term shifts the letters for each 4096-byte stretch, so data placed in the
        // wrong page would not match.
        pattern[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    write_file(fw.dir.file("drives/c/data/p.bin"), pattern);
    const u32 p = fw.open(30, u"C:\\data\\p.bin", mode_read_any);
    ASSERT_NE(p, 0u) << fw.last;
    // The characters run from 0x10808 to 0x19807, which touches ten pages. They also cover the
    // addresses of the other descriptors in this test, so this step comes last; the status at
    // 0x10100 stays below them.
    constexpr address many = 0x10800;
    fw.w.put_buf(many, 0x9000);
    ASSERT_EQ(fw.call(34, ipc_arg(static_cast<s32>(many), -1, 0, static_cast<s32>(p), des0_values)), 0);
    ASSERT_EQ(fw.w.word(many) & 0xFFFFFF, 0x9000u);
    std::string all(0x9000, '\0');
    fw.w.h.mem.read(many + 8, all.data(), 0x9000);
    EXPECT_EQ(all, pattern);
}

// ---- hostile descriptors ----

TEST(fs_file, unmapped_and_straddling_descriptors_reach_no_host_memory) {
    map_world mw;
    write_file(mw.dir.file("drives/c/data/m.bin"), std::string(5000, 'm'));
    const u32 h = mw.open(30, u"C:\\data\\m.bin", mode_write_any);
    ASSERT_NE(h, 0u);
    const auto before = host_tree(mw.dir.path());
    // Reads: a constant descriptor whose data runs onto the unmapped page.
    // Writes: a modifiable buffer whose room runs onto it, and a header
    // that straddles it.
    constexpr address read_straddling = unmapped_page - 4;
    constexpr address write_straddling = unmapped_page - 16;
    // This header is at 0x1FFFC and its 20 units start on the unmapped page. The other is at
    // 0x1FFF0 with a claimed room of 4096, of which 8 bytes are mapped.
    mw.w.put(read_straddling, des_info(0, 20));
    mw.w.put(write_straddling, des_info(3, 0));
    mw.w.put(write_straddling + 4, 4096);
    const u32 des_flags = arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(2, type_des8) |
        arg_flags(3, type_des8);
    const s32 hs = static_cast<s32>(h);
    for (const address at : {unmapped_page, read_straddling}) {
        const s32 a = static_cast<s32>(at);
        for (const int op : {30, 31, 32, 33, 48, 146}) {
            EXPECT_EQ(mw.call(op, ipc_arg(a, mode_write_any, 0, hs,
                                      arg_flags(0, type_des16) | arg_flags(1, type_value) |
                                          arg_flags(3, type_value))),
                -6)
                << op << " at " << at;
        }
        EXPECT_EQ(mw.call(35, ipc_arg(a, 20, 0, hs, des0_values)), -6) << at;
        EXPECT_EQ(mw.call(147, ipc_arg(hs, a, 0, 0, des_flags)), -6) << at;
        // The added bits mark the offset, size or position as a descriptor with a 64-bit value, so
        // the server has to read that from the bad address too.
        EXPECT_EQ(mw.call(38 | 0x10000, ipc_arg(a, 1, 0, hs, des_flags)), -6) << at;
        EXPECT_EQ(mw.call(41 | 0x10000, ipc_arg(a, 0, 0, hs, des_flags)), -6) << at;
        EXPECT_EQ(mw.call(34 | 0x40000, ipc_arg(0, 10, a, hs, des_flags)), -6) << at;
        mw.w.put_buf(read_des, 64);
        EXPECT_EQ(mw.call(70 | 0x40000, ipc_arg(static_cast<s32>(read_des), a, a, 4, des_flags)), -6) << at;
    }
    // At 0x1FFFE even the header word lies across the boundary, so neither the kind nor the room
    // can be read.
    for (const address at : {unmapped_page, write_straddling, unmapped_page - 2}) {
        const s32 a = static_cast<s32>(at);
        // Data that cannot all land in the client fails as a whole.
        EXPECT_LT(mw.call(34, ipc_arg(a, 4096, 0, hs, des0_values)), 0) << at;
        mw.w.put_des16(arg1_des, u"C:\\data\\m.bin");
        EXPECT_LT(mw.call(70, ipc_arg(a, static_cast<s32>(arg1_des), 0, 4096,
                                  arg_flags(0, type_des8) | arg_flags(1, type_des16))),
            0)
            << at;
        // Values written back unchecked.
        for (const int op : {38, 40, 42, 44, 103, 105}) {
            EXPECT_EQ(mw.call(op, ipc_arg(a, 1, a, hs,
                                      arg_flags(0, type_des8) | arg_flags(1, type_value) | arg_flags(2, type_des8) |
                                          arg_flags(3, type_value))),
                0)
                << op << " at " << at;
        }
    }
    for (const address at : {unmapped_page, unmapped_page - 2}) {
        const s32 a = static_cast<s32>(at);
        // A handle that cannot reach the client is taken back.
        mw.w.put_des16(arg0_des, u"C:\\data\\m.bin");
        // The file opens before the handle can be written back, so the new node and its open have
        // to be undone. The counts of 1 are those of the handle from the start of the test.
        EXPECT_LT(mw.call(30, ipc_arg(static_cast<s32>(arg0_des), mode_read_any, 0, a, open_flags)), 0) << at;
        EXPECT_LT(mw.call(96, ipc_arg(hs, 0, 0, a, arg_flags(0, type_value) | arg_flags(3, type_des8))), 0) << at;
        EXPECT_EQ(mw.client()->objects().live_count(), 1u) << at;
        EXPECT_EQ(mw.opens_of(u"C:\\data\\m.bin"), 1u) << at;
    }
    EXPECT_EQ(host_tree(mw.dir.path()), before);
}

} // namespace
} // namespace tavrin::framework_test
