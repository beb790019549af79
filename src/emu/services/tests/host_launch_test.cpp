// Host launch of guest applications: the application list maps the browser's
// UID, and a host-launched process finds its handler by the name its launch
// command line carries.
#include "applist_world.h"
#include "support/log_capture.h"

#include <services/host_launch.h>

#include <common/cvt.h>
#include <kernel/guomen_process.h>

#include <gtest/gtest.h>

using namespace tavrin;
using applist_test::world;

namespace {

// Processes spawned from this path are host-launched ones; the first test relies on that when it
// casts to guomen_process.
const guest_path host_launch_exe(std::u16string(u"native://TAVRIN_HostLaunch.exe"));

// Value 0 of the extra values carries the differentiator. A nonzero one becomes the start of the
// UI server's name in hexadecimal, and 0 asks for no server.
epoc::apa::command_line browser_line(const std::u16string &executable, s32 differentiator,
    const std::u16string &document) {
    epoc::apa::command_line cmd;
    cmd.executable_path = guest_path(executable);
    cmd.extra_values[0] = differentiator;
    cmd.document_name = document;
    return cmd;
}

// The serialized command line goes into argument slot 1, where the launch looks for it. A null
// `cmd` leaves the slot unset, which the refusal test needs. Callers check for null again, since
// EXPECT does not stop the test.
kernel::process *host_process(world &w, const epoc::apa::command_line *cmd) {
    kernel::process *pr = w.kern()->spawn_new_process(host_launch_exe, u"", 0, 0, nullptr);
    EXPECT_NE(pr, nullptr);
    if (pr && cmd) {
        const std::string buffer = cmd->to_buffer();
        EXPECT_TRUE(pr->set_arg_slot(1, reinterpret_cast<const u8 *>(buffer.data()), buffer.size(), false));
    }
    return pr;
}

int app_servers(world &w) {
    int n = 0;
    for (const auto &obj : w.kern()->list(kernel::object_type::server)) {
        // The comparison adds 1 for a match. Only the end of the name is compared, so servers
        // count whatever their differentiator is.
        n += obj->full_name().ends_with("_10008d39_AppServer");
    }
    return n;
}

} // namespace

TEST(host_launch, the_name_picks_the_handler) {
    REQUIRE_KIT("epoc94");
    world w("epoc94");
    ASSERT_TRUE(w.ready);
    // The second reset's callback replaces the first one's: each refusal is
    // logged once.
    ASSERT_TRUE(w.sys->reset());
    // The name is matched whole and by case: `browser` alone, or after the prefix with `_` or `:`.
    // A letter in front, a missing name or a capital B is refused.
    struct row {
        const char16_t *executable;
        bool handled;
        const char *unknown_line;
    } rows[] = {
        {u"MappedExecutable_browser", true, nullptr},
        {u"MappedExecutable:browser", true, nullptr},
        {u"browser", true, nullptr},
        {u"xMappedExecutable_browser", false, "No host launcher correspond for launch command: xMappedExecutable_browser"},
        {u"MappedExecutable", false, "No host launcher correspond for launch command: MappedExecutable"},
        {u"Browser", false, "No host launcher correspond for launch command: Browser"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(common::ucs2_to_utf8(r.executable));
        // A capture for each row, so the count of errors below covers this launch alone.
        test::log_capture log;
        const auto cmd = browser_line(r.executable, 0, u"");
        kernel::process *pr = host_process(w, &cmd);
        ASSERT_NE(pr, nullptr);
        // Through the kernel's host-launch callback, which the reset registered.
        EXPECT_EQ(pr->run(), r.handled);
        // A refused launch also leaves the process marked as not run.
        EXPECT_EQ(static_cast<kernel::guomen_process *>(pr)->has_run(), r.handled);
        if (r.unknown_line) {
            EXPECT_TRUE(log.contains(r.unknown_line)) << log.text();
            EXPECT_EQ(log.messages("error").size(), 1u);
        }
    }
    // Differentiator 0 asks for no UI server.
    EXPECT_EQ(app_servers(w), 0);
}

TEST(host_launch, a_process_without_a_command_line_is_refused) {
    REQUIRE_KIT("epoc94");
    world w("epoc94");
    ASSERT_TRUE(w.ready);
    test::log_capture log;
    // No command line is put into the slot, so the launch stops before it has any name to look up.
    kernel::process *pr = host_process(w, nullptr);
    ASSERT_NE(pr, nullptr);
    EXPECT_FALSE(pr->run());
    EXPECT_TRUE(log.contains("Unable to perform launching host app instead of Symbian app: environment variable "
                             "argument not available!"));
}

TEST(host_launch, the_browser_gets_its_ui_server_and_the_document_is_only_logged) {
    REQUIRE_KIT("epoc94");
    world w("epoc94");
    ASSERT_TRUE(w.ready);
    // The callback of the first reset went with it: one server per launch.
    ASSERT_TRUE(w.sys->reset());
    applist_server *applist = w.applist();
    ASSERT_NE(applist, nullptr);
    // The mapping is there from the reset and does not depend on a registration, which is still
    // null here.
    EXPECT_EQ(applist->host_launch_name(service::browser_app_uid), u"browser");
    // The name maps the phone's own browser registration; alone it is none.
    EXPECT_EQ(applist->get_registration(service::browser_app_uid), nullptr);
    apa_app_registry browser;
    browser.uid = service::browser_app_uid;
    browser.full_name = u"Z:\\sys\\bin\\browser.exe";
    browser.rsc_path = guest_path(std::u16string(u"Z:\\private\\10003a3f\\import\\apps\\browser_reg.rsc"));
    ASSERT_TRUE(applist->add_registration(browser));
    // Fetched back from the list, since launch_app is to work on the list's own entry.
    apa_app_registry *reg = applist->get_registration(service::browser_app_uid);
    ASSERT_NE(reg, nullptr);

    // Launched as the guest launches it: through the application list.
    auto cmd = browser_line(u"", 0x2A, u"");
    kernel::process *launched = nullptr;
    u64 thread_id = 0;
    EXPECT_TRUE(applist->launch_app(*reg, cmd, &thread_id, [&](kernel::process *pr) { launched = pr; }));
    ASSERT_NE(launched, nullptr);
    EXPECT_NE(thread_id, 0u);
    // Differentiator 0x2A appears as lower-case `2a` without leading zeros.
    auto *svr = w.kern()->get_by_name_and_type<service::server>("2a_10008d39_AppServer", kernel::object_type::server);
    ASSERT_NE(svr, nullptr);
    // The launched process itself has to hold a handle to the server, not just the kernel's list.
    EXPECT_TRUE(launched->process_handles.has(svr));
    EXPECT_EQ(app_servers(w), 1);

    // A document is logged with its control characters escaped and opened
    // nowhere, so the launch reports failure.
    test::log_capture log;
    // Escape and newline come out as the text \x1B and \x0A, so a title cannot steer a terminal or
    // forge a line in the log. Differentiator 0 keeps the server count at 1.
    const auto with_document = browser_line(u"browser", 0, u"http://example.invalid/\x1b[2J\n");
    kernel::process *pr = host_process(w, &with_document);
    ASSERT_NE(pr, nullptr);
    EXPECT_FALSE(pr->run());
    EXPECT_TRUE(log.contains("A title asked to open a browser at http://example.invalid/\\x1B[2J\\x0A")) << log.text();
    EXPECT_EQ(log.text().find('\x1b'), std::string::npos);
    EXPECT_EQ(app_servers(w), 1);
}

TEST(host_launch, without_an_application_list_nothing_is_mapped) {
    REQUIRE_KIT("epoc94");
    world w("epoc94");
    ASSERT_TRUE(w.ready);
    applist_server *applist = w.applist();
    ASSERT_NE(applist, nullptr);
    // The server has to be gone before the set-up call below looks for it; `applist` must not be
    // used after this.
    w.kern()->destroy(applist);
    ASSERT_EQ(w.applist(), nullptr);
    test::log_capture log;
    service::init_symbian_app_launch_to_host_launch(w.sys.get());
    // The set-up gives up with a single error instead of going on without a list.
    EXPECT_EQ(log.messages("error").size(), 1u);
    EXPECT_TRUE(log.contains(
        "Unable to initialize Symbian app launch to host app launch: Applist server is not available!"));
}
