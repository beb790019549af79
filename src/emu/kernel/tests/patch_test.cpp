// Patch libraries: maps, patch DLLs, export redirection and trampolines.
#include "libmanager_world.h"

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;

namespace {

guest_path gp(const std::string &s) { return guest_path::from_utf8(s); }

// A patch DLL whose exports lead to one ARM function, export 2 to its Thumb
// twin: each loads the two stacked words into R4 and R5, reports through SVC
// 0x20 and returns.
std::vector<u8> patch_dll(u32 exports = 1) {
    guestkit::e32_content c;
    c.uid1 = 0x10000079;
    c.code = words_to_bytes({0xE59D4000, 0xE59D5004, 0xEF000020, 0xE12FFF1E, 0x9D019C00, 0x4770DF20});
    c.exports.assign(exports, c.code_base);
    if (exports >= 2) {
        c.exports[1] = (c.code_base + 16) | 1;
    }
    guestkit::e32_options o;
    o.dll = true;
    return guestkit::write_e32(c, o).bytes;
}

// The ROM DLL: its exports by offset in the code (bit 0: Thumb).
const std::vector<u32> target_exports = {
    0x00,     // 1: ARM, room for the jump
    0x40 | 1, // 2: Thumb at a 4-aligned address
    0x62 | 1, // 3: Thumb at an address with bit 1 set
    0x80,     // 4: ARM, export 5 four bytes on
    0x84 | 1, // 5: Thumb, export 6 four bytes on
    0x88,     // 6: ARM, export 7 eight bytes on
    0x90,     // 7: ARM, export 8 four bytes on
    0x94 | 1, // 8: Thumb, twelve bytes before the end of the text
};

struct patch_world {
    lm_world w;
    std::string folder;
    u32 code = 0; // the ROM DLL's code address

    // The target's text is 0xA0 bytes; its export directory follows it.
    patch_world(int ver, bool dynarmic, const std::string &map_text, u32 uid3 = 0x10000001,
                const std::vector<u32> &exports = target_exports)
        : w(ver, dynarmic) {
        folder = w.tree.path("patch");
        w.tree.file("patch/target.dll.map", map_text);
        w.tree.file("patch/target_general.dll", patch_dll(2));
        std::vector<u8> text(0xA0);
        for (std::size_t i = 0; i < text.size(); i++) {
            text[i] = static_cast<u8>(0x11 * (i % 8 + 1)); // a pattern, so that any byte written over shows
        }
        w.mount_rom({xip_item("\\sys\\bin\\target.dll", text, exports, uid3)});
        code = w.placed("\\sys\\bin\\target.dll")->code_address;
    }
    codeseg *target() { return w.find_codeseg("target.dll"); }
    codeseg *patch() { return w.find_codeseg("target_general.dll"); }
    u32 word(u32 offset) {
        u32 v = 0;
        w.mem->read(code + offset, &v, 4);
        return v;
    }
    u16 half(u32 offset) {
        u16 v = 0;
        w.mem->read(code + offset, &v, 2);
        return v;
    }
};

// Export 4 leads into the Thumb function.
const char *all_routes_map = "[shared]\n1 1\n1 2\n1 3\n2 4\n1 5\n1 6\n1 7\n1 8\n1 0\n";

// ARM B from a target offset to an address.
u32 arm_b(u32 from, u32 to) { return 0xEA000000u | (((to - (from + 8)) >> 2) & 0x00FFFFFFu); }

TEST(patch_libraries, rom_exports_jump_or_trap_into_the_patch) {
    tavrin::test::log_capture log;
    patch_world p(12, false, all_routes_map);
    p.w.lm()->load_patch_libraries(host_path(p.folder));
    ASSERT_NE(p.patch(), nullptr);
    ASSERT_NE(p.target(), nullptr) << "the trick-or-treat pass loads the target";
    EXPECT_TRUE(log.contains("Export should not have the value of 0!"));
    const u32 dest = p.patch()->lookup(nullptr, 1);
    const u32 dest_thumb = p.patch()->lookup(nullptr, 2);
    ASSERT_NE(dest, 0u);
    ASSERT_EQ(dest_thumb & 1, 1u);
    EXPECT_TRUE(p.patch()->is_code_fixed());

    // ARM: LDR PC, [PC, #-4] and the literal.
    EXPECT_EQ(p.word(0x00), 0xE51FF004u);
    EXPECT_EQ(p.word(0x04), dest);
    // Thumb, 4-aligned: BX PC, NOP, then the ARM load and the literal.
    EXPECT_EQ(p.half(0x40), 0x4778);
    EXPECT_EQ(p.half(0x42), 0x46C0);
    EXPECT_EQ(p.word(0x44), 0xE51FF004u);
    EXPECT_EQ(p.word(0x48), dest);
    // Thumb with bit 1 set: a leading NOP keeps the ARM part aligned.
    EXPECT_EQ(p.half(0x62), 0x46C0);
    EXPECT_EQ(p.half(0x64), 0x4778);
    EXPECT_EQ(p.half(0x66), 0x46C0);
    EXPECT_EQ(p.word(0x68), 0xE51FF004u);
    EXPECT_EQ(p.word(0x6C), dest);
    // Exports too close for a jump trap instead, or branch from ARM to ARM.
    EXPECT_EQ(p.word(0x80), 0xEF0000FFu);
    EXPECT_EQ(p.half(0x84), 0xDFFF);
    EXPECT_EQ(p.word(0x88), 0xE51FF004u);
    EXPECT_EQ(p.word(0x8C), dest);
    EXPECT_EQ(p.word(0x90), arm_b(p.code + 0x90, dest));
    // The full Thumb jump where it just fits before the end of the text.
    EXPECT_EQ(p.half(0x94), 0x4778);
    EXPECT_EQ(p.word(0x98), 0xE51FF004u);
    EXPECT_EQ(p.word(0x9C), dest);

    const auto &tramp = p.w.lm()->trampolines();
    EXPECT_EQ(tramp.size(), 2u);
    EXPECT_EQ(tramp.at(p.code + 0x80), dest_thumb);
    EXPECT_EQ(tramp.at(p.code + 0x85), dest);

    codeseg *t = p.target();
    for (u32 ord = 1; ord <= 8; ord++) {
        EXPECT_EQ(t->lookup(nullptr, ord), ord == 4 ? dest_thumb : dest) << ord;
    }
    EXPECT_TRUE(t->is_patched());
    EXPECT_TRUE(t->is_entry_point_disabled());
}

// Where a jump would run into code the firmware still calls (the next export,
// or past the text into the export directory), the route takes the trap, or
// stays the firmware's when not even that fits; the bytes beyond stay as the
// ROM had them.
TEST(patch_libraries, redirections_stay_inside_their_export) {
    const std::vector<u32> exports = {
        0x10,     // 1: ARM, export 2 two bytes on: not even the trap fits
        0x12 | 1, // 2: Thumb, not routed
        0x20,     // 3: ARM, export 4 four bytes on, routed to Thumb: the trap
        0x24,     // 4: ARM, not routed
        0x30 | 1, // 5: Thumb, export 6 two bytes on
        0x32 | 1, // 6: Thumb, not routed
        0x98,     // 7: ARM, export 8 six bytes on: a branch
        0x9E | 1, // 8: Thumb, two bytes before the end of the text
        0x40,     // 9: ARM with room: the full jump
    };
    tavrin::test::log_capture log;
    patch_world p(12, false, "[shared]\n1 1\n2 3\n1 5\n1 7\n1 8\n1 9\n", 0x10000001, exports);
    std::vector<u32> before(0xB0 / 4);
    for (u32 i = 0; i < before.size(); i++) {
        before[i] = p.word(4 * i);
    }
    const u32 firmware_export_1 = p.code + 0x10;
    p.w.lm()->load_patch_libraries(host_path(p.folder));
    codeseg *t = p.target();
    ASSERT_NE(t, nullptr);
    const u32 dest = p.patch()->lookup(nullptr, 1);
    const u32 dest_thumb = p.patch()->lookup(nullptr, 2);

    EXPECT_EQ(p.word(0x20), 0xEF0000FFu);
    EXPECT_EQ(p.half(0x30), 0xDFFF);
    EXPECT_EQ(p.word(0x98), arm_b(p.code + 0x98, dest));
    EXPECT_EQ(p.half(0x9E), 0xDFFF);
    EXPECT_EQ(p.word(0x40), 0xE51FF004u);
    EXPECT_EQ(p.word(0x44), dest);
    for (const u32 offset : {0x10u, 0x24u, 0xA0u, 0xA4u, 0xA8u, 0xACu}) {
        EXPECT_EQ(p.word(offset), before[offset / 4]) << std::hex << offset;
    }
    EXPECT_EQ(p.half(0x32), static_cast<u16>(before[0x30 / 4] >> 16));
    EXPECT_EQ(p.half(0x9C), static_cast<u16>(before[0x9C / 4]));

    EXPECT_EQ(t->lookup(nullptr, 1), firmware_export_1) << "the refused route stays the firmware's";
    EXPECT_EQ(t->lookup(nullptr, 3), dest_thumb);
    for (const u32 ord : {5u, 7u, 8u, 9u}) {
        EXPECT_EQ(t->lookup(nullptr, ord), dest) << ord;
    }
    EXPECT_EQ(p.w.lm()->trampolines().size(), 3u);
    EXPECT_EQ(p.w.lm()->trampolines().count(firmware_export_1), 0u);

    // Patching again neither retries the refused route nor writes a jump
    // over the patch's own code, which the patched entries now name.
    const u32 patch_code = dest & ~1u;
    u32 patch_word = 0;
    ASSERT_TRUE(p.w.mem->read(patch_code, &patch_word, 4));
    EXPECT_TRUE(p.w.lm()->try_apply_patch(t));
    u32 after = 0;
    ASSERT_TRUE(p.w.mem->read(patch_code, &after, 4));
    EXPECT_EQ(after, patch_word);
    EXPECT_EQ(p.word(0x10), before[0x10 / 4]);
    const std::string refusal =
        "No room at export 1 of target.dll to lead into target_general.dll: it stays the firmware's";
    std::size_t refusals = 0;
    for (const auto &m : log.messages("warning")) {
        refusals += m == refusal;
    }
    EXPECT_EQ(refusals, 1u) << log.text();
}

TEST(patch_libraries, svc_ff_resolves_by_address_and_mode) {
    patch_world p(12, false, all_routes_map);
    p.w.lm()->load_patch_libraries(host_path(p.folder));
    const u32 dest = p.patch()->lookup(nullptr, 1);
    const u32 dest_thumb = p.patch()->lookup(nullptr, 2);
    arm::core *cpu = p.w.cpu.get();

    struct svc_case {
        const char *what;
        u32 pc;
        bool thumb;
        u32 lr;
        u32 want_pc;
        bool want_thumb;
    };
    const std::vector<svc_case> cases = {
        {"ARM at A: key A", p.code + 0x80 + 4, false, 0x1234, dest_thumb & ~1u, true},
        {"Thumb at A: key A + 1", p.code + 0x84 + 2, true, 0x1234, dest & ~1u, (dest & 1) != 0},
        {"ARM key looked up as Thumb misses", p.code + 0x80 + 2, true, 0x5001, 0x5000, true},
        {"unknown address returns to LR", p.code + 0x300, false, 0x6000, 0x6000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cpu->set_pc(c.pc);
        cpu->set_cpsr(c.thumb ? 0x30 : 0x10);
        cpu->set_lr(c.lr);
        tavrin::test::log_capture log;
        EXPECT_TRUE(p.w.lm()->call_svc(0xFF));
        EXPECT_EQ(cpu->get_pc(), c.want_pc);
        EXPECT_EQ((cpu->get_cpsr() & 0x20) != 0, c.want_thumb);
        EXPECT_EQ(cpu->get_lr(), c.lr);
        EXPECT_EQ(log.contains("Unable to find jump for patched address"), c.want_pc == (c.lr & ~1u));
    }
}

// On Dynarmic: each patched export, called with six word arguments (four in
// registers, two on the stack), lands in the patch function with all six.
TEST(patch_libraries, patched_exports_receive_six_arguments_on_dynarmic) {
    patch_world p(12, true, all_routes_map);
    ASSERT_TRUE(p.w.is_dynarmic()) << "the Dynarmic backend could not be made";
    p.w.lm()->load_patch_libraries(host_path(p.folder));
    ASSERT_NE(p.target(), nullptr);

    std::vector<std::array<u32, 7>> seen;
    // The version's own calls at these numbers give way to the test's.
    p.w.lm()->get_svc_table()[0x20] = hle::epoc_import_func{[&](kernel_system *, process *, arm::core *c) {
        seen.push_back({c->get_reg(0), c->get_reg(1), c->get_reg(2), c->get_reg(3), c->get_reg(4),
                        c->get_reg(5), c->get_sp()});
    },
                                                            "report"};
    p.w.lm()->get_svc_table()[0x21] =
        hle::epoc_import_func{[](kernel_system *, process *, arm::core *c) { c->stop(); }, "stop"};

    chunk *code = p.w.global_chunk(0x1000);
    chunk *stack = p.w.global_chunk(0x1000, prot::read_write);
    const u32 base = code->base(nullptr);
    const u32 sp = stack->base(nullptr) + 0x800;
    for (u32 ord = 1; ord <= target_exports.size(); ord++) {
        SCOPED_TRACE(ord);
        const u32 callee = p.code + target_exports[ord - 1];
        const std::vector<u32> words = {
            0xE3A00001, // mov r0, #1
            0xE3A01002, // mov r1, #2
            0xE3A02003, // mov r2, #3
            0xE3A03004, // mov r3, #4
            0xE3A0C006, // mov r12, #6
            0xE52DC004, // str r12, [sp, #-4]!
            0xE3A0C005, // mov r12, #5
            0xE52DC004, // str r12, [sp, #-4]!
            0xE59FC00C, // ldr r12, [pc, #12]
            0xE12FFF3C, // blx r12
            0xE28DD008, // add sp, sp, #8
            0xEF000021, // svc #0x21
            0xEAFFFFFE, // b .
            callee,
        };
        for (std::size_t i = 0; i < words.size(); i++) {
            ASSERT_TRUE(p.w.mem->write(base + 4 * static_cast<u32>(i), &words[i], 4));
        }
        p.w.cpu->clear_instruction_cache();
        seen.clear();
        p.w.cpu->set_cpsr(0x10);
        p.w.cpu->set_sp(sp);
        p.w.cpu->set_pc(base);
        p.w.cpu->run(10000);
        ASSERT_EQ(seen.size(), 1u) << std::hex << p.w.cpu->get_pc() << " " << callee << " " << base;
        const std::array<u32, 7> want = {1, 2, 3, 4, 5, 6, sp - 8};
        EXPECT_EQ(seen[0], want);
        EXPECT_EQ(p.w.cpu->get_sp(), sp) << "back in the caller with its stack";
        EXPECT_EQ(p.w.cpu->get_pc(), base + 4 * 12) << "stopped after the caller's SVC";
    }
}

TEST(patch_libraries, requirements_decide_the_match) {
    struct req_case {
        const char *what;
        std::string map;
        u32 uid3;
        bool patched;
    };
    const std::vector<req_case> cases = {
        {"uid3 matches", "[requirements]\nuid3=0x10000001\n[shared]\n1 1\n", 0x10000001, true},
        {"uid3 differs", "[requirements]\nuid3=0x10000002\n[shared]\n1 1\n", 0x10000001, false},
        {"uid2 matches", "[requirements]\nuid2=0x1000008d\ninrom\n[shared]\n1 1\n", 0x10000001, true},
        {"version section only", "[epoc94]\n1 1\n", 0x10000001, true},
        {"another version's section", "[epoc93fp1]\n1 1\n", 0x10000001, false},
        {"host TLS from 9.3 on", "[requirements]\nhost-tls\n[shared]\n1 1\n", 0x10000001, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        patch_world p(12, false, c.map, c.uid3);
        p.w.lm()->load_patch_libraries(host_path(p.folder));
        codeseg *t = p.w.lm()->load(gp("target.dll"));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->is_patched(), c.patched);
        EXPECT_EQ(p.word(0x00) == 0xE51FF004u, c.patched);
    }
}

TEST(patch_libraries, maps_choose_their_patch_dll_and_kind) {
    lm_world w(4);
    w.tree.file("patch/hwrfep.fep.map", "source=avkonfep\n[requirements]\nuid2=0x10005e32\n[epoc7]\n1 1\n2 2\n");
    w.tree.file("patch/avkonfep_v81a.dll", patch_dll(2));
    w.tree.file("patch/avkonfep_general.dll", patch_dll(2));
    w.tree.file("patch/ssl.dll.map", "[requirements]\nhost-tls\n[shared]\n1 1\n2 2\n3 3\n");
    w.tree.file("patch/ssl_general.dll", patch_dll(3));
    w.tree.file("patch/qjpeg.dll.map", "[requirements]\nreplace\nqt-plugin\ninrom\nuid3=0x2001e61b\n");
    w.tree.file("patch/qjpeg_general.dll", patch_dll());
    w.tree.file("patch/backlightctrl.dll.map", "[epoc81]\n1 1\n");
    w.tree.file("patch/backlightctrl_general.dll", patch_dll());
    w.restart();
    tavrin::test::log_capture log;
    w.lm()->load_patch_libraries(host_path(w.tree.path("patch")));

    // epoc7 (4): avkonfep_.dll, _v80, _v81a in turn; the first generation
    // has no general fallback, and so no DLL for qjpeg.
    ASSERT_EQ(w.lm()->patches().size(), 1u) << log.text();
    const auto &hwr = w.lm()->patches()[0];
    EXPECT_EQ(hwr.name, "hwrfep.fep");
    EXPECT_EQ(hwr.uid2, 0x10005e32u);
    EXPECT_EQ(hwr.routes, (std::vector<std::pair<u32, u32>>{{1, 1}, {2, 2}}));
    ASSERT_NE(hwr.patch, nullptr);
    EXPECT_EQ(hwr.patch->name(), "avkonfep_v81a.dll");
    EXPECT_TRUE(log.contains("No ZUV1 patch DLL for")) << log.text();
    EXPECT_TRUE(w.lm()->replacements().empty());

    // From 9.3 on: ssl applies, qjpeg becomes a replacement, and the
    // unknown section name gives backlightctrl no routes.
    lm_world v(10);
    for (const char *f : {"ssl.dll.map", "ssl_general.dll", "qjpeg.dll.map", "qjpeg_general.dll",
                          "backlightctrl.dll.map", "backlightctrl_general.dll"}) {
        v.tree.file(std::string("patch/") + f, w.tree.read(std::string("patch/") + f));
    }
    v.lm()->load_patch_libraries(host_path(v.tree.path("patch")));
    ASSERT_EQ(v.lm()->patches().size(), 1u);
    EXPECT_EQ(v.lm()->patches()[0].name, "ssl.dll");
    EXPECT_EQ(v.lm()->patches()[0].routes.size(), 3u);
    ASSERT_EQ(v.lm()->replacements().size(), 1u);
    const auto &rep = v.lm()->replacements()[0];
    EXPECT_EQ(rep.name, "qjpeg.dll");
    EXPECT_TRUE(rep.qt_plugin && rep.in_rom);
    EXPECT_EQ(rep.uid3, 0x2001e61bu);

    lm_world old(9);
    old.tree.file("patch/ssl.dll.map", w.tree.read("patch/ssl.dll.map"));
    old.tree.file("patch/ssl_general.dll", w.tree.read("patch/ssl_general.dll"));
    old.lm()->load_patch_libraries(host_path(old.tree.path("patch")));
    EXPECT_TRUE(old.lm()->patches().empty()) << "host TLS maps wait for 9.3";
}

// A target loaded before its patch DLL waits on the pending list.
TEST(patch_libraries, pending_target_is_patched_once_the_dll_loads) {
    patch_world p(12, false, all_routes_map);
    // The description exists, its DLL not yet: the first load leaves the
    // target pending.
    p.w.tree.file("patch/target_general.dll", std::vector<u8>{1, 2, 3});
    p.w.lm()->load_patch_libraries(host_path(p.folder));
    codeseg *t = p.target();
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->is_patched());
    EXPECT_EQ(p.w.lm()->patches()[0].patch, nullptr);
    p.w.lm()->apply_pending_patches();
    EXPECT_FALSE(t->is_patched()) << "no patch image, nothing applied";
}

// A whole-image replacement: the guest name is served by the patch DLL.
TEST(patch_libraries, replacement_image_is_loaded_in_place) {
    lm_world w(12);
    guestkit::e32_content orig;
    orig.uid1 = 0x10000079;
    orig.uid3 = 0x2001e61b;
    orig.code = words_to_bytes({0xE12FFF1E});
    orig.exports = {orig.code_base};
    guestkit::e32_options o;
    o.dll = true;
    w.put_c("sys/bin/qjpeg.dll", guestkit::write_e32(orig, o).bytes);
    w.tree.file("patch/qjpeg.dll.map", "[requirements]\nreplace\nuid3=0x2001e61b\n");
    w.tree.file("patch/qjpeg_general.dll", patch_dll(3));
    w.restart();
    w.lm()->load_patch_libraries(host_path(w.tree.path("patch")));
    ASSERT_EQ(w.lm()->replacements().size(), 1u);
    codeseg *cs = w.lm()->load(gp("qjpeg.dll"));
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->name(), "qjpeg.dll");
    EXPECT_EQ(cs->get_export_count(), 3u) << "the replacement's exports";
    EXPECT_EQ(cs->get_full_path(), gp("C:\\sys\\bin\\qjpeg.dll"));
}

} // namespace
