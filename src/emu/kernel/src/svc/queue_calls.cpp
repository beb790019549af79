/*
 * Serves guest calls on message queues, which have a fixed number of slots and a fixed largest
 * message size. The create, send, receive and cancel handlers only unpack guest pointers and pass
 * on to plain functions that do the work, while the two notify handlers talk to the queue
 * directly. Except for create, each call first resolves its handle and reports bad_handle if that
 * fails. Message bytes go through a host buffer, so guest memory is checked before the queue
 * changes.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/queue_calls.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <kernel/kernel.h>
#include <kernel/msg_queue.h>
#include <kernel/object_ix.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <common/log.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::epoc {

namespace {

// Counted in bytes; 256 itself is still allowed.
constexpr s32 max_message_length = 256;

// Address 0 names nothing; any other address must hold a readable 8-bit
// descriptor whose bytes all map.
std::optional<std::string> read_queue_name(kernel_system *kern, ptr<des<char>> name) {
    // An empty string and an empty optional mean different things to message_queue_create: the
    // first goes on to make a queue without a name, the second is refused as a bad argument.
    if (!name) {
        return std::string{};
    }
    return svc::read_des<char>(kern->crr_process(), name.ptr_address);
}

// The request is tied to the thread making the call, so this has to run in the handler itself.
kernel::notify_info request_of(kernel_system *kern, ptr<u32> status) {
    return kernel::notify_info{status.ptr_address, kern->crr_thread(), 0};
}

} // namespace

// Returns a handle, error::argument, or queue_no_handle. That last code stays distinct so that the
// caller can choose the error its guest sees; message_queue_create turns it into no_memory.
int make_message_queue(kernel_system *kern, const std::string &name, s32 slots, s32 length, s32 guest_owner) {
    if (length < 1 || slots < 1 || length > max_message_length) {
        return error::argument;
    }
    const auto owner = svc::guest_owner(guest_owner);
    if (!owner) {
        return error::argument;
    }
    // The queue takes the length before the slots, the reverse of this function's own order. Both
    // are at least 1 here, so the casts to unsigned keep their values.
    auto *queue = kern->create<kernel::msg_queue>(name, static_cast<u32>(length), static_cast<u32>(slots));
    const u32 handle = kern->open_handle(queue, *owner);
    if (handle == kernel::invalid_handle) {
        // Nobody could reach it; do not let a guest fill the list with them.
        kern->destroy(queue);
        return queue_no_handle;
    }
    return static_cast<int>(handle);
}

int send_to_message_queue(kernel_system *kern, u32 handle, address message, s32 length) {
    kernel::msg_queue *queue = svc::object_of<kernel::msg_queue>(kern, handle);
    if (!queue) {
        return error::bad_handle;
    }
    // A message may be shorter than the queue's size but not empty: with a size of 16, lengths 1
    // to 16 pass, while 0 and 17 are refused.
    if (length < 1 || static_cast<u32>(length) > queue->message_size()) {
        return error::argument;
    }
    std::vector<u8> data(static_cast<std::size_t>(length));
    // Read in full before send, so a message that is only partly mapped never enters the queue.
    if (!hle::read_guest(kern->crr_process(), message, data.data(), data.size())) {
        return error::argument;
    }
    return queue->send(data.data(), static_cast<u32>(length)) ? 0 : error::overflow;
}

int receive_from_message_queue(kernel_system *kern, u32 handle, address buffer, s32 length) {
    kernel::msg_queue *queue = svc::object_of<kernel::msg_queue>(kern, handle);
    if (!queue) {
        return error::bad_handle;
    }
    // Unlike send, receive wants the exact size: a queue of 16 refuses both 15 and 17. The sign is
    // tested first, as the cast would turn a negative length into a large positive one.
    if (length < 0 || static_cast<u32>(length) != queue->message_size()) {
        LOG_ERROR(kernel, "Size of destination buffer vs size of queue mismatch ({} vs {})", length,
                  queue->message_size());
        return error::argument;
    }
    kernel::process *pr = kern->crr_process();
    // Used twice: the probe below fills it with the guest's old bytes, which are of no interest,
    // and receive then overwrites them with the message.
    std::vector<u8> slot(queue->message_size());
    // The buffer must map before a message leaves the queue, so none is lost.
    if (!hle::read_guest(pr, buffer, slot.data(), slot.size())) {
        return error::argument;
    }
    if (!queue->receive(slot.data(), static_cast<u32>(slot.size()))) {
        return error::underflow;
    }
    hle::write_guest(pr, buffer, slot.data(), slot.size());
    return 0;
}

// Returns a status for callers that can pass it on; the guest handler that uses it returns nothing
// and drops it.
int cancel_message_queue_data_available(kernel_system *kern, u32 handle) {
    kernel::msg_queue *queue = svc::object_of<kernel::msg_queue>(kern, handle);
    if (!queue) {
        return error::bad_handle;
    }
    queue->cancel_data_available(kern->crr_thread());
    return 0;
}

int message_queue_create(kernel_system *kern, ptr<des<char>> name, int slots, int length, s32 owner) {
    // Tested ahead of the name, so a bad size is refused without touching guest memory.
    // make_message_queue repeats the test because it can also be called on its own.
    if (length < 1 || slots < 1 || length > max_message_length) {
        return error::argument;
    }
    const auto text = read_queue_name(kern, name);
    if (!text) {
        return error::argument;
    }
    const int result = make_message_queue(kern, *text, slots, length, owner);
    return result == queue_no_handle ? error::no_memory : result;
}

int message_queue_send(kernel_system *kern, u32 handle, ptr<void> message, int length) {
    return send_to_message_queue(kern, handle, message.ptr_address, length);
}

int message_queue_receive(kernel_system *kern, u32 handle, ptr<void> buffer, int length) {
    return receive_from_message_queue(kern, handle, buffer.ptr_address, length);
}

int message_queue_notify_data_available(kernel_system *kern, u32 handle, ptr<u32> status) {
    kernel::msg_queue *queue = svc::object_of<kernel::msg_queue>(kern, handle);
    if (!queue) {
        return error::bad_handle;
    }
    kernel::notify_info request = request_of(kern, status);
    return queue->notify_available(request) ? 0 : error::general;
}

// Follows the same steps as the data call, but registers through notify_free.
int message_queue_notify_space_available(kernel_system *kern, u32 handle, ptr<u32> status) {
    kernel::msg_queue *queue = svc::object_of<kernel::msg_queue>(kern, handle);
    if (!queue) {
        return error::bad_handle;
    }
    kernel::notify_info request = request_of(kern, status);
    return queue->notify_free(request) ? 0 : error::general;
}

// Withdraws only the data-available request of the calling thread, not a request for space.
void message_queue_cancel_notify_available(kernel_system *kern, u32 handle) {
    cancel_message_queue_data_available(kern, handle);
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// The strings equal the function names; a handler left out of this list does not enter the map.
void add_queue_handlers(handler_map &handlers) {
    add_handler<&epoc::message_queue_create>(handlers, "message_queue_create");
    add_handler<&epoc::message_queue_send>(handlers, "message_queue_send");
    add_handler<&epoc::message_queue_receive>(handlers, "message_queue_receive");
    add_handler<&epoc::message_queue_notify_data_available>(handlers, "message_queue_notify_data_available");
    add_handler<&epoc::message_queue_notify_space_available>(handlers, "message_queue_notify_space_available");
    add_handler<&epoc::message_queue_cancel_notify_available>(handlers, "message_queue_cancel_notify_available");
}

} // namespace tavrin::epoc::svc
