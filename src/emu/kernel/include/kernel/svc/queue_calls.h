#pragma once

#include <bridge/ptr.h>
#include <common/types.h>
#include <system/epoc/des.h>

#include <string>

namespace tavrin {
class kernel_system;
}

namespace tavrin::epoc {

// make_message_queue: no handle could be opened (the guest's -1, not found).
constexpr int queue_no_handle = -1;

// Checks the sizes (message length 1 to 256, at least one slot) and the
// guest's owner value (0 the process's table, 1 the thread's): -6 and nothing
// made when one is out of range. Else a new queue with a handle, or
// queue_no_handle when no handle could be opened (nothing is left behind).
int make_message_queue(kernel_system *kern, const std::string &name, s32 slots, s32 length, s32 guest_owner);

// The message is read from the current process: 0, -8 not a queue, -6 a
// length outside 1 to the slot size or a message that does not map, -9 full.
int send_to_message_queue(kernel_system *kern, u32 handle, address message, s32 length);

// A whole slot into the buffer of the current process: 0, -8 not a queue, -6
// a length other than the slot size (logged) or a buffer that does not map
// (the message stays queued), -10 empty.
int receive_from_message_queue(kernel_system *kern, u32 handle, address buffer, s32 length);

// Completes the current thread's data-available request on the queue with
// -3: 0, or -8 when the handle names no queue.
int cancel_message_queue_data_available(kernel_system *kern, u32 handle);

// The executive calls.
int message_queue_create(kernel_system *kern, ptr<des<char>> name, int slots, int length, s32 owner);
int message_queue_send(kernel_system *kern, u32 handle, ptr<void> message, int length);
int message_queue_receive(kernel_system *kern, u32 handle, ptr<void> buffer, int length);
int message_queue_notify_data_available(kernel_system *kern, u32 handle, ptr<u32> status);
int message_queue_notify_space_available(kernel_system *kern, u32 handle, ptr<u32> status);
void message_queue_cancel_notify_available(kernel_system *kern, u32 handle);

} // namespace tavrin::epoc
