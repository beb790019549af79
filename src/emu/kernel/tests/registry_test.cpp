/*
 * Checks the kernel's callback lists and the settings files that steer panics and processes.
 * Callbacks are registered first, then set off either by calling the kernel's dispatcher directly
 * or by a real event such as a thread switch, a kill or a change of UIDs. The handlers record into
 * local variables captured by reference, and the checks read those. Where a test needs a settings
 * file, it writes the file before building the kernel.
 */
#include "support/harness.h"

#include <kernel/ldd.h>

#include <config/app_settings.h>

#include <support/config_test_support.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {
// Used for its address alone: the lookup test compares the returned pointer and does not call it.
std::unique_ptr<ldd::factory> make_none(tavrin::system *) { return nullptr; }
} // namespace

TEST(callback_registries, ids_are_reused_after_removal) {
    kernel_harness h;
    std::vector<int> calls;
    // Each callback notes its own number, so the vector shows both who ran and in what order.
    auto mk = [&calls](int n) { return [&calls, n](thread *, const std::string &, int) { calls.push_back(n); }; };
    // Ids start at 1, which leaves 0 free to mean that nothing was registered.
    EXPECT_EQ(h.kern->register_thread_kill_callback(mk(1)), 1u);
    EXPECT_EQ(h.kern->register_thread_kill_callback(mk(2)), 2u);
    EXPECT_EQ(h.kern->register_thread_kill_callback(mk(3)), 3u);
    EXPECT_TRUE(h.kern->unregister_thread_kill_callback(2));
    // Removing an id that is already vacant still succeeds; what is refused is 0 and an id beyond
    // the highest handed out, here 4.
    EXPECT_TRUE(h.kern->unregister_thread_kill_callback(2));
    EXPECT_FALSE(h.kern->unregister_thread_kill_callback(0));
    EXPECT_FALSE(h.kern->unregister_thread_kill_callback(4));
    h.kern->call_thread_kill_callbacks(nullptr, "x", 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    EXPECT_EQ(h.kern->register_thread_kill_callback(mk(4)), 2u);
    calls.clear();
    h.kern->call_thread_kill_callbacks(nullptr, "x", 0);
    // Callbacks run in id order, not in order of registration: the newcomer took the vacant id 2
    // and so runs before 3.
    EXPECT_EQ(calls, (std::vector<int>{1, 4, 3}));
}

TEST(callback_registries, consulted_registries_take_the_first_answer) {
    kernel_harness h;
    // Null means this callback has no factory for the name, so the search goes on to the next.
    h.kern->register_ldd_factory_request_callback([](const char *) -> ldd_factory_function { return nullptr; });
    h.kern->register_ldd_factory_request_callback([](const char *name) -> ldd_factory_function {
        return std::string(name) == "ecomm" ? &make_none : nullptr;
    });
    EXPECT_EQ(h.kern->suitable_ldd_instantiate_func("ecomm"), &make_none);
    EXPECT_EQ(h.kern->suitable_ldd_instantiate_func("other"), nullptr);

    int asked = 0;
    h.kern->register_guomen_process_run_callback([&](process *) { ++asked; return false; });
    h.kern->register_guomen_process_run_callback([&](process *) { ++asked; return true; });
    EXPECT_TRUE(h.kern->handle_guomen_process_run(nullptr));
    // The first callback's false passes the question on and the second's true settles it, so both
    // were asked.
    EXPECT_EQ(asked, 2);
}

TEST(callback_registries, events_reach_their_kind_only) {
    kernel_harness h;
    int sends = 0, exits = 0, switches = 0;
    h.kern->register_ipc_send_callback([&](const std::string &, int, const ipc_arg &, address, thread *) { ++sends; });
    h.kern->register_process_exit_callback([&](process *) { ++exits; });
    h.kern->register_process_switch_callback([&](arm::core *, process *, process *) { ++switches; });
    auto *pr = h.make_process("P");
    auto *thr = h.make_thread(pr, "Main");
    h.run_as(thr);
    EXPECT_EQ(switches, 1);
    // Main is the only thread, so its end takes the process with it and the exit callback runs.
    thr->kill(entity_exit_type::terminate, u"Done", 0);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(sends, 0);
}

TEST(callback_registries, panic_filter_blocks_listed_panics) {
    // The kernel reads the list of the data directory when it is built.
    tavrin::test::data_dir dir;
    tavrin::test::write_text(dir.file("compat/panicBlackList.json"),
                             R"({"App": {"Main": {"category": "USER", "code": 10}}})");
    kernel_harness h;
    auto *pr = h.make_process("App");
    auto *thr = h.make_thread(pr, "Main");
    // The file nests the process name, then the thread name, over a category and a code. The code
    // has to match too: 10 is blocked, 11 is not.
    EXPECT_TRUE(h.kern->should_panic_be_blocked(thr, "USER", 10));
    EXPECT_FALSE(h.kern->should_panic_be_blocked(thr, "USER", 11));
    EXPECT_FALSE(h.kern->should_panic_be_blocked(nullptr, "USER", 10));
    // A blocked panic leaves the thread alive.
    EXPECT_TRUE(thr->kill(entity_exit_type::panic, u"USER", 10));
    // The kill above returns true although the panic was blocked, so a caller has to look at the
    // exit type and state to tell.
    EXPECT_EQ(thr->exit_type, entity_exit_type::pending);
    EXPECT_NE(thr->state, thread_state::stop);
}

// A panic's line in the log carries the system's description of it; the
// active scheduler's own panics first have the thread's scheduler dumped,
// when it lies in the process's memory.
TEST(callback_registries, a_panic_is_described_and_the_schedulers_panics_dump_its_queue) {
    tavrin::test::log_capture logs;
    kernel_harness h;
    h.kern->neighbours().panic_description = [](const std::string &category, int reason) {
        return category == "USER" && reason == 11 ? std::optional<std::string>("descriptor overflow") : std::nullopt;
    };
    std::vector<address> dumped;
    h.kern->neighbours().dump_active_scheduler = [&](process *, address at) { dumped.push_back(at); };
    auto *pr = h.make_process("App");
    h.make_thread(pr, "Main"); // keeps the process alive
    constexpr address mapped = 0x10100;
    constexpr address unmapped = 0x90000000;
    struct row {
        const char16_t *category;
        s32 reason;
        address scheduler;
        bool dumps;
    };
    // Reasons 41, 43 and 46 dump and 44 does not. With reason 46, an unmapped or zero scheduler
    // address, or the category in different case, is enough to prevent the dump.
    const row rows[] = {
        {u"E32USER-CBase", 46, mapped, true},      {u"E32USER-CBase", 41, mapped, true},
        {u"E32USER-CBase", 43, mapped, true},      {u"E32USER-CBase", 44, mapped, false},
        {u"E32USER-CBase", 46, unmapped, false},   {u"E32USER-CBase", 46, 0, false},
        {u"E32USER-CBASE", 46, mapped, false},     {u"USER", 11, mapped, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.reason << " at 0x" << std::hex << r.scheduler);
        // A panic ends the thread, so each row needs a new one.
        auto *thr = h.make_thread(pr, "Worker");
        thr->local_data.scheduler = r.scheduler;
        dumped.clear();
        EXPECT_TRUE(thr->kill(entity_exit_type::panic, r.category, r.reason));
        EXPECT_EQ(dumped, r.dumps ? std::vector<address>{r.scheduler} : std::vector<address>{});
    }
    EXPECT_TRUE(logs.contains("Thread Worker panicked with category: USER and exit code: 11 (descriptor overflow)"))
        << logs.text();
}

// A process's own callbacks: told the new UIDs (after the settings of the new
// uid3 are read) and, once its logons are complete, its end.
TEST(callback_registries, a_process_tells_its_own_callbacks_of_new_uids_and_of_its_end) {
    tavrin::test::data_dir dir;
    tavrin::test::write_text(dir.file("compat/E0000003.yml"), "time-delay: 7\nshould-child-inherit-setting: false\n");
    config::state conf;
    config::app_settings settings(&conf);
    kernel_harness h(12, false, &settings);
    // Kept because the process is killed a second time after its end.
    auto *pr = h.keep(h.make_process("App"));
    auto *thr = h.make_thread(pr, "Main");

    int data = 0;
    std::vector<std::tuple<void *, u32, u32, u32, u32>> told; // user data, uids, time delay then
    const std::size_t uid_id = pr->register_uid_type_change_callback(&data, [&](void *user, const auto &uids) {
        // The delay is read at the moment of the call, so the 7 expected below proves that the
        // settings were in place before the callback ran.
        told.emplace_back(user, std::get<0>(uids), std::get<1>(uids), std::get<2>(uids), pr->time_delay);
    });
    EXPECT_EQ(uid_id, 1u);
    EXPECT_EQ(pr->register_uid_type_change_callback(nullptr, [](void *, const auto &) {}), 0u) << "no user data";
    pr->set_uid_type({0x1000007A, 0x100039CE, 0xE0000003});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_tuple(static_cast<void *>(&data), 0x1000007Au, 0x100039CEu, 0xE0000003u, 7u));
    EXPECT_FALSE(pr->inherit_setting);
    EXPECT_TRUE(pr->unregister_uid_type_change_callback(uid_id));
    EXPECT_FALSE(pr->unregister_uid_type_change_callback(0));
    EXPECT_FALSE(pr->unregister_uid_type_change_callback(2));
    pr->set_uid_type({0x1000007A, 0x100039CE, 0xE0000004});
    EXPECT_EQ(told.size(), 1u) << "removed";
    EXPECT_EQ(pr->time_delay, 0u) << "no settings for that UID";
    EXPECT_TRUE(pr->inherit_setting) << "the default, not the earlier UID's";

    // The logon on a status word names no requester; the thread running at that moment is the one
    // that asks.
    h.run_as(thr);
    constexpr address status = 0x10200;
    h.mem.set_word(status, 0x80000001);
    pr->logon(status, false);
    std::vector<std::string> ended;
    const std::size_t first = pr->logon([&](process *p) { ended.push_back("first " + std::to_string(p->exit_reason)); });
    // Reading the status word inside the callback shows the order: it holds 5 rather than
    // 0x80000001, so the thread's request was completed before this callback ran.
    const std::size_t second = pr->logon([&](process *p) {
        ended.push_back("second " + std::to_string(p->exit_reason) + " status " +
                        std::to_string(static_cast<s32>(h.mem.word(status))));
    });
    // These ids are counted apart from those of the UID callbacks, which also began at 1.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // An empty function is not registered and gets 0.
    EXPECT_EQ(pr->logon(process_exit_fn{}), 0u);
    EXPECT_TRUE(pr->logon_cancel(first));
    EXPECT_FALSE(pr->logon_cancel(std::size_t{0}));
    EXPECT_FALSE(pr->logon_cancel(std::size_t{3}));
    pr->kill(entity_exit_type::kill, u"Kill", 5);
    EXPECT_EQ(ended, std::vector<std::string>{"second 5 status 5"});
    pr->kill(entity_exit_type::kill, u"Kill", 6);
    EXPECT_EQ(ended.size(), 1u) << "only the first end";
}
