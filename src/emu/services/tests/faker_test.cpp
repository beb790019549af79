// Guest call chains: the emitted trampoline against the assembler and
// capstone, and chains run on the JIT in a hidden process that loads a
// test-kit euser.dll exporting ordinals 196 and 1360.

#include "support/guest_program.h"
#include "support/log_capture.h"

#include <services/faker.h>

#include <common/armemitter/armx_emitter.h>
#include <guestkit/e32.h>
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// The routine as its listing gives it; the one-register PUSH and POP are
// the block store and load forms the emitter writes (not gas's STR and LDR).
const char *const trampoline_listing = R"(
    .syntax unified
    .arm
    .text
start:
    mov r0, #4
    mov r1, #13
    add r11, pc, #184
    ldr r12, [r11, #4]
    stmdb sp!, {r11}
    blx r12
    ldr r12, [r11, #8]
    blx r12
    ldmia sp!, {r11}
    ldr r11, [r11]
    svc #0x800000
    b word
    .word 0, 0, 0, 0
word:
    svc #0xff
    ldr r12, [r11]
    ldr r0, [r11, #4]
    ldr r1, [r11, #8]
    ldr r2, [r11, #12]
    ldr r3, [r11, #16]
    stmdb sp!, {r11}
    blx r12
    ldmia sp!, {r11}
    b word
    .space 280 - (. - start)
)";

struct tool_run {
    int status = -1;
    std::string output;
};

tool_run run_tool(const std::string &command) {
    tool_run out;
    FILE *p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.output.append(buf, n);
    }
    const int rc = ::pclose(p);
    out.status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
    return out;
}

bool have_tool(const std::string &name) { return run_tool("command -v " + name + " >/dev/null").status == 0; }

struct scratch_dir {
    fs::path path;
    scratch_dir() {
        path = fs::temp_directory_path() / ("faker_test_" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~scratch_dir() { fs::remove_all(path); }
    std::string file(const std::string &name) const { return (path / name).string(); }
};

std::array<u8, service::trampoline::size> emitted() {
    std::array<u8, service::trampoline::size> block{};
    service::trampoline::emit(block);
    return block;
}

TEST(faker_trampoline, emitted_bytes_equal_the_assembled_listing) {
    if (!have_tool("arm-none-eabi-as") || !have_tool("arm-none-eabi-objcopy")) {
        GTEST_SKIP() << "arm-none-eabi-as or arm-none-eabi-objcopy is not installed";
    }
    scratch_dir dir;
    std::ofstream(dir.file("trampoline.s")) << trampoline_listing;
    const tool_run built = run_tool("arm-none-eabi-as -march=armv5te -o '" + dir.file("trampoline.o") + "' '" +
                                    dir.file("trampoline.s") + "' && arm-none-eabi-objcopy -O binary -j .text '" +
                                    dir.file("trampoline.o") + "' '" + dir.file("trampoline.bin") + "'");
    ASSERT_EQ(built.status, 0) << built.output;
    std::ifstream in(dir.file("trampoline.bin"), std::ios::binary);
    const std::vector<u8> expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto block = emitted();
    ASSERT_EQ(expected.size(), block.size());
    for (std::size_t i = 0; i < block.size(); i += 4) {
        u32 want = 0, got = 0;
        std::memcpy(&want, expected.data() + i, 4);
        std::memcpy(&got, block.data() + i, 4);
        EXPECT_EQ(got, want) << "word at 0x" << std::hex << i;
    }
}

TEST(faker_trampoline, disassembles_to_the_listing_with_no_host_address_inside) {
    const auto block = emitted();
    // No host address enters guest memory: the words before the trampoline
    // word and the data words stay 0 until a process fills the latter.
    for (u32 i = 0x30; i < 0x40; ++i) {
        EXPECT_EQ(block[i], 0) << "byte 0x" << std::hex << i;
    }
    for (u32 i = 0x68; i < block.size(); ++i) {
        EXPECT_EQ(block[i], 0) << "byte 0x" << std::hex << i;
    }

    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    scratch_dir dir;
    {
        std::ofstream out(dir.file("code.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char *>(block.data()), 0x68);
    }
    const tool_run dis =
        run_tool(python + " '" + TAVRIN_TEST_DATA_DIR + "/faker_disasm.py' '" + dir.file("code.bin") + "'");
    if (dis.status == 77 || dis.status == 127) {
        GTEST_SKIP() << "python3-capstone is not installed";
    }
    ASSERT_EQ(dis.status, 0) << dis.output;
    std::vector<std::string> lines;
    std::istringstream text(dis.output);
    for (std::string line; std::getline(text, line);) {
        // The zero words in between are not instructions of the routine.
        const u32 at = static_cast<u32>(std::stoul(line.substr(0, line.find(' ')), nullptr, 16));
        if (at < 0x30 || at >= 0x40) {
            lines.push_back(line);
        }
    }
    const std::vector<std::string> listing = {
        "0x00 mov r0, #4", "0x04 mov r1, #0xd", "0x08 add fp, pc, #0xb8",
        "0x0c ldr ip, [fp, #4]", "0x10 stmdb sp!, {fp}", "0x14 blx ip",
        "0x18 ldr ip, [fp, #8]", "0x1c blx ip", "0x20 ldm sp!, {fp}",
        "0x24 ldr fp, [fp]", "0x28 svc #0x800000", "0x2c b #0x40",
        "0x40 svc #0xff", "0x44 ldr ip, [fp]", "0x48 ldr r0, [fp, #4]",
        "0x4c ldr r1, [fp, #8]", "0x50 ldr r2, [fp, #0xc]", "0x54 ldr r3, [fp, #0x10]",
        "0x58 stmdb sp!, {fp}", "0x5c blx ip", "0x60 ldm sp!, {fp}",
        "0x64 b #0x40",
    };
    EXPECT_EQ(lines, listing);
}

// euser.dll of the test: every export returns at once but for
//   1360: r0 + r1;  196: r0 * 2 (so the start-up order shows in r0);
//   1: r0 * 10 + r1;  2: stores r1 at [r0] and returns it.
constexpr u32 ordinal_combine = 1;
constexpr u32 ordinal_store = 2;
constexpr u32 code_base = 0x8000;

std::vector<u8> test_euser_image() {
    using namespace common::armgen;
    std::vector<u8> code(64, 0);
    armx_emitter e(code.data());
    const auto at = [&]() { return code_base + static_cast<u32>(e.get_code_pointer() - code.data()); };
    const u32 plain_return = at();
    e.B(R14);
    const u32 add_args = at();
    e.ADD(R0, R0, R1);
    e.B(R14);
    const u32 twice = at();
    e.ADD(R0, R0, R0);
    e.B(R14);
    const u32 combine = at();
    e.MOV(R2, 10);
    e.MUL(R0, R0, R2);
    e.ADD(R0, R0, R1);
    e.B(R14);
    const u32 store = at();
    e.STR(R1, R0, 0);
    e.MOV(R0, R1);
    e.B(R14);
    code.resize(at() - code_base);

    guestkit::e32_content c;
    c.uid1 = 0x10000079;
    c.uid2 = 0x1000008D;
    c.uid3 = 0x100039E5;
    c.code_base = code_base;
    c.code = code;
    c.exports.assign(service::trampoline::euser_first_ordinal, plain_return);
    c.exports[service::trampoline::euser_first_ordinal - 1] = add_args;
    c.exports[service::trampoline::euser_second_ordinal - 1] = twice;
    c.exports[ordinal_combine - 1] = combine;
    c.exports[ordinal_store - 1] = store;
    guestkit::e32_options o;
    o.dll = true;
    return guestkit::write_e32(c, o).bytes;
}

// The kernel's program world on the JIT with the test's euser.dll on C:.
struct faker_world {
    tavrin::test::log_capture log;
    kernel::test::program_world w;

    explicit faker_world(mem::mem_model_type model = mem::mem_model_type_multiple)
        : w(12, arm_emulator_dynarmic, model) {
        // With every thread waiting, the run must end rather than idle.
        w.settings.cpu_load_save = false;
        w.put_c("sys/bin/euser.dll", test_euser_image());
        w.restart();
    }

    std::unique_ptr<service::faker> make(const std::string &name, u32 uid) {
        return std::make_unique<service::faker>(w.kern.get(), w.lm(), name, uid);
    }

    kernel::codeseg *euser() { return w.lm()->load(guest_path(u"euser.dll")); }
    u32 export_in(service::faker &f, u32 ordinal) { return euser()->lookup(f.process(), ordinal); }
    u32 routine_in(service::faker &f) {
        auto *seg = w.kern->get_by_name_and_type<kernel::codeseg>(service::trampoline::segment_name,
                                                                  kernel::object_type::codeseg);
        return seg ? seg->get_code_run_addr(f.process()) : 0;
    }
};

// What the callbacks of a chain saw, in order.
struct journal {
    std::vector<std::string> seen;
    u32 temp_guest = 0;
};

void note(service::faker *f, void *j, const char *what) {
    auto *jr = static_cast<journal *>(j);
    std::string line = std::string(what) + " " + std::to_string(f->get_native_return_value());
    if (u8 *temp = f->get_last_temporary_argument_impl(0)) {
        u32 value = 0;
        std::memcpy(&value, temp, 4);
        line += " temp " + std::to_string(value);
    }
    jr->seen.push_back(line);
}

#define REQUIRE_JIT(fw)                                                                                             \
    do {                                                                                                            \
        if (!(fw).w.is_dynarmic()) {                                                                                \
            FAIL() << "the Dynarmic backend could not be made";                                                     \
        }                                                                                                           \
    } while (0)

TEST(faker_chain, a_callback_and_two_guest_calls_run_in_order_after_one_signal) {
    faker_world fw;
    REQUIRE_JIT(fw);
    auto f = fw.make("Probe", 0xE0002001);
    ASSERT_TRUE(f->main_thread()) << fw.log.text();
    EXPECT_EQ(f->main_thread()->name(), "Probe_HLETHread");
    const u32 routine = fw.routine_in(*f);
    ASSERT_NE(routine, 0u);

    // Start-up: export 1360 (4, 13), then 196 on its result; then the wait.
    fw.w.run();
    kernel::thread *t = f->main_thread();
    EXPECT_EQ(t->state, kernel::thread_state::wait_fast_sema);
    EXPECT_EQ(t->ctx.cpu_registers[15], routine + service::trampoline::wait_offset + 4);
    EXPECT_EQ(f->get_native_return_value(), (4u + 13u) * 2u);
    EXPECT_EQ(t->request_count(), -1);
    u32 control_words[3] = {};
    ASSERT_TRUE(f->process()->read_u32(routine + 200, control_words[0]));
    ASSERT_TRUE(f->process()->read_u32(routine + 204, control_words[1]));
    ASSERT_TRUE(f->process()->read_u32(routine + 208, control_words[2]));
    EXPECT_EQ(control_words[0], f->control_chunk()->base(f->process()));
    EXPECT_EQ(control_words[1], fw.export_in(*f, 1360));
    EXPECT_EQ(control_words[2], fw.export_in(*f, 196));

    journal j;
    f->then(&j, [](service::faker *fk, void *u) { note(fk, u, "first"); });
    f->then(ptr<void>(fw.export_in(*f, ordinal_combine)), 7, 1);
    f->then(&j, [](service::faker *fk, void *u) { note(fk, u, "between"); });
    u8 *temp_host = nullptr;
    j.temp_guest = f->new_temporary_argument_with_size(4, &temp_host);
    ASSERT_NE(j.temp_guest, 0u);
    f->then(ptr<void>(fw.export_in(*f, ordinal_store)), j.temp_guest, 0x2A);
    f->then(&j, [](service::faker *fk, void *u) { note(fk, u, "last"); });
    // One signal woke the waiting thread; the second call added none.
    EXPECT_EQ(t->request_count(), 0);
    EXPECT_TRUE(j.seen.empty()) << "nothing runs before the thread does";

    fw.w.run();
    const std::vector<std::string> want = {"first 34", "between 71", "last 42 temp 42"};
    EXPECT_EQ(j.seen, want) << fw.log.text();
    // The empty chain sent the thread back to its wait.
    EXPECT_EQ(t->state, kernel::thread_state::wait_fast_sema);
    EXPECT_EQ(t->ctx.cpu_registers[15], routine + service::trampoline::wait_offset + 4);
    EXPECT_EQ(t->request_count(), -1);
    EXPECT_EQ(f->head()->kind, service::faker::chain::empty);
    EXPECT_FALSE(fw.log.contains("Unable to find jump")) << fw.log.text();

    // A later call wakes it again and runs on its own.
    f->then(ptr<void>(fw.export_in(*f, ordinal_combine)), 3, 9);
    fw.w.run();
    EXPECT_EQ(f->get_native_return_value(), 39u);
    EXPECT_EQ(t->state, kernel::thread_state::wait_fast_sema);
}

class faker_models : public ::testing::TestWithParam<mem::mem_model_type> {};

TEST_P(faker_models, a_second_faker_reuses_the_code_segment_in_its_own_process) {
    faker_world fw(GetParam());
    REQUIRE_JIT(fw);
    // Both made before either thread starts: the shared routine's data words
    // are then the second's when the first thread reads them.
    auto first = fw.make("ProbeOne", 0xE0002001);
    auto second = fw.make("ProbeTwo", 0xE0002002);
    fw.w.run();
    ASSERT_TRUE(first->main_thread() && second->main_thread()) << fw.log.text();
    ASSERT_NE(first->process(), second->process());

    int segments = 0;
    kernel::codeseg *seg = nullptr;
    for (const auto &obj : fw.w.kern->list(kernel::object_type::codeseg)) {
        if (obj->name() == service::trampoline::segment_name) {
            ++segments;
            seg = dynamic_cast<kernel::codeseg *>(obj.get());
        }
    }
    EXPECT_EQ(segments, 1);
    ASSERT_TRUE(seg);
    // Made by the first: its UID stays.
    EXPECT_EQ(seg->get_uids(), std::make_tuple(0x1000007Au, 0u, 0xE0002001u));
    EXPECT_EQ(seg->get_code_size(), service::trampoline::size);
    const auto attached = seg->attached_processes();
    EXPECT_EQ(attached.size(), 2u);
    EXPECT_EQ(first->process()->get_codeseg(), seg);
    EXPECT_EQ(second->process()->get_codeseg(), seg);

    // Each thread's trampoline word reaches its own faker.
    first->then(ptr<void>(fw.export_in(*first, ordinal_combine)), 1, 2);
    second->then(ptr<void>(fw.export_in(*second, ordinal_combine)), 5, 6);
    fw.w.run();
    EXPECT_EQ(first->get_native_return_value(), 12u) << fw.log.text();
    EXPECT_EQ(second->get_native_return_value(), 56u) << fw.log.text();
    EXPECT_EQ(first->head()->kind, service::faker::chain::empty);
    EXPECT_EQ(second->head()->kind, service::faker::chain::empty);
    EXPECT_FALSE(fw.log.contains("Unable to find jump")) << fw.log.text();
}

INSTANTIATE_TEST_SUITE_P(faker_chain, faker_models,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible),
                         [](const auto &info) {
                             return std::string(info.param == mem::mem_model_type_multiple ? "multiple"
                                                                                           : "flexible");
                         });

TEST(faker_chain, walk_prepares_one_step_at_a_time) {
    faker_world fw;
    REQUIRE_JIT(fw);
    auto f = fw.make("Walker", 0xE0002003);
    ASSERT_TRUE(f->main_thread()) << fw.log.text();
    const auto *control = static_cast<const u8 *>(f->control_chunk()->host_base());
    const auto control_word = [&](int i) {
        u32 v = 0;
        std::memcpy(&v, control + 4 * i, 4);
        return v;
    };

    EXPECT_FALSE(f->walk()) << "an empty chain has nothing to run";
    int calls = 0;
    f->then(&calls, [](service::faker *, void *u) { ++*static_cast<int *>(u); });
    f->then(ptr<void>(0x1234), 1, 2);
    f->then(ptr<void>(0x5678), 3);
    f->then(ptr<void>(0x9ABC));

    // A callback first: the walk runs it alone.
    EXPECT_TRUE(f->walk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(control_word(0), 0u);
    const struct {
        u32 words[5];
    } steps[] = {{{0x1234, 1, 2, 0, 0}}, {{0x5678, 3, 0, 0, 0}}, {{0x9ABC, 0, 0, 0, 0}}};
    for (const auto &s : steps) {
        ASSERT_TRUE(service::faker_next_hook(f.get()));
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(control_word(i), s.words[i]) << "word " << i << " of the call to 0x" << std::hex << s.words[0];
        }
    }
    EXPECT_FALSE(f->walk());
    EXPECT_EQ(calls, 1);
}

TEST(faker_chain, temporaries_belong_to_the_call_they_were_made_for) {
    faker_world fw;
    REQUIRE_JIT(fw);
    auto f = fw.make("Temps", 0xE0002004);
    ASSERT_TRUE(f->main_thread()) << fw.log.text();
    const u32 chunk_base = f->control_chunk()->base(f->process());

    // Beyond the 3840-byte pool.
    EXPECT_EQ(f->new_temporary_argument_with_size(service::faker::control_size), 0u);

    u8 *a = nullptr;
    const u32 a_guest = f->new_temporary_argument_with_size(16, &a);
    ASSERT_NE(a_guest, 0u);
    EXPECT_GE(a_guest, chunk_base + service::faker::pool_offset);
    EXPECT_LT(a_guest, chunk_base + service::faker::control_size);
    EXPECT_EQ(a, static_cast<u8 *>(f->control_chunk()->host_base()) + (a_guest - chunk_base));
    f->then(ptr<void>(0x1000), a_guest);
    f->then(ptr<void>(0x2000));

    EXPECT_EQ(f->get_last_temporary_argument_impl(0), nullptr);
    ASSERT_TRUE(f->walk());
    EXPECT_EQ(f->get_last_temporary_argument_impl(0), a);
    EXPECT_EQ(f->get_last_temporary_argument_impl(1), nullptr);
    EXPECT_EQ(f->get_last_temporary_argument_impl(-1), nullptr);
    // Preparing the next call gives the block back to the pool.
    ASSERT_TRUE(f->walk());
    EXPECT_EQ(f->get_last_temporary_argument_impl(0), nullptr);
    u8 *again = nullptr;
    EXPECT_EQ(f->new_temporary_argument_with_size(16, &again), a_guest);
    EXPECT_EQ(again, a);
}

TEST(faker_chain, a_thread_outliving_its_faker_parks_in_the_wait) {
    faker_world fw;
    REQUIRE_JIT(fw);
    auto f = fw.make("Orphan", 0xE0002006);
    fw.w.run();
    kernel::thread *t = f->main_thread();
    ASSERT_TRUE(t) << fw.log.text();
    const u32 routine = fw.routine_in(*f);
    // Woken for a call that its faker no longer runs.
    f->then(ptr<void>(fw.export_in(*f, ordinal_combine)), 1, 1);
    f.reset();
    fw.w.run();
    EXPECT_EQ(t->state, kernel::thread_state::wait_fast_sema);
    EXPECT_EQ(t->ctx.cpu_registers[15], routine + service::trampoline::wait_offset + 4);
    EXPECT_FALSE(fw.log.contains("Unable to find jump")) << fw.log.text();
}

TEST(faker_chain, without_euser_no_process_runs) {
    tavrin::test::log_capture log;
    kernel::test::program_world w{12, arm_emulator_dynarmic, mem::mem_model_type_multiple};
    w.restart();
    service::faker f(w.kern.get(), w.lm(), "Lonely", 0xE0002005);
    EXPECT_EQ(f.main_thread(), nullptr);
    EXPECT_TRUE(log.contains("Faker Lonely cannot load euser.dll")) << log.text();
    EXPECT_EQ(w.kern->get_by_name_and_type<kernel::codeseg>(service::trampoline::segment_name,
                                                            kernel::object_type::codeseg),
              nullptr);
}

} // namespace
