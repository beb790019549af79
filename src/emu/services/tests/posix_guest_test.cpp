// The test kit's POSIX client, a first-generation program, on the JIT: its
// own client code finds its process's POSIX server under "Posix-" and the
// process id, creates a file with flags 0x201 and writes 513 bytes, reads
// its block count, reopens it and reads on through a duplicated descriptor.
// The panic reason it ends with names the first step that failed.
#include "support/guest_program.h"

#include "applist_world.h"
#include <support/log_capture.h>

#include <services/context.h>
#include <services/posix/posix.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavrin::kernel::test {
namespace {

// The kernel builds a first-generation thread's entry routine from three
// exports of euser.dll executing in place in the ROM: a heap (none), the
// heap switch and the thread exit.
void mount_first_generation_euser(program_world &w) {
    const auto code = words_to_bytes({
        0xE12FFF1E,             // 0: bx lr
        0xE3A00000, 0xE12FFF1E, // 4, export 166 (new heap): mov r0, #0; bx lr
        0xEAFFFFFE,             // 12, export 397 (exit): b .
    });
    std::vector<u32> offsets(1127, 0);
    offsets[166 - 1] = 4;
    offsets[397 - 1] = 12;
    w.mount_rom({xip_item("\\system\\libs\\euser.dll", code, offsets)});
}

TEST(posix_guest, the_kit_client_creates_writes_stats_and_duplicates) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"posix_client_v80.e32"});
    constexpr int epoc80 = 5;
    service::install_framework();
    kernel_system *kern = nullptr;
    const program_outcome out = run_program("posix_client_v80", epoc80, arm_emulator_dynarmic,
        mem::mem_model_type_multiple,
        [&](program_world &w) {
            mount_first_generation_euser(w);
            kern = w.kern.get();
        },
        // As the start-up's callback does once the program's code is loaded.
        [&](process *pr) { kern->create<posix_server>(nullptr, pr, pr->get_codeseg()->get_full_path()); });
    ASSERT_TRUE(out.ran);
    EXPECT_EQ(out.type, entity_exit_type::panic);
    EXPECT_EQ(out.category, u"PosixClient");
    EXPECT_EQ(out.reason, 42) << "step " << out.reason / 100 << ", errno " << out.reason % 100;
}

} // namespace
} // namespace tavrin::kernel::test

namespace tavrin::applist_test {
namespace {

namespace fs = std::filesystem;

// On the kit's epoc80 device the kernel's thread entry routine runs from the
// device's own euser.dll, and the start-up makes the process's POSIX server.
TEST(posix_guest, the_kit_client_runs_on_the_epoc80_device_and_leaves_its_bytes) {
    REQUIRE_KIT("epoc80");
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"posix_client_v80.e32"});
    test::log_capture logs;
    world w(guestkit::device_preset("epoc80"), [](const std::string &root) {
        fs::copy_file(fs::path(TAVRIN_GUEST_DIR) / "posix_client_v80.e32",
            fs::path(root) / "drives" / "c" / "system" / "programs" / "posix_client.exe",
            fs::copy_options::overwrite_existing);
    });
    ASSERT_TRUE(w.ready) << logs.text();
    bool ended = false;
    s32 reason = 0;
    std::u16string category;
    w.kern()->register_process_exit_callback([&](kernel::process *pr) {
        if (pr->name().find("posix_client") != std::string::npos) {
            ended = true;
            reason = pr->exit_reason;
            category = pr->exit_category;
        }
    });
    ASSERT_TRUE(w.sys->load(u"C:\\system\\programs\\posix_client.exe", u"")) << logs.text();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < give_up) {
        w.sys->loop();
    }
    ASSERT_TRUE(ended) << "the program did not end\n" << logs.text();
    EXPECT_EQ(category, u"PosixClient");
    EXPECT_EQ(reason, 42) << "step " << reason / 100 << ", errno " << reason % 100 << "\n" << logs.text();
    // The file lands in the folder of the program's drive root.
    std::ifstream in(fs::path(w.host_drive('c')) / "posix.bin", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(bytes.size(), 513u);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(static_cast<u8>(bytes[i]), static_cast<u8>(i)) << i;
    }
}

} // namespace
} // namespace tavrin::applist_test
