#include "support/harness.h"
#include "support/log_capture.h"

#include <kernel/sync.h>
#include <kernel/timer.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {

struct probe_obj : public semaphore {
    int *destroyed;
    probe_obj(kernel_system *k, process *owner, const std::string &name, int *counter)
        : semaphore(k, owner, name, 0, access_type::global_access), destroyed(counter) {}
    void destroy() override {
        ++*destroyed;
        semaphore::destroy();
    }
};

} // namespace

TEST(kernel_objects, unique_ids_are_shared_with_handle_tables) {
    ntimer timing(484000000);
    config::state settings;
    kernel_system kern(&timing, nullptr, &settings);
    // The kernel's own handle table took id 1 at construction.
    auto *pr = kern.create<process>(nullptr, "P", u"", u"");
    // The process takes its id before its handle table.
    EXPECT_EQ(pr->unique_id(), 2u);
    EXPECT_EQ(pr->process_handles.unique_id(), 3u);
    auto *s = kern.create<semaphore>(pr, "S", 0, access_type::local_access);
    EXPECT_EQ(s->unique_id(), 4u);
}

TEST(kernel_objects, names_lose_one_trailing_nul_and_compose_full_names) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *a = h.kern->create<semaphore>(pr, std::string("Heap\0", 5), 0, access_type::local_access);
    auto *b = h.kern->create<semaphore>(pr, std::string("Heap\0\0", 6), 0, access_type::global_access);
    EXPECT_EQ(a->name(), "Heap");
    EXPECT_EQ(b->name(), std::string("Heap\0", 5));
    EXPECT_EQ(a->full_name(), pr->name() + "::Heap");
    b->rename("Heap");
    EXPECT_EQ(b->full_name(), "Heap");
}

TEST(kernel_objects, find_next_walks_threads_and_matches_whole_names) {
    kernel_harness h;
    auto *pr = h.make_process("App");
    h.make_thread(pr, "Main");
    h.make_thread(pr, "Worker");
    h.make_thread(pr, "Other");

    std::vector<u32> handles;
    int start = 0;
    while (auto res = h.kern->find_object("*", start, object_type::thread, true)) {
        handles.push_back(res->handle);
        EXPECT_EQ(h.kern->get_object_from_find_handle(res->handle), res->object);
        start = static_cast<int>(res->handle);
    }
    EXPECT_EQ(handles, (std::vector<u32>{1, 2, 3}));
    EXPECT_FALSE(h.kern->find_object("*", 3, object_type::thread, true));

    auto *heap = h.kern->create<semaphore>(pr, "Heap", 0, access_type::local_access);
    h.kern->create<semaphore>(nullptr, "!Windowserver", 0, access_type::global_access);
    const std::string full = pr->name() + "::Heap";
    auto found = h.kern->find_object(pr->raw_name() + "*::heap", 0, object_type::sema, true);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->object, heap);
    EXPECT_FALSE(h.kern->find_object("Heap", 0, object_type::sema, true));
    EXPECT_TRUE(h.kern->find_object("Heap", 0, object_type::sema, false));

    struct row {
        const char *pattern;
        bool hit;
    };
    for (const row &r : {row{"w*", false}, row{"!w*", true}, row{"!WINDOWSERVER", true}, row{"!Windowserve?", true},
                         row{"?Windowserver?", false}}) {
        EXPECT_EQ(h.kern->find_object(r.pattern, 0, object_type::sema, true).has_value(), r.hit) << r.pattern;
    }
    EXPECT_FALSE(h.kern->find_object("*", 0, object_type::unused_10, true));
}

TEST(kernel_objects, find_handles_resolve_only_served_types) {
    kernel_harness h;
    h.make_process("A");
    auto *b = h.make_process("B");
    EXPECT_EQ(h.kern->get_object_from_find_handle(0x10000002), b);
    EXPECT_EQ(h.kern->get_object_from_find_handle(0x10000003), nullptr);
    EXPECT_EQ(h.kern->get_object_from_find_handle(0x90000001), nullptr);
    // Types 16 to 18 would wrap into the low type bits of the handle and come
    // back as another kind of object: they are not searched.
    auto *pr = h.make_process("C");
    h.kern->create<condvar>(&h.timing, pr, "cv", access_type::local_access);
    EXPECT_FALSE(h.kern->find_object("*", 0, object_type::condvar, true));
}

TEST(kernel_objects, exact_lookup_by_full_name_with_or_without_case) {
    kernel_harness h;
    auto *s = h.kern->create<semaphore>(nullptr, "!FileServer", 0, access_type::global_access);
    EXPECT_EQ(h.kern->get_by_name_and_type<semaphore>("!FileServer", object_type::sema), s);
    EXPECT_EQ(h.kern->get_by_name_and_type<semaphore>("!fileserver", object_type::sema), nullptr);
    EXPECT_EQ(h.kern->get_by_name_and_type<semaphore>("!fileserver", object_type::sema, true), s);
}

TEST(kernel_objects, last_close_destroys_and_destroy_of_unlisted_object_fails) {
    kernel_harness h;
    int destroyed = 0;
    auto *pr = h.make_process("P");
    auto *thr = h.make_thread(pr, "Main");
    h.run_as(thr);
    auto *obj = h.kern->create<probe_obj>(pr, "probe", &destroyed);
    const u32 h1 = h.kern->open_handle(obj, owner_type::process);
    const u32 h2 = h.kern->open_handle(obj, owner_type::thread);
    EXPECT_EQ(h.kern->close(h1), 0);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(h.kern->close(h2), 1);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(h.kern->get_by_name_and_type<semaphore>("probe", object_type::sema), nullptr);

    probe_obj stray(h.kern.get(), nullptr, "stray", &destroyed);
    EXPECT_FALSE(h.kern->destroy(&stray));
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(h.kern->destroy(nullptr));
}

TEST(kernel_objects, access_count_never_drops_below_zero) {
    int destroyed = 0; // the kept object counts into it when the harness goes
    kernel_harness h;
    tavrin::test::log_capture logs;
    auto *pr = h.make_process("P");
    auto *thr = h.make_thread(pr, "Main");
    h.run_as(thr);
    auto *obj = h.kern->create<probe_obj>(pr, "probe", &destroyed);
    obj->increase_access_count();
    EXPECT_EQ(obj->decrease_access_count(), 1);
    EXPECT_EQ(destroyed, 1);

    // One more drop than counts taken: refused and reported, the object kept.
    auto *kept = h.kern->create<probe_obj>(pr, "kept", &destroyed);
    EXPECT_EQ(kept->decrease_access_count(), 0);
    EXPECT_EQ(kept->get_access_count(), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(h.kern->get_by_id<semaphore>(object_type::sema, kept->unique_id()), kept);
    EXPECT_TRUE(logs.contains("Access count of kept"));
}

TEST(kernel_objects, owned_objects_count_on_their_owner) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    const s32 before = pr->get_access_count();
    auto *s = h.kern->create<semaphore>(pr, "S", 0, access_type::local_access);
    EXPECT_EQ(pr->get_access_count(), before + 1);
    h.kern->destroy(s);
    EXPECT_EQ(pr->get_access_count(), before);
}

TEST(kernel_objects, wipeout_destroys_nothing_through_access_counts) {
    kernel_harness h;
    int destroyed = 0;
    auto *pr = h.make_process("P");
    auto *thr = h.make_thread(pr, "Main");
    h.run_as(thr);
    auto *obj = h.kern->create<probe_obj>(pr, "probe", &destroyed);
    h.kern->open_handle(obj, owner_type::process);
    h.kern->wipeout();
    // One teardown call, none from the handle tables letting go.
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(h.kern->list(object_type::sema).empty());
    EXPECT_TRUE(h.kern->list(object_type::thread).empty());
}

TEST(kernel_objects, message_pool_hands_out_4096_and_reuses_freed_slots) {
    kernel_harness h;
    std::vector<ipc_msg *> msgs;
    for (int i = 0; i < 4096; ++i) {
        ipc_msg *m = h.kern->create_msg(owner_type::kernel);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->id, static_cast<u32>(i + 1));
        m->ref_count = 1;
        msgs.push_back(m);
    }
    EXPECT_EQ(h.kern->create_msg(owner_type::kernel), nullptr);
    EXPECT_EQ(h.kern->get_msg(4096), msgs.back());
    EXPECT_EQ(h.kern->get_msg(0), nullptr);
    EXPECT_EQ(h.kern->get_msg(4097), nullptr);

    msgs[99]->ref_count = 0;
    msgs[99]->type = ipc_message_type::session_slot;
    h.kern->free_msg(msgs[99]);
    EXPECT_EQ(msgs[99]->type, ipc_message_type::pool);
    ipc_msg *again = h.kern->create_msg(owner_type::kernel);
    EXPECT_EQ(again, msgs[99]);
    EXPECT_EQ(again->id, 100u);
    // Not yet referenced: handed out again.
    EXPECT_EQ(h.kern->create_msg(owner_type::kernel), again);

    h.kern->destroy_msg(again);
    EXPECT_EQ(h.kern->get_msg(100), nullptr);
    EXPECT_EQ(ipc_arg(0, 0, 0, 0, 0x0E00).get_arg_type(3), 7);
}

TEST(kernel_objects, handle_info_counts_tables) {
    kernel_harness h;
    auto *pr = h.make_process("P");
    auto *thr = h.make_thread(pr, "Main");
    auto *other = h.make_thread(pr, "Other");
    h.run_as(thr);
    auto *s = h.kern->create<semaphore>(pr, "S", 0, access_type::local_access);
    h.kern->open_handle(s, owner_type::thread);
    h.kern->open_handle(s, owner_type::thread);
    h.kern->open_handle(s, owner_type::process);
    h.kern->open_handle_with_thread(other, s, owner_type::thread);
    handle_info info;
    ASSERT_TRUE(h.kern->get_info(s, info));
    EXPECT_EQ(info.num_open_in_current_thread, 2u);
    EXPECT_EQ(info.num_open_in_current_process, 1u);
    EXPECT_EQ(info.num_threads, 2u);
    EXPECT_EQ(info.num_processes, 1u);
    EXPECT_FALSE(h.kern->get_info(nullptr, info));
}
