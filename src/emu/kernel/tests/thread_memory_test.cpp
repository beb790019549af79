/*
 * Checks the memory that comes with a thread (stack, name and local data) and the answers the
 * kernel writes into guest memory. Each test builds its own kernel for a pair of system version
 * and memory model, then compares two views of the same bytes: the host's pointer to a chunk and
 * reads through the owning process. The later tests cover the end of that memory's life, when a
 * thread is killed, a snapshot is loaded or the kernel is reset, and the refusal to write where
 * the guest may only read.
 */
#include "support/model_kernel.h"

#include <kernel/chunk.h>
#include <kernel/server.h>
#include <kernel/session.h>
#include <kernel/ipc.h>
#include <kernel/undertaker.h>
#include <kernel/scheduler.h>
#include <kernel/snapshot.h>
#include <kernel/sync.h>
#include <kernel/thread.h>
#include <kernel/timer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tavrin::kernel {
namespace {

using test::model_kernel;

// The two values travel together because the suite runs chosen pairs, not every version with every
// model.
struct version_and_model {
    int epocver;
    mem::mem_model_type model;
};

class thread_memory_test : public ::testing::TestWithParam<version_and_model> {};

// Copying avoids reading a u32 through a byte pointer, which could break alignment and aliasing
// rules.
u32 word_at(const u8 *p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// Follows one new thread through its three chunks. The stack is filled with 0xCC up to a 64-byte
// record at its top, and the registers start out pointing at that record.
TEST_P(thread_memory_test, new_thread_stack_name_and_local_data) {
    model_kernel k{GetParam().model, GetParam().epocver};
    process *p = k.make_process("app");
    auto *thr = k.kern->create<thread>(k.mem.get(), &k.timing, p, access_type::local_access, "Worker", 0x10001,
                                       600, 0x1000, 0x100000, false, 0xABCD, 0x5150, 0);
    chunk *stack = thr->get_stack_chunk();
    ASSERT_TRUE(stack && stack->model_chunk());
    // The 600 bytes asked for are rounded up to one whole page, 0x1000.
    EXPECT_EQ(stack->committed(), 0x1000u);
    const auto *s = static_cast<const u8 *>(stack->host_base());
    // The fill covers 0x1000 - 64 = 0xFC0 bytes; the record takes the rest.
    EXPECT_TRUE(std::all_of(s, s + 0x1000 - 64, [](u8 b) { return b == 0xCC; }));

    const stack_info info = thr->get_stack_info();
    EXPECT_EQ(info.base, stack->base(p));
    EXPECT_EQ(info.metadata, info.base + 0x1000 - 64);
    EXPECT_EQ(thr->ctx.cpu_registers[13], info.metadata);
    EXPECT_EQ(thr->ctx.cpu_registers[1], info.metadata);
    // 0x20 is the Thumb bit of the ARM status register, which agrees with the odd entry address
    // 0x10001.
    EXPECT_EQ(thr->ctx.cpsr, 0x20u);

    // The block as guest code sees it, read through the process.
    u32 block[16];
    for (u32 i = 0; i < 16; ++i) {
        ASSERT_TRUE(p->read_u32(info.metadata + i * 4, block[i]));
    }
    const u32 name_base = thr->name_chunk->base(p);
    // The words that come from the arguments are the entry point (2), user data 0xABCD (3), 0x5150
    // (12) and the two heap sizes (13 and 14). Word 6 is the record's own address, word 7 the
    // rounded stack size, word 9 the length of "Worker" and word 10 the address of the name.
    const u32 expected[16] = {0, 0, 0x10001, 0xABCD, 0, 0, info.metadata, 0x1000, 0, 6, name_base, 64, 0x5150,
                              0x1000, 0x100000, 0};
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(block[i], expected[i]) << "word " << i;
    }
    const char16_t *name = static_cast<const char16_t *>(thr->name_chunk->host_base());
    // The name is stored as UTF-16, and its length comes from the record, so six units are read
    // here.
    EXPECT_EQ(std::u16string(name, 6), u"Worker");

    // Local data: the ID register points 224 bytes in; only plain words are there.
    chunk *ld = thr->local_data_chunk;
    ASSERT_TRUE(ld && ld->model_chunk());
    EXPECT_EQ(thr->ctx.user_rw_thread_id, ld->base(p) + local_data_guest_offset);
    // The slot is set so that the scan below can show it leaves no trace in the local data chunk.
    ASSERT_TRUE(thr->set_tls_slot(0x1234, 0x99, 0x400000));
    const auto *l = static_cast<const u8 *>(ld->host_base());
    const u32 id = static_cast<u32>(thr->unique_id());
    EXPECT_EQ(word_at(l + 12), id);
    // The ID word in the guest's part stays 0 up to version 13, so of the versions run here only
    // 14 shows the real ID there. The word at the chunk's start holds it in every version.
    const u32 guest_id = GetParam().epocver <= 13 ? 0 : id;
    EXPECT_EQ(word_at(l + local_data_guest_offset + 12), guest_id);
    for (u32 off = 0; off < 0x1000; off += 4) {
        // The two ID words, at 12 and at 224 + 12 = 236, were checked above; every other word of
        // the page must be zero.
        if (off == 12 || off == local_data_guest_offset + 12) {
            continue;
        }
        ASSERT_EQ(word_at(l + off), 0u) << "offset " << off;
    }
}

// Every byte of a new stack below its record reads the fill, to the host
// and to the guest, and the record holds what it always did: for a stack of
// one page, of a few, of more than the host maps at once and of more than
// one source of filled pages holds; on a fresh chunk, on one made where a
// scribbled stack was destroyed, and scribbled over then loaded again.
TEST_P(thread_memory_test, stacks_read_filled_below_their_record_however_made) {
    model_kernel k{GetParam().model, GetParam().epocver};
    k.timing.set_paused(true);
    process *p = k.make_process("app");
    // Between killing one thread and making the next, p has no live thread. The test's own count
    // keeps the process usable.
    p->increase_access_count();
    // Checks the fill twice, by scanning each byte on the host and by sampling through the
    // process, since the two views could be mapped differently. The record is then compared word
    // by word.
    const auto check = [&](thread *thr, u32 size, const char *how) {
        SCOPED_TRACE(testing::Message() << how << ", stack 0x" << std::hex << size);
        chunk *c = thr->get_stack_chunk();
        ASSERT_TRUE(c && c->model_chunk());
        ASSERT_EQ(c->committed(), size);
        const auto *host = static_cast<const u8 *>(c->host_base());
        // The search yields the first wrong byte, so a failure prints its offset. With none found,
        // it stops exactly at the record.
        const auto *odd = std::find_if(host, host + size - stack_metadata_size, [](u8 b) { return b != 0xCC; });
        EXPECT_EQ(odd - host, size - stack_metadata_size) << "first byte not filled";
        const stack_info info = thr->get_stack_info();
        ASSERT_EQ(info.metadata, info.base + size - stack_metadata_size);
        // Samples the first word, the middle and the last word below the record. For a stack of
        // 0x3000 these lie at offsets 0, 0x1800 and 0x2FBC.
        for (const address at : {info.base, info.base + size / 2, info.metadata - 4}) {
            u32 v = 0;
            ASSERT_TRUE(p->read_u32(at, v));
            EXPECT_EQ(v, 0xCCCCCCCCu) << std::hex << at;
        }
        u32 block[16];
        for (u32 i = 0; i < 16; ++i) {
            ASSERT_TRUE(p->read_u32(info.metadata + i * 4, block[i]));
        }
        const u32 expected[16] = {0, 0, 0x20000, 0x5150, 0, 0, info.metadata, size, 0, 1, thr->name_chunk->base(p), 64,
                                  0x1000, 0x1000, 0x100000, 0};
        for (u32 i = 0; i < 16; ++i) {
            EXPECT_EQ(block[i], expected[i]) << "word " << i;
        }
    };
    const auto make = [&](u32 size) {
        return k.kern->create<thread>(k.mem.get(), &k.timing, p, access_type::local_access, "S", 0x20000, size, 0x1000,
                                      0x100000, false, 0x5150, 0x1000, 0);
    };
    // Overwrites the whole committed stack, record included, so that bytes wrongly carried over
    // into a new or reloaded stack show up as 0x11.
    const auto scribble = [](thread *thr) {
        chunk *c = thr->get_stack_chunk();
        std::memset(c->host_base(), 0x11, static_cast<std::size_t>(c->committed()));
    };
    // The sizes are 1, 3, 65 and 385 pages.
    for (const u32 size : {0x1000u, 0x3000u, 0x41000u, 0x181000u}) {
        thread *fresh = make(size);
        check(fresh, size, "fresh");
        const address base = fresh->get_stack_info().base;
        scribble(fresh);
        fresh->kill(entity_exit_type::kill, u"Kill", 0);

        thread *again = make(size);
        // Without the same address, the next check would look at untouched memory and say nothing
        // about remade stacks.
        EXPECT_EQ(again->get_stack_info().base, base) << "the address was not reused";
        check(again, size, "address reused");

        const u64 id = again->unique_id();
        // Starts as a failure, so the check below passes only if the capture itself reports
        // success.
        snapshot_error error = snapshot_error::unsupported;
        auto snap = k.kern->capture_snapshot(error);
        ASSERT_EQ(error, snapshot_error::none);
        scribble(again);
        ASSERT_EQ(k.kern->restore_snapshot(*snap), snapshot_error::none);
        // The load must keep the same thread object under its ID; the pointer in again is used
        // right after.
        ASSERT_EQ(k.kern->get_by_id<thread>(object_type::thread, id), again);
        check(again, size, "loaded after a scribble");
        again->kill(entity_exit_type::kill, u"Kill", 0);
    }
}

// The user data is word 3 of the stack record, hence offset 12. It can be replaced until the first
// resume; after that the call is refused and the word keeps 0x777.
TEST_P(thread_memory_test, initial_user_data_only_while_suspended) {
    model_kernel k{GetParam().model, GetParam().epocver};
    process *p = k.make_process("app");
    auto *thr = k.kern->create<thread>(k.mem.get(), &k.timing, p, access_type::local_access, "T", 0x10000, 0x2000,
                                       0x1000, 0x1000, false, 0, 0, 0);
    const address block = thr->get_stack_info().metadata;
    ASSERT_TRUE(thr->set_initial_userdata(0x777));
    u32 v = 0;
    ASSERT_TRUE(p->read_u32(block + 12, v));
    EXPECT_EQ(v, 0x777u);
    ASSERT_TRUE(thr->resume());
    EXPECT_FALSE(thr->set_initial_userdata(0x888));
    ASSERT_TRUE(p->read_u32(block + 12, v));
    EXPECT_EQ(v, 0x777u);
}

TEST_P(thread_memory_test, killed_thread_gives_its_chunks_back) {
    model_kernel k{GetParam().model, GetParam().epocver};
    process *p = k.make_process("app");
    // p is read after its only thread has been killed, so the test holds a count of its own on it.
    p->increase_access_count();
    auto *thr = k.kern->create<thread>(k.mem.get(), &k.timing, p, access_type::local_access, "T", 0x10000, 0x1000,
                                       0x1000, 0x1000, false, 0, 0, 0);
    const std::size_t chunks = k.kern->list(object_type::chunk).size();
    // The three are the thread's stack, name and local data chunks.
    EXPECT_GE(chunks, 3u);
    // Copied before the kill, after which the thread is not touched again.
    const address sp = thr->ctx.cpu_registers[13];
    ASSERT_NE(p->get_ptr_on_addr_space(sp), nullptr);
    thr->kill(entity_exit_type::kill, u"Kill", 0);
    EXPECT_EQ(k.kern->list(object_type::chunk).size(), chunks - 3);
    EXPECT_EQ(p->get_ptr_on_addr_space(sp), nullptr);
}

// Objects of every kind, pending timers and timed waits, then reset: three times.
TEST_P(thread_memory_test, reset_three_times_with_live_objects) {
    model_kernel k{GetParam().model, GetParam().epocver};
    for (int round = 0; round < 3; ++round) {
        k.kern->reset();
        process *p = k.make_process("app");
        process *q = k.make_process("other");
        thread *t1 = k.kern->create<thread>(k.mem.get(), &k.timing, p, access_type::local_access, "A", 0x10000,
                                            0x1000, 0x1000, 0x1000, true, 0, 0, 0);
        thread *t2 = k.kern->create<thread>(k.mem.get(), &k.timing, q, access_type::local_access, "B", 0x10000,
                                            0x1000, 0x1000, 0x1000, false, 0, 0, 0);
        ASSERT_TRUE(t1->set_tls_slot(1, 2, 3));
        chunk *g = k.make_chunk(p, chunk_type::disconnected, chunk_access::global, 0, 0, 0x10000);
        ASSERT_TRUE(g->commit(0, 0x2000));
        g->open_to(q);
        k.make_chunk(nullptr, chunk_type::disconnected, chunk_access::code, 0, 0, 0x4000, prot::read_exec);
        k.kern->create<semaphore>(p, "s", 0, access_type::local_access);
        k.kern->create<mutex>(&k.timing, p, "m", false, access_type::local_access);
        k.kern->create<condvar>(&k.timing, p, "cv", access_type::local_access);
        auto *tm = k.kern->create<timer>(&k.timing, "tm", access_type::local_access);
        // A pending timer completing into the thread's stack.
        ASSERT_TRUE(tm->after(t1, t1->get_stack_info().base, 5000000));
        t2->start_timeout(1000000);
        EXPECT_TRUE(t1->resume());
        EXPECT_TRUE(t2->resume());
    }
    k.kern->reset();
    EXPECT_TRUE(k.kern->list(object_type::chunk).empty());
    // Every address space came back.
    process *p = k.make_process("after");
    // Three rounds with two processes each took six address spaces. Getting number 1 again shows
    // that they were released.
    EXPECT_EQ(*p->asid, 1);
}

// What the kernel answers into guest memory (a request's status, a
// message's description, a thread handle, a trap frame) never lands where
// the guest may only read: the model maps such pages read-only on the host,
// so a write there would end the run. A completion still signals.
TEST_P(thread_memory_test, answers_never_land_in_memory_the_guest_may_only_read) {
    model_kernel k{GetParam().model, GetParam().epocver};
    process *p = k.make_process("app");
    p->increase_access_count();
    thread *client = k.make_thread(p, "Client");
    thread *served = k.make_thread(p, "Server");
    chunk *rw = k.committed_chunk(p, 0x1000);
    chunk *ro = k.committed_chunk(p, 0x1000, prot::read);
    ASSERT_TRUE(rw && ro);
    const address writable = rw->base(p);
    const address read_only = ro->base(p);
    const auto *ro_host = static_cast<const u8 *>(ro->host_base());
    // The page starts out zeroed, so any stray nonzero write would show here.
    const auto untouched = [&] { return std::all_of(ro_host, ro_host + 0x1000, [](u8 b) { return b == 0; }); };
    const auto word = [&](address a) {
        u32 v = 0;
        EXPECT_TRUE(p->read_u32(a, v));
        return static_cast<s32>(v);
    };
    k.run_as(client);

    EXPECT_FALSE(p->write_u32(read_only + 0x10, 1));
    EXPECT_FALSE(service::write_request_status(k.kern.get(), p, read_only + 0x10, -5));
    const s32 signals = client->request_count();
    notify_info status_in_code{read_only + 0x10, client};
    // The status cannot be stored, yet the completion counts as done and raises the request count
    // by one; otherwise the client would wait for a signal that never comes.
    EXPECT_TRUE(status_in_code.complete(-5));
    EXPECT_EQ(client->request_count(), signals + 1);
    // A refused frame must leave the trap stack head at 0, or a later pop would read a frame that
    // was never written.
    EXPECT_FALSE(client->push_trap_frame(read_only + 0x100));
    EXPECT_EQ(client->trap_stack_head, 0u);
    EXPECT_TRUE(service::write_request_status(k.kern.get(), p, writable, -5));
    EXPECT_EQ(word(writable), -5);

    // An undertaker opens no handle that it cannot hand over.
    auto *taker = k.kern->create<undertaker>();
    thread *dead = k.make_thread(p, "Dead");
    // The status goes to the writable page and the handle to the read-only one, so the status
    // still arrives while no handle is opened for the client.
    ASSERT_TRUE(taker->logon(client, writable, read_only + 0x20));
    taker->complete(dead);
    EXPECT_EQ(client->thread_handles.count(dead), 0u);
    EXPECT_EQ(word(writable), -13);

    // A receive into a read-only buffer leaves the message queued, as one
    // into unmapped memory does, until a receive that can take it.
    auto *svr = k.kern->create<service::server>(nullptr, served, "Guest", false, false,
                                                 service::share_mode::share_global);
    auto *ss = k.kern->create<service::session>(svr, 0);
    ASSERT_TRUE(svr && ss);
    // The count taken here is given up near the end, which is what closes the session.
    ss->increase_access_count();
    ASSERT_EQ(ss->send_receive(7, ipc_arg(), writable + 0x40), 0);
    k.run_as(served);
    const address received = writable + 0x80;
    // The status can be written but the buffer cannot, so the message stays queued and the receive
    // stays pending until it is cancelled, which completes it with -3.
    svr->receive_async_lle(received, read_only + 0x200);
    EXPECT_EQ(svr->delivered_count(), 1u);
    svr->cancel_async_lle();
    EXPECT_EQ(word(received), -3);
    // Now the status is the part that cannot be written, and again the message must stay queued.
    svr->receive_async_lle(read_only + 0x30, writable + 0x100);
    EXPECT_EQ(svr->delivered_count(), 1u);
    svr->cancel_async_lle();
    svr->receive_async_lle(received, writable + 0x100);
    EXPECT_EQ(svr->delivered_count(), 0u);
    EXPECT_EQ(word(received), 0);
    // The function number 7 passed to send_receive sits 4 bytes into the message from version 7
    // on, which covers all the versions run here.
    EXPECT_EQ(word(writable + 0x100 + (GetParam().epocver >= 7 ? 4 : 0)), 7);

    // A session that goes completes both messages it holds, the one whose
    // status the client may not write included: its thread is signalled.
    k.run_as(client);
    // Message 7 has been received but not completed, so with this one the session holds two when
    // it closes.
    ASSERT_EQ(ss->send_receive(8, ipc_arg(), read_only + 0x40), 0);
    const s32 before_close = client->request_count();
    ss->decrease_access_count();
    // Both completions signal the client, hence two more requests, but -45 can be stored just for
    // the message whose status is writable.
    EXPECT_EQ(client->request_count(), before_close + 2);
    EXPECT_EQ(word(writable + 0x40), -45);
    EXPECT_TRUE(untouched());
}

// The older model runs with versions 9 and 12, the flexible one with 13 and 14. The suffix names
// both parts of the pair, as in multiple_v9.
INSTANTIATE_TEST_SUITE_P(
    versions, thread_memory_test,
    ::testing::Values(version_and_model{9, mem::mem_model_type_multiple}, version_and_model{12, mem::mem_model_type_multiple},
                      version_and_model{13, mem::mem_model_type_flexible}, version_and_model{14, mem::mem_model_type_flexible}),
    [](const auto &info) {
        return std::string(info.param.model == mem::mem_model_type_multiple ? "multiple" : "flexible") + "_v" +
               std::to_string(info.param.epocver);
    });

} // namespace
} // namespace tavrin::kernel
