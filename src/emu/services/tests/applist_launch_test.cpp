// Launching registered applications on the test kit's devices with the real
// kernel: what each OS version hands the new process, the launcher and OPL
// forms, and the exit notification.
#include "applist_world.h"

#include <common/chunkyseri.h>
#include <common/cvt.h>
#include <kernel/thread.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace tavrin;
using applist_test::world;
namespace fs = std::filesystem;

namespace {

// What one launch left behind. The callback fills pr, so it stays null when no process was
// reported, while ok is launch_app's own answer; the tests check both.
struct launched {
    kernel::process *pr = nullptr;
    bool ok = false;
};

// Runs launch_app under the kernel lock and releases it on return, so callers must not already
// hold kern_lock. cmd goes in by reference because launch_app rewrites it, and the tests read the
// final paths and document from it afterwards.
launched launch(world &w, apa_app_registry reg, epoc::apa::command_line &cmd,
    applist_server::exit_callback on_exit = {}) {
    launched out;
    const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
    out.ok = w.applist()->launch_app(reg, cmd, nullptr, [&](kernel::process *pr) { out.pr = pr; }, on_exit);
    return out;
}

} // namespace

// One table drives all releases. A row says which of the two carriers, the kernel's text line or
// argument slot 1, must hold the command line; the epoc94 and epoc95 rows expect neither.
TEST(applist_launch, each_release_gets_its_command_line_and_stack) {
    struct row {
        const char *name;
        guestkit::device_spec plan;
        u32 uid;
        // The document name that cmd must hold after the launch, not one passed in.
        const char16_t *document;
        bool text_line;   // the kernel's command line carries the text form
        bool slot_buffer; // argument slot 1 holds the serialised line
        u32 min_stack;
    } rows[] = {
        {"epoc6", guestkit::device_variant("epoc80", "epoc6", "KIT6", "Kit 6"), 0x10001004, u"hello", true, false,
            0x10000},
        {"epoc80", guestkit::device_preset("epoc80"), 0x10001004, u"hello", true, false, 0x10000},
        {"epoc91", guestkit::device_preset("epoc91"), 0xE000100A, u"screen", false, true, 0x10000},
        {"epoc94", guestkit::device_preset("epoc94"), 0xE000100A, u"screen", false, false, 0x10000},
        {"epoc95", guestkit::device_variant("epoc94", "epoc95", "KIT95", "Kit 95"), 0xE000100A, u"screen", false,
            false, 0x80000},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The kit asked for is the one a variant is built on: epoc6 and epoc80 need the epoc80
        // kit, the other rows epoc94. Comparing through std::string makes this a comparison of
        // text, not of pointers.
        REQUIRE_KIT(r.name == std::string("epoc6") || r.name == std::string("epoc80") ? "epoc80" : "epoc94");
        world w(r.plan);
        ASSERT_TRUE(w.ready);
        w.applist()->rescan_registries(w.sys->get_io_system());
        const auto reg = w.applist()->find_registration(r.uid);
        ASSERT_TRUE(reg.has_value());
        epoc::apa::command_line cmd;
        // A value that launch_app has to replace; finding it still there afterwards would fail the
        // document check below.
        cmd.document_name = u"ignored";
        test::log_capture logs;
        const launched l = launch(w, *reg, cmd);
        ASSERT_TRUE(l.ok) << logs.text();
        ASSERT_NE(l.pr, nullptr);
        EXPECT_EQ(cmd.executable_path, guest_path(reg->full_name));
        EXPECT_EQ(cmd.document_name, r.document);
        if (r.text_line) {
            // The comparison only holds after the launch, since to_string must see the path and
            // document that launch_app wrote into cmd.
            EXPECT_EQ(l.pr->cmd_args, cmd.to_string(true));
            EXPECT_NE(l.pr->cmd_args.find(r.document), std::u16string::npos);
        } else {
            EXPECT_TRUE(l.pr->cmd_args.empty()) << common::ucs2_to_utf8(l.pr->cmd_args);
        }
        // A slot counts as filled only when it is marked used and has bytes in it, so a used but
        // empty slot passes for the rows that expect none.
        EXPECT_EQ(l.pr->args[1].used && !l.pr->args[1].data.empty(), r.slot_buffer);
        if (r.slot_buffer) {
            epoc::apa::command_line sent;
            // Reading goes through a copy, which leaves the process's own argument untouched.
            auto data = l.pr->args[1].data;
            common::chunkyseri reader(data.data(), data.size(), common::seri_mode::read);
            ASSERT_TRUE(sent.do_it_newarch(reader));
            EXPECT_EQ(sent.launch_command, epoc::apa::launch_run);
            // The serialised line differs from cmd here: cmd ends with the document "screen",
            // while the line sent in the slot has none.
            EXPECT_TRUE(sent.document_name.empty());
            EXPECT_EQ(sent.executable_path, guest_path(reg->full_name));
        }
        ASSERT_NE(l.pr->primary_thread, nullptr);
        EXPECT_GE(l.pr->primary_thread->stack_size, r.min_stack);
        // A lower bound alone would also pass if each release got the large stack. The rows with
        // 0x10000 must therefore stay below 0x80000, the floor that epoc95 has to reach.
        if (r.min_stack == 0x10000) {
            EXPECT_LT(l.pr->primary_thread->stack_size, 0x80000u);
        }
    }
}

// A registration built as a DLL starts the launcher; up to epocver 6 the
// process then carries the application's UID.
TEST(applist_launch, the_launcher_form_and_the_uid_rewrite) {
    for (const char *preset : {"epoc80", "epoc94"}) {
        SCOPED_TRACE(preset);
        REQUIRE_KIT(preset);
        const bool first_generation = std::string(preset) == "epoc80";
        // DLL registrations are started through apprun.exe, so a copy of the kit's own program is
        // put under that name, in the folder where each generation keeps its programs.
        world w(guestkit::device_preset(preset), [&](const std::string &root) {
            const std::string bin = root + (first_generation ? "/drives/c/system/programs/" : "/drives/c/sys/bin/");
            fs::copy_file(bin + (first_generation ? "hello.exe" : "screen.exe"), bin + "apprun.exe");
        });
        ASSERT_TRUE(w.ready);
        w.applist()->rescan_registries(w.sys->get_io_system());
        // Built by hand and handed straight to launch_app, without being added to the server's
        // list. No game.app is created either: the process that starts is the launcher's.
        apa_app_registry reg;
        reg.uid = 0x12345678;
        reg.full_name = u"C:\\system\\apps\\game\\game.app";
        reg.caps.flags = apa_capability::built_as_dll;
        epoc::apa::command_line cmd;
        const launched l = launch(w, reg, cmd);
        ASSERT_TRUE(l.ok);
        ASSERT_NE(l.pr, nullptr);
        EXPECT_EQ(guest_path(l.pr->exe_path).filename(), guest_path(std::u16string(u"apprun.exe")));
        // The process runs apprun.exe, yet the command line still names the application that was
        // asked for.
        EXPECT_EQ(cmd.executable_path, guest_path(reg.full_name));
        // Comparing two truth values tests both directions: on epoc80 the third UID must be
        // 0x12345678, and on epoc94 it must not be.
        EXPECT_EQ(std::get<2>(l.pr->get_uid_type()) == 0x12345678u, first_generation);
    }
}

TEST(applist_launch, an_opl_program_goes_to_its_runtime_with_the_quoted_path) {
    REQUIRE_KIT("epoc94");
    test::log_capture logs;
    world w(guestkit::device_preset("epoc94"), [](const std::string &root) {
        for (const char *name : {"/drives/c/My Files/game.opo", "/drives/c/plain.opo"}) {
            fs::create_directories(fs::path(root + name).parent_path());
            // The length is given because the third byte is zero and would end a plain string:
            // four header bytes and "rest" make 8.
            std::ofstream(root + name, std::ios::binary).write("\xC1\x55\x00\x10rest", 8);
        }
    });
    ASSERT_TRUE(w.ready);
    applist_server *server = w.applist();
    server->rescan_registries(w.sys->get_io_system());
    apa_app_registry game;
    game.uid = 0x20000001;
    game.full_name = u"C:\\My Files\\game.opo";
    epoc::apa::command_line cmd;
    // With no runtime registered yet the launch has to fail and log the reason; this must run
    // before add_registration below.
    EXPECT_FALSE(launch(w, game, cmd).ok);
    EXPECT_TRUE(logs.contains("OPL is not installed! Please install it!"));

    // The kit's screen program stands for the runtime.
    apa_app_registry runtime = *server->find_registration(0xE000100A);
    // Only the UID and the resource path change. full_name still names the screen program, which
    // is why the launched process shows 0xE000100A below.
    runtime.uid = applist_server::opl_runtime_uid;
    runtime.rsc_path = guest_path(std::u16string(u"C:\\private\\10003a3f\\apps\\opl_reg.rsc"));
    ASSERT_TRUE(server->add_registration(runtime));
    // The path with a space must arrive in quotes, the one without a space as it is.
    for (const auto &[path, shown] : std::vector<std::pair<std::u16string, std::u16string>>{
             {u"C:\\My Files\\game.opo", u"\"C:\\My Files\\game.opo\""}, {u"C:\\plain.opo", u"C:\\plain.opo"}}) {
        game.full_name = path;
        epoc::apa::command_line line;
        const launched l = launch(w, game, line);
        ASSERT_TRUE(l.ok);
        ASSERT_NE(l.pr, nullptr);
        EXPECT_EQ(std::get<2>(l.pr->get_uid_type()), 0xE000100Au);
        // The explicit length 2 keeps the leading zero byte. Each character follows as two bytes,
        // low byte first, so 'C' becomes 43 00 and the 12 characters of C:\plain.opo give 2 + 24 =
        // 26 bytes.
        std::string expected("\0R", 2);
        for (char16_t c : shown) {
            expected.push_back(static_cast<char>(c & 0xFF));
            expected.push_back(static_cast<char>(c >> 8));
        }
        EXPECT_EQ(line.opaque_data, expected);
        EXPECT_EQ(line.executable_path, guest_path(runtime.full_name));
    }
}

// The exit callback follows a launcher's registered child: it fires when
// the child exits, not when the launcher does; without such a child, at the
// launcher's own exit.
TEST(applist_launch, the_exit_callback_fires_when_the_launched_child_exits) {
    REQUIRE_KIT("epoc94");
    world w("epoc94");
    ASSERT_TRUE(w.ready);
    applist_server *server = w.applist();
    server->rescan_registries(w.sys->get_io_system());
    const auto hello = server->find_registration(0xE000100A);
    ASSERT_TRUE(hello.has_value());

    // Collects the process passed to each callback, so the test sees both how often it fired and
    // for whom.
    std::vector<kernel::process *> exits;
    epoc::apa::command_line cmd;
    const launched launcher = launch(w, *hello, cmd, [&](kernel::process *pr) { exits.push_back(pr); });
    ASSERT_TRUE(launcher.ok);
    kernel::process *child = nullptr;
    kernel::process *stray = nullptr;
    {
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        // What the launcher would start: a registered application and a
        // helper that is not one.
        ASSERT_TRUE(server->launch_app(guest_path(hello->full_name), u"", nullptr, launcher.pr, 0, {}, nullptr,
            [&](kernel::process *pr) { child = pr; }));
        ASSERT_TRUE(server->launch_app(guest_path(hello->full_name), u"", nullptr,
            launcher.pr, 0, {}, nullptr, [&](kernel::process *pr) { stray = pr; }));
        // The third UID tells the two children apart: 0xE000100A is registered, 0x0BADF00D is not.
        // Both are set before the launcher is killed, because its exit is when the children start
        // to matter.
        child->set_uid_type({0x1000007A, 0, 0xE000100A});
        stray->set_uid_type({0x1000007A, 0, 0x0BADF00D});
        launcher.pr->kill(kernel::entity_exit_type::kill, u"Done", 0);
    }
    EXPECT_TRUE(exits.empty());
    {
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        stray->kill(kernel::entity_exit_type::kill, u"Done", 0);
    }
    // The unregistered helper's exit must not be taken for the application's.
    EXPECT_TRUE(exits.empty());
    {
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        child->kill(kernel::entity_exit_type::kill, u"Done", 0);
    }
    // Three processes have ended but only one call was made, and it carries the child rather than
    // the launcher that the callback was given for.
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0], child);

    // No children: the launched process itself.
    exits.clear();
    const launched alone = launch(w, *hello, cmd, [&](kernel::process *pr) { exits.push_back(pr); });
    ASSERT_TRUE(alone.ok);
    {
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        alone.pr->kill(kernel::entity_exit_type::kill, u"Done", 0);
    }
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0], alone.pr);
}
