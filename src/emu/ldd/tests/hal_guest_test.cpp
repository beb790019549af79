// The test kit's HAL programs on the JIT: the HAL calls and channel opens a
// guest makes on the kit's devices, answered by the HAL groups and the
// driver table through the kernel. Each program exits with 0, or with the
// number of the check that failed (see tests/guest/programs/hal.c).

#include "ldd_world.h"

#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>

using namespace tavrin;
using tavrin::ldd_test::ldd_options;
using tavrin::ldd_test::ldd_world;

namespace {

struct guest_run {
    bool exited = false;
    s32 reason = -1;
};

// Boots the user side, runs the program until its process ends (at most a
// few seconds) and reports how it ended.
guest_run run_program(ldd_world &w, const std::u16string &program) {
    guest_run run;
    w.sys->initialize_user_parties();
    kernel::process *mine = nullptr;
    w.kern()->register_process_exit_callback([&](kernel::process *pr) {
        if (pr == mine) {
            run.exited = true;
            run.reason = pr->exit_reason;
        }
    });
    auto path = guest_path::try_from_utf16(program);
    mine = path ? w.kern()->spawn_new_process(*path, u"", 0, 0, nullptr) : nullptr;
    if (!mine) {
        return run;
    }
    mine->run();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!run.exited && std::chrono::steady_clock::now() < give_up) {
        w.sys->loop();
    }
    return run;
}

guestkit::device_spec epoc100_device() {
    guestkit::device_spec d = guestkit::device_preset("epoc94");
    d.platver = "epoc100";
    d.firmware_code = "SYN-100";
    d.model = "Synthetic 10.0";
    d.programs = {{"hal_v100.e32", "", "hal100.exe", 0xE000100D}};
    d.shortcut_program = "hal100.exe";
    return d;
}

} // namespace

TEST(hal_guest, the_epoc94_program_sees_memory_records_errors_and_drivers) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    ldd_world w(ldd_options{.presets = {"epoc94"}, .programs = {{"hal_v94.e32", "hal94.exe"}}});
    ASSERT_TRUE(w.ready) << logs.text();
    const guest_run run = run_program(w, u"C:\\sys\\bin\\hal94.exe");
    ASSERT_TRUE(run.exited) << logs.text();
    EXPECT_EQ(run.reason, 0) << "the check that failed (hal.c)\n" << logs.text();
    EXPECT_TRUE(logs.has("trace", "HAL cagetory not found or unimplemented: 0x4d (for function: 0x0)", "System"));
}

TEST(hal_guest, the_epoc100_program_sees_256_megabytes) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    ldd_options opts;
    opts.extra = epoc100_device();
    opts.device = 1;
    ldd_world w(opts);
    ASSERT_TRUE(w.ready) << logs.text();
    ASSERT_EQ(w.sys->get_symbian_version_use(), epocver::epoc100);
    const guest_run run = run_program(w, u"C:\\sys\\bin\\hal100.exe");
    ASSERT_TRUE(run.exited) << logs.text();
    EXPECT_EQ(run.reason, 0) << "the check that failed (hal.c)\n" << logs.text();
}
