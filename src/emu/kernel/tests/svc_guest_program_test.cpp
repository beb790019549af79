// Guest programs built against the real numbering tables (their executive
// calls come from the numbering file), run through the library manager's
// installed table: threads, semaphores, mutexes, condition variables, a timed
// wait and a leave; a client talking to a host server and to a server thread
// on the 9.4 and 9.5/10 tables, and through the first-generation calls on
// 8.0. On both memory models and on the JIT and the interpreters; every
// backend must make the same executive calls in the same order.
#include "support/echo_server.h"
#include "support/guest_program.h"

#include <config/app_settings.h>
#include <support/config_test_support.h>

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

// The program's settings file in the data directory gives its process the
// time delay that each reading of the clock sleeps for (and whether its
// children take its settings). The guest's clock moves only to the next timer
// event: without a delay two readings in a row are the same, with one they
// lie the delay apart, which spans two or three tick boundaries of the
// universal time (its start in the host's time is not on one).
TEST(svc_guest_program_first, the_settings_file_of_the_program_delays_its_clock) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"clock_delay_v80.e32"});
    constexpr int epoc80 = 5;
    struct row {
        const char *file; // compat/100010E0.yml; none when null
        u32 delay;
        bool inherit;
    };
    const row rows[] = {
        {nullptr, 0, true},
        {"time-delay: 40000\n", 40000, true},
        {"time-delay: 40000\nshould-child-inherit-setting: false\n", 40000, false},
        {"fps: 30\n", 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file ? r.file : "no file");
        tavrin::test::data_dir dir;
        if (r.file) {
            tavrin::test::write_text(dir.file("compat/100010E0.yml"), r.file);
        }
        config::state conf;
        config::app_settings settings(&conf);
        const auto outcome = tavrin::kernel::test::run_program(
            "clock_delay_v80", epoc80, arm_emulator_dynarmic, mem::mem_model_type_multiple,
            mount_first_generation_euser,
            [&](process *pr) {
                EXPECT_EQ(pr->get_time_delay(), r.delay);
                EXPECT_EQ(pr->inherit_setting, r.inherit);
            },
            &settings);
        ASSERT_TRUE(outcome.ran);
        EXPECT_EQ(outcome.type, entity_exit_type::kill);
        const s32 whole_ticks = static_cast<s32>(r.delay / 15625);
        EXPECT_TRUE(outcome.reason == whole_ticks || (r.delay && outcome.reason == whole_ticks + 1))
            << outcome.reason << " ticks between the readings";
    }
}

// The kernel reads the panics to ignore from the data directory when it is
// built: the program's own KERN-EXEC 3 of its thread Main is ignored only
// when the list names that process, thread, category and reason.
TEST(svc_guest_program_first, a_panic_listed_in_the_data_directory_leaves_the_thread_running) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"panic_kept_v80.e32"});
    constexpr int epoc80 = 5;
    struct row {
        const char *list; // compat/panicBlackList.json; none when null
        entity_exit_type type;
        s32 reason;
    };
    const row rows[] = {
        {nullptr, entity_exit_type::panic, 3},
        {R"({"panic_kept_v80": {"Main": {"category": "KERN-EXEC", "code": 3}}})", entity_exit_type::kill, 7},
        {R"({"panic_kept_v80": {"Main": {"category": "KERN-EXEC", "code": 4}}})", entity_exit_type::panic, 3},
        {R"({"panic_kept_v80": {"main": {"category": "KERN-EXEC", "code": 3}}})", entity_exit_type::panic, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.list ? r.list : "no list");
        tavrin::test::data_dir dir;
        if (r.list) {
            tavrin::test::write_text(dir.file("compat/panicBlackList.json"), r.list);
        }
        const auto outcome = tavrin::kernel::test::run_program("panic_kept_v80", epoc80, arm_emulator_dynarmic,
                                                               mem::mem_model_type_multiple,
                                                               mount_first_generation_euser);
        ASSERT_TRUE(outcome.ran);
        EXPECT_EQ(outcome.type, r.type);
        EXPECT_EQ(outcome.reason, r.reason);
        if (r.type == entity_exit_type::panic) {
            EXPECT_EQ(outcome.category, u"KERN-EXEC");
        }
    }
}

} // namespace
