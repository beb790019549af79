// Message-queue calls through their bridged table entries.
#include "svc_timer_support.h"

#include <kernel/msg_queue.h>

#include <array>
#include <cstring>

using namespace tavrin;
using namespace tavrin::kernel;
using namespace tavrin::kernel::test;

namespace {

// The name, message and buffer areas lie 0x100 apart, which is 256 bytes, the largest message a
// queue accepts.
constexpr address name_at = 0x14000;
constexpr address msg_at = 0x14100;
constexpr address buf_at = 0x14200;
constexpr address st = 0x14300;
constexpr address st2 = 0x14310;
constexpr u32 unmapped = 0x90000000;

// Adds queue shorthands to the timer fixture. A handle travels as a signed result, where a
// negative value is an error code, and is cast back to unsigned for the registers.
struct queue_world : timer_world {
    // The parameter order differs from the registers, where the name comes first. A `name` of 0
    // asks for a queue without a name.
    s32 create(u32 slots, u32 length, u32 owner = 0, u32 name = 0) {
        return calli("message_queue_create", {name, slots, length, owner});
    }
    msg_queue *queue(s32 handle) { return object<msg_queue>(static_cast<u32>(handle)); }
    // `length` is passed apart from `bytes`, so a test can announce a size that does not match
    // what it wrote.
    s32 send(s32 q, const std::string &bytes, u32 length) {
        h.mem.write(msg_at, bytes.data(), bytes.size());
        return calli("message_queue_send", {static_cast<u32>(q), msg_at, length});
    }
    s32 receive(s32 q, u32 length, address at = buf_at) {
        return calli("message_queue_receive", {static_cast<u32>(q), at, length});
    }
    // Reads from `buf_at` only, so it shows a received message just when `receive` was given its
    // default address.
    std::string read_buf(u32 length) {
        std::string out(length, '\0');
        h.mem.read(buf_at, out.data(), length);
        return out;
    }
};

TEST(svc_queue_create, sizes_owners_and_names) {
    struct row {
        const char *what;
        u32 slots;
        u32 length;
        u32 owner;
        bool ok;
    };
    // Message lengths run from 1 to 256, and 0 slots are refused too. The all-ones rows are -1 as
    // signed and huge as unsigned, and neither reading may let them in.
    const row rows[] = {
        {"256 bytes, 1 slot", 1, 256, 0, true},
        {"1 byte", 4, 1, 0, true},
        {"100000 slots", 100000, 16, 0, true},
        {"thread owner", 2, 8, 1, true},
        {"257 bytes", 1, 257, 0, false},
        {"0 bytes", 1, 0, 0, false},
        {"0 slots", 0, 16, 0, false},
        {"length 0xFFFFFFFF", 1, 0xFFFFFFFF, 0, false},
        {"slots 0xFFFFFFFF", 0xFFFFFFFF, 16, 0, false},
        {"kernel owner", 1, 16, 2, false},
        {"owner 3", 1, 16, 3, false},
        {"owner -1", 1, 16, 0xFFFFFFFF, false},
    };
    // One world serves all rows and the queues of earlier rows stay alive, so the count is
    // compared with the one taken just before each call.
    queue_world w;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::size_t before = w.h.kern->list(object_type::msg_queue).size();
        const s32 got = w.create(r.slots, r.length, r.owner);
        if (!r.ok) {
            EXPECT_EQ(got, -6);
            EXPECT_EQ(w.h.kern->list(object_type::msg_queue).size(), before) << "nothing made";
            continue;
        }
        ASSERT_GT(got, 0);
        // Bit 30 of the handle tells which table it belongs to: 0 for a process handle and 1 for a
        // thread handle, the same numbers as the owner argument.
        EXPECT_EQ((static_cast<u32>(got) >> 30) & 1, r.owner);
        msg_queue *q = w.queue(got);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->message_size(), r.length);
        EXPECT_EQ(q->max_count(), r.slots);
        EXPECT_EQ(q->name(), "");
    }

    w.put_des(name_at, "Mailbox");
    const s32 named = w.create(2, 16, 0, name_at);
    ASSERT_GT(named, 0);
    EXPECT_EQ(w.queue(named)->name(), "Mailbox");
    EXPECT_GT(w.create(2, 16, 0, name_at), 0) << "no duplicate test";
    EXPECT_EQ(w.create(2, 16, 0, unmapped), -6) << "a name that cannot be read";
    // The first word of a descriptor holds its kind in the top four bits and its length below
    // them. This one has length 3 and a kind that is refused; the next has kind 0 and a length of
    // 0xFFFFFF.
    w.h.mem.set_word(name_at, 0x50000003); // kind 5
    EXPECT_EQ(w.create(2, 16, 0, name_at), -6);
    w.h.mem.set_word(name_at, 0x00FFFFFF); // its bytes run off the mapping
    EXPECT_EQ(w.create(2, 16, 0, name_at), -6);
}

TEST(svc_queue_io, slots_are_padded_and_sizes_checked) {
    sync_log_capture log;
    queue_world w;
    const s32 q = w.create(2, 16);
    ASSERT_GT(q, 0);
    EXPECT_EQ(w.send(q, "abcd", 4), 0);
    // Filled with 'x' first, so the twelve zero bytes after "abcd" must have been written by the
    // receive.
    w.h.mem.write(buf_at, std::string(16, 'x').data(), 16);
    // Receiving demands the exact slot size, not the length that was sent. The refused call leaves
    // the message queued, since the next receive gets it.
    EXPECT_EQ(w.receive(q, 4), -6);
    EXPECT_TRUE(log.has("error", "Size of destination buffer vs size of queue mismatch (4 vs 16)"));
    EXPECT_EQ(w.receive(q, 16), 0);
    EXPECT_EQ(w.read_buf(16), std::string("abcd") + std::string(12, '\0'));
    EXPECT_EQ(w.receive(q, 16), -10) << "empty";

    // 17 is one more than a slot holds, and 0x80000000 and 0xFFFFFFFF are negative as signed. None
    // of them may take a slot.
    for (const u32 bad : {0u, 17u, 0xFFFFFFFFu, 0x80000000u}) {
        EXPECT_EQ(w.send(q, "x", bad), -6) << bad;
    }
    EXPECT_EQ(w.queue(q)->count(), 0u);
    EXPECT_EQ(w.send(q, std::string(16, 'z'), 16), 0) << "a full slot";

    // A bad handle has its own code, -8, apart from the -6 for bad sizes and addresses.
    for (const u32 bad : {0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(w.calli("message_queue_send", {bad, msg_at, 4}), -8);
        EXPECT_EQ(w.calli("message_queue_receive", {bad, buf_at, 16}), -8);
    }
}

TEST(svc_queue_io, full_and_empty_in_order) {
    queue_world w;
    const s32 q = w.create(2, 4);
    EXPECT_EQ(w.send(q, "one!", 4), 0);
    EXPECT_EQ(w.send(q, "two!", 4), 0);
    // Both slots are taken, so the third message is refused with -9 and not stored. It goes in
    // once a receive has freed a slot, and the reads then follow the order of sending.
    EXPECT_EQ(w.send(q, "3rd!", 4), -9);
    EXPECT_EQ(w.receive(q, 4), 0);
    EXPECT_EQ(w.read_buf(4), "one!");
    EXPECT_EQ(w.send(q, "3rd!", 4), 0);
    // Another thread of the process sends and receives through the same handle.
    w.h.run_as(w.b);
    // Owner 0 made this a process handle, so it works in thread `b` as well.
    EXPECT_EQ(w.receive(q, 4), 0);
    EXPECT_EQ(w.read_buf(4), "two!");
    EXPECT_EQ(w.receive(q, 4), 0);
    EXPECT_EQ(w.read_buf(4), "3rd!");
    EXPECT_EQ(w.receive(q, 4), -10);
}

// Memory that does not map is refused before anything moves, so a message
// is never lost into an unmapped buffer.
TEST(svc_queue_io, unmapped_buffers_change_nothing) {
    queue_world w;
    const s32 q = w.create(1, 32);
    EXPECT_EQ(w.calli("message_queue_send", {static_cast<u32>(q), unmapped, 4}), -6);
    EXPECT_EQ(w.calli("message_queue_send", {static_cast<u32>(q), 0, 4}), -6);
    // The last 16 bytes of the mapping, then nothing.
    EXPECT_EQ(w.calli("message_queue_send", {static_cast<u32>(q), 0x1FFF0, 32}), -6);
    // 0x1FFF0 + 32 is 0x20010, beyond the end at 0x20000, so the whole send is refused although
    // the first half of its range is mapped.
    EXPECT_EQ(w.queue(q)->count(), 0u);
    EXPECT_EQ(w.send(q, "kept", 4), 0);
    EXPECT_EQ(w.receive(q, 32, unmapped), -6);
    EXPECT_EQ(w.receive(q, 32, 0x1FFF0), -6);
    EXPECT_EQ(w.queue(q)->count(), 1u) << "still queued";
    EXPECT_EQ(w.receive(q, 32), 0);
    EXPECT_EQ(w.read_buf(4), "kept");
}

TEST(svc_queue_notify, data_available) {
    queue_world w;
    const s32 q = w.create(2, 4);
    const u32 qh = static_cast<u32>(q);
    w.status(st);
    EXPECT_EQ(w.calli("message_queue_notify_data_available", {qh, st}), 0);
    EXPECT_EQ(w.code(st), static_cast<s32>(pending_code));
    w.status(st2);
    // A thread can have one pending request of this kind on a queue. The refused second one does
    // not touch its status word.
    EXPECT_EQ(w.calli("message_queue_notify_data_available", {qh, st2}), -2) << "same thread twice";
    EXPECT_EQ(w.code(st2), static_cast<s32>(pending_code));

    w.h.run_as(w.b);
    // This is 0x14320, clear of `st2` at 0x14310.
    constexpr address st_b = st + 0x20;
    w.status(st_b);
    EXPECT_EQ(w.calli("message_queue_notify_data_available", {qh, st_b}), 0) << "another thread";

    const s32 a_before = w.a->request_count();
    const s32 b_before = w.b->request_count();
    // Sent while `b` is current, yet one message completes the requests of both threads and
    // signals each of them once.
    EXPECT_EQ(w.send(q, "ping", 4), 0);
    EXPECT_EQ(w.code(st), 0);
    EXPECT_EQ(w.code(st_b), 0);
    EXPECT_EQ(w.a->request_count(), a_before + 1);
    EXPECT_EQ(w.b->request_count(), b_before + 1);

    // A queue holding a message answers at once.
    w.status(st);
    // The send used up the earlier request, so the same thread may ask again. The message has not
    // been received yet, which is why completion is immediate.
    EXPECT_EQ(w.calli("message_queue_notify_data_available", {qh, st}), 0);
    EXPECT_EQ(w.code(st), 0);

    EXPECT_EQ(w.calli("message_queue_notify_data_available", {0, st}), -8);
}

TEST(svc_queue_notify, cancelling_data_available) {
    queue_world w;
    const s32 q = w.create(1, 4);
    const u32 qh = static_cast<u32>(q);
    w.status(st);
    ASSERT_EQ(w.calli("message_queue_notify_data_available", {qh, st}), 0);

    // Thread b has none: nothing happens to a's.
    w.h.run_as(w.b);
    // Cancelling concerns the calling thread's own request, not every request on the queue.
    w.call("message_queue_cancel_notify_available", {qh});
    EXPECT_EQ(w.code(st), static_cast<s32>(pending_code));

    w.h.run_as(w.a);
    w.call("message_queue_cancel_notify_available", {0xFFFFFFFF});
    EXPECT_EQ(w.code(st), static_cast<s32>(pending_code)) << "a bad handle does nothing";
    w.call("message_queue_cancel_notify_available", {qh});
    EXPECT_EQ(w.code(st), -3);
    // Gone: a send completes nothing more.
    w.h.mem.set_word(st, 7);
    // The marker 7 has replaced the -3, so a late completion would show by overwriting it.
    EXPECT_EQ(w.send(q, "ping", 4), 0);
    EXPECT_EQ(w.code(st), 7);
}

TEST(svc_queue_notify, space_available) {
    queue_world w;
    const s32 q = w.create(1, 4);
    const u32 qh = static_cast<u32>(q);
    w.status(st);
    // The mirror of the data request: an empty queue has room and answers at once, and only a full
    // one keeps the request waiting.
    EXPECT_EQ(w.calli("message_queue_notify_space_available", {qh, st}), 0);
    EXPECT_EQ(w.code(st), 0) << "not full";

    ASSERT_EQ(w.send(q, "full", 4), 0);
    w.status(st);
    EXPECT_EQ(w.calli("message_queue_notify_space_available", {qh, st}), 0);
    EXPECT_EQ(w.code(st), static_cast<s32>(pending_code));
    w.status(st2);
    EXPECT_EQ(w.calli("message_queue_notify_space_available", {qh, st2}), -2);
    // Taking the only message frees the only slot, which completes the request.
    EXPECT_EQ(w.receive(q, 4), 0);
    EXPECT_EQ(w.code(st), 0);
    EXPECT_EQ(w.calli("message_queue_notify_space_available", {0, st}), -8);
}

// The functions the executor's forms share keep the same checks.
TEST(svc_queue_shared, executor_forms_use_the_same_rules) {
    queue_world w;
    kernel_system *k = w.h.kern.get();
    // These functions take the name as a host string and a signed length, so -1 has to be refused
    // as a negative number.
    EXPECT_EQ(epoc::make_message_queue(k, "Anonymous", 1, -1, 0), -6);
    EXPECT_EQ(epoc::make_message_queue(k, "Anonymous", 0, 16, 0), -6);
    EXPECT_EQ(epoc::make_message_queue(k, "Anonymous", 1, 16, 2), -6);
    const s32 q = epoc::make_message_queue(k, "Anonymous", 1, 8, 1);
    ASSERT_GT(q, 0);
    EXPECT_EQ(w.queue(q)->name(), "Anonymous");
    w.h.mem.write(msg_at, "12345678", 8);
    EXPECT_EQ(epoc::send_to_message_queue(k, q, msg_at, -1), -6);
    EXPECT_EQ(epoc::send_to_message_queue(k, q, msg_at, 8), 0);
    EXPECT_EQ(epoc::send_to_message_queue(k, q, msg_at, 8), -9);
    EXPECT_EQ(epoc::receive_from_message_queue(k, q, buf_at, 7), -6);
    EXPECT_EQ(epoc::receive_from_message_queue(k, q, buf_at, 8), 0);
    EXPECT_EQ(w.read_buf(8), "12345678");
    EXPECT_EQ(epoc::receive_from_message_queue(k, q, buf_at, 8), -10);
    // Cancelling with no request pending still returns 0; a bad handle gives -8.
    EXPECT_EQ(epoc::cancel_message_queue_data_available(k, q), 0);
    EXPECT_EQ(epoc::cancel_message_queue_data_available(k, 0), -8);
    EXPECT_EQ(epoc::send_to_message_queue(k, 0, msg_at, 8), -8);
    EXPECT_EQ(epoc::receive_from_message_queue(k, 0, buf_at, 8), -8);
}

} // namespace

namespace {

TEST(svc_queue_gone, notifications_of_a_thread_that_has_gone) {
    queue_world w;
    const u32 qh = static_cast<u32>(w.create(1, 4));
    w.h.run_as(w.b);
    w.status(st);
    ASSERT_EQ(w.calli("message_queue_notify_data_available", {qh, st}), 0);
    w.h.run_as(w.a);
    // `b` goes away with its request still registered, so the send by `a` has to succeed without
    // completing anything through a thread that no longer exists.
    w.h.kern->destroy(w.b);
    EXPECT_EQ(w.send(static_cast<s32>(qh), "ping", 4), 0);
    w.status(st2);
    // The one slot is full now, so this request waits until the receive below. It shows that the
    // queue still notifies the remaining thread.
    ASSERT_EQ(w.calli("message_queue_notify_space_available", {qh, st2}), 0);
    EXPECT_EQ(w.code(st2), static_cast<s32>(pending_code));
    EXPECT_EQ(w.receive(static_cast<s32>(qh), 4), 0);
    EXPECT_EQ(w.code(st2), 0);
}

} // namespace
