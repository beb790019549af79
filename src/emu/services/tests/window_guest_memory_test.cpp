// The window server's guest memory: its global chunk and allocator, and the
// thread code in its code chunk, read back with capstone, with the kit's
// euser.dll standing in for the firmware's and without one; and the guest
// thread an old direct-screen-access client gets from it.

#include "libmanager_world.h"
#include "window_world.h"

#include <services/context.h>
#include <services/window/classes/dsa.h>
#include <services/window/client.h>
#include <services/window/window.h>

#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/ipc.h>
#include <kernel/libmanager.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <services/window/window.h>

#include <guestkit/built_programs.h>

#include <capstone/capstone.h>
#include <mem/memory_system.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

struct disassembled {
    std::string text; // mnemonic and operands
    u32 address = 0;
    s64 pc_disp = 0; // of a pc-relative load
    u32 target = 0;  // of a branch
};

std::vector<disassembled> disassemble(const u8 *code, std::size_t size, u32 address) {
    csh handle = 0;
    std::vector<disassembled> out;
    if (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &handle) != CS_ERR_OK) {
        ADD_FAILURE() << "capstone cannot open ARM";
        return out;
    }
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn *insn = nullptr;
    const std::size_t count = cs_disasm(handle, code, size, address, 0, &insn);
    for (std::size_t i = 0; i < count; ++i) {
        disassembled d;
        d.text = std::string(insn[i].mnemonic) + " " + insn[i].op_str;
        d.address = static_cast<u32>(insn[i].address);
        const cs_arm &arm = insn[i].detail->arm;
        if (arm.op_count == 2 && arm.operands[1].type == ARM_OP_MEM && arm.operands[1].mem.base == ARM_REG_PC) {
            d.pc_disp = arm.operands[1].mem.disp * (arm.operands[1].subtracted ? -1 : 1);
        }
        if (arm.op_count == 1 && arm.operands[0].type == ARM_OP_IMM) {
            d.target = static_cast<u32>(arm.operands[0].imm);
        }
        out.push_back(d);
    }
    cs_free(insn, count);
    cs_close(&handle);
    return out;
}

// A kernel with a ROM; its euser.dll, when asked for, is the kit's
// library running in place, as the firmware's does.
struct kit_world {
    kernel::test::lm_world w;
    drivers::graphics_driver *none = nullptr;
    window_server *ws = nullptr;

    kit_world(int version, const char *euser_program) : w(version) {
        if (euser_program) {
            guestkit::rom_item item = kernel::test::xip_item(
                version <= 6 ? "\\system\\libs\\euser.dll" : "\\sys\\bin\\euser.dll", {}, {});
            item.program = guestkit::read_elf(std::string(TAVRIN_GUEST_DIR) + "/" + euser_program + ".elf");
            item.exports.assign(1210, "tk_unused");
            item.exports[604 - 1] = "tk_sync_wait_new";
            item.exports[1210 - 1] = "tk_sync_wait_old";
            w.mount_rom({item});
        }
        ws = w.kern->create<window_server>(nullptr, [this]() { return none; });
    }

    kernel::chunk *chunk(const std::string &name) {
        return w.kern->get_by_name_and_type<kernel::chunk>(name, kernel::object_type::chunk);
    }

    std::vector<disassembled> thread_code() {
        const address at = ws->sync_thread_code_address();
        kernel::chunk *code = chunk("WsCodeChunk");
        if (!code || at != code->base(nullptr)) {
            ADD_FAILURE() << "no code chunk, or the code is not at its start";
            return {};
        }
        // The code and its pool fit in 32 bytes; the zeros after it decode as ANDEQ.
        return disassemble(static_cast<const u8 *>(code->host_base()), 32, at);
    }
};

TEST(window_guest_memory, the_thread_code_calls_the_kit_export_with_its_argument) {
    struct row {
        int version;
        const char *program;
        u32 ordinal;
        u32 other;
    };
    const row rows[] = {{12, "euser_sync_v94", 604, 1210}, {5, "euser_sync_v80", 1210, 604}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.program);
        TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {std::string(r.program) + ".elf"});
        kit_world w(r.version, r.program);
        ASSERT_TRUE(w.ws->sync_thread_code_calls_export());
        kernel::codeseg *euser = w.w.lm()->load(guest_path::from_utf8("euser.dll"));
        ASSERT_NE(euser, nullptr);
        const u32 wanted = euser->lookup(nullptr, r.ordinal);
        ASSERT_NE(wanted, 0u);
        EXPECT_NE(wanted, euser->lookup(nullptr, r.other));

        const std::vector<disassembled> code = w.thread_code();
        ASSERT_GE(code.size(), 6u);
        EXPECT_EQ(code[0].text, "push {r4, lr}");
        EXPECT_EQ(code[1].text, "mov r4, r0");
        EXPECT_EQ(code[2].text, "mov r0, r4");
        EXPECT_EQ(code[3].text.rfind("ldr ip, [pc", 0), 0u) << code[3].text;
        EXPECT_EQ(code[4].text, "blx ip");
        EXPECT_EQ(code[5].text.rfind("b ", 0), 0u) << code[5].text;
        // Back to the instruction after the first two, every time round.
        EXPECT_EQ(code[5].target, code[2].address);
        // The literal the load reads is the export's address.
        const address base = code[0].address;
        const u64 literal = code[3].address + 8 + code[3].pc_disp - base;
        ASSERT_LE(literal + 4, 32u);
        u32 value = 0;
        std::memcpy(&value, static_cast<const u8 *>(w.chunk("WsCodeChunk")->host_base()) + literal, 4);
        EXPECT_EQ(value, wanted);
    }
}

TEST(window_guest_memory, without_euser_the_thread_code_is_an_empty_loop) {
    kit_world w(12, nullptr);
    EXPECT_FALSE(w.ws->sync_thread_code_calls_export());
    const std::vector<disassembled> code = w.thread_code();
    ASSERT_GE(code.size(), 3u);
    EXPECT_EQ(code[0].text, "push {r4, lr}");
    EXPECT_EQ(code[1].text, "mov r4, r0");
    EXPECT_EQ(code[2].text.rfind("b ", 0), 0u) << code[2].text;
    EXPECT_EQ(code[2].target, code[2].address);
}

// Every process maps the code chunk: guests run and read the thread code,
// and a write to it is refused; the global chunk stays writable.
TEST(window_guest_memory, the_code_chunk_is_read_and_execute_once_written) {
    kit_world w(12, nullptr);
    const address code = w.ws->sync_thread_code_address();
    ASSERT_NE(code, 0u);
    memory_system *mem = w.w.kern->get_memory_system();
    ASSERT_NE(mem, nullptr);
    u32 first = 0;
    ASSERT_TRUE(mem->read(code, &first, 4));
    EXPECT_EQ(first, 0xE92D4010u); // push {r4, lr}
    const u32 hostile = 0xE7F000F0;
    EXPECT_FALSE(mem->write(code, &hostile, 4));
    EXPECT_FALSE(mem->write(code + 0x1000, &hostile, 4));
    u32 now = 0;
    ASSERT_TRUE(mem->read(code, &now, 4));
    EXPECT_EQ(now, first);

    epoc::chunk_allocator *alloc = w.ws->allocator();
    ASSERT_NE(alloc, nullptr);
    void *block = alloc->allocate(8);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(mem->write(alloc->to_address(block, nullptr), &hostile, 4));
}

TEST(window_guest_memory, the_global_chunk_hands_out_blocks_of_guest_memory) {
    kit_world w(12, nullptr);
    epoc::chunk_allocator *alloc = w.ws->allocator();
    ASSERT_NE(alloc, nullptr);
    kernel::chunk *global = w.chunk("WsGlobalMemChunk");
    kernel::chunk *code = w.chunk("WsCodeChunk");
    ASSERT_NE(global, nullptr);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(global->committed(), 8192u);
    EXPECT_EQ(global->get_chunk_access(), kernel::chunk_access::global);
    EXPECT_EQ(code->committed(), 8192u);
    EXPECT_EQ(global->owner_process(), nullptr);

    void *block = alloc->allocate(8);
    ASSERT_NE(block, nullptr);
    const u32 at = alloc->to_address(block, nullptr);
    EXPECT_GE(at, global->base(nullptr));
    EXPECT_LE(at + 8, global->base(nullptr) + 8192);
    EXPECT_EQ(alloc->to_pointer(at, nullptr), block);
    // The chunks are made once.
    w.ws->init_ws_mem();
    EXPECT_EQ(w.ws->allocator(), alloc);
    EXPECT_EQ(w.chunk("WsGlobalMemChunk"), global);
}

// An old client on epoc80 with the kit's euser.dll gets a guest thread in
// its own process, which access suspends and resumes.
TEST(window_guest_memory, an_old_access_client_gets_a_sync_thread) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"euser_sync_v80.elf"});
    kit_world w(5, "euser_sync_v80");
    kernel::process *pr = w.w.make_process("Client");
    auto *thr = w.w.kern->create<kernel::thread>(w.w.mem.get(), &w.w.timing, pr, kernel::access_type::local_access,
                                               "Main", 0x10000, 0x1000, 0x1000, 0x100000, false, 0, 0, 0);
    epoc::window_server_client client(w.ws, nullptr, thr, epoc::version{1, 0, 139});
    {
        epoc::dsa access(&client);
        ASSERT_TRUE(access.has_sync_thread());
        kernel::thread *sync = access.sync_thread.resolve();
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->owning_process(), pr);
        EXPECT_EQ(sync->name(), fmt::format("DSA sync thread {}", access.id));
        ASSERT_NE(access.sync_status, 0u);
        auto *status = static_cast<u32 *>(w.ws->allocator()->to_pointer(access.sync_status, nullptr));
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status[0], 0x80000001u);
        EXPECT_EQ(status[1], 0u); // flags 2 only above epoc81a
        EXPECT_FALSE(sync->is_suspended());
        access.abort(1);
        EXPECT_TRUE(sync->is_suspended());
    }
}

} // namespace

namespace {

// Up to epoc81a a mapped guest buffer is shown on a 16,666 us refresh of its
// own, registered once; an epoc94 phone only marks the buffer as mapped. The
// refresh presents only what changed, so an untouched buffer adds no frames.
TEST(window_guest_memory, mapping_the_buffer_starts_the_refresh_only_where_needed) {
    struct row {
        int version;
        int maps;
        std::size_t events; // the redraw tick, and the refresh where there is one
    };
    for (const row &r : {row{6, 1, 2}, row{6, 2, 2}, row{12, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << "version " << r.version << ", " << r.maps << " mappings");
        window_test::window_world w(r.version);
        window_test::recording_driver driver;
        drivers::graphics_driver *current = &driver;
        window_server *ws = w.make_server(&current);
        epoc::screen *scr = ws->get_screens();
        ASSERT_NE(scr, nullptr);
        ASSERT_NE(scr->screen_buffer_chunk, nullptr);
        int callbacks = 0;
        scr->add_screen_redraw_callback(&callbacks, [](void *u, epoc::screen *, bool) { ++*static_cast<int *>(u); });
        // The first redraw makes the screen's bitmap.
        w.next_redraw();
        for (int i = 0; i < r.maps; ++i) {
            ws->map_screen_buffer(0);
        }
        EXPECT_TRUE(scr->direct_mapped);
        EXPECT_EQ(w.timing.pending_count(), r.events);
        callbacks = 0;
        for (int i = 0; i < 5; ++i) {
            w.next_redraw();
        }
        EXPECT_EQ(callbacks, 5) << "one frame a tick";
        EXPECT_EQ(w.timing.pending_count(), r.events);
    }
}

} // namespace
