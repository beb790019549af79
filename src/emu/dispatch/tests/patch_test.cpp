// Library patching: trampolines, the jumps written over execute-in-place
// functions, the libraries each OS version patches, name look-ups and the
// identity strings. The guest DLLs are made here: one execute-in-place image
// with ARM and Thumb functions and plain E32 images, under the library paths
// on Z:.
#include "probes.h"

#include "libmanager_world.h"

#include <dispatch/dispatcher.h>

#include <kernel/scheduler.h>
#include <kernel/svc/handlers.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace tavrin::dispatch::test {
namespace {

using kernel::test::file_item;
using kernel::test::lm_world;
using kernel::test::words_to_bytes;
using kernel::test::xip_item;

// The program made by call_export ends with this supervisor call. The handler that patch_world
// installs for it kills the current thread, which is what ends the loop in patch_world::run.
constexpr u32 svc_exit = 0x101;
// Sixteen bytes are just enough for the longest patch: the forms for a function off a word
// boundary are 14 bytes long and start 2 bytes in, so they end exactly where the next export
// begins.
constexpr u32 slot = 16; // bytes of code per export

// libgles_cm.dll: 175 exports, 16 bytes apart; these ones are Thumb, at a
// word boundary or two bytes past one.
struct thumb_export {
    // The dispatch number less 0x10FF, so glClear's 0x111E gives ordinal 0x1F (31).
    u32 ordinal;
    bool off_word; // two bytes past a word boundary
};
// The four cover both Thumb patch forms at both alignments. Ordinals missing from this list are
// ARM functions at the start of their slot.
const std::vector<thumb_export> thumb_exports = {
    {0x111E - 0x10FF, false}, // glClear, 1 argument
    {0x1125 - 0x10FF, true},  // glColor4f, 4 arguments
    {0x1140 - 0x10FF, true},  // glFrustumf, 6 arguments: the veneer
    {0x1161 - 0x10FF, false}, // glOrthof, 6 arguments: the veneer
};

// Builds the export offsets from the start of the code, in ordinal order, so ordinal n is element
// n - 1.
std::vector<u32> gles_cm_exports() {
    std::vector<u32> out;
    for (u32 ord = 1; ord <= 175; ++ord) {
        u32 at = (ord - 1) * slot;
        for (const auto &t : thumb_exports) {
            if (t.ordinal == ord) {
                // The added 1 is the Thumb bit of the address, not part of the position. Ordinal
                // 0x26 (38) starts at 37 * 16 = 592; being off a word it becomes 592 + 2 + 1 =
                // 595, which means Thumb code at 594.
                at += (t.off_word ? 2 : 0) + 1;
            }
        }
        out.push_back(at);
    }
    return out;
}

// The functions' own code: MOV R0, #0; BX LR (ARM) over the whole image;
// whatever the patch does not cover stays.
std::vector<u8> gles_cm_code() {
    std::vector<u8> code;
    // Two instructions are 8 bytes, so 350 rounds fill the 2800 bytes and a slot holds the pair
    // twice. The byte test relies on this: inside the image, an offset that is a multiple of 8
    // holds the MOV.
    for (u32 i = 0; i < 175 * slot / 8; ++i) {
        const auto w = words_to_bytes({0xE3A00000, 0xE12FFF1E});
        code.insert(code.end(), w.begin(), w.end());
    }
    return code;
}

// A plain E32 DLL whose `count` exports lead to one ARM function.
std::vector<u8> e32_dll(u32 count, bool first_generation = false) {
    guestkit::e32_content c;
    c.uid1 = 0x10000079;
    c.uid2 = 0x1000008d;
    c.code = words_to_bytes({0xE3A00000, 0xE12FFF1E});
    // The exports may share one address because the tests of these libraries look at where the
    // export table leads after patching, not at the functions' code.
    for (u32 i = 0; i < count; ++i) {
        c.exports.push_back(c.code_base);
    }
    guestkit::e32_options o;
    o.dll = true;
    if (first_generation) {
        o.layout = guestkit::e32_layout::first;
        o.format = 0;
    }
    return guestkit::write_e32(c, o).bytes;
}

// A library path of the patch tables as a ROM path: "Z:\Sys\Bin\x.dll"
// becomes "\sys\bin\x.dll".
std::string rom_path(const std::string &path) {
    // Drops the drive letter and the colon and keeps the leading backslash.
    std::string out = path.substr(2);
    for (char &ch : out) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char can hold.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

// A guest system with the patchable libraries in ROM and a dispatcher over it. The constructor
// patches nothing: a test calls patch_libraries or patch_all itself, after any change to the table
// or the settings.
struct patch_world {
    lm_world w;
    std::unique_ptr<host_dispatcher> disp;
    u32 gles_cm_code_at = 0;
    kernel::process *pr = nullptr;

    // libgles_cm.dll in place and, when `all`, every other library the OS
    // version patches as an E32 image with as many exports as its table.
    explicit patch_world(bool all = true, int ver = 12)
        : w(ver, true) {
        // Versions up to 6 keep their libraries under \system\libs, later ones under \sys\bin. The
        // path is in lower case so that it compares equal to what rom_path returns.
        const std::string gles = ver <= 6 ? "\\system\\libs\\libgles_cm.dll" : "\\sys\\bin\\libgles_cm.dll";
        std::vector<guestkit::rom_item> items = {xip_item(gles, gles_cm_code(), gles_cm_exports())};
        // Asks for the list with the setting on, whatever the test chooses later, so the graphics
        // libraries are there to be seen left alone when the setting is off.
        for (const auto &lib : libraries::libraries_to_patch(ver, true)) {
            const std::string path = rom_path(lib.path);
            // libgles_cm.dll is already in the list as the execute-in-place image and must not be
            // added a second time.
            if (all && path != gles) {
                // The last row's ordinal serves as the export count, which covers the whole table
                // only while no earlier row has a higher ordinal.
                items.push_back(file_item(path, e32_dll(lib.infos[lib.count - 1].ordinal, ver <= 6)));
            }
        }
        w.mount_rom(items);
        // The address is known only once the ROM is mounted. export_addr and the byte checks count
        // from it.
        gles_cm_code_at = w.placed(gles)->code_address;
        disp = std::make_unique<host_dispatcher>(w.kern.get(), &w.timing);
        // Puts the probe rows in place of the dispatcher's own table, so a guest call shows up in
        // probe_calls. The name look-up test switches to the real table.
        disp->use_table(&probe_table());
        pr = w.make_process("G");
        w.lm()->get_svc_table()[svc_exit] = hle::epoc_import_func{
            [](kernel_system *k, kernel::process *, arm::core *) {
                k->crr_thread()->kill(kernel::entity_exit_type::terminate, u"Done", 0);
            },
            "exit"};
    }
    // The dispatcher was made over the kernel and timing inside w, so it has to go while they
    // still exist.
    ~patch_world() { disp.reset(); }

    void patch_all() { libraries::register_functions(w.kern.get(), disp.get()); }

    std::vector<u8> bytes(u32 addr, u32 size) {
        // The buffer starts as zeros and the check below is an EXPECT, since an ASSERT cannot be
        // used in a function that returns a value. A failed read is reported and the caller still
        // gets `size` bytes.
        std::vector<u8> out(size);
        EXPECT_TRUE(w.mem->read(addr, out.data(), size));
        return out;
    }
    // Code segments keep the name as the file system spelt it.
    kernel::codeseg *find_codeseg_any_case(const std::string &name) {
        // Lower-cases both sides: the patch tables write names such as FEATMGR.DLL, while the ROM
        // paths went through rom_path.
        const auto lower = [](std::string t) {
            std::transform(t.begin(), t.end(), t.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            return t;
        };
        for (const auto &o : w.kern->list(kernel::object_type::codeseg)) {
            if (lower(o->name()) == lower(name)) {
                return static_cast<kernel::codeseg *>(o.get());
            }
        }
        return nullptr;
    }
    u32 tramp_base() { return disp->get_trampoline_chunk()->base(nullptr); }
    // Keeps the Thumb bit, which call_export needs for its BLX to pick the right state. Code that
    // reads the bytes there has to mask the bit off first.
    u32 export_addr(u32 ordinal) { return gles_cm_code_at + gles_cm_exports()[ordinal - 1]; }

    // Runs `code` from a global chunk as one guest thread until it exits.
    void run(const std::vector<u32> &code) {
        kernel::chunk *c = w.global_chunk(0x1000);
        const u32 base = c->base(nullptr);
        ASSERT_TRUE(w.mem->write(base, code.data(), static_cast<u32>(code.size() * 4)));
        auto *t = w.kern->create<kernel::thread>(w.mem.get(), &w.timing, pr, kernel::access_type::local_access,
                                                 "main", base, 0x2000, 0, 0, false, 0, 0, 0);
        t->ctx.cpu_registers[15] = base;
        // User mode with the Thumb bit clear, so the program starts as ARM code.
        t->ctx.cpsr = 0x10;
        t->increase_access_count();
        t->resume();
        // The program and the patches were written through memory, so code the CPU may have
        // translated earlier has to be dropped before it runs.
        w.cpu->clear_instruction_cache();
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        w.kern->get_thread_scheduler()->reschedule();
        // Ends when no thread is current, that is once the exit call has killed this one. The
        // limit of 50 rounds keeps a program that never exits from hanging the test.
        for (int step = 0; step < 50 && w.kern->crr_thread(); ++step) {
            // The lock is let go only while the CPU runs. It must be held again for the scheduler
            // and the loop's condition, and also at the end, because the guard unlocks it on the
            // way out.
            w.kern->kern_lock.unlock();
            w.cpu->run(100000);
            w.kern->kern_lock.lock();
            w.kern->get_thread_scheduler()->reschedule();
        }
    }
};

std::vector<u8> le(std::initializer_list<u32> words) { return words_to_bytes(words); }
// Writes the low byte first, as Thumb code lies in memory: 0xB540 becomes 40 B5.
std::vector<u8> halves(std::initializer_list<u16> hs) {
    std::vector<u8> out;
    for (u16 h : hs) {
        out.push_back(static_cast<u8>(h));
        out.push_back(static_cast<u8>(h >> 8));
    }
    return out;
}

TEST(library_patching, trampolines_and_the_fixed_address_patches_are_byte_exact) {
    patch_world p;
    ASSERT_TRUE(p.w.is_dynarmic()) << "the Dynarmic backend could not be made";
    ASSERT_TRUE(p.disp->patch_libraries(u"Z:\\Sys\\Bin\\libgles_cm.dll", LIBGLES_CM_PATCH_INFOS.data(),
                                        LIBGLES_CM_PATCH_INFOS.size()));
    kernel::codeseg *seg = p.w.find_codeseg("libgles_cm.dll");
    ASSERT_NE(seg, nullptr);
    EXPECT_TRUE(seg->is_patched());
    EXPECT_TRUE(seg->is_entry_point_disabled());
    // A trampoline is three words, 12 bytes, and 175 exports are patched.
    EXPECT_EQ(p.disp->get_trampoline_offset(), 175u * 12);

    // Ordinal n's trampoline is the n-th, and the export leads to it.
    for (u32 ord : {1u, 0x1Fu, 175u}) {
        SCOPED_TRACE(ord);
        const u32 tramp = p.tramp_base() + (ord - 1) * 12;
        EXPECT_EQ(seg->lookup_no_relocate(ord), tramp);
        const u32 number = 0x10FF + ord;
        // The first two words are a supervisor call, 0xEFC10001, and BX LR. The third is data, the
        // dispatch number, so the number can be read at the trampoline's address + 8, as later
        // tests do.
        std::vector<u8> want = {0x01, 0x00, 0xC1, 0xEF, 0x1E, 0xFF, 0x2F, 0xE1};
        const auto n = le({number});
        want.insert(want.end(), n.begin(), n.end());
        EXPECT_EQ(p.bytes(tramp, 12), want);
    }
    // glClear's own trampoline, byte for byte.
    EXPECT_EQ(p.bytes(p.tramp_base() + 0x1E * 12, 12),
              (std::vector<u8>{0x01, 0x00, 0xC1, 0xEF, 0x1E, 0xFF, 0x2F, 0xE1, 0x1E, 0x11, 0x00, 0x00}));

    // ARM functions get LDR PC, [PC, #-4] and the address. Thumb functions with up to four
    // arguments get PUSH {r6, lr}; LDR r6, [pc, #4]; BLX r6; POP {r6, pc}. That push moves SP by 8
    // bytes, which would misplace arguments passed on the stack, so the six-argument functions use
    // a veneer that leaves SP and LR alone.
    struct patch_case {
        const char *what;
        u32 ordinal;
        std::vector<u8> want; // from the function's first byte, trampoline address as 0
        // Follows from how Thumb loads count from PC, the instruction's address + 4 rounded down
        // to a word. The LDR is 2 bytes in: at a word boundary PC is 6, rounded to 4, and 4 more
        // gives 8. Two bytes past a boundary, 6 is already on a word, so the address sits at 10.
        u32 tramp_at;         // where the trampoline's address sits
    };
    // The veneer is BX PC, a filler, then the ARM jump and its address. BX PC must itself lie on a
    // word boundary to land on the ARM code, so the form for a function off a word starts with one
    // more filler, 0x46C0, and its address moves from 8 to 10.
    const std::vector<patch_case> cases = {
        {"ARM", 1, le({0xE51FF004, 0}), 4},
        {"Thumb at a word", 0x1F, halves({0xB540, 0x4E01, 0x47B0, 0xBD40, 0, 0}), 8},
        {"Thumb off a word", 0x26, halves({0xB540, 0x4E01, 0x47B0, 0xBD40, 0, 0, 0}), 10},
        {"veneer off a word", 0x41, halves({0x46C0, 0x4778, 0x46C0, 0xF004, 0xE51F, 0, 0}), 10},
        {"veneer at a word", 0x62, halves({0x4778, 0x46C0, 0xF004, 0xE51F, 0, 0}), 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 tramp = p.tramp_base() + (c.ordinal - 1) * 12;
        std::vector<u8> want = c.want;
        // The trampoline's address is known only at run time, so it is copied over the zeros.
        // memcpy is used because the offset 10 is not a multiple of 4.
        std::memcpy(want.data() + c.tramp_at, &tramp, 4);
        EXPECT_EQ(p.bytes(p.export_addr(c.ordinal) & ~1u, static_cast<u32>(want.size())), want);
        // The word after the patch, inside the function, is its own code still.
        const u32 offset = (gles_cm_exports()[c.ordinal - 1] & ~1u) + static_cast<u32>(want.size());
        // Checks only where the next word is the MOV of a pair and still in the same slot. The ARM
        // patch ends 8 bytes in and is checked; the 12-byte forms end on a BX LR, and the 14-byte
        // ones end at the next slot.
        if (offset % 8 == 0 && offset % slot != 0) {
            EXPECT_EQ(p.bytes(p.gles_cm_code_at + offset, 4), le({0xE3A00000}));
        }
    }
}

// Calls one export of libgles_cm.dll from ARM code with r0 to r3 and stack
// words, as a program linked to the function's address would.
std::vector<u32> call_export(u32 target, const std::vector<u32> &regs, const std::vector<u32> &stack) {
    std::vector<u32> prog;
    // Loads any 32-bit value without a literal pool: LDR rd, [pc, #0] reads the word two
    // instructions on, and the branch between them jumps over that word.
    auto load = [&](u32 rd, u32 value) { prog.insert(prog.end(), {0xE59F0000 | (rd << 12), 0xEA000000, value}); };
    const u32 words = static_cast<u32>(stack.size());
    if (words) {
        // Makes room for the stack arguments. The size goes straight into the instruction's 8-bit
        // immediate, so this encoding holds for at most 63 words.
        prog.push_back(0xE24DD000 | (words * 4));
        for (u32 i = 0; i < words; ++i) {
            load(12, stack[i]);
            // STR r12, [sp, #i * 4]: the fifth argument ends up at the lowest address, where the
            // callee looks for it. This comes before r0 to r3 are loaded, and r12 is free to use
            // as scratch.
            prog.push_back(0xE58DC000 | (i * 4));
        }
    }
    prog.push_back(0xE1A0800D); // mov r8, sp: the caller's SP, to compare after
    for (u32 r = 0; r < regs.size(); ++r) {
        load(r, regs[r]);
    }
    // BLX takes the state from bit 0 of the target, so the same sequence calls ARM and Thumb
    // exports.
    load(12, target);
    prog.push_back(0xE12FFF3C); // blx r12
    prog.push_back(0xE1A0900D); // mov r9, sp
    // r4, r8 and r9 are registers a callee must preserve, and nothing after this changes them, so
    // the test can read them from the CPU once the thread has gone.
    prog.push_back(0xE1A04000); // mov r4, r0
    if (words) {
        prog.push_back(0xE28DD000 | (words * 4));
    }
    prog.push_back(0xEF000000u | svc_exit);
    // A branch to itself, so that execution cannot run on into whatever follows if the exit call
    // comes back.
    prog.push_back(0xEAFFFFFE);
    return prog;
}

TEST(library_patching, patched_fixed_address_functions_reach_dispatch_and_return_to_their_caller) {
    struct call_case {
        const char *what;
        u32 ordinal;
        std::vector<u32> regs;
        std::vector<u32> stack;
        std::vector<u64> args;
    };
    const std::vector<call_case> cases = {
        {"ARM glActiveTexture", 0x1119 - 0x10FF, {0x84C0}, {}, {0x84C0}},
        {"Thumb glClear", 0x1F, {0x4100}, {}, {0x4100}},
        {"Thumb glColor4f off a word", 0x26, {1, 2, 3, 4}, {}, {1, 2, 3, 4}},
        {"veneer glFrustumf, stack words", 0x41, {1, 2, 3, 4}, {5, 6}, {1, 2, 3, 4, 5, 6}},
        {"veneer glOrthof at a word", 0x62, {11, 12, 13, 14}, {15, 16}, {11, 12, 13, 14, 15, 16}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new world for each case, with libgles_cm.dll as the only library, so no patch or
        // thread carries over.
        patch_world p(false);
        ASSERT_TRUE(p.w.is_dynarmic()) << "the Dynarmic backend could not be made";
        ASSERT_TRUE(p.disp->patch_libraries(u"Z:\\Sys\\Bin\\libgles_cm.dll", LIBGLES_CM_PATCH_INFOS.data(),
                                            LIBGLES_CM_PATCH_INFOS.size()));
        // The recorded calls are shared by the whole test program, so they are cleared before each
        // run.
        probe_calls.clear();
        probe_result = 0;
        p.run(call_export(p.export_addr(c.ordinal), c.regs, c.stack));
        ASSERT_EQ(probe_calls.size(), 1u);
        EXPECT_EQ(probe_calls[0], c.args);
        EXPECT_EQ(p.w.cpu->get_reg(9), p.w.cpu->get_reg(8)) << "the caller's stack as it left it";
        // In all the cases the first argument is not zero, so a result of 0 written to r0 would be
        // noticed.
        EXPECT_EQ(p.w.cpu->get_reg(4), c.regs[0]) << "nothing returned: r0 as the caller set it";
    }
}

TEST(library_patching, libraries_patched_by_os_version_and_setting) {
    const std::vector<std::string> none;
    const std::vector<std::string> first_gen_gl = {"Z:\\System\\Libs\\SysUtil.dll", "Z:\\System\\Libs\\libgles_cm.dll"};
    const std::vector<std::string> first_gen = {"Z:\\System\\Libs\\SysUtil.dll"};
    const std::vector<std::string> gl = {"Z:\\Sys\\Bin\\libgles_cm.dll", "Z:\\Sys\\Bin\\libegl.dll",
                                         "Z:\\Sys\\Bin\\libglesv1_cm.dll", "Z:\\Sys\\Bin\\libglesv2.dll"};
    const std::vector<std::string> vg = {"Z:\\Sys\\Bin\\libopenvg.dll", "Z:\\Sys\\Bin\\libopenvgu.dll"};
    // Takes the first list by value, so joining leaves the shared lists unchanged.
    auto cat = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> featmgr = {"Z:\\Sys\\Bin\\FEATMGR.DLL"};
    struct version_case {
        int ver;
        std::vector<std::string> on, off;
    };
    const std::vector<version_case> cases = {
        {1, first_gen_gl, first_gen}, {2, first_gen_gl, first_gen}, {3, first_gen_gl, first_gen},
        {4, first_gen_gl, first_gen}, {5, first_gen_gl, first_gen}, {6, first_gen_gl, first_gen},
        {7, none, none},              {8, none, none},
        {9, cat(featmgr, gl), featmgr},           {10, gl, none},      {11, gl, none},
        {12, gl, none},      {13, cat(gl, vg), vg}, {14, cat(gl, vg), vg},
    };
    std::size_t most = 0;
    for (const auto &c : cases) {
        for (bool setting : {true, false}) {
            SCOPED_TRACE(std::to_string(c.ver) + (setting ? " on" : " off"));
            std::vector<std::string> got;
            std::size_t exports = 0;
            for (const auto &lib : libraries::libraries_to_patch(c.ver, setting)) {
                got.push_back(lib.path);
                exports += lib.count;
            }
            // Compares the paths in order, so the sequence in which libraries are patched is
            // checked too, not just which ones.
            EXPECT_EQ(got, setting ? c.on : c.off);
            most = std::max(most, exports);
        }
    }
    EXPECT_EQ(most, 599u) << "the most exports one version patches";
}

TEST(library_patching, register_functions_patches_every_library_of_the_version_the_setting_allows) {
    const std::vector<std::pair<int, bool>> cases = {{6, true}, {6, false}, {9, true},  {9, false},
                                                     {12, true}, {12, false}, {13, true}, {13, false}};
    for (const auto &[ver, setting] : cases) {
        SCOPED_TRACE(std::to_string(ver) + (setting ? " on" : " off"));
        patch_world p(true, ver);
        ASSERT_TRUE(p.w.is_dynarmic()) << "the Dynarmic backend could not be made";
        // Has to be set before patch_all, where the choice of libraries takes effect.
        p.w.settings.enable_hw_gles1 = setting;
        p.patch_all();
        const auto wanted = libraries::libraries_to_patch(ver, setting);
        std::size_t exports = 0;
        // Goes through the full list rather than the wanted one, so a library the setting excludes
        // is checked to be unpatched. It may also have no code segment at all.
        for (const auto &lib : libraries::libraries_to_patch(ver, true)) {
            const std::string path = lib.path;
            const std::string name = path.substr(path.rfind('\\') + 1);
            SCOPED_TRACE(name);
            const bool want = std::any_of(wanted.begin(), wanted.end(),
                                          [&](const auto &l) { return std::string(l.path) == path; });
            kernel::codeseg *seg = p.find_codeseg_any_case(name);
            EXPECT_EQ(seg != nullptr && seg->is_patched(), want);
            if (want && seg) {
                exports += lib.count;
                // Every redirected export leads into the trampoline chunk.
                const u32 first = seg->lookup_no_relocate(lib.infos[0].ordinal);
                EXPECT_GE(first, p.tramp_base());
                EXPECT_LT(first, p.tramp_base() + trampoline_chunk_size);
                EXPECT_EQ(p.bytes(first + 8, 4), le({lib.infos[0].dispatch_number}));
            }
        }
        // The total proves that the excluded libraries used no trampolines: the offset is 12 bytes
        // for each export of the wanted ones and nothing more.
        EXPECT_EQ(p.disp->get_trampoline_offset(), exports * 12);
        if (setting && ver == 12) {
            // libegl.dll ordinal 7 names a number with no row: it still gets
            // its trampoline and export.
            kernel::codeseg *egl = p.w.find_codeseg("libegl.dll");
            const u32 tramp = egl->lookup_no_relocate(7);
            EXPECT_EQ(p.bytes(tramp + 8, 4), le({0x11B0}));
        }
    }
}

TEST(library_patching, name_look_ups_reuse_patched_trampolines_and_make_one_per_other_name) {
    patch_world p;
    ASSERT_TRUE(p.w.is_dynarmic()) << "the Dynarmic backend could not be made";
    // The look-ups below go by the names in the real table, so the probe rows are replaced first.
    p.disp->use_table(&dispatch_funcs());
    ASSERT_TRUE(p.disp->patch_libraries(u"Z:\\Sys\\Bin\\libgles_cm.dll", LIBGLES_CM_PATCH_INFOS.data(),
                                        LIBGLES_CM_PATCH_INFOS.size()));
    ASSERT_TRUE(p.disp->patch_libraries(u"Z:\\Sys\\Bin\\libegl.dll", LIBEGL_PATCH_INFOS.data(),
                                        LIBEGL_PATCH_INFOS.size()));
    const u32 used = p.disp->get_trampoline_offset();

    // The first library that redirected eglSwapBuffers keeps its trampoline.
    const u32 from_gles = p.w.find_codeseg("libgles_cm.dll")->lookup_no_relocate(0x1115 - 0x10FF);
    const u32 from_egl = p.w.find_codeseg("libegl.dll")->lookup_no_relocate(30);
    ASSERT_NE(from_gles, from_egl);
    EXPECT_EQ(p.disp->lookup_dispatcher_function_by_symbol("eglSwapBuffers"), from_gles);
    EXPECT_EQ(p.disp->get_trampoline_offset(), used);

    // A name no library exported: one trampoline, on the first look-up.
    const u32 mipmap = p.disp->lookup_dispatcher_function_by_symbol("glGenerateMipmap");
    EXPECT_EQ(mipmap, p.tramp_base() + used);
    EXPECT_EQ(p.bytes(mipmap + 8, 4), le({0x11D7}));
    EXPECT_EQ(p.disp->lookup_dispatcher_function_by_symbol("glGenerateMipmap"), mipmap);
    EXPECT_EQ(p.disp->lookup_dispatcher_function_by_symbol("vgImageSubData"), mipmap + 12);
    // The second new trampoline starts at mipmap + 12 and its number is 8 bytes in, hence 20.
    EXPECT_EQ(p.bytes(mipmap + 20, 4), le({0x141F}));
    const u32 after = p.disp->get_trampoline_offset();
    // Two names were new, at 12 bytes each. The repeated look-up of glGenerateMipmap added
    // nothing.
    EXPECT_EQ(after, used + 24);

    // Letter case counts, and so does the whole name.
    for (const char *name : {"glgenerateMipmap", "GLCLEAR", "glClea", "glClearX", "vgNothing", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(p.disp->lookup_dispatcher_function_by_symbol(name), 0u);
    }
    EXPECT_EQ(p.disp->lookup_dispatcher_function_by_symbol(nullptr), 0u);
    EXPECT_EQ(p.disp->get_trampoline_offset(), after) << "failed look-ups write nothing";
}

std::string guest_string(patch_world &p, u32 addr) {
    std::string out;
    // Stops at the NUL or at the first byte that cannot be read, so a bad address gives a short or
    // empty string rather than a failure here.
    for (char c = 0; p.w.mem->read(addr, &c, 1) && c != 0; ++addr) {
        out.push_back(c);
    }
    return out;
}

TEST(library_patching, identity_strings_are_registered_once_and_packed) {
    patch_world p(false);
    ASSERT_TRUE(p.w.is_dynarmic()) << "the Dynarmic backend could not be made";
    EXPECT_EQ(p.disp->retrieve_static_string(0x1F00), 0u) << "nothing before the first driver";
    p.disp->set_graphics_driver(nullptr);

    const u32 base = p.disp->get_static_data_chunk()->base(nullptr);
    const u32 vendor = p.disp->retrieve_static_string(0x1F00);
    EXPECT_EQ(vendor, base);
    EXPECT_EQ(guest_string(p, vendor), "IMAGINATION TECHNOLOGIES TAVRIN");
    // The vendor string has 31 characters, and its NUL makes 32.
    EXPECT_EQ(p.disp->retrieve_static_string(0x1F01), vendor + 32) << "right after the NUL";
    const std::vector<std::pair<u32, std::string>> strings = {
        {0x1F01, "POWERVR TAVRIN"},
        {0x1F02, "OpenGL ES-CM 1.1 POWERVR (TAVRIN IMPLEMENTATION)"},
        {0x1F03, get_es1_extensions(nullptr)},
        {0x1F06, "OpenGL ES 2.0 POWERVR (TAVRIN IMPLEMENTATION)"},
        {0x1F07, get_es2_extensions(nullptr)},
        {0x8B8C, "OpenGL ES GLSL ES 1.00"},
        {0x3054, "1.4"},
        {0x3055, "EGL_KHR_create_context EGL_NOK_resource_profiling2"},
        {0x308D, "OpenGL_ES OpenVG"},
        {0x2301, "gnuVG (modified for TAVRIN)"},
        {0x2302, "1.1"},
        {0x2303, ""},
    };
    for (const auto &[id, text] : strings) {
        SCOPED_TRACE(id);
        EXPECT_EQ(guest_string(p, p.disp->retrieve_static_string(id)), text);
    }
    EXPECT_EQ(get_es1_extensions(nullptr).find("anisotropic"), std::string::npos);
    const u32 empty = p.disp->retrieve_static_string(0x2303);
    EXPECT_NE(empty, 0u);
    EXPECT_EQ(p.bytes(empty, 1), std::vector<u8>{0});

    // A second driver registers nothing again, and a taken id is refused.
    p.disp->set_graphics_driver(nullptr);
    // The same address as before shows that the strings were not written again at a new place.
    EXPECT_EQ(p.disp->retrieve_static_string(0x1F00), vendor);
    EXPECT_EQ(p.disp->add_static_string(0x1F00, "other"), 0u);
    EXPECT_EQ(guest_string(p, vendor), "IMAGINATION TECHNOLOGIES TAVRIN");
    const u32 fresh = p.disp->add_static_string(0x7777, "x");
    // Also shows that neither the second driver nor the refused string took any room in the chunk.
    EXPECT_EQ(fresh, empty + 1) << "the next string starts after the last NUL";
}

} // namespace
} // namespace tavrin::dispatch::test
