// The executive-call entry: dispatch, the ROM's numbering and the
// first-generation bootstrap routines.
#include "libmanager_world.h"

#include <kernel/svc_registration.h>

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;

namespace {

guest_path gp(const std::string &s) { return guest_path::from_utf8(s); }

hle::epoc_import_func row(std::function<void(arm::core *)> f, const char *name) {
    return hle::epoc_import_func{[f](kernel_system *, process *, arm::core *c) { f(c); }, name};
}

TEST(svc_entry, dispatch_logging_and_unknown_numbers) {
    lm_world w(12);
    // 0x4 is a number the 9.4 table leaves free.
    int calls = 0;
    EXPECT_TRUE(w.lm()->register_svc(0x4, row([&](arm::core *c) { c->set_reg(0, 99), calls++; }, "test_exit")));
    EXPECT_FALSE(w.lm()->register_svc(0x4, row([](arm::core *) {}, "other"))) << "an existing number keeps its entry";
    EXPECT_EQ(w.lm()->get_svc_table().at(0x4).name, "test_exit");

    w.settings.log_svc = true;
    {
        tavrin::test::log_capture log;
        EXPECT_TRUE(w.lm()->call_svc(0x4));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(w.cpu->get_reg(0), 99u);
        EXPECT_TRUE(log.contains("Calling SVC 0x4 test_exit")) << log.text();
    }

    arm::core::thread_context before{};
    for (u32 i = 0; i < 16; i++) {
        w.cpu->set_reg(i, 0x1000 + i);
    }
    w.cpu->set_cpsr(0x30);
    w.cpu->save_context(before);
    tavrin::test::log_capture log;
    EXPECT_FALSE(w.lm()->call_svc(0x1234));
    EXPECT_TRUE(log.contains("Unimplement system call: 0x1234!")) << log.text();
    arm::core::thread_context after{};
    w.cpu->save_context(after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0) << "registers untouched";
    // The lock is released on every path.
    EXPECT_TRUE(w.kern->kern_lock.try_lock());
    w.kern->kern_lock.unlock();
}

TEST(svc_entry, versions_without_a_table_know_no_call) {
    for (int ver : {1, 8}) {
        lm_world w(ver);
        EXPECT_TRUE(w.lm()->get_svc_table().empty()) << ver;
        tavrin::test::log_capture log;
        EXPECT_FALSE(w.lm()->call_svc(0x1));
        EXPECT_TRUE(log.contains("Unimplement system call: 0x1!"));
    }
}

// euser.dll in the ROM: export 922 is Thumb code whose BLX at byte 2 reaches
// an ARM function at code + 0x20.
std::vector<u8> euser_code(u32 arm_first_word) {
    std::vector<u8> code(0x28, 0);
    const u16 thumb[] = {0xB500, 0xF000, 0xE80E, 0xBD00};
    std::memcpy(code.data(), thumb, sizeof(thumb));
    const u32 arm[] = {arm_first_word, 0xE12FFF1E};
    std::memcpy(code.data() + 0x20, arm, sizeof(arm));
    return code;
}

void mount_euser(lm_world &w, u32 arm_first_word) {
    std::vector<u32> exports(922, 0x20);
    exports[921] = 0 | 1;
    w.mount_rom({xip_item("\\sys\\bin\\euser.dll", euser_code(arm_first_word), exports)});
}

TEST(svc_entry, belle_fp2_numbering_from_euser) {
    lm_world w(13);
    mount_euser(w, 0xEF000013);
    // A number in no table, so only the refill removes it.
    w.lm()->register_svc(0x7FFFFF, row([](arm::core *) {}, "own"));
    tavrin::test::log_capture log;
    w.lm()->adapt_svcs_to_rom();
    EXPECT_TRUE(log.contains("Using the Belle FP2 executive call numbering")) << log.text();
    EXPECT_FALSE(w.lm()->get_svc_table().contains(0x7FFFFF)) << "the table was refilled";

    // Only once per library manager.
    w.lm()->register_svc(0x7FFFFF, row([](arm::core *) {}, "own"));
    w.lm()->adapt_svcs_to_rom();
    EXPECT_TRUE(w.lm()->get_svc_table().contains(0x7FFFFF));
}

TEST(svc_entry, other_roms_keep_their_numbering) {
    struct rom_case {
        int ver;
        u32 arm_word;
    };
    for (const rom_case c : {rom_case{13, 0xE12FFF1E}, rom_case{12, 0xEF000013}}) {
        SCOPED_TRACE(c.ver);
        lm_world w(c.ver);
        mount_euser(w, c.arm_word);
        w.lm()->register_svc(0x7FFFFF, row([](arm::core *) {}, "own"));
        w.lm()->adapt_svcs_to_rom();
        EXPECT_TRUE(w.lm()->get_svc_table().contains(0x7FFFFF));
    }
}

// The entry-point call routine on Dynarmic, over an EXE importing two DLLs:
// the static call list holds the DLLs' entry points and then the EXE's; the
// DLLs are called, in order, with the caller's R0, the EXE's own is not.
TEST(svc_entry, entry_point_routine_calls_dependencies_first) {
    lm_world w(6, true);
    ASSERT_TRUE(w.is_dynarmic()) << "the Dynarmic backend could not be made";
    guestkit::e32_options dll_opts;
    dll_opts.dll = true;
    guestkit::e32_content euser;
    euser.uid1 = 0x10000079;
    euser.code = words_to_bytes({0xE12FFF1E});
    euser.exports.assign(1127, euser.code_base);
    w.put_c("system/libs/euser.dll", guestkit::write_e32(euser, dll_opts).bytes);
    // Each entry point reports through SVC 0x10 (the first generation then
    // returns to LR).
    for (const char *name : {"a.dll", "b.dll"}) {
        guestkit::e32_content c;
        c.uid1 = 0x10000079;
        c.code = words_to_bytes({0xE12FFF1E, 0xEF000010, 0xE12FFF1E});
        c.exports = {c.code_base};
        c.entry = c.code_base + 4;
        w.put_c(std::string("system/libs/") + name, guestkit::write_e32(c, dll_opts).bytes);
    }
    guestkit::e32_content exe;
    exe.code = words_to_bytes({0xEF000010, 0xE12FFF1E});
    exe.entry = exe.code_base;
    exe.imports = {{"a.dll", {1}}, {"b.dll", {1}}};
    w.put_c("system/programs/app.exe", guestkit::write_e32(exe, guestkit::e32_options{}).bytes);
    w.restart();

    ASSERT_TRUE(w.lm()->build_zuv1_thread_bootstrap_code());
    const u32 routine = w.lm()->get_entry_point_call_routine_address();
    ASSERT_NE(routine, 0u);
    EXPECT_NE(w.lm()->get_thread_entry_routine_address(), 0u);
    EXPECT_NE(w.lm()->get_thread_entry_routine_address(), routine);

    codeseg *app = w.lm()->load(gp("app.exe"));
    ASSERT_NE(app, nullptr);
    process *pr = w.make_process("app");
    ASSERT_TRUE(app->attach(pr, false));
    ASSERT_TRUE(w.mem->get_mmu(w.cpu.get())->set_current_addr_space(*pr->asid));
    const u32 ep_a = w.find_codeseg("a.dll")->get_entry_point(pr);
    const u32 ep_b = w.find_codeseg("b.dll")->get_entry_point(pr);
    ASSERT_NE(ep_a, 0u);
    ASSERT_NE(ep_b, 0u);

    chunk *code = w.global_chunk(0x1000);
    chunk *stack = w.global_chunk(0x1000, prot::read_write);
    const u32 base = code->base(nullptr);
    const std::vector<u32> words = {
        0xE3A00007, // mov r0, #7
        0xE59FC008, // ldr r12, [pc, #8]
        0xE12FFF3C, // blx r12
        0xEF000011, // svc #0x11: stop
        0xEAFFFFFE, // b .
        routine,
    };
    for (std::size_t i = 0; i < words.size(); i++) {
        ASSERT_TRUE(w.mem->write(base + 4 * static_cast<u32>(i), &words[i], 4));
    }

    std::vector<std::pair<u32, u32>> called; // R0, PC past the SVC
    w.lm()->register_svc(0x10, row([&](arm::core *c) { called.emplace_back(c->get_reg(0), c->get_pc()); }, "log"));
    w.lm()->register_svc(0x11, row([](arm::core *c) { c->stop(); }, "stop"));
    u32 capacity = 0;
    std::vector<u32> list;
    // In place of the real static_call_list, so the test sees the list it gets.
    w.lm()->get_svc_table()[0xFE] = row([&](arm::core *c) {
        const u32 count_at = c->get_reg(0);
        w.mem->read(count_at, &capacity, 4);
        app->unmark();
        app->queries_call_list(pr, list, false, true);
        app->unmark();
        const u32 n = static_cast<u32>(std::min<std::size_t>(list.size(), capacity));
        w.mem->write(c->get_reg(1), list.data(), 4 * n);
        w.mem->write(count_at, &n, 4);
    },
                                             "static_call_list");

    const u32 sp = stack->base(nullptr) + 0x1000;
    w.cpu->set_cpsr(0x10);
    w.cpu->set_sp(sp);
    for (u32 r = 4; r <= 7; r++) {
        w.cpu->set_reg(r, 0xA0 + r);
    }
    w.cpu->set_pc(base);
    w.cpu->run(10000);

    EXPECT_EQ(capacity, 100u);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2], app->get_entry_point(pr)) << "the image's own entry point comes last";
    ASSERT_EQ(called.size(), 2u);
    EXPECT_EQ(called[0], std::make_pair(7u, ep_a + 4));
    EXPECT_EQ(called[1], std::make_pair(7u, ep_b + 4));
    EXPECT_EQ(w.cpu->get_sp(), sp) << "the routine gives its stack back";
    for (u32 r = 4; r <= 7; r++) {
        EXPECT_EQ(w.cpu->get_reg(r), 0xA0 + r) << "r" << r;
    }
}

TEST(svc_entry, bootstrap_needs_euser) {
    lm_world w(6);
    tavrin::test::log_capture log;
    const u64 ids = w.kern->uids_given();
    EXPECT_FALSE(w.lm()->build_zuv1_thread_bootstrap_code());
    EXPECT_TRUE(log.contains("Unable to load euser.dll to build ZUV1 bootstrap code!"));
    EXPECT_EQ(w.lm()->get_thread_entry_routine_address(), 0u);
    // Every thread made asks again: none of them may make (and destroy) a
    // chunk for nothing.
    EXPECT_EQ(w.kern->uids_given(), ids);
}

} // namespace
