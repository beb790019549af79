// The loader server over a real memory model with C: on a temporary folder:
// process and library loads from the kit's E32 images with the handles
// written back into both generations' records, image information, and the
// caged delete.
#include "libmanager_world.h"

#include <services/loader/loader.h>

#include <bridge/guest_copy.h>
#include <kernel/chunk.h>
#include <kernel/library.h>
#include <kernel/scheduler.h>
#include <kernel/session.h>
#include <kernel/thread.h>
#include <system/epoc/security.h>
#include <vfs/journal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tavrin::kernel::test {
namespace {

// Written to the status word before a request goes out. As an s32 it is -2147483647, which equals
// neither 0 nor one of the small error codes in the tables, so an exact check fails if the handler
// never completes the message.
constexpr u32 pending = 0x80000001u;
constexpr u32 type_value = 1;
constexpr u32 type_des8 = 4;
constexpr u32 type_des16 = 5;
// Packs an argument's type into three bits at its index, so types for several arguments are joined
// with |. For example, type_des16 at index 1 is 5 << 3 = 40, and with type_des8 at index 0 the
// whole is 44.
constexpr u32 arg_flags(int index, u32 type) { return type << (3 * index); }

constexpr u32 exe_uid3 = 0xE0002001;
constexpr u32 dll_uid3 = 0xE00000A0;
constexpr u64 cap_tcb = u64{1} << 0;
constexpr u64 cap_all_files = u64{1} << 19;

// Builds a four-word image that exports its first word and enters at its second, so the export and
// the entry point have different addresses.
guestkit::e32_file kit_image(u32 uid1, u32 uid2, u32 uid3) {
    guestkit::e32_content c;
    c.uid1 = uid1;
    c.uid2 = uid2;
    c.uid3 = uid3;
    c.code = words_to_bytes({0xE12FFF1E, 0xE3A00005, 0xEAFFFFFE, 0});
    c.entry = c.code_base + 4;
    c.exports = {c.code_base};
    guestkit::e32_options o;
    // The image kind follows from the first UID alone: 0x1000007A gives an EXE, and another value,
    // such as 0x10000079, gives a DLL.
    o.dll = uid1 != 0x1000007A;
    return guestkit::write_e32(c, o);
}

std::vector<u8> kit_exe() { return kit_image(0x1000007A, 0x100039CE, exe_uid3).bytes; }
std::vector<u8> kit_dll() { return kit_image(0x10000079, 0x1000008D, dll_uid3).bytes; }

// A client process current on the scheduler with a scratch chunk whose
// page after it is unmapped, and the loader it talks to.
struct loader_world {
    // Declared first, so it is destroyed last. The pointers below are to objects made in its
    // kernel, and loader_world deletes none of them.
    lm_world w;
    process *pr = nullptr;
    thread *thr = nullptr;
    address base = 0;
    address hole = 0;
    loader_server *svr = nullptr;
    service::session *ss = nullptr;

    // The request status and four descriptors have fixed places in the first page of the scratch
    // chunk. The record may take 0x300 bytes before it reaches the path, and the path 0x400 before
    // the command line; a larger test buffer would overwrite its neighbour.
    address status() const { return base; }
    address record() const { return base + 0x100; }
    address path_des() const { return base + 0x400; }
    address cmd_des() const { return base + 0x800; }
    address out_des() const { return base + 0xC00; }

    // Puts the images on C: before the restart, then builds the client process, its thread and its
    // memory, and last the server and a session to it. ver chooses the kernel generation and caps
    // the client's capabilities.
    explicit loader_world(int ver = 12, u64 caps = 0)
        : w(ver) {
        service::install_framework();
        w.put_c("sys/bin/app.exe", kit_exe());
        w.put_c("sys/bin/kit.dll", kit_dll());
        w.put_c("libs/extra.dll", kit_image(0x10000079, 0x1000008D, 0xE00000B0).bytes);
        w.restart();
        pr = w.make_process("client");
        // The secure ID is 0x10203040, so a private folder named 0badf00d belongs to somebody
        // else, which the delete test relies on.
        pr->sec_info = epoc::security_info(0x10203040, 0, caps);
        thr = w.kern->create<thread>(w.mem.get(), &w.timing, pr, access_type::local_access, "main", 0x1000, 0x1000,
            0x1000, 0x4000, false, 0, 0, 0);
        thr->increase_access_count();
        auto *sched = w.kern->get_thread_scheduler();
        // call() names no client thread when it sends, so the new thread is made ready and current
        // here, before the first request.
        sched->dewait(thr);
        sched->switch_context(sched->current_thread(), thr);
        // Commits 0x2000 bytes of a chunk that may grow to 0x3000. The addresses from base +
        // 0x2000 on are therefore within the chunk's range but have no memory behind them, and
        // hole points at the first of them.
        chunk *scratch = w.kern->create<chunk>(w.mem.get(), pr, "scratch", 0, 0x2000, 0x3000, prot::read_write,
            chunk_type::normal, chunk_access::local, chunk_attrib::none);
        base = scratch->base(pr);
        hole = base + 0x2000;
        svr = w.kern->create<loader_server>(nullptr);
        ss = w.kern->create<service::session>(svr, 0);
        ss->increase_access_count();
    }

    // A failed ASSERT in a helper returns from the helper only. The test is marked failed, but its
    // next statements still run.
    void put(address at, u32 v) { ASSERT_TRUE(hle::write_guest_value(pr, at, v)); }
    // A failed read gives 0xDEADDEAD, so it shows up as a mismatch where a test compares the word
    // with a small number.
    u32 word(address at) { return hle::read_guest_value<u32>(pr, at).value_or(0xDEADDEAD); }
    void put_bytes(address at, const void *data, u32 size) { ASSERT_TRUE(hle::write_guest(pr, at, data, size)); }
    // The result has n bytes even when the read fails, so callers can copy from it without
    // checking its size; the failure is recorded by the EXPECT.
    std::vector<u8> bytes(address at, u32 n) {
        std::vector<u8> out(n);
        EXPECT_TRUE(hle::read_guest(pr, at, out.data(), n));
        return out;
    }
    // A constant 16-bit descriptor holding the text.
    address des16(address at, const std::u16string &text) {
        // The length word counts characters while the copy counts bytes: u"kit" stores 3 and then
        // 6 bytes from offset 4. The top bits stay zero for this descriptor form, which has no
        // maximum word.
        put(at, static_cast<u32>(text.size()));
        put_bytes(at + 4, text.data(), static_cast<u32>(text.size() * 2));
        return at;
    }
    // A modifiable buffer descriptor holding the bytes, of a maximum length.
    address buf8(address at, u32 max, const std::vector<u8> &content = {}) {
        // The top four bits hold the descriptor kind, 3, and the rest the length. A 28-byte
        // content gives 0x3000001C, then the maximum at offset 4 and the data at offset 8. The
        // content is not checked against max, so the caller must keep it within that.
        put(at, (3u << 28) | static_cast<u32>(content.size()));
        put(at + 4, max);
        if (!content.empty()) {
            put_bytes(at + 8, content.data(), static_cast<u32>(content.size()));
        }
        return at;
    }

    // Runs one request to its end on the calling thread: the status is reset, the message is sent,
    // the server handles it, and the status is read back. A zero from send_receive only means the
    // message was sent; the handler's answer is the returned status.
    s32 call(int function, const ipc_arg &args) {
        put(status(), pending);
        put(status() + 4, 0);
        EXPECT_EQ(ss->send_receive(function, args, status()), 0);
        svr->process_accepted_msg();
        return static_cast<s32>(word(status()));
    }
    // The second generation's record, the path and a command line.
    s32 record_call(int function, const epoc::ldr_info &info, const std::u16string &path, u32 record_max = 32) {
        // The record is cut to record_max before it is written. With a maximum of 28, length and
        // maximum are both 28 and the fields past that never reach the guest.
        std::vector<u8> raw(sizeof(info));
        std::memcpy(raw.data(), &info, sizeof(info));
        raw.resize(std::min<std::size_t>(raw.size(), record_max));
        buf8(record(), record_max, raw);
        des16(path_des(), path);
        // Sent with library loads as well as process loads; the process test looks for this text
        // in the child.
        des16(cmd_des(), u"-x");
        return call(function, ipc_arg(static_cast<s32>(record()), static_cast<s32>(path_des()),
            static_cast<s32>(cmd_des()), arg_flags(0, type_des8) | arg_flags(1, type_des16) | arg_flags(2, type_des16)));
    }
    // Copies a whole record from behind the eight-byte header without looking at the descriptor's
    // length. After a shortened record the tail would be whatever the chunk held, so that test
    // reads single words instead.
    epoc::ldr_info record_back() {
        epoc::ldr_info out;
        const auto raw = bytes(record() + 8, sizeof(out));
        std::memcpy(&out, raw.data(), sizeof(out));
        return out;
    }
    // Looks the handle up as the client thread would and gives null when the object is of another
    // type, so a non-null result checks both the handle and the kind of object.
    template <typename T>
    T *object(u32 handle) {
        return dynamic_cast<T *>(w.kern->get_kernel_obj_raw(handle, thr));
    }
};

// Pins the name on both sides of the change: versions 8 and 12 have the exclamation mark and 6
// does not. Version 7 is not covered.
TEST(loader_server, name_follows_the_kernel_generation) {
    EXPECT_EQ(get_loader_server_name_through_epocver(12), "!Loader");
    EXPECT_EQ(get_loader_server_name_through_epocver(8), "!Loader");
    EXPECT_EQ(get_loader_server_name_through_epocver(6), "Loader");
}

// The same image is asked for with and without its extension, and both must give the same child. A
// fresh world for each path keeps the first child from affecting the second load.
TEST(loader_server, load_process_hands_back_a_handle_to_an_unstarted_child) {
    for (const char16_t *given : {u"C:\\sys\\bin\\app.exe", u"C:\\sys\\bin\\app"}) {
        // Narrows the text one character at a time, which is enough because both paths are plain
        // ASCII.
        SCOPED_TRACE(std::string(given, given + std::char_traits<char16_t>::length(given)));
        loader_world lw;
        epoc::ldr_info info;
        info.owner_type = static_cast<u32>(owner_type::thread);
        ASSERT_EQ(lw.record_call(1, info, given), 0);
        const epoc::ldr_info back = lw.record_back();
        auto *child = lw.object<process>(back.handle);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(std::get<2>(child->get_uid_type()), exe_uid3);
        EXPECT_EQ(child->cmd_args, u"-x");
        EXPECT_TRUE(lw.pr->has_child_process(child));
        // The primary thread must still be in its created state: loading makes the process but
        // does not run it.
        EXPECT_EQ(child->primary_thread->state, thread_state::create);
    }
}

// The third UID in the record is a condition on the image: 0x12345678 is answered with -1 for the
// same file that loads with its own UID, the code a missing file gets too.
TEST(loader_server, load_process_failures) {
    struct row {
        const char *what;
        u32 uid3;
        const char16_t *path;
        s32 code;
    };
    const row rows[] = {
        {"a third UID the image does not have", 0x12345678, u"C:\\sys\\bin\\app.exe", -1},
        {"the image's own third UID", exe_uid3, u"C:\\sys\\bin\\app.exe", 0},
        {"a missing image", 0, u"C:\\sys\\bin\\none.exe", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        loader_world lw;
        epoc::ldr_info info;
        info.uid3 = r.uid3;
        const std::size_t before = lw.w.kern->list(object_type::process).size();
        EXPECT_EQ(lw.record_call(1, info, r.path), r.code);
        // Counts kernel processes as well as checking the code, so a refused load that left a
        // half-made process behind would fail here. Only the row with code 0 may add one.
        EXPECT_EQ(lw.w.kern->list(object_type::process).size(), before + (r.code == 0 ? 1 : 0));
    }
}

// The bare name "kit" and the full path must reach the same DLL.
TEST(loader_server, load_library_gives_a_new_library_object_per_request) {
    loader_world lw;
    epoc::ldr_info info;
    info.owner_type = static_cast<u32>(owner_type::process);
    ASSERT_EQ(lw.record_call(2, info, u"kit"), 0);
    auto *first = lw.object<library>(lw.record_back().handle);
    ASSERT_EQ(lw.record_call(2, info, u"C:\\sys\\bin\\kit.dll"), 0);
    auto *second = lw.object<library>(lw.record_back().handle);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // The handles lead to separate library objects, but the code is loaded once and shared between
    // them.
    EXPECT_EQ(first->get_codeseg(), second->get_codeseg());
    EXPECT_EQ(lw.record_call(2, info, u"missing.dll"), -1);
}

// epoc91 takes records shorter than 32 bytes and fills only what they hold.
TEST(loader_server, epoc91_short_record_is_written_back_truncated) {
    loader_world lw(9);
    epoc::ldr_info info;
    // A huge minimum stack size must not make the load fail.
    info.min_stack_size = 0x7FFFFFFF;
    ASSERT_EQ(lw.record_call(1, info, u"C:\\sys\\bin\\app.exe", 28), 0);
    // The mask drops the descriptor kind in the top bits and leaves the length, which must stay 28
    // and not grow to the full record.
    EXPECT_EQ(lw.word(lw.record()) & 0xFFFFFF, 28u);
    // Offset 16 of the record lies inside the 28 bytes that fit, so the server must still have
    // filled it.
    EXPECT_NE(lw.word(lw.record() + 8 + 16), 0u);
    EXPECT_EQ(lw.record_call(2, info, u"kit.dll", 28), 0);
    EXPECT_EQ(lw.word(lw.record()) & 0xFFFFFF, 28u);
}

// The first generation's record carries its path and search folders inside.
TEST(loader_server, first_generation_records_carry_the_path_and_search_folders) {
    loader_world lw(5);
    // Writes a buffer descriptor inside the record: the length word at the offset and the text
    // eight bytes on. The maximum word between them keeps the value the record was made with.
    auto put_buffer = [](epoc::ldr_info_zuv1 &rec, u32 offset, const std::u16string &text) {
        rec.set_word(offset, 0x30000000u | static_cast<u32>(text.size()));
        std::memcpy(rec.bytes + offset + 8, text.data(), text.size() * 2);
    };
    epoc::ldr_info_zuv1 rec = epoc::make_ldr_info_zuv1();
    put_buffer(rec, epoc::ldr_info_zuv1::file_name_offset, u"extra");
    // The fixture puts extra.dll in C:\libs, so the load depends on the second real folder being
    // searched, after a missing folder and an empty entry.
    put_buffer(rec, epoc::ldr_info_zuv1::search_path_offset, u"C:\\nowhere;;C:\\libs");
    const auto before = lw.w.lm()->search_folders();
    std::vector<u8> raw(rec.bytes, rec.bytes + sizeof(rec));
    lw.buf8(lw.record(), sizeof(rec), raw);
    ASSERT_EQ(lw.call(2, ipc_arg(static_cast<s32>(lw.record()), 0)), 0);
    // The folders from the record count for this request only; the library manager's own list must
    // be the same as before.
    EXPECT_EQ(lw.w.lm()->search_folders(), before);
    const auto back = lw.bytes(lw.record() + 8, sizeof(rec));
    epoc::ldr_info_zuv1 out;
    std::memcpy(out.bytes, back.data(), sizeof(out));
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(out.word(epoc::ldr_info_zuv1::flags_offset + 4 * i), 1u);
    }
    EXPECT_NE(lw.object<library>(out.word(epoc::ldr_info_zuv1::handle_offset)), nullptr);

    // A process: the path inside the record, the command line in argument 1.
    rec = epoc::make_ldr_info_zuv1();
    put_buffer(rec, epoc::ldr_info_zuv1::file_name_offset, u"C:\\sys\\bin\\app.exe");
    raw.assign(rec.bytes, rec.bytes + sizeof(rec));
    lw.buf8(lw.record(), sizeof(rec), raw);
    lw.des16(lw.cmd_des(), u"cmd");
    ASSERT_EQ(lw.call(1, ipc_arg(static_cast<s32>(lw.record()), static_cast<s32>(lw.cmd_des()), 0)), 0);
    // The vector from bytes() is a temporary that lives until the end of this statement, long
    // enough for the copy.
    std::memcpy(out.bytes, lw.bytes(lw.record() + 8, sizeof(out)).data(), sizeof(out));
    EXPECT_NE(lw.object<process>(out.word(epoc::ldr_info_zuv1::handle_offset)), nullptr);
}

TEST(loader_server, library_search_paths_split_and_end_with_a_separator) {
    const auto paths = get_library_search_paths(u"C:\\a;;D:\\b\\;E:/c/;");
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0].text(), u"C:\\a\\");
    EXPECT_EQ(paths[1].text(), u"D:\\b\\");
    EXPECT_EQ(paths[2].text(), u"E:/c/");
    EXPECT_TRUE(get_library_search_paths(u";;").empty());
}

TEST(loader_server, get_info_writes_the_short_or_long_image_record) {
    struct row {
        u32 max;
        s32 code;
        u32 length;
    };
    // The output's maximum picks the record: 31 is too small and gives -4, 36 has room for the
    // 32-byte form only, and 40 or more gets 40 bytes, even when 64 are offered.
    for (const row &r : {row{36, 0, 32}, row{40, 0, 40}, row{64, 0, 40}, row{31, -4, 0}}) {
        SCOPED_TRACE(r.max);
        loader_world lw;
        // Passed empty on purpose: the server writes the image's UIDs and secure ID into it, which
        // record_back() reads below.
        lw.buf8(lw.record(), 32);
        lw.des16(lw.path_des(), u"C:\\sys\\bin\\kit.dll");
        lw.buf8(lw.out_des(), r.max);
        const s32 code = lw.call(7, ipc_arg(static_cast<s32>(lw.record()), static_cast<s32>(lw.path_des()),
            static_cast<s32>(lw.out_des()), arg_flags(0, type_des8) | arg_flags(1, type_des16) | arg_flags(2, type_des8)));
        ASSERT_EQ(code, r.code);
        if (code != 0) {
            continue;
        }
        EXPECT_EQ(lw.word(lw.out_des()) & 0xFFFFFF, r.length);
        EXPECT_EQ(lw.word(lw.out_des() + 8 + 4), 0x10000079u);
        EXPECT_EQ(lw.word(lw.out_des() + 8 + 12), dll_uid3);
        EXPECT_EQ(lw.word(lw.out_des() + 8 + 16), dll_uid3); // secure id
        if (r.length == 40) {
            EXPECT_EQ(lw.bytes(lw.out_des() + 8 + 32, 2), (std::vector<u8>{0, 1}));
        }
        const epoc::ldr_info ids = lw.record_back();
        EXPECT_EQ(ids.uid1, 0x10000079u);
        EXPECT_EQ(ids.uid2, 0x1000008Du);
        EXPECT_EQ(ids.uid3, dll_uid3);
        EXPECT_EQ(ids.secure_id, dll_uid3);
    }
    loader_world lw;
    lw.buf8(lw.record(), 32);
    lw.des16(lw.path_des(), u"C:\\sys\\bin\\none.dll");
    lw.buf8(lw.out_des(), 40);
    EXPECT_EQ(lw.call(7, ipc_arg(static_cast<s32>(lw.record()), static_cast<s32>(lw.path_des()),
        static_cast<s32>(lw.out_des()), arg_flags(0, type_des8) | arg_flags(1, type_des16) | arg_flags(2, type_des8))),
        -1);
}

TEST(loader_server, get_info_from_header_parses_the_bytes_given) {
    const std::vector<u8> image = kit_exe();
    // Only the first 156 bytes of the image are sent, so the answer must come from the header
    // without the code after it.
    const std::vector<u8> header(image.begin(), image.begin() + 0x9C);
    std::vector<u8> broken = header;
    broken[16] ^= 0xFF; // the "EPOC" signature
    struct row {
        const char *what;
        std::vector<u8> bytes;
        u32 out_max;
        s32 code;
    };
    const row rows[] = {
        {"a good header, long record", header, 40, 0},
        {"a good header, too small an output", header, 16, -6},
        {"no bytes", {}, 40, -6},
        {"no signature", broken, 40, -20},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        loader_world lw;
        // The buffer ends at 0x100 + 8 + 0x200 = 0x308 in the chunk, below the path at 0x400, and
        // its 512 bytes have room for the 156-byte header.
        lw.buf8(lw.record(), 0x200, r.bytes);
        lw.buf8(lw.out_des(), r.out_max);
        ASSERT_EQ(lw.call(10, ipc_arg(static_cast<s32>(lw.record()), static_cast<s32>(lw.out_des()),
            arg_flags(0, type_des8) | arg_flags(1, type_des8))), r.code);
        if (r.code == 0) {
            EXPECT_EQ(lw.word(lw.out_des()) & 0xFFFFFF, 40u);
            EXPECT_EQ(lw.word(lw.out_des() + 8 + 12), exe_uid3);
        }
    }
}

// Delete is caged as the file server's is; a refusal leaves the host as it was.
TEST(loader_server, delete_is_caged_and_journalled) {
    struct row {
        const char *what;
        u64 caps;
        const char16_t *path;
        const char *host;
        s32 code;
    };
    // Each row gives the client's capabilities, the guest path and the host path it should map to,
    // so a row also pins how the path is resolved: C:\System\Libs\a.exe must be judged as
    // c/sys/bin/a.exe.
    const row rows[] = {
        {"sys\\bin without TCB", 0, u"C:\\sys\\bin\\a.exe", "c/sys/bin/a.exe", -46},
        {"sys\\bin through ..", 0, u"C:\\x\\..\\sys\\bin\\a.exe", "c/sys/bin/a.exe", -46},
        {"the sys folder itself", cap_all_files, u"C:\\sys", "c/sys", -46},
        {"another SID's private file", 0, u"C:\\private\\0badf00d\\s.txt", "c/private/0badf00d/s.txt", -46},
        {"sys\\bin with TCB", cap_tcb, u"C:\\sys\\bin\\a.exe", "c/sys/bin/a.exe", 0},
        {"an open folder", 0, u"C:\\data\\f.txt", "c/data/f.txt", 0},
        {"a missing file", 0, u"C:\\data\\none.txt", "c/data/none.txt", -1},
        // A path that exists and does not go is no success.
        {"a folder that holds a file", 0, u"C:\\data", "c/data", -14},
        // Read as the drives read them: "C:sys" from the root, and the old
        // library folder as sys\bin.
        {"drive-relative sys\\bin", 0, u"C:sys\\bin\\a.exe", "c/sys/bin/a.exe", -46},
        {"the old library folder", 0, u"C:\\System\\Libs\\a.exe", "c/sys/bin/a.exe", -46},
        {"drive-relative with TCB", cap_tcb, u"C:sys\\bin\\a.exe", "c/sys/bin/a.exe", 0},
    };
    // Every file below the drives with its bytes.
    const auto tree_of = [](const std::filesystem::path &root) {
        // Folders are entered with a marker in place of contents, so a folder added or removed
        // shows up in the comparison too.
        std::map<std::string, std::string> files;
        for (const auto &item : std::filesystem::recursive_directory_iterator(root)) {
            std::ifstream in(item.path(), std::ios::binary);
            files[item.path().string()] = item.is_regular_file()
                ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
                : "<dir>";
        }
        return files;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        loader_world lw(12, r.caps);
        lw.w.put_c("sys/bin/a.exe", {'M', 'Z'});
        lw.w.put_c("private/0badf00d/s.txt", {'s'});
        lw.w.put_c("data/f.txt", {'d'});
        // Taken after the files are put in place and before the delete, so that a rollback to it
        // undoes the delete but keeps the files.
        const auto mark = lw.w.io.journal().mark();
        lw.des16(lw.path_des(), r.path);
        const std::filesystem::path host = lw.w.tree.path(r.host);
        const bool existed = std::filesystem::exists(host);
        const auto before = tree_of(lw.w.tree.path("c"));
        EXPECT_EQ(lw.call(13, ipc_arg(0, static_cast<s32>(lw.path_des()), arg_flags(1, type_des16))), r.code);
        // A file may be gone only after a successful delete. For the missing file existed is
        // false, so the expectation is false although the code is -1; for the folder with a file
        // it is true with -14.
        EXPECT_EQ(std::filesystem::exists(host), existed && r.code != 0);
        if (r.code != 0) {
            EXPECT_EQ(tree_of(lw.w.tree.path("c")), before);
        }
        if (r.code == 0) {
            // The journal brings the file back.
            ASSERT_TRUE(lw.w.io.journal().rollback(mark));
            EXPECT_TRUE(std::filesystem::exists(host));
        }
    }
}

// The fixture puts no ecomm.ldd on C:, yet opcodes 3, 4 and 14 answer 0, so they do not depend on
// such a file. Opcode 5 is answered with -1.
TEST(loader_server, small_opcodes) {
    loader_world lw;
    lw.des16(lw.path_des(), u"ecomm.ldd");
    const u32 path_arg1 = arg_flags(1, type_des16);
    EXPECT_EQ(lw.call(3, ipc_arg(0, static_cast<s32>(lw.path_des()), path_arg1)), 0);
    EXPECT_EQ(lw.call(4, ipc_arg(0, static_cast<s32>(lw.path_des()), path_arg1)), 0);
    EXPECT_EQ(lw.call(14, ipc_arg(0, static_cast<s32>(lw.path_des()), path_arg1)), 0);
    EXPECT_EQ(lw.call(5, ipc_arg()), -1);
}

// Every argument the handlers read, given as an unmapped or page-straddling
// descriptor: an error code, and nothing written outside what the client has.
TEST(loader_server, hostile_descriptors) {
    loader_world lw;
    // The first word, at hole - 6, is readable, but the second covers hole - 2 to hole + 1 and
    // crosses into the unmapped page.
    const address straddle = lw.hole - 6; // a header whose words run into the hole
    const address long_buf = lw.hole - 16; // a buffer whose maximum runs past the hole
    const u32 all_des = arg_flags(0, type_des8) | arg_flags(1, type_des16) | arg_flags(2, type_des8);
    lw.des16(lw.path_des(), u"C:\\sys\\bin\\kit.dll");
    // Buffers whose characters run into the hole.
    lw.put(lw.hole - 8, (3u << 28) | 4);
    lw.put(lw.hole - 4, 0x100);
    // Claims 32 characters when only 8 bytes are mapped after its header, so reading the contents
    // fails partway and not at the start.
    lw.put(long_buf, (3u << 28) | 0x20);
    lw.put(long_buf + 4, 0x1000);
    // These addresses cover an unmapped header, a header cut in two, characters that start exactly
    // at the hole, characters that run into it, and a null address.
    for (const address bad : {lw.hole, straddle, lw.hole - 8, long_buf, address{0}}) {
        SCOPED_TRACE(bad);
        for (const int op : {1, 2, 3, 4, 7, 10, 13, 14}) {
            SCOPED_TRACE(op);
            const s32 code = lw.call(op, ipc_arg(static_cast<s32>(bad), static_cast<s32>(bad), static_cast<s32>(bad), all_des));
            EXPECT_LT(code, 0);
            // The good path with a bad output.
            const s32 out_code = lw.call(op, ipc_arg(static_cast<s32>(bad), static_cast<s32>(lw.path_des()),
                static_cast<s32>(bad), all_des));
            // Opcodes 3, 4 and 14 take their path from argument 1, which is good in this call, so
            // the bad pointers beside it must not matter. Opcode 13 is left out of this second
            // check; the delete test covers its answers.
            if (op == 14 || op == 3 || op == 4) {
                EXPECT_EQ(out_code, 0);
            } else if (op != 13) {
                EXPECT_LT(out_code, 0);
            }
        }
    }
}

} // namespace
} // namespace tavrin::kernel::test
