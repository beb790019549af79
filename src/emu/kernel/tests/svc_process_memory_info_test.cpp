/*
 * Builds a code segment with known sizes and addresses, makes it the primary segment of a process,
 * and checks what two kernel calls report about it. The segment goes in through
 * construct_with_codeseg, the process's primary thread is made current, and the calls then write
 * their answers into a guest chunk that the test reads back through its host pointer. The same
 * body runs for three combinations of memory model and placement, chosen by the parameter.
 */
#include "codeseg_fixture.h"

#include <kernel/scheduler.h>
#include <kernel/svc/process_calls.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tavrin::kernel {
namespace {

using test::seg_kernel;

// fixed selects the in-place case: it gives the segment a run address and changes the sizes the
// test expects.
struct seg_case {
    mem::mem_model_type model;
    bool fixed;
};

class svc_process_memory_info_test : public ::testing::TestWithParam<seg_case> {};

// The record for a loaded image, and for one that runs in place (no code or
// constant-data sizes reported).
TEST_P(svc_process_memory_info_test, primary_code_segment_layout) {
    seg_kernel k{GetParam().model};
    std::vector<u8> code(0x300, 0);
    std::vector<u8> data(0x40, 0x11);
    codeseg_create_info info;
    info.full_path = guest_path::from_utf8("c:\\sys\\bin\\app.exe");
    info.uid1 = 0x1000007A;
    info.uid3 = 0x0BAD;
    info.code_base = 0x8000;
    info.data_base = 0x400000;
    // The first 0x200 of the 0x300 code bytes are text, so the constant data is the remaining
    // 0x100, starting at the run address plus 0x200.
    info.code_size = 0x300;
    info.text_size = 0x200;
    info.data_size = 0x40;
    info.bss_size = 0x80;
    info.entry_point = 0x8000;
    info.code_data = code.data();
    info.initial_data = data.data();
    if (GetParam().fixed) {
        info.code_run_addr = 0x80100000;
    }
    auto *cs = k.kern->create<codeseg>("app.exe", info);
    cs->set_loading(false);

    process *pr = k.make_process("app");
    ASSERT_TRUE(pr->construct_with_codeseg(cs, 0x2000, 0x1000, 0x10000, 350));
    thread *prim = pr->primary_thread;
    ASSERT_NE(prim, nullptr);
    auto *sched = k.kern->get_thread_scheduler();
    // The calls below take no process argument, so the new primary thread has to be current before
    // a handle is opened or a guest address is used.
    sched->dewait(prim);
    sched->switch_context(sched->current_thread(), prim);

    chunk *out = k.make_chunk(pr, chunk_type::normal, chunk_access::local, 0, 0x1000, 0x1000, prot::read_write,
                              "out");
    const u32 handle = k.kern->open_handle(pr, owner_type::process);
    ASSERT_EQ(epoc::process_get_memory_info(k.kern.get(), handle, out->base(pr)), 0);
    memory_info mi;
    std::memcpy(&mi, out->host_base(), sizeof(mi));

    const u32 code_base = cs->get_code_run_addr(pr);
    EXPECT_EQ(mi.code_base, code_base);
    EXPECT_EQ(mi.const_data_base, code_base + 0x200);
    if (GetParam().fixed) {
        EXPECT_EQ(mi.code_base, 0x80100000u);
        EXPECT_EQ(mi.code_size, 0u);
        EXPECT_EQ(mi.const_data_size, 0u);
    } else {
        EXPECT_EQ(mi.code_size, 0x200u);
        EXPECT_EQ(mi.const_data_size, 0x100u);
    }
    EXPECT_EQ(mi.initialised_data_base, cs->get_data_run_addr(pr));
    EXPECT_NE(mi.initialised_data_base, 0u);
    EXPECT_EQ(mi.initialised_data_size, 0x40u);
    EXPECT_EQ(mi.uninitialised_data_base, mi.initialised_data_base + 0x40);
    EXPECT_EQ(mi.uninitialised_data_size, 0x80u);

    // Unmapped record: nothing written, an error back.
    EXPECT_EQ(epoc::process_get_memory_info(k.kern.get(), handle, 0x30), -6);

    // The first generation names the primary segment's path.
    const u32 des = out->base(pr) + 0x100;
    // Kind 3 with length 0 and room for 40 characters. The 18-character path fits, and its UTF-16
    // text lands after these two words, at 0x108.
    const u32 header[2] = {(3u << 28), 40};
    std::memcpy(static_cast<u8 *>(out->host_base()) + 0x100, header, sizeof(header));
    epoc::process_filename_zuv1(k.kern.get(), des, handle);
    const std::u16string expected = u"c:\\sys\\bin\\app.exe";
    u32 len = 0;
    std::memcpy(&len, static_cast<u8 *>(out->host_base()) + 0x100, 4);
    // The descriptor kind shares this word with the length, in the top bits, so it is masked off
    // before comparing.
    EXPECT_EQ(len & 0xFFFFFF, expected.size());
    EXPECT_EQ(std::memcmp(static_cast<u8 *>(out->host_base()) + 0x108, expected.data(), expected.size() * 2), 0);
}

INSTANTIATE_TEST_SUITE_P(layouts, svc_process_memory_info_test,
                         ::testing::Values(seg_case{mem::mem_model_type_multiple, false},
                                           seg_case{mem::mem_model_type_flexible, false},
                                           seg_case{mem::mem_model_type_multiple, true}));

} // namespace
} // namespace tavrin::kernel
