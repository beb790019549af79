// A guest program built against the real numbering tables (its executive
// calls come from the numbering file), run through the library manager's
// installed table: threads, semaphores, mutexes, condition variables, a timed
// wait and a leave, on both memory models and on the JIT and the
// interpreters. Every backend must make the same executive calls in the same
// order.
#include "support/echo_server.h"
#include "support/guest_program.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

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
    if (version != 12) {
        GTEST_SKIP() << "built for the 9.4 table";
    }
    expect_same_run_everywhere("ipc_threads_v94", version, model, u"IpcTest", 42, [](program_world &w) {
        w.kern->create<tavrin::kernel::test::echo_server>();
    });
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

} // namespace
