#include "support/harness.h"

#include <kernel/ldd.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {
std::unique_ptr<ldd::factory> make_none(tavrin::system *) { return nullptr; }
} // namespace

TEST(callback_registries, ids_are_reused_after_removal) {
    kernel_harness h;
    std::vector<int> calls;
    auto mk = [&calls](int n) { return [&calls, n](thread *, const std::string &, int) { calls.push_back(n); }; };
    EXPECT_EQ(h.kern->register_thread_kill_callback(mk(1)), 1u);
    EXPECT_EQ(h.kern->register_thread_kill_callback(mk(2)), 2u);
    EXPECT_EQ(h.kern->register_thread_kill_callback(mk(3)), 3u);
    EXPECT_TRUE(h.kern->unregister_thread_kill_callback(2));
    EXPECT_TRUE(h.kern->unregister_thread_kill_callback(2));
    EXPECT_FALSE(h.kern->unregister_thread_kill_callback(0));
    EXPECT_FALSE(h.kern->unregister_thread_kill_callback(4));
    h.kern->call_thread_kill_callbacks(nullptr, "x", 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    EXPECT_EQ(h.kern->register_thread_kill_callback(mk(4)), 2u);
    calls.clear();
    h.kern->call_thread_kill_callbacks(nullptr, "x", 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 4, 3}));
}

TEST(callback_registries, consulted_registries_take_the_first_answer) {
    kernel_harness h;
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
    thr->kill(entity_exit_type::terminate, u"Done", 0);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(sends, 0);
}

TEST(callback_registries, panic_filter_blocks_listed_panics) {
    panic_blacklist list;
    list.add("App", "Main", "USER", 10);
    kernel_harness h(12, false, &list);
    auto *pr = h.make_process("App");
    auto *thr = h.make_thread(pr, "Main");
    EXPECT_TRUE(h.kern->should_panic_be_blocked(thr, "USER", 10));
    EXPECT_FALSE(h.kern->should_panic_be_blocked(thr, "USER", 11));
    EXPECT_FALSE(h.kern->should_panic_be_blocked(nullptr, "USER", 10));
    // A blocked panic leaves the thread alive.
    EXPECT_TRUE(thr->kill(entity_exit_type::panic, u"USER", 10));
    EXPECT_EQ(thr->exit_type, entity_exit_type::pending);
    EXPECT_NE(thr->state, thread_state::stop);
}
