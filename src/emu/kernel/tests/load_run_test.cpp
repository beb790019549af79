/*
 * Loads small hand-built ARM programs through the real loader and runs them to their exit, from C:
 * and from the ROM drive. The executable calls one export in each of two libraries and passes the
 * sum to a supervisor call, which run_world turns into the exit reason. One wrong relocation,
 * import slot or data copy changes that sum, so a single number checks the whole chain. Each test
 * prepares the drives, installs the exit call, spawns, and then alternates CPU slices with
 * rescheduling.
 */
#include "libmanager_world.h"

#include <kernel/scheduler.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::lm_world;
using tavrin::kernel::test::words_to_bytes;

namespace {

// Has to fit the 24-bit immediate of the ARM SVC instruction, because main_exe ORs it into
// 0xEF000000.
constexpr u32 svc_exit = 0x7F0001;
constexpr u32 code_base = 0x8000;
constexpr u32 data_base = 0x400000;

guest_path gp(const std::string &text) { return guest_path::from_utf8(text); }

guestkit::e32_options dll_options() {
    guestkit::e32_options o;
    o.dll = true;
    return o;
}

// Export 1 "bump": adds one to a .data word that starts at 40, returns it
// plus a .bss word that counts the calls. Each process has its own copy, so
// the first call in any process returns 41.
std::vector<u8> data_dll() {
    guestkit::e32_content c;
    c.uid1 = 0x10000079;
    c.uid2 = 0x1000008D;
    c.uid3 = 0xE0004001;
    c.code = words_to_bytes({0xE59F1028, 0xE5910000, 0xE2800001, 0xE5810000, 0xE59F201C, 0xE5923000, 0xE0800003,
                             0xE2833001, 0xE5823000, 0xE12FFF1E, 0xE3A00000, 0xE12FFF1E, data_base, data_base + 4});
    // The entry point is the eleventh word, apart from the export at the start, so attaching the
    // library does not count as a call of bump.
    c.entry = code_base + 0x28;
    c.data = words_to_bytes({40});
    // The .bss word follows the four bytes of .data, which is why the code refers to it as
    // data_base + 4.
    c.bss_size = 4;
    c.exports = {code_base};
    // The last two code words, at 0x30 and 0x34, hold link-time data addresses. These relocations
    // move them to where the process's data really lies.
    c.code_relocs = {{0x30, guestkit::reloc_kind::data}, {0x34, guestkit::reloc_kind::data}};
    return guestkit::write_e32(c, dll_options()).bytes;
}

// Export 1 "triple", code only.
const std::vector<u8> code_dll_text = words_to_bytes({0xE0800080, 0xE12FFF1E, 0xE3A00000, 0xE12FFF1E});

// With no data, .bss or relocations, nothing in the image depends on the process, and one code
// chunk can serve them all.
std::vector<u8> code_dll() {
    guestkit::e32_content c;
    c.uid1 = 0x10000079;
    c.uid2 = 0x1000008D;
    c.uid3 = 0xE0004002;
    c.code = code_dll_text;
    c.entry = code_base + 8;
    c.exports = {code_base};
    return guestkit::write_e32(c, dll_options()).bytes;
}

// Calls bump and triple through its import table, adds its own .data word
// (1) and .bss word (0) and exits with the sum: 3 * 41 + 1 = 124.
std::vector<u8> main_exe(const char *second_import = "lrcode.dll") {
    guestkit::e32_content c;
    c.uid1 = 0x1000007A;
    c.uid2 = 0x100039CE;
    c.uid3 = 0xE0004003;
    // The size of the code: 19 words of 4 bytes are 0x4C. The import table starts right behind it,
    // with one word for each imported function.
    constexpr u32 text = 0x4C;
    c.code = words_to_bytes({0xE59F4034, 0xE5944000, 0xE12FFF34, 0xE1A05000, 0xE59F4028, 0xE5944000, 0xE12FFF34,
                             0xE59F1020, 0xE5912000, 0xE0800002, 0xE59F1018, 0xE5912000, 0xE0800002,
                             0xEF000000 | svc_exit, 0xEAFFFFFE, code_base + text, code_base + text + 4, data_base,
                             data_base + 4});
    c.entry = code_base;
    c.data = words_to_bytes({1});
    c.bss_size = 4;
    // The order fixes the slots: lrdata.dll's export goes to 0x4C and the second library's to
    // 0x50. A caller can name a library that does not exist to make loading fail.
    c.imports = {{"lrdata.dll", {1}}, {second_import, {1}}};
    // The words at 0x3C and 0x40 point at the two import slots and so move with the code; those at
    // 0x44 and 0x48 move with the data.
    c.code_relocs = {{0x3C, guestkit::reloc_kind::code},
                     {0x40, guestkit::reloc_kind::code},
                     {0x44, guestkit::reloc_kind::data},
                     {0x48, guestkit::reloc_kind::data}};
    return guestkit::write_e32(c, guestkit::e32_options{}).bytes;
}

constexpr s32 expected_exit = 124;

// Asks for the Dynarmic backend, but the base class falls back to the mock core if that fails.
// Tests that execute guest code therefore check is_dynarmic first.
struct run_world : lm_world {
    run_world()
        : lm_world(12, true) {}

    // After the last change of drives: the library manager is remade then.
    void install_exit() {
        lm()->get_svc_table()[svc_exit] = hle::epoc_import_func{
            [](kernel_system *k, process *, arm::core *c) {
                // The guest leaves its sum in r0, which becomes the signed exit reason of the
                // calling thread.
                k->crr_thread()->kill(entity_exit_type::terminate, u"Exit", static_cast<s32>(c->get_reg(0)));
            },
            "exit"};
    }

    process *spawn(const std::string &path) {
        process *pr = kern->spawn_new_process(gp(path), u"", 0, 0);
        if (pr) {
            // The extra count keeps the process object readable after it has exited. A failed
            // spawn returns null and takes no count.
            pr->increase_access_count();
        }
        return pr;
    }

    // The system loop: run a slice, charge it, reschedule.
    void run(int max_steps = 100) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < max_steps; ++step) {
            // Remembered before the slice, because the guest may exit or be switched out
            // meanwhile, and the ticks belong to the thread that ran.
            thread *t = kern->crr_thread();
            // With no current thread nothing is left to run, which is the normal way out once both
            // processes have exited.
            if (!t) {
                break;
            }
            // The lock is free while guest code runs, so kernel work started from the guest can
            // take it. It must be held again before the scheduler is touched and before the guard
            // releases it.
            kern->kern_lock.unlock();
            cpu->run(100000);
            kern->kern_lock.lock();
            t->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
            kern->get_thread_scheduler()->reschedule();
        }
    }

    // The category is checked too, so a panic that happens to carry the same number does not pass
    // as a normal exit.
    static bool exited_with(process *pr, s32 reason) {
        return pr->exit_type == entity_exit_type::terminate && pr->exit_reason == reason &&
               pr->exit_category == u"Exit";
    }
};

} // namespace

TEST(load_run, exe_and_dlls_from_c_run_to_their_exit) {
    run_world w;
    ASSERT_TRUE(w.is_dynarmic()) << "the Dynarmic backend could not be made";
    w.put_c("sys/bin/lrdata.dll", data_dll());
    w.put_c("sys/bin/lrcode.dll", code_dll());
    w.put_c("sys/bin/lrmain.exe", main_exe());
    w.restart();
    // Must follow restart, which replaces the library manager together with its call table.
    w.install_exit();

    process *first = w.spawn("C:\\sys\\bin\\lrmain.exe");
    ASSERT_NE(first, nullptr);
    process *second = w.spawn("C:\\sys\\bin\\lrmain.exe");
    ASSERT_NE(second, nullptr);

    codeseg *data_seg = w.find_codeseg("lrdata.dll");
    codeseg *code_seg = w.find_codeseg("lrcode.dll");
    ASSERT_NE(data_seg, nullptr);
    ASSERT_NE(code_seg, nullptr);
    // One image each, whatever the number of processes.
    EXPECT_EQ(w.codeseg_count(), 3u);
    auto *code_first = code_seg->get_attach_record(first);
    auto *code_second = code_seg->get_attach_record(second);
    ASSERT_NE(code_first, nullptr);
    ASSERT_NE(code_second, nullptr);
    EXPECT_EQ(code_first->code_chunk, code_second->code_chunk);
    EXPECT_EQ(code_seg->get_code_run_addr(first), code_seg->get_code_run_addr(second));
    auto *data_first = data_seg->get_attach_record(first);
    auto *data_second = data_seg->get_attach_record(second);
    ASSERT_NE(data_first, nullptr);
    ASSERT_NE(data_second, nullptr);
    // The code of lrdata.dll contains the addresses of its data. As each process has its own data,
    // each needs its own relocated code as well.
    EXPECT_NE(data_first->code_chunk, data_second->code_chunk);
    EXPECT_NE(data_first->data_chunk, data_second->data_chunk);

    // The import table of the first process points at its own copy of bump.
    codeseg *exe = first->get_codeseg();
    u8 *exe_code = nullptr;
    const u32 exe_run = exe->get_code_run_addr(first, &exe_code);
    ASSERT_NE(exe_code, nullptr);
    EXPECT_EQ(tavrin::kernel::test::word_at(exe_code + 0x4C), data_seg->get_code_run_addr(first));
    EXPECT_EQ(tavrin::kernel::test::word_at(exe_code + 0x50), code_seg->get_code_run_addr(first));
    // The relocated word still points at the first import slot, now counted from the real run
    // address instead of 0x8000.
    EXPECT_EQ(tavrin::kernel::test::word_at(exe_code + 0x3C), exe_run + 0x4C);

    // Readies the main threads only; no guest instruction executes until w.run() starts the loop.
    first->run();
    second->run();
    w.run();
    EXPECT_TRUE(w.exited_with(first, expected_exit)) << first->exit_reason;
    EXPECT_TRUE(w.exited_with(second, expected_exit)) << second->exit_reason;
}

TEST(load_run, exe_and_dlls_from_the_rom_drive_run_to_their_exit) {
    run_world w;
    ASSERT_TRUE(w.is_dynarmic()) << "the Dynarmic backend could not be made";
    // The code-only library runs in place in the ROM; the others are files
    // stored in it.
    w.mount_rom({tavrin::kernel::test::file_item("\\sys\\bin\\lrmain.exe", main_exe()),
                 tavrin::kernel::test::file_item("\\sys\\bin\\lrdata.dll", data_dll()),
                 tavrin::kernel::test::xip_item("\\sys\\bin\\lrcode.dll", code_dll_text, {0}, 0xE0004002)});
    w.install_exit();

    process *first = w.spawn("Z:\\sys\\bin\\lrmain.exe");
    ASSERT_NE(first, nullptr);
    process *second = w.spawn("Z:\\sys\\bin\\lrmain.exe");
    ASSERT_NE(second, nullptr);
    codeseg *code_seg = w.find_codeseg("lrcode.dll");
    ASSERT_NE(code_seg, nullptr);
    const auto *placed = w.placed("\\sys\\bin\\lrcode.dll");
    ASSERT_NE(placed, nullptr);
    // Both processes run the code at its ROM address, so no copy was made in RAM.
    EXPECT_EQ(code_seg->get_code_run_addr(first), placed->code_address);
    EXPECT_EQ(code_seg->get_code_run_addr(second), placed->code_address);

    first->run();
    second->run();
    w.run();
    EXPECT_TRUE(w.exited_with(first, expected_exit)) << first->exit_reason;
    EXPECT_TRUE(w.exited_with(second, expected_exit)) << second->exit_reason;
}

TEST(load_run, missing_import_spawns_nothing_and_keeps_no_code) {
    run_world w;
    w.put_c("sys/bin/lrdata.dll", data_dll());
    w.put_c("sys/bin/lrmain.exe", main_exe("nothere.dll"));
    w.restart();
    // Counted beforehand, so processes that already exist do not disturb the comparison.
    const std::size_t processes = w.kern->list(object_type::process).size();
    EXPECT_EQ(w.spawn("C:\\sys\\bin\\lrmain.exe"), nullptr);
    EXPECT_EQ(w.kern->list(object_type::process).size(), processes);
    // The executable and lrdata.dll are both present, and only the second import fails. A count of
    // 0 shows that whatever was loaded on the way has been released.
    EXPECT_EQ(w.codeseg_count(), 0u);
}
