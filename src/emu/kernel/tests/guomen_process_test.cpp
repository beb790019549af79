/*
 * Checks a process that host callbacks run in place of guest code: how it is built, how a run
 * offers it to the registered callbacks, and when logon requests on it complete. The fixture
 * registers one callback that records each offer and answers with its accept flag, so a test
 * steers the outcome by setting that flag before the run. Completion is read from status words in
 * harness memory, which start at a pending value and become 0.
 */
#include "support/harness.h"

#include <kernel/guomen_process.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {

constexpr address status_before = 0x10100;
constexpr address status_after = 0x10200;
constexpr u32 pending = 0x80000001;

// A host-run process and a guest client that logs on to it.
struct door {
    kernel_harness h;
    guomen_process *pr;
    thread *client;
    std::vector<process *> offered;
    bool accept = true;

    door() {
        pr = h.keep(h.kern->create<guomen_process>(&h.mem, u"launch data"));
        client = h.keep(h.make_thread(h.make_process("client"), "c"));
        h.run_as(client);
        // The lambda captures this, so a door must stay where it was built for as long as its
        // kernel can call back.
        h.kern->register_guomen_process_run_callback([this](process *p) {
            offered.push_back(p);
            return accept;
        });
        h.mem.set_word(status_before, pending);
        h.mem.set_word(status_after, pending);
    }
    bool run() { return run_it(pr); }

    // Whatever process::run gives back, as success.
    template <typename P>
    static bool run_it(P *p) {
        // The return type is tested at compile time: a void run is judged through has_run, any
        // other by its own result. P must be a template parameter, since only then is the untaken
        // branch not instantiated.
        if constexpr (std::is_void_v<decltype(p->run())>) {
            p->run();
            return p->has_run();
        } else {
            return p->run();
        }
    }
};

} // namespace

TEST(guomen_process, is_a_process_with_a_thread_that_runs_no_guest_code) {
    door d;
    EXPECT_EQ(d.pr->raw_name(), "Door crossing process");
    EXPECT_EQ(d.pr->exe_path, u"native://TAVRIN_HostLaunch.exe");
    EXPECT_EQ(d.pr->cmd_args, u"launch data");
    EXPECT_TRUE(d.pr->has_address_space());
    ASSERT_NE(d.pr->primary_thread, nullptr);
    EXPECT_EQ(d.pr->primary_thread->name(), "Main");
    EXPECT_EQ(d.pr->primary_thread->flags, thread_flag_process_permanent);
    EXPECT_EQ(d.pr->primary_thread->entry, 0u);
    EXPECT_EQ(d.pr->dll_lock, nullptr);
    EXPECT_EQ(d.pr->get_codeseg(), nullptr);
    EXPECT_EQ(d.pr->threads.size(), 1u);
}

TEST(guomen_process, runs_the_host_callbacks_once) {
    door d;
    EXPECT_TRUE(d.run());
    // The second run reports success without a new offer, so the list below holds one entry.
    EXPECT_TRUE(d.run());
    EXPECT_EQ(d.offered, (std::vector<process *>{d.pr}));
    EXPECT_TRUE(d.pr->has_run());
    // Its thread is never put on the ready list.
    EXPECT_EQ(d.pr->primary_thread->state, thread_state::create);
}

TEST(guomen_process, first_accepting_callback_ends_the_walk) {
    door d;
    std::vector<int> order;
    // Handle 1 belongs to the callback from the door constructor, which would accept the process
    // itself.
    d.h.kern->unregister_guomen_process_run_callback(1);
    d.h.kern->register_guomen_process_run_callback([&](process *) {
        order.push_back(1);
        return false;
    });
    d.h.kern->register_guomen_process_run_callback([&](process *) {
        order.push_back(2);
        return true;
    });
    d.h.kern->register_guomen_process_run_callback([&](process *) {
        order.push_back(3);
        return true;
    });
    EXPECT_TRUE(d.run());
    // The second callback accepts, so the third is never asked.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(guomen_process, rendezvous_before_run_waits_for_it_and_after_run_completes_at_once) {
    door d;
    d.pr->logon(status_before, true);
    EXPECT_EQ(d.h.mem.word(status_before), pending);
    // A queued logon does not signal the client; the count rises only on completion.
    EXPECT_EQ(d.client->request_count(), 0);

    EXPECT_TRUE(d.run());
    EXPECT_EQ(d.h.mem.word(status_before), 0u);
    EXPECT_EQ(d.client->request_count(), 1);

    d.pr->logon(status_after, true);
    EXPECT_EQ(d.h.mem.word(status_after), 0u);
    EXPECT_EQ(d.client->request_count(), 2);
    EXPECT_TRUE(d.pr->rendezvous_requests.empty());
}

TEST(guomen_process, refused_by_every_callback_it_stays_unrun) {
    door d;
    d.accept = false;
    d.pr->logon(status_before, true);
    EXPECT_FALSE(d.run());
    EXPECT_FALSE(d.pr->has_run());
    EXPECT_EQ(d.h.mem.word(status_before), pending);
    EXPECT_EQ(d.pr->rendezvous_requests.size(), 1u);
    // A later offer that is taken still completes the queued request.
    d.accept = true;
    EXPECT_TRUE(d.run());
    EXPECT_EQ(d.h.mem.word(status_before), 0u);
    // One refused offer and one accepted offer: a refusal does not use up the run.
    EXPECT_EQ(d.offered.size(), 2u);
}
