// Guest programs built against the real numbering tables (their executive
// calls come from the numbering file), run through the library manager's
// installed table: threads, semaphores, mutexes, condition variables, a timed
// wait and a leave; a client talking to a host server and to a server thread
// on the 9.4 and 9.5/10 tables, and through the first-generation calls on
// 8.0. On both memory models and on the JIT and the interpreters; every
// backend must make the same executive calls in the same order.
#include "support/echo_server.h"
#include "support/guest_program.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::expect_same_run_everywhere;
using tavrin::kernel::test::program_world;

namespace {

using params = std::tuple<int, mem::mem_model_type>;

class svc_guest_program : public ::testing::TestWithParam<params> {};

TEST_P(svc_guest_program, threads_and_synchronisation_end_with_the_asked_panic) {
    const auto [version, model] = GetParam();
    expect_same_run_everywhere(version == 12 ? "sync_threads_v94" : "sync_threads_v95", version, model, u"SyncTest");
}

TEST_P(svc_guest_program, client_talks_to_the_host_echo_server_and_to_its_server_thread) {
    const auto [version, model] = GetParam();
    expect_same_run_everywhere(version == 12 ? "ipc_threads_v94" : "ipc_threads_v95", version, model, u"IpcTest", 42,
                               [](program_world &w) { w.kern->create<tavrin::kernel::test::echo_server>(); });
}

INSTANTIATE_TEST_SUITE_P(versions_and_models, svc_guest_program,
                         ::testing::Combine(::testing::Values(12, 13),
                                            ::testing::Values(mem::mem_model_type_multiple,
                                                              mem::mem_model_type_flexible)),
                         [](const ::testing::TestParamInfo<params> &info) {
                             return std::string(std::get<0>(info.param) == 12 ? "epoc94" : "epoc95") +
                                    (std::get<1>(info.param) == mem::mem_model_type_multiple ? "_multiple"
                                                                                             : "_flexible");
                         });

// First-generation threads start in the kernel's entry routine, which the
// kernel builds from three exports of euser.dll, executing in place in the
// ROM as on a phone: a heap (none here), the heap switch and the thread
// exit, which the program's threads never reach.
void mount_first_generation_euser(program_world &w) {
    const auto code = tavrin::kernel::test::words_to_bytes({
        0xE12FFF1E,             // 0: bx lr
        0xE3A00000, 0xE12FFF1E, // 4, export 166 (new heap): mov r0, #0; bx lr
        0xEAFFFFFE,             // 12, export 397 (exit): b .
    });
    std::vector<u32> offsets(1127, 0);
    offsets[166 - 1] = 4;
    offsets[397 - 1] = 12;
    w.mount_rom({tavrin::kernel::test::xip_item("\\system\\libs\\euser.dll", code, offsets)});
}

// The multiple model only: it is the one that maps a first-generation ROM.
TEST(svc_guest_program_first, client_and_server_threads_talk_through_the_first_generation_calls) {
    constexpr int epoc80 = 5;
    expect_same_run_everywhere("ipc_threads_v80", epoc80, mem::mem_model_type_multiple, u"IpcTest", 42,
                               mount_first_generation_euser);
}

} // namespace
