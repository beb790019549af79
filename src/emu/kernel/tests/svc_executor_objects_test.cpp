// Executor functions for chunks, mutexes, semaphores, threads, sessions,
// handles and DLL thread-local storage, called through the executor on an
// epoc80 kernel over the multiple memory model.
#include "svc_executor_support.h"

#include <kernel/chunk.h>
#include <kernel/legacy/sync_object.h>
#include <kernel/session.h>
#include <kernel/svc/executor_objects.h>

#include "support/harness.h"

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;

namespace {

// In the chunk calls this word takes the place of a name's address and gives an unnamed chunk. In
// the mutex and semaphore calls it goes into the second word, where other calls pass 0, while the
// name stays in the third.
constexpr u32 anonymous = 0xFFFF0000;

class svc_executor_objects : public svc_executor_fixture {};

// Normal chunks: sizes round up to pages after the initial-over-maximum check.
TEST_F(svc_executor_objects, normal_chunk_page_rounding) {
    // The first four fields are the call's input; result, top and max_size are what must come out,
    // with the sizes already rounded to pages.
    struct row {
        u32 function;
        u32 initial, max, code;
        s32 result;
        u32 top, max_size;
        chunk_access access;
        prot perm;
    };
    // 0x1001 rounds up to 0x2000 and 0x2001 to 0x3000. The row with 0x1000 over 0x800 shows why
    // the check precedes rounding: rounded first, the maximum would become 0x1000 and the pair
    // would pass. In the last row, rounding 0xFFFFF001 up gives 0x100000000, which no longer fits
    // 32 bits, hence -4 and not a chunk of size 0.
    const row rows[] = {
        {0x00, 0x1001, 0x3000, 0, 0, 0x2000, 0x3000, chunk_access::local, prot::read_write},
        {0x00, 0x0, 0x1000, 0, 0, 0x0, 0x1000, chunk_access::local, prot::read_write},
        {0x01, 0x1000, 0x2001, 0, 0, 0x1000, 0x3000, chunk_access::global, prot::read_write},
        {0x00, 0x1000, 0x1000, 1, 0, 0x1000, 0x1000, chunk_access::code, prot::read_write_exec},
        {0x00, 0x1000, 0x800, 0, -6, 0, 0, chunk_access::local, prot::read_write},
        {0x01, 0xFFFFF001, 0xFFFFFFFF, 0, -4, 0, 0, chunk_access::global, prot::read_write},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.initial);
        // Without this the status check could pass on the value left by the previous row.
        reset_status();
        const std::size_t before = k.kern->list(object_type::chunk).size();
        const s32 res = exec(r.function, at(handle_des_at), anonymous, put_block({r.initial, r.max, r.code}));
        EXPECT_EQ(res, r.result);
        EXPECT_EQ(status_word(), r.result);
        // A refused request must leave the chunk list as it was, and there is no handle to look
        // at.
        if (r.result != 0) {
            EXPECT_EQ(k.kern->list(object_type::chunk).size(), before);
            continue;
        }
        auto *c = object<chunk>(returned_handle());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->get_chunk_type(), chunk_type::normal);
        EXPECT_EQ(c->get_chunk_access(), r.access);
        EXPECT_EQ(c->bottom_offset(), 0u);
        EXPECT_EQ(c->top_offset(), r.top);
        // The model keeps its own granularity; the asked maximum shows in the line.
        EXPECT_GE(c->max_size(), r.max_size);
        std::ostringstream line;
        // The trailing space ends the number, so 0x3000 cannot match the start of 0x30000.
        line << "max size: 0x" << std::hex << r.max_size << " ";
        EXPECT_NE(log_text().find(line.str()), std::string::npos) << line.str();
        // rfind with position 0 tests for a prefix, so the rest of the generated name is left
        // open.
        EXPECT_EQ(c->name().rfind(r.code ? "code" : "anonymous", 0), 0u) << c->name();
    }
}

TEST_F(svc_executor_objects, double_ended_chunk_and_adjust) {
    // The block holds bottom, top and maximum. Both ends round up: 0x1800 becomes 0x2000 and
    // 0x2001 becomes 0x3000.
    ASSERT_EQ(exec(0x54, at(handle_des_at), anonymous, put_block({0x1800, 0x2001, 0x8000})), 0);
    auto *c = object<chunk>(returned_handle());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get_chunk_type(), chunk_type::double_ended);
    EXPECT_EQ(c->get_chunk_access(), chunk_access::local);
    EXPECT_EQ(c->bottom_offset(), 0x2000u);
    EXPECT_EQ(c->top_offset(), 0x3000u);
    EXPECT_NE(log_text().find("max size: 0x8000 "), std::string::npos);
    reset_status();
    // A bottom above the top is refused as a bad argument, like an initial size above the maximum.
    EXPECT_EQ(exec(0x55, at(handle_des_at), anonymous, put_block({0x3000, 0x2000, 0x8000})), -6);

    // 0x4C on this numbering belongs to the undertaker, never to chunks.
    const std::size_t chunks = k.kern->list(object_type::chunk).size();
    reset_status();
    exec(0x4C, at(handle_des_at), anonymous, put_block({0x0, 0x1000, 0x8000}));
    EXPECT_EQ(k.kern->list(object_type::chunk).size(), chunks);

    // Function 0x03 takes the chunk's handle itself as its first word, not a descriptor. Here it
    // moves the top from 0x1000 to 0x3000, within the maximum of 0x4000.
    ASSERT_EQ(exec(0x00, at(handle_des_at), anonymous, put_block({0x1000, 0x4000, 0})), 0);
    const u32 normal = returned_handle();
    EXPECT_EQ(exec(0x03, normal, 0x3000), 0);
    EXPECT_EQ(object<chunk>(normal)->top_offset(), 0x3000u);
    // Far beyond the chunk's maximum, so the adjustment fails with -4.
    EXPECT_EQ(exec(0x03, normal, 0x7FFFF000), -4);
    EXPECT_EQ(exec(0x03, 0xFFFF0001u, 0x1000), -8); // the current thread
    EXPECT_EQ(status_word(), -8);
}

TEST_F(svc_executor_objects, chunk_names_and_descriptors) {
    // Named, then found by its full name through 0x02 and mirrored.
    ASSERT_EQ(exec(0x01, at(handle_des_at), put_name(name_at, u"Shared"), put_block({0x1000, 0x1000, 0})), 0);
    // Opening by name must give this very object back, not a second chunk with the same name.
    auto *named = object<chunk>(returned_handle());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->name(), "Shared");
    ASSERT_EQ(exec(0x02, at(handle_des_at), at(name_at)), 0);
    EXPECT_EQ(object<chunk>(returned_handle()), named);
    // A mutex's name through the chunk number is not found.
    exec(0x17, at(handle_des_at), 0, put_name(name2_at, u"Lock"));
    EXPECT_EQ(exec(0x02, at(handle_des_at), at(name2_at)), -1);
    EXPECT_NE(log_text().find("Unable to find object with name: Lock"), std::string::npos);
    // The same name does resolve through the mutex number, which shows that the -1 above came from
    // the type and not from a missing object.
    EXPECT_EQ(exec(0x18, at(handle_des_at), at(name2_at)), 0);
    EXPECT_NE(dynamic_cast<legacy::mutex *>(object<kernel_obj>(returned_handle())), nullptr);

    // Taken before the failing calls; the check after them proves that none of them left a chunk
    // behind.
    const std::size_t chunks = k.kern->list(object_type::chunk).size();
    EXPECT_EQ(exec(0x00, at(handle_des_at), unmapped, put_block({0x1000, 0x1000, 0})), -6);
    EXPECT_EQ(exec(0x00, at(handle_des_at), anonymous, unmapped), -6);
    EXPECT_EQ(exec(0x02, at(handle_des_at), unmapped), -6);
    // A name header whose length runs past the mapping is no name.
    put(at(0x700), 0x00FFFFFF);
    EXPECT_EQ(exec(0x00, at(handle_des_at), at(0x700), put_block({0x1000, 0x1000, 0})), -6);
    EXPECT_EQ(exec(0x02, at(handle_des_at), at(0x700)), -6);
    EXPECT_EQ(k.kern->list(object_type::chunk).size(), chunks);
    // A handle descriptor that does not resolve: -6, the chunk and its handle stay.
    EXPECT_EQ(exec(0x00, unmapped, anonymous, put_block({0x1000, 0x1000, 0})), -6);
    EXPECT_EQ(k.kern->list(object_type::chunk).size(), chunks + 1);
}

TEST_F(svc_executor_objects, mutexes_and_semaphores) {
    const address name = put_name(name_at, u"Gate");
    // Two mutexes may share a name, so both calls succeed. Semaphores below are stricter.
    ASSERT_EQ(exec(0x17, at(handle_des_at), 0, name), 0);
    ASSERT_EQ(exec(0x17, at(handle_des_at), 0, name), 0);
    EXPECT_EQ(k.kern->list(object_type::mutex).size(), 2u);
    // An unreadable name gives an unnamed mutex, not an error.
    ASSERT_EQ(exec(0x17, at(handle_des_at), anonymous, unmapped), 0);
    auto *local = dynamic_cast<legacy::mutex *>(object<kernel_obj>(returned_handle()));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->name(), "");

    ASSERT_EQ(exec(0x19, at(handle_des_at), 0, name, 3), 0);
    auto *sema = dynamic_cast<legacy::semaphore *>(object<kernel_obj>(returned_handle()));
    ASSERT_NE(sema, nullptr);
    EXPECT_EQ(sema->count(), 3);
    const std::size_t semas = k.kern->list(object_type::sema).size();
    // With 0 in the second word, a semaphore name already in use gives -11 and makes nothing.
    EXPECT_EQ(exec(0x19, at(handle_des_at), 0, name, 1), -11);
    EXPECT_EQ(status_word(), -11);
    EXPECT_EQ(k.kern->list(object_type::sema).size(), semas);
    // The same name with the other second word is no clash, and one more semaphore appears.
    EXPECT_EQ(exec(0x19, at(handle_des_at), anonymous, name, 1), 0);
    EXPECT_EQ(k.kern->list(object_type::sema).size(), semas + 1);

    ASSERT_EQ(exec(0x1A, at(handle_des_at), name), 0);
    EXPECT_EQ(object<kernel_obj>(returned_handle()), sema);
    // Semaphore lookup minds the case, so "gate" does not find "Gate". The session test shows
    // server names being matched without regard to it.
    EXPECT_EQ(exec(0x1A, at(handle_des_at), put_name(name2_at, u"gate")), -1);
}

TEST_F(svc_executor_objects, thread_create_and_its_failures) {
    const address name = put_name(name_at, u"Worker");
    // Entry, stack size, allocator, minimum heap, maximum heap, user data.
    ASSERT_EQ(exec(0x2A, at(handle_des_at), 0, name, put_block({0x8000, 0x2000, 0x1234, 0x1000, 0x10000, 0x77})), 0);
    auto *t = object<thread>(returned_handle());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name(), "Worker");
    EXPECT_EQ(t->entry, 0x8000u);
    EXPECT_EQ(t->stack_size, 0x2000u);
    EXPECT_EQ(t->allocator, 0x1234u);
    EXPECT_EQ(t->min_heap_size, 0x1000u);
    EXPECT_EQ(t->max_heap_size, 0x10000u);
    EXPECT_EQ(t->usrdata, 0x77u);
    EXPECT_EQ(t->owning_process(), pr);
    // The call does not start the thread; it stays in its created state.
    EXPECT_EQ(t->state, thread_state::create);
    EXPECT_NE(log_text().find("Thread Worker created with start pc = 0x8000, stack size = 0x2000"),
              std::string::npos);

    const std::size_t threads = k.kern->list(object_type::thread).size();
    // Both the kernel's list and the process's own counter are saved, since a half-made thread has
    // to be taken out of each.
    const u32 count = pr->thread_count;
    EXPECT_EQ(exec(0x2A, at(handle_des_at), 0, unmapped, put_block({0x8000, 0x2000, 0, 0, 0, 0})), -6);
    EXPECT_EQ(exec(0x2A, at(handle_des_at), 0, name, unmapped), -6);
    // A stack the memory model cannot give: the half-made thread goes again.
    EXPECT_EQ(exec(0x2A, at(handle_des_at), 0, name, put_block({0x8000, 0x7FFFFFF0, 0, 0, 0, 0})), -4);
    EXPECT_EQ(k.kern->list(object_type::thread).size(), threads);
    EXPECT_EQ(pr->thread_count, count);
}

TEST_F(svc_executor_objects, thread_rename_kill_panic_and_logon) {
    thread *victim = make_thread("victim");
    victim->resume();
    const u32 h = k.kern->open_handle(victim, owner_type::process);
    // A valid handle of the wrong type, used to get -8 from the functions that want a thread.
    const u32 process_handle = k.kern->open_handle(pr, owner_type::process);
    // Kept apart from the status word that each call completes by itself.
    const address logon_status = at(0x600);
    put(logon_status, exec_pending);

    EXPECT_EQ(exec(0x2F, h, put_name(name_at, u"Renamed")), 0);
    EXPECT_EQ(victim->name(), "Renamed");
    EXPECT_EQ(exec(0x2F, h, unmapped), -6);
    EXPECT_EQ(exec(0x2F, process_handle, at(name_at)), -8);

    // The logon call answers 0 at once, but its own status word stays pending until the thread
    // ends.
    EXPECT_EQ(exec(0x33, h, logon_status), 0);
    EXPECT_EQ(word(logon_status), exec_pending);
    EXPECT_EQ(exec(0x30, process_handle, 5), -8);
    EXPECT_EQ(victim->state != thread_state::stop, true);
    // A category that does not resolve panics nothing.
    EXPECT_EQ(exec(0x32, h, 7, unmapped), -6);
    EXPECT_NE(victim->state, thread_state::stop);

    // Read just before the kill, so the signals from the earlier calls do not enter the
    // difference.
    const s32 before = main->request_count();
    EXPECT_EQ(exec(0x30, h, 5), 0);
    EXPECT_EQ(status_word(), 0);
    EXPECT_EQ(victim->state, thread_state::stop);
    EXPECT_EQ(victim->exit_type, entity_exit_type::kill);
    EXPECT_EQ(victim->exit_category, u"None");
    // The logon is completed with the reason given to the kill, 5.
    EXPECT_EQ(static_cast<s32>(word(logon_status)), 5);
    // One signal for the call, one for the logon.
    EXPECT_EQ(main->request_count(), before + 2);
    // Killing a dead thread warns and still answers 0.
    EXPECT_EQ(exec(0x30, h, 6), 0);
    EXPECT_NE(log_text().find("Unable to kill thread"), std::string::npos);

    thread *other = make_thread("other");
    other->resume();
    const u32 h2 = k.kern->open_handle(other, owner_type::process);
    const address second_status = at(0x610);
    put(second_status, exec_pending);
    EXPECT_EQ(exec(0x33, h2, second_status), 0);
    // Function 0x34 is called with the same thread and status address as the logon and completes
    // that word with -3 while the thread still lives.
    EXPECT_EQ(exec(0x34, h2, second_status), 0);
    EXPECT_EQ(static_cast<s32>(word(second_status)), -3);
    EXPECT_EQ(exec(0x32, h2, 9, put_name(name2_at, u"Oops")), 0);
    EXPECT_EQ(other->exit_type, entity_exit_type::panic);
    EXPECT_EQ(other->exit_reason, 9);
    EXPECT_EQ(other->exit_category, u"Oops");
}

TEST_F(svc_executor_objects, session_to_a_server_named_in_other_case) {
    auto *echo = k.kern->create<exec_echo_server>();
    ASSERT_EQ(exec(0x16, at(handle_des_at), put_name(name_at, u"ECHOSERVER"), 4), 0);
    const u32 h = returned_handle();
    // A new session handle belongs to the calling thread; the share call below yields one that
    // does not.
    EXPECT_TRUE(inspect_handle(h).thread_owned);
    auto *ss = dynamic_cast<service::session *>(object<kernel_obj>(h));
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->get_server(), echo);

    EXPECT_EQ(exec(0x16, at(handle_des_at), put_name(name2_at, u"NoSuch"), 4), -1);
    EXPECT_NE(log_text().find("Create session to unexist server: NoSuch"), std::string::npos);
    EXPECT_EQ(exec(0x16, at(handle_des_at), unmapped, 4), -6);

    // Share: mode 2 moves the handle to the process.
    ASSERT_EQ(exec(0x5C, at(handle_des_at), h, 2), 0);
    const u32 shared = returned_handle();
    EXPECT_FALSE(inspect_handle(shared).thread_owned);
    EXPECT_EQ(object<kernel_obj>(shared), ss);
    // Nothing is open under 0x1234. This function answers -8 for that, whereas the duplicate
    // function answers -2.
    EXPECT_EQ(exec(0x5C, at(handle_des_at), 0x1234, 2), -8);
}

TEST_F(svc_executor_objects, handles_find_duplicate_and_close) {
    auto *c = k.make_chunk(pr, chunk_type::normal, chunk_access::global, 0, 0x1000, 0x1000);
    const auto &chunks = k.kern->list(object_type::chunk);
    u32 index = 0;
    // The loop has no bound of its own: it relies on the chunk just made being in the kernel's
    // list.
    while (chunks[index].get() != c) {
        ++index;
    }
    // The top bits select the chunk list and the low bits hold the position counted from 1, so
    // index 3 is asked for as 0x20000004.
    ASSERT_EQ(exec(0x0E, at(handle_des_at), (2u << 28) | (index + 1)), 0);
    const u32 found = returned_handle();
    EXPECT_EQ(object<chunk>(found), c);
    // A position past the end of the list finds nothing.
    EXPECT_EQ(exec(0x0E, at(handle_des_at), (2u << 28) | 0xFFFF), -1);

    // Duplicate through the kernel's mirror: the object of the handle opened
    // again for the named thread; its process table is ours.
    thread *other = make_thread("other");
    const u32 other_handle = k.kern->open_handle(other, owner_type::process);
    ASSERT_EQ(exec(0x0F, at(handle_des_at), other_handle, found), 0);
    EXPECT_NE(returned_handle(), found);
    EXPECT_EQ(object<chunk>(returned_handle()), c);
    ASSERT_EQ(exec(0x0F | (1u << 30), at(handle_des_at), other_handle, found), 0);
    // With bit 30 set in the function word the new handle sits in the other thread's own table, so
    // it is looked up there and not through the running thread.
    EXPECT_EQ(other->thread_handles.get_object(returned_handle()), c);
    // A chunk's handle where the thread's handle belongs gives -8; with a good thread but an
    // unknown source handle the answer is -2.
    EXPECT_EQ(exec(0x0F, at(handle_des_at), found, found), -8);
    EXPECT_EQ(exec(0x0F, at(handle_des_at), other_handle, 0x1234), -2);

    EXPECT_EQ(exec(0x10, found), 0);
    EXPECT_EQ(object<chunk>(found), nullptr);
    // Closing twice must fail, but any negative code is accepted here.
    EXPECT_LT(exec(0x10, found), 0);
    EXPECT_EQ(exec(0x10, found | 0x8000), -1);
}

TEST_F(svc_executor_objects, dll_thread_local_storage) {
    EXPECT_EQ(exec(0x3C, 0x4000, 0xCAFE), 0);
    // The value passed as the first word serves as both arguments of the lookup.
    const auto slot = main->get_tls_slot(0x4000, 0x4000);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->pointer, 0xCAFEu);
    EXPECT_EQ(exec(0x3D, 0x4000), 0);
    EXPECT_FALSE(main->get_tls_slot_no_uid(0x4000));
    // Freeing a slot that is already gone still answers 0.
    EXPECT_EQ(exec(0x3D, 0x4000), 0);
    // The slot cap holds.
    for (u32 i = 0; i < max_tls_slots; ++i) {
        // Fills the slots directly on the thread with distinct keys. The next new key, 0x5000,
        // then has no room and gets -4.
        main->set_tls_slot(0x10000 + i, 0, 0);
    }
    EXPECT_EQ(exec(0x3C, 0x5000, 1), -4);
    EXPECT_EQ(status_word(), -4);
}

// Without a memory model no chunk memory comes: the handle is closed again
// and the chunk goes with it.
TEST(svc_executor_objects_flat, chunk_without_model_memory_is_closed_again) {
    kernel_harness h(5);
    process *p = h.make_process("p");
    thread *t = h.make_thread(p, "m");
    h.run_as(t);
    // The block descriptor, laid out by hand: kind 1, 12 bytes, with its words at 0x10200. The
    // initial and maximum sizes are both 0x1000, so the sizes themselves are valid.
    h.mem.set_word(0x10100, (1u << 28) | 12);
    h.mem.set_word(0x10104, 0x10200);
    h.mem.set_word(0x10200, 0x1000);
    h.mem.set_word(0x10204, 0x1000);
    h.mem.set_word(0x10300, 3u << 28);
    h.mem.set_word(0x10304, 4);
    h.mem.set_word(0x10400, exec_pending);
    const std::size_t chunks = h.kern->list(object_type::chunk).size();
    // The words in call order: handle descriptor, name, block, and an unused fourth.
    epoc::zuv1_executor rec{0x10300, anonymous, 0x10100, 0};
    epoc::request_status st{0x10400};
    // The function is called directly and not through the handler table, so both its return value
    // and the status word are checked here.
    EXPECT_EQ(epoc::chunk_create_zuv1(h.kern.get(), 0, &rec, &st, t), -4);
    EXPECT_EQ(static_cast<s32>(h.mem.word(0x10400)), -4);
    EXPECT_EQ(h.kern->list(object_type::chunk).size(), chunks);
}

} // namespace
