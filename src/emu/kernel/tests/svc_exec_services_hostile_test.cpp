// Hostile records over every executor function of this group: words from a
// pool of edge values, live handles, ids and random numbers, over guest
// memory filled with random bytes (so descriptors come in every kind and
// length). Run under the sanitizers, nothing may crash or touch host memory
// beside the guest pages; no handle may land in the kernel's table; a living
// caller is always completed; the record is never changed.
#include "svc_exec_services_support.h"

#include <kernel/server.h>
#include <kernel/svc/ipc.h>
#include <kernel/svc/queue_calls.h>
#include <kernel/undertaker.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tavrin::kernel::test {
namespace {

const char *const function_names[] = {
    "process_rename_zuv1",
    "process_kill_zuv1:exit0",
    "process_kill_zuv1:exit1",
    "process_kill_zuv1:exit2",
    "process_logon_zuv1",
    "process_logon_cancel_zuv1",
    "process_rendezvous_zuv1",
    "process_rendezvous_complete_zuv1",
    "process_open_by_id_zuv1",
    "thread_open_zuv1",
    "thread_open_by_id_zuv1",
    "thread_get_heap_zuv1",
    "thread_set_initial_parameter_zuv1",
    "thread_get_own_process_zuv1",
    "thread_rendezvous_zuv1",
    "thread_rendezvous_complete_zuv1",
    "server_create_zuv1",
    "timer_create_zuv1",
    "undertaker_create_zuv1",
    "undertaker_logon_zuv1",
    "change_notifier_create_zuv1",
    "message2_kill_sender_zuv1",
    "message2_client_zuv1",
    "property_define_zuv1",
    "property_attach_zuv1",
    "msgqueue_create_zuv1",
    "msgqueue_send_zuv1",
    "msgqueue_receive_zuv1",
    "msgqueue_cancel_data_available_zuv1",
    "dll_global_data_alloc",
    "debug_open_zuv1",
    "debug_close_zuv1",
    "compress_heap_zuv1",
};

class exec_services_hostile : public exec_services_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    std::mt19937 rng{0x5EED};
    std::vector<u32> pool;

    static constexpr address top_page = 0xFFFFF000;

    void SetUp() override {
        exec_services_fixture::SetUp();
        // Random bytes everywhere, descriptors of every kind among them.
        for (address a = 0x10000; a < 0x20000; a += 4) {
            put(a, rng());
        }

        // Live objects for the handles in the pool.
        process *other = h.keep(h.make_process("other"));
        thread *worker = h.keep(h.make_thread(other, "Worker"));
        h.keep(h.make_thread(other, "Second"));
        auto *taker = h.kern->create<undertaker>();
        auto *svr = h.kern->create<service::server>(nullptr, main, "Hostile", false, false,
                                                    service::share_mode::share_global);
        const u32 sh = handle_of(svr);
        const u32 queue = static_cast<u32>(epoc::make_message_queue(h.kern.get(), "Q", 2, 16, 0));

        // A message from Worker that Main received.
        const address recv_buf = 0x1F000;
        const address recv_status = 0x1F100;
        const address name = 0x1F200;
        put(name, 7);
        h.mem.write(name + 4, "Hostile", 7);
        epoc::server_receive(h.kern.get(), sh, recv_status, recv_buf);
        h.run_as(worker);
        const int ss = epoc::session_create(h.kern.get(), name, 0, 0, 0);
        if (ss > 0) {
            epoc::session_send_zuv1(h.kern.get(), static_cast<u32>(ss), 1, 0x1F300, 0x1F400);
        }
        h.run_as(main);
        const u32 msg_id = word(recv_buf + 28);

        pool = {0,
                1,
                2,
                3,
                4,
                0x100,
                256,
                257,
                4096,
                4097,
                0x7FFFFFFF,
                0x80000000,
                0xFFFFFFFF,
                0xFFFFFFFE,
                0x10000,
                0x10001,
                0x1FFFC,
                0x1FFFD,
                0x1FFFE,
                0x1FFFF,
                0x20000,
                unmapped,
                top_page,
                0xFFFFFFFC,
                0xFFFF8000,
                0xFFFF8001,
                kernel::current_process_handle,
                kernel::current_thread_handle,
                handle_of(other),
                handle_of(worker),
                handle_of(taker),
                handle_of(taker, owner_type::thread),
                sh,
                queue,
                static_cast<u32>(other->unique_id()),
                static_cast<u32>(worker->unique_id()),
                static_cast<u32>(main->unique_id()),
                msg_id};
    }

    u32 pick() {
        switch (rng() % 4) {
        case 0:
            return rng();
        case 1:
            return 0x10000 + (rng() % 0x10000);
        default:
            return pool[rng() % pool.size()];
        }
    }
};

TEST_P(exec_services_hostile, survives_hostile_records) {
    const std::string name = GetParam();
    const auto &fn = epoc::svc::all_executor_functions().at(name);
    const address statuses[] = {status_at, status_at + 1, 0x1FFFE, 0x1FFFC, unmapped, 0, 0xFFFFFFFE};
    const int calls = 1500;
    for (int i = 0; i < calls; ++i) {
        epoc::zuv1_executor record{pick(), pick(), pick(), pick()};
        const epoc::zuv1_executor copy = record;
        const u32 function = rng() % 3 == 0 ? rng() : (rng() & 1) * epoc::executor_owner_bit;
        const address status = statuses[rng() % std::size(statuses)];
        thread *caller = h.kern->crr_thread();
        ASSERT_NE(caller, nullptr);
        const bool alive = caller->state != thread_state::stop;
        const s32 before = caller->request_count();
        epoc::request_status st{status};
        fn(h.kern.get(), function, &record, &st, caller);
        ASSERT_EQ(std::memcmp(&record, &copy, sizeof(record)), 0) << i;
        ASSERT_EQ(h.kern->kernel_handles()->object_count(), 0u) << i;
        if (alive) {
            // Completed once; a call may also complete other requests of its
            // caller (rendezvous, logons on the dead, the caller's undertaker).
            ASSERT_GE(caller->request_count() - before, 1) << i;
        }
    }
}

TEST_P(exec_services_hostile, a_missing_record_reads_as_zeros) {
    const auto &fn = epoc::svc::all_executor_functions().at(GetParam());
    epoc::request_status st{status_at};
    put(status_at, pending);
    const int result = fn(h.kern.get(), 0, nullptr, &st, main);
    // Word 0 is 0: no object, no descriptor; the codes say so, nothing crashes.
    EXPECT_NE(word(status_at), pending);
    (void)result;
}

INSTANTIATE_TEST_SUITE_P(functions, exec_services_hostile, ::testing::ValuesIn(function_names),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string n = info.param;
                             for (char &c : n) {
                                 if (c == ':') {
                                     c = '_';
                                 }
                             }
                             return n;
                         });

} // namespace
} // namespace tavrin::kernel::test
