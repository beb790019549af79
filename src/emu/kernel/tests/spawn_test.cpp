/*
 * Checks how the kernel turns a guest path into a process, and how it sequences servers and
 * applications at boot, using an in-memory world per test. Small executables are built as bytes,
 * put on drive C: or mounted as ROM, then spawned through the kernel, and the resulting process,
 * code segment and primary thread are inspected. Spawning only prepares a process: its primary
 * thread stays in the create state until something runs it, which is what the handle lifetime and
 * boot order tests rely on. The boot tests then drive the queue by hand, by letting servers
 * rendezvous or die. The last test covers the kernel process made on the older system version.
 */
#include "libmanager_world.h"

#include <kernel/guomen_process.h>
#include <kernel/scheduler.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::lm_world;
using tavrin::kernel::test::words_to_bytes;

namespace {

// The header values a test may want to vary. The defaults differ from each other, so a value that
// lands in the wrong field shows up in the assertions.
struct exe_shape {
    u32 uid3 = 0xE0002001;
    u32 stack = 0x2000;
    u32 heap_min = 0x3000;
    u32 heap_max = 0x300000;
    u16 priority = 450;
};

// A small second-generation executable: mov r0, #5; b .
std::vector<u8> exe_image(const exe_shape &s = {}) {
    guestkit::e32_content c;
    c.uid1 = 0x1000007A;
    c.uid2 = 0x100039CE;
    c.uid3 = s.uid3;
    c.code_base = 0x8000;
    // The entry point is the second code word, 0x8004 - 0x8000 = 4 bytes in, so a test can tell a
    // start at the entry from a start at the code base.
    c.entry = 0x8004;
    c.code = words_to_bytes({0xE1A00000, 0xE3A00005, 0xEAFFFFFE});
    guestkit::e32_options o;
    o.stack = s.stack;
    o.heap_min = s.heap_min;
    o.heap_max = s.heap_max;
    o.priority = s.priority;
    return guestkit::write_e32(c, o).bytes;
}

guest_path gp(const char *text) { return guest_path::from_utf8(text); }

// Adds spawning and process lookup to the library manager world; the version defaults to 12, and
// tests of version rules pass their own.
struct spawn_world : lm_world {
    explicit spawn_world(int ver = 12)
        : lm_world(ver) {}

    // A uid of 0 accepts whatever third UID the image has, and a stack of 0 leaves the image's own
    // size. The error is -1 after a success as well as after an ordinary refusal, so the returned
    // pointer tells them apart. The added access count stands for a holder of the process; tests
    // about lifetime call the kernel directly to do without it.
    process *spawn(const char *path, u64 uid = 0, u32 stack = 0, int *error = nullptr) {
        auto *pr = kern->spawn_new_process(gp(path), u"-cmd", uid, stack, error);
        if (pr) {
            pr->increase_access_count();
        }
        return pr;
    }
    std::size_t process_count() const { return kern->list(object_type::process).size(); }
    // Considers only processes whose exit is still pending, so one that has died but is still
    // listed is not returned. Gives null when there is no match.
    process *process_named(const std::string &name) {
        for (auto &o : kern->list(object_type::process)) {
            auto *p = static_cast<process *>(o.get());
            if (p->raw_name() == name && p->exit_type == entity_exit_type::pending) {
                return p;
            }
        }
        return nullptr;
    }
    // Any state other than create counts as running. Null is accepted and gives false, so the
    // result of process_named can be passed straight in.
    static bool running(process *pr) {
        return pr && pr->primary_thread && pr->primary_thread->state != thread_state::create;
    }
};

} // namespace

TEST(spawn, host_launch_path_in_any_spelling_gives_a_host_run_process) {
    for (const char *path : {"native://TAVRIN_HostLaunch.exe", "NATIVE://tavrin_hostlaunch.EXE",
                             "native:\\\\TAVRIN_HostLaunch.exe"}) {
        SCOPED_TRACE(path);
        spawn_world w;
        int error = 0;
        process *pr = w.spawn(path, 0, 0, &error);
        // The cast gives null both for a failed spawn and for an ordinary process, so this one
        // check covers both.
        ASSERT_NE(dynamic_cast<guomen_process *>(pr), nullptr);
        EXPECT_EQ(pr->cmd_args, u"-cmd");
        EXPECT_EQ(error, -1);
        // The host-run process has no guest code behind it, so no code segment may have been
        // loaded.
        EXPECT_EQ(w.codeseg_count(), 0u);
    }
}

TEST(spawn, executable_from_a_drive_becomes_a_process_ready_to_run) {
    spawn_world w;
    w.put_c("sys/bin/app.exe", exe_image());
    int error = 0;
    process *pr = w.spawn("C:\\sys\\bin\\app.exe", 0, 0, &error);
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(error, -1);
    EXPECT_EQ(pr->raw_name(), "app");
    EXPECT_EQ(pr->exe_path, u"C:\\sys\\bin\\app.exe");
    EXPECT_EQ(pr->cmd_args, u"-cmd");
    EXPECT_EQ(pr->uid3, 0xE0002001u);
    EXPECT_EQ(pr->priority, 450);
    codeseg *cs = pr->get_codeseg();
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->get_full_path(), gp("C:\\sys\\bin\\app.exe"));
    thread *main = pr->primary_thread;
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->min_heap_size, 0x3000u);
    EXPECT_EQ(main->max_heap_size, 0x300000u);
    EXPECT_EQ(main->stack_size, 0x2000u);
    // The program counter must be relocated: the image's entry offset of 4 added to where the code
    // runs in this process, not the linked address 0x8004.
    EXPECT_EQ(main->ctx.cpu_registers[15], cs->get_code_run_addr(pr) + 4);
    EXPECT_FALSE(w.running(pr));
}

TEST(spawn, bare_name_is_searched_and_drive_name_is_kept_for_the_code) {
    spawn_world w;
    w.put_c("sys/bin/app.exe", exe_image());
    process *pr = w.spawn("app.exe");
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(pr->raw_name(), "app");
    // Without a drive in the request, the code keeps the path it was found at.
    EXPECT_EQ(pr->get_codeseg()->get_full_path(), gp("C:\\sys\\bin\\app.exe"));
}

// The rows cover a request of zero, requests above the image's size and one below it. With 0x4000
// in the image and 0x10000 requested the stack is 0x10000; with 0x100000 in the image the same
// request changes nothing.
TEST(spawn, stack_is_the_larger_of_the_request_and_the_image) {
    struct row {
        u32 image;
        u32 requested;
        u32 expected;
    };
    const row rows[] = {
        {0x4000, 0, 0x4000},
        {0x4000, 0x10000, 0x10000},
        {0x4000, 0x80000, 0x80000},
        {0x100000, 0x10000, 0x100000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.requested);
        spawn_world w;
        exe_shape s;
        s.stack = r.image;
        w.put_c("sys/bin/app.exe", exe_image(s));
        process *pr = w.spawn("C:\\sys\\bin\\app.exe", 0, r.requested);
        ASSERT_NE(pr, nullptr);
        EXPECT_EQ(pr->primary_thread->stack_size, r.expected);
    }
}

TEST(spawn, refusals_leave_no_process_behind) {
    spawn_world w;
    w.put_c("sys/bin/app.exe", exe_image());
    w.put_c("sys/bin/junk.exe", std::vector<u8>(64, 0x5A));
    // Counted once before the loop, so a process left over from one refusal would also fail the
    // rows after it.
    const std::size_t before = w.process_count();
    struct row {
        const char *path;
        u64 uid;
    };
    const row rows[] = {
        {"C:\\sys\\bin\\app.exe", 0xE0002002}, // third UID differs
        {"C:\\sys\\bin\\none.exe", 0},         // no such file
        {"C:\\sys\\bin\\junk.exe", 0},         // neither kind of image
        {"none.exe", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        int error = 0;
        EXPECT_EQ(w.spawn(r.path, r.uid, 0, &error), nullptr);
        EXPECT_EQ(error, -1);
        EXPECT_EQ(w.process_count(), before);
    }
    // The right UID is accepted.
    EXPECT_NE(w.spawn("C:\\sys\\bin\\app.exe", 0xE0002001), nullptr);
}

// Handles to a spawned process in a client's tables: it stays while any is
// open, and goes with the last one unless it was resumed.
TEST(spawn, unresumed_process_goes_with_its_last_handle) {
    // Names the table a handle is put in: the client's process table, its main thread's table, or
    // the kernel's own.
    enum class holder { process, thread, kernel };
    struct row {
        const char *what;
        std::vector<holder> handles;
        bool resumed;
    };
    const row rows[] = {
        {"one process handle", {holder::process}, false},
        {"process, thread and kernel handles", {holder::process, holder::thread, holder::kernel}, false},
        {"two handles in one table", {holder::thread, holder::thread}, false},
        {"resumed", {holder::process, holder::thread}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        spawn_world w;
        w.put_c("sys/bin/app.exe", exe_image());
        auto *client = w.kern->create<process>(w.mem.get(), "Client", u"", u"");
        auto *main = w.kern->create<thread>(w.mem.get(), &w.timing, client, access_type::local_access, "Main",
                                            0x10000, 0x1000, 0x1000, 0x100000, false, 0, 0, 0);
        const std::size_t before = w.process_count();
        // Calls the kernel directly, because the helper's extra access count would be a reference
        // beyond the handles under test.
        process *pr = w.kern->spawn_new_process(gp("C:\\sys\\bin\\app.exe"), u"", 0, 0);
        ASSERT_NE(pr, nullptr);
        // Closing the last handle may destroy the process, so it is looked up by id afterwards
        // instead of through the old pointer.
        const u64 id = pr->unique_id();
        const auto table = [&](holder h) -> object_ix & {
            return h == holder::process ? client->process_handles
                   : h == holder::thread ? main->thread_handles
                                         : *w.kern->kernel_handles();
        };
        std::vector<u32> handles;
        for (holder h : r.handles) {
            handles.push_back(table(h).add_object(pr));
        }
        // Resuming has to come before the first close, since the last close decides the fate of a
        // process that never ran.
        if (r.resumed) {
            ASSERT_TRUE(pr->run());
        }
        for (std::size_t i = 0; i < handles.size(); ++i) {
            // The lookup comes before each use of pr and stops the test if the process went too
            // early.
            ASSERT_NE(w.kern->get_by_id<process>(object_type::process, id), nullptr) << "handle " << i;
            EXPECT_EQ(pr->exit_type, entity_exit_type::pending);
            // Close reports 1 when it destroys the object. Three handles to an unresumed process
            // give 0, 0, 1; two handles to a resumed one give 0, 0.
            EXPECT_EQ(table(r.handles[i]).close(handles[i]), i + 1 == handles.size() && !r.resumed ? 1 : 0);
        }
        process *after = w.kern->get_by_id<process>(object_type::process, id);
        if (r.resumed) {
            ASSERT_EQ(after, pr);
            EXPECT_EQ(pr->exit_type, entity_exit_type::pending);
        } else {
            EXPECT_EQ(after, nullptr);
            EXPECT_EQ(w.process_count(), before);
        }
    }
}

// A client that dies with the only handle takes the unresumed process along.
TEST(spawn, unresumed_process_goes_with_the_client_holding_it) {
    spawn_world w;
    w.put_c("sys/bin/app.exe", exe_image());
    auto *client = w.kern->create<process>(w.mem.get(), "Client", u"", u"");
    w.kern->create<thread>(w.mem.get(), &w.timing, client, access_type::local_access, "Main", 0x10000, 0x1000,
                           0x1000, 0x100000, false, 0, 0, 0);
    process *pr = w.kern->spawn_new_process(gp("C:\\sys\\bin\\app.exe"), u"", 0, 0);
    ASSERT_NE(pr, nullptr);
    // The id is taken while the process still exists, as the pointer can't be used after the
    // client's death.
    const u64 id = pr->unique_id();
    client->process_handles.add_object(pr);
    // No handle is closed explicitly: killing the client has to release its process table, and
    // with it the last reference.
    client->kill(entity_exit_type::kill, u"Kill", 0);
    EXPECT_EQ(w.kern->get_by_id<process>(object_type::process, id), nullptr);
}

TEST(spawn, file_in_a_drive_root_is_looked_up_by_name_from_version_13) {
    for (int ver : {12, 13}) {
        SCOPED_TRACE(ver);
        spawn_world w(ver);
        w.put_c("sys/bin/app.exe", exe_image());
        process *pr = w.spawn("C:\\app.exe");
        // The same request has two outcomes. Version 12 takes the path literally and finds nothing
        // in the root; version 13 searches for app.exe and finds the copy in sys/bin.
        if (ver == 13) {
            ASSERT_NE(pr, nullptr);
            // The process still names what was asked for.
            EXPECT_EQ(pr->exe_path, u"C:\\app.exe");
            EXPECT_EQ(pr->get_codeseg()->get_full_path(), gp("C:\\app.exe"));
        } else {
            EXPECT_EQ(pr, nullptr);
        }
    }
    // A file that is really in the root, on version 13, is not looked for there.
    spawn_world w(13);
    w.put_c("app.exe", exe_image());
    EXPECT_EQ(w.spawn("C:\\app.exe"), nullptr);
    // A deeper path is used as given.
    w.put_c("apps/app.exe", exe_image());
    EXPECT_NE(w.spawn("C:\\apps\\app.exe"), nullptr);
}

TEST(spawn, rom_executable_takes_its_start_values_from_the_rom_header) {
    spawn_world w;
    auto item = tavrin::kernel::test::xip_item("\\sys\\bin\\romapp.exe", words_to_bytes({0xE3A00001, 0xEAFFFFFE}),
                                               {}, 0xE0002005, 0x100039CE);
    w.mount_rom({item});
    // The requested stack of 0x1000 is below the 0x2000 expected further down, so the larger size
    // has to come from the ROM image.
    process *pr = w.spawn("Z:\\sys\\bin\\romapp.exe", 0xE0002005, 0x1000);
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(pr->uid3, 0xE0002005u);
    thread *main = pr->primary_thread;
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->min_heap_size, 0x1000u);
    EXPECT_EQ(main->max_heap_size, 0x100000u);
    EXPECT_EQ(main->stack_size, 0x2000u);
    const auto *placed = w.placed("\\sys\\bin\\romapp.exe");
    ASSERT_NE(placed, nullptr);
    // Here the thread starts exactly at the placed code address, with no offset, unlike the drive
    // image whose entry lies one word in.
    EXPECT_EQ(main->ctx.cpu_registers[15], placed->code_address);
    // The third UID check applies to ROM images too: one digit off is refused.
    EXPECT_EQ(w.spawn("Z:\\sys\\bin\\romapp.exe", 0xE0002006), nullptr);
}

TEST(spawn, rom_executable_with_fixed_data_runs_once_at_a_time) {
    spawn_world w;
    auto item = tavrin::kernel::test::xip_item("\\sys\\bin\\fixed.exe", words_to_bytes({0xE3A00001, 0xEAFFFFFE}),
                                               {}, 0xE0002007, 0x100039CE);
    // Data that runs at one address for everyone.
    item.program.data_base = 0x40000000;
    item.program.data = words_to_bytes({0x11111111, 0x22222222});
    w.mount_rom({item});
    int error = 0;
    process *first = w.spawn("Z:\\sys\\bin\\fixed.exe", 0, 0, &error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(error, -1);
    const std::size_t count = w.process_count();
    // The first process was spawned but never run; its existence alone is enough to refuse a
    // second, with an error distinct from the usual -1.
    EXPECT_EQ(w.spawn("Z:\\sys\\bin\\fixed.exe", 0, 0, &error), nullptr);
    EXPECT_EQ(error, -11);
    EXPECT_EQ(w.process_count(), count);
}

namespace {

// Boot servers on C:, and an application to run once they are ready.
struct boot_world : spawn_world {
    boot_world() {
        // Each image gets its own third UID, counting up from srv1, so app ends with 0xE0003004.
        u32 uid = 0xE0003001;
        for (const char *name : {"srv1", "srv2", "srv3", "app"}) {
            exe_shape s;
            s.uid3 = uid++;
            put_c(std::string("sys/bin/") + name + ".exe", exe_image(s));
        }
    }
    // True means the request was accepted, which includes a server that is only queued and has no
    // process yet. With wait set, whatever is queued behind it is held until it settles.
    bool start(const char *name, bool wait) {
        return kern->start_boot_server(gp((std::string("C:\\sys\\bin\\") + name + ".exe").c_str()), wait);
    }
};

} // namespace

TEST(boot_servers, each_waits_for_the_one_before_and_applications_for_all) {
    boot_world w;
    ASSERT_TRUE(w.start("srv1", true));
    process *srv1 = w.process_named("srv1");
    ASSERT_NE(srv1, nullptr);
    EXPECT_TRUE(w.running(srv1));

    // Queued behind the first: not even spawned yet.
    EXPECT_TRUE(w.start("srv2", true));
    EXPECT_EQ(w.process_named("srv2"), nullptr);
    process *app = w.spawn("C:\\sys\\bin\\app.exe");
    ASSERT_NE(app, nullptr);
    // True here means that the application was taken on, not that it started: srv1 is still
    // unsettled.
    EXPECT_TRUE(w.kern->run_after_boot_servers(app));
    EXPECT_FALSE(w.running(app));

    // Someone else's rendezvous changes nothing.
    w.kern->boot_server_settled(app);
    EXPECT_EQ(w.process_named("srv2"), nullptr);

    // The rendezvous itself moves the queue on: srv2 is spawned and run inside this call, with no
    // scheduler step. The application stays held, as srv2 is waited for as well.
    srv1->rendezvous(0);
    process *srv2 = w.process_named("srv2");
    ASSERT_NE(srv2, nullptr);
    EXPECT_TRUE(w.running(srv2));
    EXPECT_FALSE(w.running(app));

    // Nothing is left in the queue, so the same call releases the application.
    srv2->rendezvous(0);
    EXPECT_TRUE(w.running(app));
}

TEST(boot_servers, a_server_that_dies_settles_like_one_that_signals) {
    boot_world w;
    ASSERT_TRUE(w.start("srv1", true));
    ASSERT_TRUE(w.start("srv2", false));
    ASSERT_TRUE(w.start("srv3", true));
    process *app = w.spawn("C:\\sys\\bin\\app.exe");
    ASSERT_TRUE(w.kern->run_after_boot_servers(app));

    // One death sets off a chain: srv2 starts and isn't waited for, so srv3 starts too. Since srv3
    // is waited for, the application is held until its rendezvous.
    w.process_named("srv1")->kill(entity_exit_type::panic, u"Dead", 1);
    // The one not waited for started and let the next start at once.
    EXPECT_TRUE(w.running(w.process_named("srv2")));
    process *srv3 = w.process_named("srv3");
    EXPECT_TRUE(w.running(srv3));
    EXPECT_FALSE(w.running(app));
    srv3->rendezvous(0);
    EXPECT_TRUE(w.running(app));
}

TEST(boot_servers, failures_leave_nothing_pending) {
    boot_world w;
    // With nothing ahead in the queue the spawn is tried at once, so the failure reaches the
    // caller, and it must not hold up the requests that follow.
    EXPECT_FALSE(w.start("missing", true));
    EXPECT_TRUE(w.start("srv1", false));
    process *app = w.spawn("C:\\sys\\bin\\app.exe");
    // Neither the failed server nor the one not waited for blocks, so the application runs within
    // this call.
    EXPECT_TRUE(w.kern->run_after_boot_servers(app));
    EXPECT_TRUE(w.running(app));
}

TEST(boot_servers, processes_gone_meanwhile_are_skipped) {
    boot_world w;
    ASSERT_TRUE(w.start("srv1", true));
    process *app = w.spawn("C:\\sys\\bin\\app.exe");
    // Spawned without the helper's access count, so that killing it can remove the object
    // altogether.
    process *gone = w.kern->spawn_new_process(gp("C:\\sys\\bin\\srv3.exe"), u"", 0, 0);
    const u64 gone_id = gone->unique_id();
    ASSERT_TRUE(w.kern->run_after_boot_servers(gone));
    ASSERT_TRUE(w.kern->run_after_boot_servers(app));
    gone->kill(entity_exit_type::kill, u"Kill", 0);
    // Confirms that the queue now refers to a process that no longer exists, the case that the
    // release below has to skip.
    ASSERT_EQ(w.kern->get_by_id<process>(object_type::process, gone_id), nullptr);
    w.process_named("srv1")->rendezvous(0);
    EXPECT_TRUE(w.running(app));
}

TEST(bootload, first_generation_makes_the_kernel_controller) {
    for (int ver : {6, 12}) {
        SCOPED_TRACE(ver);
        lm_world w(ver);
        // The baseline is taken before start_bootload, so the checks count only what that call
        // adds: nothing on version 12, one process on version 6.
        const std::size_t processes = w.kern->list(object_type::process).size();
        w.kern->start_bootload();
        auto *ekern = w.kern->get_by_name_and_type<process>("ekern[100000b9]", object_type::process);
        if (ver > 6) {
            EXPECT_EQ(w.kern->list(object_type::process).size(), processes);
            EXPECT_EQ(w.kern->get_nanokern_controller(), nullptr);
            EXPECT_EQ(w.kern->get_by_name_and_type<chunk>("SpaceReservePatchROM", object_type::chunk), nullptr);
            // What follows describes the kernel process and its chunk, which exist only on version
            // 6.
            continue;
        }
        EXPECT_EQ(w.kern->list(object_type::process).size(), processes + 1);
        ASSERT_NE(ekern, nullptr);
        EXPECT_EQ(w.kern->get_nanokern_controller(), ekern);
        EXPECT_EQ(ekern->exe_path, u"ekern.exe");
        EXPECT_TRUE(ekern->flags & process_flag_kernel_process);
        EXPECT_EQ(ekern->uid3, 0x100000B9u);
        ASSERT_EQ(ekern->threads.size(), 1u);
        thread *sup = ekern->threads[0];
        EXPECT_EQ(sup->name(), "Supervisor");
        EXPECT_FALSE(sup->initial);
        EXPECT_EQ(sup->max_heap_size, 1000u);
        // The thread is created but not started; it is there as an object of the kernel process.
        EXPECT_EQ(sup->state, thread_state::create);
        auto *reserve = w.kern->get_by_name_and_type<chunk>("SpaceReservePatchROM", object_type::chunk);
        ASSERT_NE(reserve, nullptr);
        EXPECT_EQ(reserve->base(nullptr), 0x52000000u);
        EXPECT_EQ(reserve->max_size(), 0x2000000u);
        // Address space is set aside from 0x52000000 up to 0x54000000 with no memory committed to
        // it.
        EXPECT_EQ(reserve->committed(), 0u);
    }
}
