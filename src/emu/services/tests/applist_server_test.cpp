// The application list over the test kit's devices: what it registers from
// the drives, and launching a registered program through the system.
#include "applist_world.h"

#include <common/crypt.h>
#include <common/cvt.h>
#include <kernel/thread.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

using namespace tavrin;
using applist_test::world;

namespace {

// Runs the application list server over whole emulated devices written to a temporary host folder,
// and checks what it finds on their drives and what starting a found program does. Each test
// builds a world, fetches the server from the kernel's object list and calls rescan_registries
// itself, because the world mounts its drives after the reset that made the server. A registration
// is then looked up by UID and, in the launch tests, handed to launch_app. Where a program really
// runs, the test steps the system loop until the process exit callback has recorded an ending.
// Small helpers forge executables as host files, so that a rescan has something to refuse.
std::vector<u8> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces a file that is already there. The stream is a temporary, so the bytes are flushed and
// the file closed when the statement ends, before a rescan can read it.
void write_file(const std::string &path, const std::vector<u8> &bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Overwrites four bytes in host byte order and never grows the vector: `at + 4` must not pass its
// size.
void put_u32(std::vector<u8> &b, std::size_t at, u32 v) { std::memcpy(b.data() + at, &v, 4); }

// The same image with other first UIDs, its UID checksum made to match.
std::vector<u8> with_uids(std::vector<u8> img, u32 uid1, u32 uid3) {
    u32 uids[3];
    // The image is a copy, so one `hello` serves for several forgeries. It must hold at least 16
    // bytes: three UIDs and the checksum word behind them. The second UID is kept as read.
    std::memcpy(uids, img.data(), 12);
    uids[0] = uid1;
    uids[2] = uid3;
    for (int i = 0; i < 3; ++i) {
        put_u32(img, i * 4, uids[i]);
    }
    // Computed from the changed UIDs. With the old checksum a forged file could be refused for
    // that alone, and the property under test would never decide.
    put_u32(img, 12, crypt::calculate_checked_uid_checksum(uids));
    return img;
}

// Guest paths compare without letter case: both sides are folded.
std::string folded(const std::u16string &path) { return common::ucs2_to_utf8(guest_path(path).key()); }

// Flattens the registrations to UID and folded path, so that one map comparison catches missing
// programs, extra ones and wrong paths together. On the way it checks that each entry is filed
// under its own UID.
std::map<u32, std::string> registered(applist_server &server) {
    std::map<u32, std::string> out;
    for (const auto &[uid, reg] : server.registrations()) {
        EXPECT_EQ(uid, reg.uid);
        out.emplace(uid, folded(reg.full_name));
    }
    return out;
}

} // namespace

TEST(applist_server, registers_the_executables_of_each_kit_device_by_their_third_uid) {
    struct row {
        const char *preset;
        const char *server_name;
        const char *bin; // host folder under the C: drive
        std::map<u32, std::string> expected;
    } rows[] = {
        {"epoc94", "!AppListServer", "sys/bin",
            {{0xE0001001, folded(u"C:\\sys\\bin\\hello.exe")}, {0xE0001003, folded(u"C:\\sys\\bin\\ticks.exe")},
                {0xE000100A, folded(u"C:\\sys\\bin\\screen.exe")},
                {0xE0001092, folded(u"C:\\sys\\bin\\gl_triangle.exe")},
                {0xE00010A8, folded(u"C:\\sys\\bin\\screen_group.exe")},
                {0xE00010A2, folded(u"C:\\sys\\bin\\stream_calls.exe")},
                {0xE00010A3, folded(u"C:\\sys\\bin\\stream_tone.exe")},
                {0xE00010A6, folded(u"C:\\sys\\bin\\leave_calls.exe")},
                {0xE00010A7, folded(u"C:\\sys\\bin\\leave_unhandled.exe")},
                {0xE00010D1, folded(u"C:\\sys\\bin\\screen_direct.exe")},
                {0xE00010D4, folded(u"C:\\sys\\bin\\goom_client.exe")},
                {0xE00010C2, folded(u"C:\\sys\\bin\\video_play.exe")},
                {0xE00010C3, folded(u"C:\\sys\\bin\\camera_calls.exe")},
                {0xE00010B2, folded(u"C:\\sys\\bin\\clip_play.exe")},
                {0xE00010B3, folded(u"C:\\sys\\bin\\tone_dtmf.exe")},
                {0xE00010B4, folded(u"C:\\sys\\bin\\clip_record.exe")}}},
        {"epoc80", "AppListServer", "system/programs",
            {{0x10001004, folded(u"C:\\system\\programs\\hello.exe")},
                {0x10001006, folded(u"C:\\system\\programs\\ticks.exe")},
                {0xE00010D2, folded(u"C:\\system\\programs\\vibra.exe")}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.preset);
        REQUIRE_KIT(r.preset);
        world w(r.preset);
        ASSERT_TRUE(w.ready);
        applist_server *server = w.applist();
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->full_name(), r.server_name);
        // Made by the reset, before any drive was mounted: the list is read
        // at the first look-up.
        EXPECT_TRUE(server->registrations().empty());

        // Beside the kit's programs: files that are not executables.
        const std::string bin = w.host_drive('c') + "/" + r.bin + "/";
        const auto hello = read_file(bin + "hello.exe");
        // The forgeries below cut the file at 12 bytes and change byte 16, so a tiny or unread
        // hello.exe must stop the test here.
        ASSERT_GT(hello.size(), 0x80u);
        // The right extension over bytes that form no executable header.
        write_file(bin + "notes.exe", std::vector<u8>(200, 'x'));
        // Its checksum is right and its third UID is new, so if it were taken it would appear as
        // an extra entry 0xE0002001 in the comparison.
        write_file(bin + "lib.dll", with_uids(hello, 0x10000079, 0xE0002001));
        // Twelve bytes hold the three UIDs but end just before the checksum word at offset 12.
        write_file(bin + "cut.exe", std::vector<u8>(hello.begin(), hello.begin() + 12));
        auto bad_sig = with_uids(hello, 0x1000007A, 0xE0002002);
        // Byte 16 is the first one behind the UIDs and their checksum. Flipping it leaves the
        // checksum right, so the refusal has to come from the field that follows.
        bad_sig[16] ^= 0xFF;
        write_file(bin + "nosig.exe", bad_sig);
        // A real executable, but its guest path passes 256 characters.
        write_file(bin + std::string(250, 'n') + ".exe", with_uids(hello, 0x1000007A, 0xE0002003));

        server->rescan_registries(w.sys->get_io_system());
        // The ROM's execute-in-place copies on Z: are not E32 files.
        EXPECT_EQ(registered(*server), r.expected);
        // The map is ordered by UID and hello.exe has the lowest one in both rows (0xE0001001 and
        // 0x10001004), so begin() is hello. A new row has to keep this, or the caption check
        // fails.
        apa_app_registry *hello_reg = server->get_registration(r.expected.begin()->first);
        ASSERT_NE(hello_reg, nullptr);
        EXPECT_EQ(hello_reg->caption, u"hello");

        // The next reset's server replaces the old one and registers them at
        // its first look-up.
        ASSERT_TRUE(w.sys->reset());
        EXPECT_EQ(w.count_servers(r.server_name), 1);
        ASSERT_NE(w.applist(), nullptr);
        EXPECT_TRUE(w.applist()->registrations().empty());
        // This look-up is what fills the list: the check for an empty list has to stay before it
        // and the full comparison after it.
        EXPECT_NE(w.applist()->get_registration(r.expected.begin()->first), nullptr);
        EXPECT_EQ(registered(*w.applist()), r.expected);

        // A rescan without a file system forgets everything.
        w.applist()->rescan_registries(nullptr);
        EXPECT_TRUE(w.applist()->registrations().empty());
    }
}

TEST(applist_server, a_uid_on_two_drives_is_registered_once_from_the_writable_drive_first) {
    REQUIRE_KIT("epoc94");
    world w("epoc94");
    ASSERT_TRUE(w.ready);
    std::filesystem::create_directories(w.host_drive('e') + "/sys/bin");
    // The same bytes, and so the same UID 0xE000100A, under another file name on another drive.
    // The path that is registered then tells which copy won.
    std::filesystem::copy_file(w.host_drive('c') + "/sys/bin/screen.exe", w.host_drive('e') + "/sys/bin/other.exe");
    applist_server *server = w.applist();
    ASSERT_NE(server, nullptr);
    server->rescan_registries(w.sys->get_io_system());
    // The kit's programs, screen.exe's UID once.
    EXPECT_EQ(server->registrations().size(), guestkit::device_preset("epoc94").programs.size());
    apa_app_registry *reg = server->get_registration(0xE000100A);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(guest_path(reg->full_name), guest_path(u"E:\\sys\\bin\\other.exe"));
}

TEST(applist_server, launches_a_registered_program_through_the_system) {
    REQUIRE_KIT("epoc94");
    // Declared before the world, so it is listening while the system starts and is destroyed after
    // it.
    test::log_capture logs;
    world w("epoc94");
    ASSERT_TRUE(w.ready);
    w.sys->initialize_user_parties();
    ASSERT_NE(w.start_screens(), nullptr);
    std::vector<std::pair<std::string, s32>> endings;
    w.kern()->register_process_exit_callback(
        [&](kernel::process *pr) { endings.emplace_back(pr->name(), pr->exit_reason); });

    applist_server *server = w.applist();
    ASSERT_NE(server, nullptr);
    server->rescan_registries(w.sys->get_io_system());
    apa_app_registry *reg = server->get_registration(0xE000100A);
    ASSERT_NE(reg, nullptr);

    epoc::apa::command_line cmd;
    cmd.launch_command = epoc::apa::launch_run;
    u64 thread_id = 0;
    kernel::process *seen = nullptr;
    bool launched = false;
    {
        // As content launch calls it.
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        // The launch also fills in `cmd`: the executable path and the document name checked below
        // were not set by the test.
        launched = server->launch_app(*reg, cmd, &thread_id, [&](kernel::process *pr) { seen = pr; });
    }
    ASSERT_TRUE(launched) << logs.text();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(std::get<2>(seen->get_uid_type()), 0xE000100Au);
    ASSERT_NE(seen->primary_thread, nullptr);
    EXPECT_EQ(thread_id, seen->primary_thread->unique_id());
    EXPECT_EQ(guest_path(cmd.executable_path), guest_path(reg->full_name));
    EXPECT_EQ(cmd.document_name, u"screen");

    // It fills the window server's screen buffer with one colour and exits.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The exit callback fills `endings` while the loop steps the system. The limit is ten seconds
    // of host time, so a program that never exits fails the count below instead of hanging the
    // test.
    while (endings.empty() && std::chrono::steady_clock::now() < give_up) {
        w.sys->loop();
    }
    ASSERT_EQ(endings.size(), 1u) << logs.text();
    EXPECT_EQ(endings.front().second, 0);
    auto *ws = dynamic_cast<window_server *>(w.sys->get_window_server());
    ASSERT_NE(ws, nullptr);
    epoc::screen *scr = ws->get_screen(0);
    ASSERT_NE(scr, nullptr);
    ASSERT_NE(scr->screen_buffer_ptr(), nullptr);
    u32 first = 0;
    u32 last = 0;
    std::memcpy(&first, scr->screen_buffer_ptr(), 4);
    // The last of 240 * 320 = 76800 pixels of four bytes starts at 76799 * 4 = 307196. Comparing
    // it as well as the first shows a fill that stopped early.
    std::memcpy(&last, scr->screen_buffer_ptr() + (240 * 320 - 1) * 4, 4);
    EXPECT_EQ(first, 0xFF00FF00u);
    EXPECT_EQ(last, 0xFF00FF00u);
}

TEST(applist_server, launches_on_a_first_generation_device_from_its_programs_folder) {
    REQUIRE_KIT("epoc80");
    test::log_capture logs;
    world w("epoc80");
    ASSERT_TRUE(w.ready);
    w.sys->initialize_user_parties();
    std::vector<s32> endings;
    w.kern()->register_process_exit_callback([&](kernel::process *pr) { endings.push_back(pr->exit_reason); });
    applist_server *server = w.applist();
    ASSERT_NE(server, nullptr);
    server->rescan_registries(w.sys->get_io_system());
    apa_app_registry *reg = server->get_registration(0x10001006);
    ASSERT_NE(reg, nullptr);
    epoc::apa::command_line cmd;
    u64 thread_id = 0;
    // Launched with an untouched command line and an empty callback: neither is needed for a
    // program to start.
    ASSERT_TRUE(server->launch_app(*reg, cmd, &thread_id, {})) << logs.text();
    EXPECT_NE(thread_id, 0u);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (endings.empty() && std::chrono::steady_clock::now() < give_up) {
        w.sys->loop();
    }
    // It exits with a chunk base modulo 7.
    ASSERT_EQ(endings.size(), 1u) << logs.text();
    // The chunk base is not fixed by the test, so any remainder from 0 to 6 is accepted. A
    // negative reason would mean the program did not end by its own exit.
    EXPECT_GE(endings.front(), 0);
    EXPECT_LT(endings.front(), 7);
}

TEST(applist_server, a_launch_that_cannot_start_reports_failure_and_leaves_the_outputs) {
    REQUIRE_KIT("epoc94");
    test::log_capture logs;
    world w("epoc94");
    ASSERT_TRUE(w.ready);
    applist_server *server = w.applist();
    ASSERT_NE(server, nullptr);
    server->rescan_registries(w.sys->get_io_system());
    apa_app_registry *reg = server->get_registration(0xE0001003);
    ASSERT_NE(reg, nullptr);
    // Removed after the rescan: the registration still stands while its file is gone, so the
    // launch itself has to fail.
    std::filesystem::remove(w.host_drive('c') + "/sys/bin/ticks.exe");
    const std::size_t processes = w.kern()->list(kernel::object_type::process).size();

    epoc::apa::command_line cmd;
    // A marker value, so that a failed launch writing even a zero into the output would be seen.
    u64 thread_id = 0x5EED;
    bool called = false;
    EXPECT_FALSE(server->launch_app(*reg, cmd, &thread_id, [&](kernel::process *) { called = true; }));
    EXPECT_EQ(thread_id, 0x5EEDu);
    EXPECT_FALSE(called);
    // The same count as before the launch: no half-made process stays behind in the kernel.
    EXPECT_EQ(w.kern()->list(kernel::object_type::process).size(), processes);
    EXPECT_TRUE(logs.contains("Could not start")) << logs.text();

    // A registration with nothing filled in, together with a null thread id pointer and no
    // callback. The failure has to be reported without using either.
    apa_app_registry empty;
    EXPECT_FALSE(server->launch_app(empty, cmd, nullptr, {}));
}
