// The test kit's loader client on the epoc94 device, run on the JIT over
// the servers the reset makes: its own client code reads image information,
// loads a kit DLL, loads and starts a kit EXE and is refused a delete in
// C:\sys\bin; the panic reason it ends with names the first step that failed.
#include "applist_world.h"

#include <guestkit/e32.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::applist_test {
namespace {

namespace fs = std::filesystem;

void write_host(const fs::path &path, const std::vector<u8> &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string read_host(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A DLL whose export and entry point return at once.
std::vector<u8> kit_dll() {
    guestkit::e32_content c;
    c.uid1 = 0x10000079;
    c.uid2 = 0x1000008D;
    c.uid3 = 0xE00000A0;
    c.code = {0x1E, 0xFF, 0x2F, 0xE1, 0x1E, 0xFF, 0x2F, 0xE1};
    c.entry = c.code_base + 4;
    c.exports = {c.code_base};
    guestkit::e32_options o;
    o.dll = true;
    return guestkit::write_e32(c, o).bytes;
}

TEST(loader_guest, the_kit_client_loads_a_dll_starts_an_exe_and_is_caged) {
    REQUIRE_KIT("epoc94");
    test::log_capture logs;
    fs::path c;
    world w(guestkit::device_preset("epoc94"), [&](const std::string &root) {
        c = fs::path(root) / "drives" / "c";
        fs::create_directories(c / "sys" / "bin");
        fs::copy_file(fs::path(TAVRIN_GUEST_DIR) / "loader_client_v94.e32", c / "sys" / "bin" / "loader_client.exe",
            fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(TAVRIN_GUEST_DIR) / "hal_v94.e32", c / "sys" / "bin" / "kit_exe.exe",
            fs::copy_options::overwrite_existing);
        write_host(c / "sys" / "bin" / "kit.dll", kit_dll());
        write_host(c / "sys" / "bin" / "a.exe", {'k', 'e', 'e', 'p'});
    });
    ASSERT_TRUE(w.ready) << logs.text();

    bool client_ended = false;
    s32 reason = 0;
    bool exe_started = false;
    w.kern()->register_process_exit_callback([&](kernel::process *pr) {
        if (pr->name().find("loader_client") != std::string::npos) {
            client_ended = true;
            reason = pr->exit_reason;
        }
        if (pr->name().find("kit_exe") != std::string::npos) {
            exe_started = true;
        }
    });
    ASSERT_TRUE(w.sys->load(u"C:\\sys\\bin\\loader_client.exe", u"")) << logs.text();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(client_ended && exe_started) && std::chrono::steady_clock::now() < give_up) {
        w.sys->loop();
    }
    ASSERT_TRUE(client_ended) << "the program did not end\n" << logs.text();
    EXPECT_EQ(reason, 42) << "step " << reason / 100 << " gave " << -(reason % 100) << "\n" << logs.text();
    EXPECT_TRUE(exe_started) << "the started EXE did not run to its end\n" << logs.text();
    EXPECT_EQ(read_host(c / "sys" / "bin" / "a.exe"), "keep");
}

} // namespace
} // namespace tavrin::applist_test
