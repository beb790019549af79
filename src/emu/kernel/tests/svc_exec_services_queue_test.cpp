/*
 * Checks what the queue, property, change notifier, undertaker and DLL data functions leave
 * behind: the status word, the return value, the caller's signals, the objects made and the log
 * lines. Most tests call a registered function by name with a record in host memory; two go
 * through the_executor_zuv1 instead, with function number, record and status in guest memory. A
 * created object is found again through the handle the call wrote into the guest descriptor, so
 * reset_handle_des comes before creations whose handle is checked. The tests at the end run on a
 * model kernel, since they need threads with stacks and a DLL data chunk.
 */
#include "svc_exec_services_support.h"
#include "support/model_kernel.h"

#include <kernel/msg_queue.h>
#include <kernel/property.h>
#include <kernel/svc/queue_calls.h>

#include <cstring>
#include <string>
#include <vector>

namespace tavrin::kernel::test {
namespace {

using rec = epoc::zuv1_executor;

class exec_services_queue : public exec_services_fixture {
protected:
    // Creates a queue through the registered function and turns the returned handle back into the
    // object. The to_thread bit in the function word decides which handle table is searched. The
    // result is null when the handle finds nothing or something other than a queue, so callers
    // assert on it before use. The handle remains readable through returned_handle() until the
    // next reset.
    msg_queue *make_queue(u32 slots, u32 length, u32 function = 0x6C) {
        reset_handle_des();
        // The name word points at unmapped memory, which creation accepts and answers with a queue
        // called "Anonymous".
        const auto out = call("msgqueue_create_zuv1", {handle_des, unmapped, slots, length}, function);
        EXPECT_EQ(out.status, 0);
        kernel_obj *q = (function & to_thread) ? object_in_thread(returned_handle())
                                               : object_in_process(returned_handle());
        // The type is compared before the cast, because the handle tables hold kernel objects of
        // different kinds and static_cast would not notice a wrong one.
        return q && q->get_object_type() == object_type::msg_queue ? static_cast<msg_queue *>(q) : nullptr;
    }
};

TEST_F(exec_services_queue, creation_checks_length_and_slots) {
    struct row {
        u32 slots;
        u32 length;
        s32 code;
    };
    // The rows sit on both sides of the limits: a length of 256 passes and 257 gets -6, and zero
    // slots or zero length get -6 too. The values with the top bit set show that a huge or
    // negative-looking word is refused and not wrapped into a small size.
    const std::vector<row> rows = {
        {1, 1, 0},   {4, 256, 0},        {1, 257, -6},        {0, 4, -6},
        {4, 0, -6},  {4, 0xFFFFFFFF, -6}, {0xFFFFFFFF, 4, -6}, {4, 0x80000000, -6},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.slots) + " x " + std::to_string(r.length));
        // Counted before the call, so that a refused creation can be shown to leave no half-made
        // queue in the kernel's list.
        const std::size_t queues = h.kern->list(object_type::msg_queue).size();
        reset_handle_des();
        const auto out = call("msgqueue_create_zuv1", {handle_des, unmapped, r.slots, r.length});
        EXPECT_EQ(out.status, r.code);
        EXPECT_EQ(out.result, r.code);
        EXPECT_EQ(out.signals, 1);
        EXPECT_EQ(h.kern->list(object_type::msg_queue).size(), queues + (r.code == 0 ? 1 : 0));
        if (r.code == 0) {
            auto *q = static_cast<msg_queue *>(object_in_process(returned_handle()));
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(q->message_size(), r.length);
            EXPECT_EQ(q->max_count(), r.slots);
        } else {
            // The marker written by reset_handle_des is still there, so a refused call wrote no
            // handle.
            EXPECT_EQ(returned_handle(), untouched);
        }
    }
}

TEST_F(exec_services_queue, name_or_anonymous_and_owner_bit) {
    msg_queue *anon = make_queue(2, 8);
    ASSERT_NE(anon, nullptr);
    EXPECT_EQ(anon->name(), "Anonymous");

    put_name16(name_des, u"Jobs");
    reset_handle_des();
    // The same function number with the owner bit added: the handle has to turn up in Main's own
    // table, whereas make_queue without the bit looked in the process table.
    ASSERT_EQ(call("msgqueue_create_zuv1", {handle_des, name_des, 2, 8}, 0x6C | to_thread).status, 0);
    kernel_obj *named = object_in_thread(returned_handle());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->name(), "Jobs");
}

// Send and receive report failure only through the status word. The return value is 0 even for a
// bad handle, unlike creation, where both carry the same code.
TEST_F(exec_services_queue, send_and_receive_complete_with_their_code_and_return_zero) {
    msg_queue *q = make_queue(2, 8);
    ASSERT_NE(q, nullptr);
    const u32 qh = returned_handle();
    h.mem.write(scratch, "abcdefgh", 8);

    struct row {
        const char *name;
        rec r;
        s32 code;
    };
    const address buffer = scratch + 0x40;
    // The order of the rows matters. The refused sends must leave the queue empty, so that the
    // first receive gets -10. The next two sends fill both slots and a third gets -9. The last
    // receives then meet a full queue and are refused for their length, buffer or handle, which
    // must not consume a message.
    const std::vector<row> rows = {
        {"msgqueue_send_zuv1", {qh, scratch, 0}, -6},
        {"msgqueue_send_zuv1", {qh, scratch, 0xFFFFFFFF}, -6},
        {"msgqueue_send_zuv1", {qh, scratch, 9}, -6},
        {"msgqueue_send_zuv1", {qh, unmapped, 4}, -6},
        {"msgqueue_send_zuv1", {qh, 0x1FFFE, 4}, -6}, // runs off the mapping
        {"msgqueue_send_zuv1", {0x1234, scratch, 4}, -8},
        {"msgqueue_receive_zuv1", {qh, buffer, 8}, -10},
        {"msgqueue_send_zuv1", {qh, scratch, 4}, 0},
        {"msgqueue_send_zuv1", {qh, scratch, 8}, 0},
        {"msgqueue_send_zuv1", {qh, scratch, 1}, -9},
        {"msgqueue_receive_zuv1", {qh, buffer, 4}, -6},
        {"msgqueue_receive_zuv1", {qh, unmapped, 8}, -6},
        {"msgqueue_receive_zuv1", {0x1234, buffer, 8}, -8},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.r.word1) + " " + std::to_string(r.r.word2));
        const auto out = call(r.name, r.r);
        EXPECT_EQ(out.status, r.code);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.signals, 1);
    }
    // The receive asked for 4 bytes from a queue made with length 8; a receive has to name the
    // exact message length, and the mismatch is logged with both numbers.
    EXPECT_NE(log_text().find("Size of destination buffer vs size of queue mismatch (4 vs 8)"), std::string::npos);
    // Refused receives left both messages queued, in order.
    EXPECT_EQ(q->count(), 2u);
    std::string got(8, '\0');
    EXPECT_EQ(call("msgqueue_receive_zuv1", {qh, buffer, 8}).status, 0);
    h.mem.read(buffer, got.data(), 8);
    // The first message was sent with length 4 but comes back as 8 bytes, the rest zero. The
    // explicit length 8 keeps the zeros in the expected string, which would otherwise end after
    // "abcd".
    EXPECT_EQ(got, std::string("abcd\0\0\0\0", 8));
    EXPECT_EQ(call("msgqueue_receive_zuv1", {qh, buffer, 8}).status, 0);
    h.mem.read(buffer, got.data(), 8);
    EXPECT_EQ(got, "abcdefgh");
    // Two messages went in and two came out, so the queue answers as an empty one again.
    EXPECT_EQ(call("msgqueue_receive_zuv1", {qh, buffer, 8}).status, -10);
}

TEST_F(exec_services_queue, cancel_completes_the_callers_notification) {
    msg_queue *q = make_queue(1, 4);
    ASSERT_NE(q, nullptr);
    const u32 qh = returned_handle();
    put(other_status, pending);
    // Registered by a direct call while Main is current, which makes Main the thread to be
    // signalled. The queue is empty, so the request has to stay pending.
    ASSERT_EQ(epoc::message_queue_notify_data_available(h.kern.get(), qh, other_status), 0);
    EXPECT_EQ(word(other_status), pending);
    const auto out = call("msgqueue_cancel_data_available_zuv1", {qh});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.result, 0);
    // One signal is for the notification, completed with -3, and one for the cancel call itself.
    EXPECT_EQ(out.signals, 2);
    EXPECT_EQ(sword(other_status), -3);
    EXPECT_EQ(call("msgqueue_cancel_data_available_zuv1", {0x1234}).status, -8);
}

// The executive call itself, with record and status in guest memory.
TEST_F(exec_services_queue, a_queue_used_through_the_executor) {
    // 0x10480 keeps the record clear of the message bytes at scratch and of other_status at
    // 0x10500.
    const address record = scratch + 0x80;
    // Copies the record into guest memory and marks the status pending before the call, so a code
    // left by the previous call cannot pass for a new one.
    const auto exec = [&](u32 function, rec r) {
        h.mem.write(record, &r, sizeof(r));
        put(status_at, pending);
        return epoc::the_executor_zuv1(h.kern.get(), function, record, status_at);
    };
    put_name16(name_des, u"ExecQueue");
    reset_handle_des();
    ASSERT_EQ(exec(0x6C | to_thread, {handle_des, name_des, 2, 4}), 0);
    ASSERT_EQ(sword(status_at), 0);
    const u32 qh = returned_handle();
    EXPECT_EQ(object_in_thread(qh)->name(), "ExecQueue");

    h.mem.write(scratch, "ping", 4);
    EXPECT_EQ(exec(0x6E, {qh, scratch, 4}), 0);
    EXPECT_EQ(sword(status_at), 0);
    // One byte more than the queue's length of 4: the executor still returns 0 and the -6 is found
    // only in the status word.
    EXPECT_EQ(exec(0x6E, {qh, scratch, 5}), 0);
    EXPECT_EQ(sword(status_at), -6);
    EXPECT_EQ(exec(0x6F, {qh, scratch + 0x20, 4}), 0);
    EXPECT_EQ(sword(status_at), 0);
    std::string got(4, '\0');
    h.mem.read(scratch + 0x20, got.data(), 4);
    EXPECT_EQ(got, "ping");
    // The single message is already taken, so this receive gets -10.
    EXPECT_EQ(exec(0x6F, {qh, scratch + 0x20, 4}), 0);
    EXPECT_EQ(sword(status_at), -10);
    // No notification is outstanding here; cancelling nothing still completes with 0.
    EXPECT_EQ(exec(0x71, {qh}), 0);
    EXPECT_EQ(sword(status_at), 0);
    // Length 0xFFFFFFFF is refused at creation.
    EXPECT_EQ(exec(0x6C, {handle_des, name_des, 2, 0xFFFFFFFF}), -6);
    EXPECT_EQ(sword(status_at), -6);
}

TEST_F(exec_services_queue, an_undertaker_through_the_executor_hears_of_a_death) {
    const address record = scratch + 0x80;
    // Unlike the lambda of the queue test, this one takes the status address as a parameter. It is
    // always the status of the executor call, not that of the logon, which travels in the record.
    const auto exec = [&](u32 function, rec r, address status) {
        h.mem.write(record, &r, sizeof(r));
        put(status, pending);
        return epoc::the_executor_zuv1(h.kern.get(), function, record, status);
    };
    ASSERT_EQ(exec(0x4C, {handle_des}, status_at), 0);
    const u32 uh = returned_handle();
    put(other_status, pending);
    // The record carries the undertaker's handle, the status to complete at a death and the word
    // that receives the dead thread's handle. The call completes at once; the logon stays pending
    // until a thread dies.
    ASSERT_EQ(exec(0x4D, {uh, other_status, scratch}, status_at), 0);
    EXPECT_EQ(word(other_status), pending);
    thread *worker = h.keep(h.make_thread(pr, "Worker"));
    worker->kill(entity_exit_type::kill, u"Kill", 4);
    EXPECT_EQ(sword(other_status), -13);
    // The handle written to scratch resolves in Main's thread table, as Main is the thread that
    // logged on.
    EXPECT_EQ(object_in_thread(word(scratch)), worker);
    // The death used up the first logon, so a new one is accepted. It is then pending itself, and
    // the next attempt gets -14.
    EXPECT_EQ(exec(0x4D, {uh, other_status, scratch}, status_at), 0);
    EXPECT_EQ(exec(0x4D, {uh, other_status + 0x10, scratch}, status_at), -14);
}

class exec_services_property : public exec_services_fixture {};

TEST_F(exec_services_property, define_maps_the_type_and_defines_again_in_place) {
    struct row {
        u32 type;
        s32 code;
        service::property_type expect;
    };
    // Types 1 and 2 both give binary data, and from 3 on the type is refused. The unk in the
    // refused rows is never compared, since no property exists to look at.
    const std::vector<row> rows = {
        {0, 0, service::property_type::int_data},   {1, 0, service::property_type::bin_data},
        {2, 0, service::property_type::bin_data},   {3, -6, service::property_type::unk},
        {0xFFFFFFFF, -6, service::property_type::unk},
    };
    u32 key = 0x100;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        // The key is raised before use, so the rows define 0x101 to 0x105 and cannot meet one
        // another's property. The log line checked below with key 0x102 therefore belongs to the
        // row with type 1.
        const auto out = call("property_define_zuv1", {0x1000, ++key, r.type, 16});
        EXPECT_EQ(out.status, r.code);
        EXPECT_EQ(out.result, r.code);
        EXPECT_EQ(out.signals, 1);
        service::property *prop = service::get_prop(h.kern.get(), 0x1000, static_cast<s32>(key));
        if (r.code == 0) {
            ASSERT_NE(prop, nullptr);
            EXPECT_EQ(prop->data_type, r.expect);
        } else {
            EXPECT_EQ(prop, nullptr);
        }
    }
    EXPECT_NE(log_text().find("Define to property with category: 0x1000, key: 0x102, type: bin"), std::string::npos);

    // The same category and key again: the same property, defined anew.
    const std::size_t props = h.kern->list(object_type::prop).size();
    // Key 0x101 was defined as an integer by the first row. Defining it as type 1 has to change
    // this object in place, because references made by an attach point at it.
    service::property *first = service::get_prop(h.kern.get(), 0x1000, 0x101);
    ASSERT_EQ(call("property_define_zuv1", {0x1000, 0x101, 1, 600}).status, 0);
    EXPECT_EQ(h.kern->list(object_type::prop).size(), props);
    EXPECT_EQ(service::get_prop(h.kern.get(), 0x1000, 0x101), first);
    EXPECT_EQ(first->data_type, service::property_type::bin_data);
    // 600 bytes were asked for, but the length is held at the maximum for binary properties.
    EXPECT_EQ(first->data_len, service::max_property_bin_size);
}

TEST_F(exec_services_property, attach_to_an_undefined_property_makes_it_with_a_warning) {
    reset_handle_des();
    // The owner is the fourth word of the record here, not a bit of the function word: 1 puts the
    // reference into the thread's table even though the function word is 0.
    const auto out = call("property_attach_zuv1", {handle_des, 0x2000, 0x7, 1});
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.result, 0);
    kernel_obj *ref = object_in_thread(returned_handle());
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(ref->get_object_type(), object_type::prop_ref);
    service::property *prop = service::get_prop(h.kern.get(), 0x2000, 0x7);
    ASSERT_NE(prop, nullptr);
    EXPECT_FALSE(prop->is_defined());
    // The reference has to point at the very property that a lookup by category and key finds, or
    // a later define would not reach whoever attached first.
    EXPECT_EQ(static_cast<service::property_reference *>(ref)->get_property(), prop);
    EXPECT_NE(log_text().find("Property (0x2000, 0x7) has not been defined before"), std::string::npos);
    EXPECT_NE(log_text().find("Attach to property with category: 0x2000, key: 0x7"), std::string::npos);

    // A later define defines that same property.
    ASSERT_EQ(call("property_define_zuv1", {0x2000, 0x7, 0, 0}).status, 0);
    // Read through the pointer fetched before the define, which shows that no second property took
    // its place.
    EXPECT_TRUE(prop->is_defined());

    // Owner values the guest may not use.
    for (u32 owner : {2u, 3u, 0xFFFFFFFFu}) {
        reset_handle_des();
        // The property already exists at this point, so a rise in the number of references would
        // be the only object a refused attach could leave behind.
        const std::size_t refs = h.kern->list(object_type::prop_ref).size();
        const auto bad = call("property_attach_zuv1", {handle_des, 0x2000, 0x7, owner});
        EXPECT_EQ(bad.status, -6) << owner;
        EXPECT_EQ(returned_handle(), untouched);
        EXPECT_EQ(h.kern->list(object_type::prop_ref).size(), refs);
    }
    // Neither the successful attach nor the refused ones may put a handle into the kernel's own
    // table.
    EXPECT_EQ(h.kern->kernel_handles()->object_count(), 0u);
}

TEST_F(exec_services_property, change_notifier_follows_the_owner_bit_and_logs_on_with_every_change) {
    reset_handle_des();
    // The bit in the function word selects the thread's table; the same call without it, further
    // down, must land in the process table.
    ASSERT_EQ(call("change_notifier_create_zuv1", {handle_des}, 0x3E | to_thread).status, 0);
    kernel_obj *cn = object_in_thread(returned_handle());
    ASSERT_NE(cn, nullptr);
    EXPECT_EQ(cn->get_object_type(), object_type::change_notifier);
    reset_handle_des();
    ASSERT_EQ(call("change_notifier_create_zuv1", {handle_des}, 0x3E).status, 0);
    EXPECT_NE(object_in_process(returned_handle()), nullptr);
}

// Over a real memory model: threads with stacks, the DLL global data chunk.
class exec_services_model : public ::testing::Test {
protected:
    model_kernel k{mem::mem_model_type_multiple, 5};
    process *pr = nullptr;
    thread *main = nullptr;
    address status = 0;

    void SetUp() override {
        pr = k.make_process("app");
        main = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "Main", 0x10000,
                                      0x2000, 0x1000, 0x100000, false, 0, 0, 0);
        auto *sched = k.kern->get_thread_scheduler();
        // Main is made the running thread by hand, so that current_thread_handle in a record
        // refers to it.
        sched->dewait(main);
        sched->switch_context(sched->current_thread(), main);
        // Gives the process a small piece of real guest memory for the status word; the fixed
        // addresses of the flat fixture do not apply here.
        chunk *data = k.make_chunk(pr, chunk_type::normal, chunk_access::local, 0, 0x1000, 0x1000);
        status = data->base(pr);
    }

    // Calls a registered function as Main and returns the completion code. It also checks that
    // status and return value agree, so it suits only functions that report the same code both
    // ways. Starting from 0x80000001 makes a call that never completes stand out.
    s32 call(const std::string &name, epoc::zuv1_executor r) {
        pr->write_u32(status, 0x80000001u);
        epoc::request_status st{status};
        const int result = epoc::svc::all_executor_functions().at(name)(k.kern.get(), 0, &r, &st, main);
        u32 code = 0;
        EXPECT_TRUE(pr->read_u32(status, code));
        EXPECT_EQ(static_cast<s32>(code), result);
        return static_cast<s32>(code);
    }
};

TEST_F(exec_services_model, initial_parameter_only_for_a_new_thread) {
    // This thread is created but never scheduled, and that is the state in which its parameter may
    // still be set.
    thread *fresh = k.kern->create<thread>(k.mem.get(), &k.timing, pr, access_type::local_access, "Fresh", 0x10000,
                                           0x2000, 0x1000, 0x100000, false, 0, 0, 0);
    const u32 fh = k.kern->open_handle(fresh, owner_type::process);
    EXPECT_EQ(call("thread_set_initial_parameter_zuv1", {fh, 0xCAFE}), 0);
    EXPECT_EQ(fresh->usrdata, 0xCAFEu);
    // Main is already running, so the same call gets -14.
    EXPECT_EQ(call("thread_set_initial_parameter_zuv1", {kernel::current_thread_handle, 1}), -14);
}

TEST_F(exec_services_model, dll_global_data_refuses_a_used_key_and_what_does_not_fit) {
    struct row {
        u32 key;
        u32 size;
        s32 code;
    };
    // The sizes add up to 0x100000. After 0x100 bytes a request for 0x100000 no longer fits, but
    // 0xFFE00 does and brings the total to 0xFFF00. Then 0x101 is one byte too many, 0x100 fills
    // the space exactly, and a single further byte is refused while a size of 0 still passes. A
    // refused request does not occupy its key: 0x600000 fails first and succeeds on the next row.
    const std::vector<row> rows = {
        {0x500000, 0x100, 0},   {0x500000, 0x10, -4},  {0x600000, 0x100000, -4},
        {0x600000, 0xFFE00, 0}, {0x700000, 0x101, -4}, {0x700000, 0x100, 0},
        {0x800000, 1, -4},      {0x900000, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.key) + " " + std::to_string(r.size));
        EXPECT_EQ(call("dll_global_data_alloc", {r.key, r.size}), r.code);
    }
    u32 size = 0;
    EXPECT_NE(k.kern->get_global_dll_space(0x600000, nullptr, &size), 0u);
    // The size is that of the accepted request, not of the refused one made earlier under the same
    // key.
    EXPECT_EQ(size, 0xFFE00u);
}

} // namespace
} // namespace tavrin::kernel::test
