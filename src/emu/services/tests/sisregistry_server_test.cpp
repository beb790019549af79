// The SIS registry server over an in-memory package registry, answering
// messages on the framework's bare kernel: renumbering, subsession handles,
// the buffer-too-small handshake, the records it writes and what a hostile
// client gets.
#include "framework_world.h"
#include "fs_world.h"

#include <services/sisregistry/sisregistry.h>

#include <common/chunkyseri.h>
#include <config/config.h>
#include <package/manager.h>
#include <vfs/vfs.h>
#include <package/registry.h>
#include <system/epoc/security.h>
#include <support/config_test_support.h>
#include "support/sis_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin::framework_test {
namespace {

constexpr address in_des = 0x11000;
constexpr address out_des = 0x12000;
constexpr address handle_des = 0x13000;
constexpr address name_des = 0x14000;
constexpr address vendor_des = 0x14800;
constexpr address ctl_des = 0x15000;

constexpr u32 epoc91 = 9;
constexpr u32 epoc93fp2 = 11;
constexpr u32 epoc94 = 12;
constexpr u32 epoc95 = 13;

package::object entry(u32 uid, s32 index, std::u16string name, std::vector<u32> sids = {}) {
    package::object o;
    o.uid = uid;
    o.index = index;
    o.package_name = std::move(name);
    o.vendor_name = u"Vendor";
    o.sids = std::move(sids);
    o.format_minor = 4;
    return o;
}

template <typename T>
std::vector<u8> bytes_of(T &record) {
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    record.do_state(measure);
    std::vector<u8> out(static_cast<std::size_t>(measure.size()));
    common::chunkyseri writer(out.data(), out.size(), common::seri_mode::write);
    record.do_state(writer);
    return out;
}

struct sis_world {
    world w;
    config::state conf;
    // In memory, or on the drives of `io` when one is given.
    manager::package_registry reg;
    sisregistry_server *svr = nullptr;
    service::session *ss = nullptr;

    // The registry keeps its files on io when one is given.
    explicit sis_world(u32 epocver = epoc94, bool with_registry = true, io_system *io = nullptr)
        : w(static_cast<int>(epocver))
        , reg(io, &conf, drive_c) {
        svr = w.h.kern->create<sisregistry_server>(nullptr, with_registry ? &reg : nullptr);
        ss = w.open(svr);
        w.send(ss, -1, ipc_arg());
        EXPECT_EQ(w.status(), 0);
    }

    void add(package::object o) { ASSERT_TRUE(reg.add_package(o, nullptr)); }
    void grant_tcb(bool on) {
        w.client_pr->sec_info = on ? epoc::security_info({epoc::capability::tcb}) : epoc::security_info();
    }

    // A constant 8-bit descriptor (kind 0) holding the bytes.
    void put_in(address at, const void *data, u32 size) {
        w.put(at, des_info(0, size));
        if (size) {
            w.put_bytes(at + 4, data, size);
        }
    }
    void put_word_in(address at, u32 value) { put_in(at, &value, 4); }
    std::vector<u8> out_bytes(address at = out_des) {
        std::vector<u8> bytes(w.word(at) & 0xFFFFFFF);
        EXPECT_TRUE(w.h.mem.read(at + 8, bytes.data(), static_cast<u32>(bytes.size())));
        return bytes;
    }
    s32 call(int function, const ipc_arg &args) {
        w.send(ss, function, args);
        return w.status();
    }
    // A UID in argument 0 and an output buffer of max bytes in argument 1.
    s32 query(int function, u32 uid, u32 max = 256) {
        put_word_in(in_des, uid);
        w.put_buf(out_des, max);
        return call(function, ipc_arg(static_cast<s32>(in_des), static_cast<s32>(out_des),
                                  arg_flags(0, type_des8) | arg_flags(1, type_des8)));
    }
    // The subsession handle, or 0 with the status left in the world.
    u32 open(u32 uid) {
        put_word_in(in_des, uid);
        w.put_buf(handle_des, 4);
        if (call(0, ipc_arg(static_cast<s32>(in_des), 0, 0, static_cast<s32>(handle_des),
                        arg_flags(0, type_des8) | arg_flags(3, type_des8))) != 0) {
            return 0;
        }
        return w.word(handle_des + 8);
    }
    // A subsession request: output in argument 0, the handle in argument 3.
    s32 sub(int function, u32 handle, u32 max = 256) {
        w.put_buf(out_des, max);
        return call(function, ipc_arg(static_cast<s32>(out_des), 0, 0, static_cast<s32>(handle),
                                  arg_flags(0, type_des8) | arg_flags(3, type_value)));
    }
    u32 out_word() { return w.word(out_des + 8); }
};

u32 word_at(const std::vector<u8> &b, std::size_t at) {
    u32 v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(sisregistry_server, installed_uids_hand_over_through_the_size_handshake) {
    sis_world s;
    s.add(entry(0x300, 0, u"C"));
    s.add(entry(0x100, 0, u"A"));
    auto augmentation = entry(0x100, 1, u"A1");
    augmentation.install_type = package::install_type_augmentation;
    s.add(augmentation);

    // One UID per entry: the augmentation repeats its package's. A buffer
    // too small answers -9 and the size, 16.
    s.w.put_buf(out_des, 4);
    EXPECT_EQ(s.call(33, ipc_arg(static_cast<s32>(out_des), arg_flags(0, type_des8))), -9);
    EXPECT_EQ(s.w.word(out_des) & 0xFFFFFFF, 4u);
    EXPECT_EQ(s.out_word(), 16u);

    s.w.put_buf(out_des, 16);
    EXPECT_EQ(s.call(33, ipc_arg(static_cast<s32>(out_des), arg_flags(0, type_des8))), 0);
    const auto list = s.out_bytes();
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(word_at(list, 0), 3u);
    EXPECT_EQ(word_at(list, 4), 0x100u);
    EXPECT_EQ(word_at(list, 8), 0x100u);
    EXPECT_EQ(word_at(list, 12), 0x300u);
}

TEST(sisregistry_server, older_clients_are_renumbered) {
    struct row {
        u32 epocver;
        int sent;
        s32 status;
        u32 answer; // the word written to the output, when answered
    };
    // UID 0x100 is in ROM; 29 answers that flag, 33 the UID list's count.
    const row rows[] = {
        {epoc94, 28, 0, 1},
        {epoc94, 32, 0, 1},
        {epoc94, 33, 0, 1},
        {epoc91, 27, 0, 1},
        {epoc91, 31, 0, 1},
        {epoc91, 33, 0, 1},
        {epoc93fp2, 28, 0, 1},
        {epoc95, 29, 0, 1},
        // Unmoved on the newest: 28 is no session request and completes 0.
        {epoc95, 28, 0, 0xAAAAAAAA},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "epocver " << r.epocver << " opcode " << r.sent);
        sis_world s(r.epocver);
        auto rom = entry(0x100, 0, u"A");
        rom.in_rom = 1;
        s.add(rom);
        s.put_word_in(in_des, 0x100);
        s.w.put_buf(out_des, 64);
        s.w.put(out_des + 8, 0xAAAAAAAA);
        const bool list = r.sent == 32 || r.sent == 31 || r.sent == 33;
        const ipc_arg args = list ? ipc_arg(static_cast<s32>(out_des), arg_flags(0, type_des8))
                                  : ipc_arg(static_cast<s32>(in_des), static_cast<s32>(out_des),
                                        arg_flags(0, type_des8) | arg_flags(1, type_des8));
        EXPECT_EQ(s.call(r.sent, args), r.status);
        EXPECT_EQ(s.out_word(), r.answer);
    }

    // Subsession request 21 (20 on epoc91) is the trust timestamp.
    for (const auto &[ver, op] : {std::pair{epoc94, 21}, std::pair{epoc91, 20}}) {
        sis_world s(ver);
        auto o = entry(0x100, 0, u"A");
        o.trust_timestamp = 0x1122334455667788ull;
        s.add(o);
        const u32 h = s.open(0x100);
        ASSERT_EQ(h, 1u);
        EXPECT_EQ(s.sub(op, h), 0);
        EXPECT_EQ(s.out_word(), 0x55667788u);
        EXPECT_EQ(s.w.word(out_des + 12), 0x11223344u);
    }
}

TEST(sisregistry_server, subsession_handles_reuse_closed_slots) {
    sis_world s;
    s.add(entry(0x100, 0, u"A"));
    EXPECT_EQ(s.open(0x100), 1u);
    EXPECT_EQ(s.open(0x100), 2u);
    EXPECT_EQ(s.open(0x999), 0u);
    EXPECT_EQ(s.w.status(), -1);
    EXPECT_EQ(s.sub(3, 1), 0);
    EXPECT_EQ(s.open(0x100), 1u);
    auto *session = s.svr->session<sisregistry_client_session>(s.ss->unique_id());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->subsession_count(), 2u);

    // No such slot: logged as a session request, completed with 0.
    for (u32 bad : {0u, 99u}) {
        s.w.log.clear();
        EXPECT_EQ(s.sub(41, bad), 0);
        EXPECT_TRUE(s.w.log.contains("Unimplemented opcode for sisregistry session 0x29")) << s.w.log.text();
    }
    EXPECT_EQ(session->subsession_count(), 2u);

    // An entry gone since the open: -1.
    ASSERT_TRUE(s.reg.remove_registeration(*s.reg.package(0x100, 0)));
    EXPECT_EQ(s.sub(41, 1), -1);
}

TEST(sisregistry_server, registry_strings_decode_as_scsu) {
    if (std::system("command -v uconv >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "uconv (icu-devtools) is not installed";
    }
    test::data_dir dir;
    const std::u16string names[] = {u"Racer", u"Zürich Ärger", u"赛车游戏 2", u"Гонки Ω"};
    sis_world s;
    u32 uid = 0x100;
    for (const auto &name : names) {
        auto o = entry(uid, 0, name);
        o.vendor_name.clear();
        s.add(o);
        const u32 h = s.open(uid++);
        ASSERT_NE(h, 0u);
        // The identity record: UID, name, empty vendor (one count byte), index.
        ASSERT_EQ(s.sub(52, h), 0);
        const auto record = s.out_bytes();
        ASSERT_GT(record.size(), 10u);
        ASSERT_EQ(record[record.size() - 5], 0u);
        // A one-byte count: the length in units times 2, as a compact value.
        EXPECT_EQ(record[4], static_cast<u8>(name.size() * 4));
        const std::string scsu(record.begin() + 5, record.end() - 5);
        const std::string in = dir.path() + "/name.scsu";
        std::ofstream(in, std::ios::binary) << scsu;
        const std::string cmd = "uconv -f SCSU -t UTF-16LE " + in + " > " + dir.path() + "/name.txt";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream back(dir.path() + "/name.txt", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
        std::u16string decoded(text.size() / 2, u'\0');
        std::memcpy(decoded.data(), text.data(), decoded.size() * 2);
        EXPECT_EQ(decoded, name);

        // The name as plain text too.
        s.w.put_buf(name_des, 64);
        ASSERT_EQ(s.call(9, ipc_arg(static_cast<s32>(name_des), 0, 0, static_cast<s32>(h),
                                arg_flags(0, type_des16) | arg_flags(3, type_value))),
            0);
        EXPECT_EQ(s.w.buf16(name_des), name);
    }
}

TEST(sisregistry_server, sid_to_package_and_entries) {
    sis_world s;
    s.add(entry(0x300, 0, u"Late", {0xE1}));
    s.add(entry(0x200, 0, u"Early", {0xE0, 0xE1}));
    ASSERT_EQ(s.query(35, 0xE1), 0);
    auto record = s.out_bytes();
    EXPECT_EQ(word_at(record, 0), 0x200u);
    EXPECT_EQ(s.query(35, 0xE5), -1);

    // The whole entry reads back equal to what the registry holds.
    auto o = entry(0x400, 0, u"Full", {1, 2});
    o.file_descriptions.resize(1);
    o.file_descriptions[0].target = guest_path(u"C:\\sys\\bin\\full.exe");
    o.file_descriptions[0].length = 77;
    s.add(o);
    EXPECT_EQ(s.query(42, 0x400, 8), -9);
    const u32 needed = s.out_word();
    ASSERT_EQ(s.query(42, 0x400, needed), 0);
    record = s.out_bytes();
    ASSERT_EQ(record.size(), needed);
    package::object back;
    common::chunkyseri reader(record.data(), record.size(), common::seri_mode::read);
    back.do_state(reader);
    o.file_descriptions[0].hash.algorithm = 1;
    EXPECT_EQ(back, o);
    EXPECT_EQ(s.query(42, 0x401), -1);

    // Installed means a full installation of the UID.
    EXPECT_EQ(s.query(36, 0x400), 0);
    EXPECT_EQ(s.out_word(), 1u);
    EXPECT_EQ(s.query(36, 0x401), 0);
    EXPECT_EQ(s.out_word(), 0u);
}

TEST(sisregistry_server, fixed_size_answers_of_a_subsession) {
    auto o = entry(0x100, 0, u"A");
    o.version = {2, 5, 300};
    o.selected_drive = 1u << 4;
    o.install_type = package::install_type_preinstalled_patch;
    o.deletable_preinstalled = 1;
    o.signed_by_sucert = 1;
    o.removable = 0;
    o.trust_status = {40, 50, 0x1111111111111111ull, 0x2222222222222222ull, 0x33333333, 0x4444444444444444ull};
    o.file_descriptions.resize(2);
    o.file_descriptions[0].target = guest_path(u"C:\\a");
    o.file_descriptions[0].length = 10;
    o.file_descriptions[1].target = guest_path(u"C:\\b");
    o.file_descriptions[1].length = 5000000000ull;
    struct row {
        u32 epocver;
        int op;
        std::vector<u32> words;
    };
    const row rows[] = {
        {epoc94, 5, {0x012C0502}},
        {epoc94, 13, {1u << 4}},
        {epoc94, 41, {0x100}},
        {epoc94, 50, {1}},
        {epoc94, 51, {0x2A05F20A, 1}},
        {epoc94, 54, {1}},
        {epoc94, 68, {4}},
        {epoc94, 258, {1}},
        {epoc94, 263, {1}},
        {epoc91, 72, {4}},
        {epoc91, 74, {1}},
        // The trust status (23, sent as 22 by this client) with zero padding at 28.
        {epoc94, 22, {40, 50, 0x11111111, 0x11111111, 0x22222222, 0x22222222, 0x33333333, 0, 0x44444444,
                         0x44444444}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "epocver " << r.epocver << " opcode " << r.op);
        sis_world s(r.epocver);
        s.add(o);
        const u32 h = s.open(0x100);
        ASSERT_NE(h, 0u);
        // Poison the buffer so that unwritten padding would show.
        for (u32 i = 0; i < 64; i += 4) {
            s.w.put(out_des + 8 + i, 0xA5A5A5A5);
        }
        ASSERT_EQ(s.sub(r.op, h), 0);
        const auto got = s.out_bytes();
        ASSERT_EQ(got.size(), r.words.size() * 4);
        for (std::size_t i = 0; i < r.words.size(); ++i) {
            EXPECT_EQ(word_at(got, i * 4), r.words[i]) << "word " << i;
        }
    }
}

// A fixed-size answer the client's descriptor cannot take (too small, or
// not mapped) is the client's error, not 0 with nothing in it; so is a
// record that passed the size handshake and could not be written.
TEST(sisregistry_server, answers_the_descriptor_refuses_are_not_success) {
    sis_world s;
    s.add(entry(0x100, 0, u"A", {7}));
    const u32 h = s.open(0x100);
    ASSERT_NE(h, 0u);
    for (const int op : {5, 13, 41, 54, 263}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(s.sub(op, h, 2), -2) << "a buffer of 2 bytes";
        EXPECT_EQ(s.call(op, ipc_arg(static_cast<s32>(unmapped_page), 0, 0, static_cast<s32>(h),
                                 arg_flags(0, type_des8) | arg_flags(3, type_value))),
                  -38)
            << "an unmapped descriptor";
    }
    // The SID list (a variable-length answer) into a buffer whose room is
    // claimed but whose data lies past the mapped pages.
    constexpr address straddle = unmapped_page - 12;
    s.w.put(straddle, des_info(3, 0));
    s.w.put(straddle + 4, 0x1000);
    EXPECT_NE(s.call(45, ipc_arg(static_cast<s32>(straddle), 0, 0, static_cast<s32>(h),
                            arg_flags(0, type_des8) | arg_flags(3, type_value))),
              0);
}

TEST(sisregistry_server, file_names_are_listed_as_far_as_they_fit) {
    sis_world s;
    auto o = entry(0x100, 0, u"Files");
    for (const char16_t *t : {u"C:\\a1", u"C:\\b22", u"C:\\c333"}) {
        package::file_description f;
        f.target = guest_path(t);
        o.file_descriptions.push_back(f);
    }
    s.add(o);
    const u32 h = s.open(0x100);
    ASSERT_NE(h, 0u);
    auto files = [&](u32 mode, u32 start, u32 max) {
        s.put_word_in(in_des, mode);
        s.put_word_in(name_des, start);
        s.w.put_buf(out_des, max);
        return s.call(46, ipc_arg(static_cast<s32>(in_des), static_cast<s32>(name_des), static_cast<s32>(out_des),
                                  static_cast<s32>(h),
                                  arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(2, type_des8) |
                                      arg_flags(3, type_value)));
    };
    // Mode 0: the count into argument 1.
    s.w.put_buf(name_des, 4);
    s.put_word_in(in_des, 0);
    ASSERT_EQ(s.call(46, ipc_arg(static_cast<s32>(in_des), static_cast<s32>(name_des), 0, static_cast<s32>(h),
                             arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(3, type_value))),
        0);
    EXPECT_EQ(s.w.word(name_des + 8), 3u);

    // Count word, then "C:\a1" and "C:\b22" as one-byte counts and SCSU
    // (plain ASCII): 4 + 6 + 7 bytes.
    ASSERT_EQ(files(1, 0, 17), 0);
    auto list = s.out_bytes();
    ASSERT_EQ(list.size(), 17u);
    EXPECT_EQ(word_at(list, 0), 2u);
    EXPECT_EQ(files(1, 0, 9), -4);
    EXPECT_EQ(files(1, 3, 100), -4);
    ASSERT_EQ(files(1, 2, 100), 0);
    EXPECT_EQ(word_at(s.out_bytes(), 0), 1u);
    EXPECT_EQ(files(7, 0, 100), 0);
    EXPECT_TRUE(s.w.log.contains("Unidentified stub extraction mode 7"));
}

// Adds (65), updates (66) and deletes (67) an entry; returns the status.
struct changes {
    sis_world &s;
    s32 send(int op, package::object &o) {
        const auto bytes = bytes_of(o);
        s.put_in(in_des, bytes.data(), static_cast<u32>(bytes.size()));
        s.put_in(ctl_des, "ctl", 3);
        return s.call(op, ipc_arg(static_cast<s32>(in_des), 0, static_cast<s32>(ctl_des),
                              arg_flags(0, type_des8) | arg_flags(2, type_des8)));
    }
    s32 remove(u32 uid, const std::u16string &name, const std::u16string &vendor) {
        s.put_word_in(in_des, uid);
        s.w.put_des16(name_des, name);
        s.w.put_des16(vendor_des, vendor);
        return s.call(67, ipc_arg(static_cast<s32>(in_des), static_cast<s32>(name_des), static_cast<s32>(vendor_des),
                              arg_flags(0, type_des8) | arg_flags(1, type_des16) | arg_flags(2, type_des16)));
    }
};

TEST(sisregistry_server, changes_need_tcb_and_confined_targets) {
    sis_world s;
    changes c{s};
    auto o = entry(0x100, 0, u"A");
    o.file_descriptions.resize(1);
    o.file_descriptions[0].target = guest_path(u"C:\\sys\\bin\\a.exe");

    s.grant_tcb(false);
    EXPECT_EQ(c.send(65, o), -46);
    EXPECT_EQ(c.send(66, o), -46);
    EXPECT_EQ(c.remove(0x100, u"A", u"Vendor"), -46);
    EXPECT_EQ(s.reg.package_count(), 0u);

    s.grant_tcb(true);
    ASSERT_EQ(c.send(65, o), 0);
    EXPECT_EQ(c.send(65, o), -2) << "the same UID and index again";

    const char16_t *escapes[] = {u"C:\\sys\\..\\..\\x", u"\\sys\\bin\\b.exe", u"C:..\\x", u"C:\\x\\..\\sys\\bin\\b.exe"};
    ASSERT_NE(s.reg.package(0x100, 0), nullptr);
    const package::object registered = *s.reg.package(0x100, 0);
    for (const char16_t *target : escapes) {
        auto bad = entry(0x200, 0, u"B");
        bad.file_descriptions.resize(1);
        bad.file_descriptions[0].target = guest_path(target);
        EXPECT_EQ(c.send(65, bad), -2);
        EXPECT_EQ(s.reg.package(0x200, 0), nullptr);

        // An update whose new entry is refused puts the old one back.
        bad.uid = 0x100;
        EXPECT_EQ(c.send(66, bad), -2);
        ASSERT_NE(s.reg.package(0x100, 0), nullptr);
        EXPECT_EQ(*s.reg.package(0x100, 0), registered);
        EXPECT_EQ(s.reg.package_count(), 1u);
    }

    // An augmentation with index 3 needs (UID, 3) as its base; a second full
    // installation of an installed UID is refused; a new augmentation takes
    // the smallest free index.
    auto aug = entry(0x100, 3, u"A3");
    aug.install_type = package::install_type_augmentation;
    EXPECT_EQ(c.send(66, aug), -1);
    aug.install_type = package::install_type_normal;
    EXPECT_EQ(c.send(66, aug), -2);
    EXPECT_TRUE(s.w.log.contains("Failure to remove existing package for update"));
    aug.install_type = package::install_type_augmentation;
    aug.package_name = u"A3b";
    EXPECT_EQ(c.send(65, aug), 0);
    ASSERT_NE(s.reg.package(0x100, 1), nullptr);
    EXPECT_EQ(s.reg.package(0x100, 1)->package_name, u"A3b");

    EXPECT_EQ(c.remove(0x100, u"Nope", u""), -1);
    EXPECT_EQ(c.remove(0x100, u"A3b", u""), 0);
    EXPECT_EQ(s.reg.package(0x100, 1), nullptr);
    EXPECT_NE(s.reg.package(0x100, 0), nullptr);

    // A record whose list count claims more than its bytes is refused, not
    // registered cut.
    auto cut = o;
    cut.uid = 0x300;
    std::vector<u8> lie = bytes_of(cut);
    std::memset(lie.data() + lie.size() - 12, 0xFF, 4);
    s.put_in(in_des, lie.data(), static_cast<u32>(lie.size()));
    EXPECT_EQ(s.call(65, ipc_arg(static_cast<s32>(in_des), arg_flags(0, type_des8))), -6);
    EXPECT_EQ(s.reg.package(0x300, 0), nullptr);
    // The same record told truly is taken: the count alone was refused.
    ASSERT_EQ(c.send(65, cut), 0);
    ASSERT_NE(s.reg.package(0x300, 0), nullptr);
    EXPECT_EQ(s.reg.package(0x300, 0)->file_descriptions.size(), 1u);
}

// C: on a folder of the test's own, where the registry keeps its files.
struct registry_drive {
    test::data_dir dir;
    io_system io;
    std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "");
    bool mounted = false;

    registry_drive() {
        io.add_filesystem(physical);
        std::filesystem::create_directories(dir.file("drives/c"));
        mounted = io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal,
            host_path(dir.file("drives/c")));
    }
};

// An update whose new entry is refused puts the old entry back with its
// controller file, where the entry came back without it.
TEST(sisregistry_server, a_refused_update_puts_back_the_controller_files) {
    registry_drive drive;
    ASSERT_TRUE(drive.mounted);
    test::data_dir &dir = drive.dir;
    io_system &io = drive.io;
    sis_world s(epoc94, true, &io);
    s.grant_tcb(true);
    changes c{s};
    auto o = entry(0x100, 0, u"A");
    o.controller_infos.resize(1);
    ASSERT_EQ(c.send(65, o), 0);
    const std::string ctl = dir.file("drives/c/sys/install/sisregistry/00000100/00000000_0000.ctl");
    const auto before = test::read_text(ctl);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->substr(4), "ctl");

    auto bad = entry(0x100, 0, u"B");
    bad.file_descriptions.resize(1);
    bad.file_descriptions[0].target = guest_path(u"C:\\sys\\..\\..\\x");
    EXPECT_EQ(c.send(66, bad), -2);
    ASSERT_NE(s.reg.package(0x100, 0), nullptr);
    EXPECT_EQ(s.reg.package(0x100, 0)->package_name, u"A");
    EXPECT_EQ(test::read_text(ctl), before);
}

// The raw content of the top controller of a bare controller the builder
// made, as the registry stores it; empty when it could not be built.
std::vector<u8> built_controller(const std::string &controller_json, const std::string &name) {
    loader::test::temp_dir dir("sisregistry_" + name);
    const std::filesystem::path built = dir / "built.json";
    const std::string model =
        "{\"kind\": \"controller\", \"compress\": false, \"controller\": " + controller_json + "}";
    if (!loader::test::build_sis(model, dir / "out.sis", built)) {
        return {};
    }
    const std::string text = test::read_text(built.string()).value_or("");
    const std::string key = "\"raw\": \"";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    std::vector<u8> bytes;
    for (std::size_t i = at + key.size(); i + 1 < text.size() && text[i] != '"'; i += 2) {
        bytes.push_back(static_cast<u8>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Shutting applications down is asked by a stored controller of the entry
// whose install flags have bit 0; an entry without one, or whose stored
// controller does not parse, asks nothing.
TEST(sisregistry_server, shutdown_all_apps_follows_the_stored_controllers) {
    if (const auto missing = loader::test::sis_builder_missing()) {
        GTEST_SKIP() << *missing;
    }
    registry_drive drive;
    ASSERT_TRUE(drive.mounted);
    io_system &io = drive.io;
    struct row {
        const char *name;
        const char *controller; // none: no controller stored
        bool garbage;           // bytes that do not parse
        u32 answer;
    } rows[] = {
        {"flag_1", "{\"install_flags\": 1}", false, 1},
        {"flags_3", "{\"install_flags\": 3}", false, 1},
        {"flag_2", "{\"install_flags\": 2}", false, 0},
        {"no_flags", "{}", false, 0},
        {"unparsed", nullptr, true, 0},
        {"none", nullptr, false, 0},
    };
    u32 uid = 0x500;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sis_world s(epoc94, true, &io);
        auto o = entry(++uid, 0, u"A");
        o.controller_infos.resize(1);
        std::vector<u8> bytes;
        if (r.controller) {
            bytes = built_controller(r.controller, r.name);
            ASSERT_FALSE(bytes.empty());
        } else if (r.garbage) {
            bytes = {'c', 't', 'l'};
        }
        const manager::controller_info ctl{bytes.data(), bytes.size()};
        ASSERT_TRUE(s.reg.add_package(o, bytes.empty() ? nullptr : &ctl));
        const u32 handle = s.open(uid);
        ASSERT_NE(handle, 0u);
        s.w.put(out_des + 8, 0xAAAAAAAA);
        // 26, sent as 25 by this client.
        EXPECT_EQ(s.sub(25, handle), 0);
        EXPECT_EQ(s.out_word(), r.answer);
    }
}

// A registered file may later go with its package, so a client may register
// only files it could write itself, read as the drives read them. Refused
// changes leave the drive as it was.
TEST(sisregistry_server, registered_targets_are_caged_for_their_client) {
    const u64 tcb = u64{1} << 0;
    const u64 all_files = u64{1} << 11;
    struct row {
        const char16_t *target;
        u64 caps;
        s32 code;
    };
    const row rows[] = {
        {u"C:sys\\bin\\a.exe", 0, -46},
        {u"C:\\System\\Libs\\evil.dll", 0, -46},
        {u"C:\\sys", 0, -46},
        {u"C:private\\0badf00d\\x.dat", tcb, -46},
        {u"!:\\private\\0badf00d\\x.dat", tcb, -46},
        {u"C:\\System\\Libs\\fine.dll", tcb, 0},
        {u"C:\\private\\0badf00d\\x.dat", tcb | all_files, 0},
    };
    for (const row &r : rows) {
        for (const int op : {65, 66}) {
            const std::string what = guest_path(r.target).utf8() + " op " + std::to_string(op);
            test::data_dir dir;
            io_system io;
            auto physical = create_physical_filesystem(epocver::epoc94, "XY-01");
            io.add_filesystem(physical);
            std::filesystem::create_directories(dir.file("c"));
            ASSERT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal,
                host_path(dir.file("c"))));
            fs_test::write_file(dir.file("c/sys/bin/keep.exe"), "system binary");
            sis_world s(epoc94, true, &io);
            changes c{s};
            if (op == 66) {
                s.grant_tcb(true);
                auto base = entry(0x300, 0, u"C");
                ASSERT_EQ(c.send(65, base), 0) << what;
            }
            s.w.client_pr->sec_info = epoc::security_info(0x10203040, 0, r.caps);
            const auto before = fs_test::host_tree(dir.path());
            auto o = entry(0x300, 0, u"C");
            o.file_descriptions.resize(1);
            o.file_descriptions[0].target = guest_path(r.target);
            EXPECT_EQ(c.send(op, o), r.code) << what;
            if (r.code != 0) {
                EXPECT_EQ(fs_test::host_tree(dir.path()), before) << what;
            }
        }
    }
}

TEST(sisregistry_server, without_a_package_registry_requests_fail_generally) {
    sis_world s(epoc94, false);
    s.grant_tcb(true);
    for (int op : {0, 1, 29, 33, 34, 35, 36, 42, 65, 66}) {
        SCOPED_TRACE(testing::Message() << "opcode " << op);
        s.put_word_in(in_des, 0x100);
        s.w.put_buf(out_des, 64);
        s.w.put_des16(name_des, u"A");
        s.w.put_buf(handle_des, 4);
        // 29 and 33 to 35 are sent one lower by this client.
        const int sent = op >= 29 && op <= 33 ? op - 1 : op;
        const s32 status = s.call(sent, ipc_arg(static_cast<s32>(in_des), static_cast<s32>(out_des),
                                             static_cast<s32>(name_des), static_cast<s32>(handle_des),
                                             arg_flags(0, type_des8) | arg_flags(1, type_des8) |
                                                 arg_flags(2, type_des16) | arg_flags(3, type_des8)));
        EXPECT_EQ(status, -2);
    }
    changes c{s};
    EXPECT_EQ(c.remove(0x100, u"A", u"V"), -2);
}

// Every opcode with its descriptors unmapped, then straddling the end of the
// mapped memory: each request completes and nothing outside is written.
TEST(sisregistry_server, hostile_descriptors_complete_every_request) {
    for (u32 ver : {epoc91, epoc94}) {
        sis_world s(ver);
        s.grant_tcb(true);
        auto o = entry(0x100, 0, u"A", {1});
        o.file_descriptions.resize(1);
        o.file_descriptions[0].target = guest_path(u"C:\\a");
        s.add(o);
        const u32 h = s.open(0x100);
        ASSERT_EQ(h, 1u);
        // A modifiable buffer whose header lies in the last mapped bytes and
        // whose data run past them.
        constexpr address straddle = unmapped_page - 12;
        for (address target : {unmapped_page, straddle}) {
            for (int op = 0; op <= 300; ++op) {
                if (op == 3) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << "epocver " << ver << " opcode " << op << " at " << target);
                s.w.put(straddle, des_info(3, 0));
                s.w.put(straddle + 4, 0x1000);
                const s32 t = static_cast<s32>(target);
                s.w.send(s.ss, op, ipc_arg(t, t, t, static_cast<s32>(h),
                                      arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(2, type_des8) |
                                          arg_flags(3, type_value)));
                EXPECT_NE(s.w.status(), static_cast<s32>(pending));
            }
        }
        EXPECT_NE(s.reg.package(0x100, 0), nullptr);
    }
}

} // namespace
} // namespace tavrin::framework_test
