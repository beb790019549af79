/*
 * Declares a kernel object that holds messages as byte vectors in a deque, beside separate lists
 * of requests waiting for data and for space. One host callback, with its user data, can be set
 * next to the guest's requests.
 */
#pragma once

#include <kernel/kernel.h>
#include <kernel/kernel_obj.h>
#include <kernel/thread.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::kernel {

using msg_queue_available_callback = std::function<void(void *)>;

class msg_queue : public kernel_obj {
    u32 max_size_;
    // A number of messages, not of bytes: max_count() returns it, while max_size_ is the size of
    // one message.
    u32 max_length_;
    std::deque<std::vector<u8>> messages_;
    std::vector<notify_info> data_avail_requests_;
    std::vector<notify_info> space_avail_requests_;
    msg_queue_available_callback available_callback_;
    void *available_userdata_ = nullptr;

public:
    msg_queue(kernel_system *kern, const std::string &name, u32 message_size, u32 max_count);

    bool send(const void *data, u32 size);
    bool receive(void *buffer, u32 size);
    bool notify_available(notify_info &info);
    bool notify_free(notify_info &info);
    void cancel_data_available(thread *requester);

    void set_available_callback(msg_queue_available_callback cb, void *user_data);
    // Empties the callback only; available_userdata_ keeps its last pointer.
    void clear_available_callback() { available_callback_ = nullptr; }

    u32 message_size() const { return max_size_; }
    u32 max_count() const { return max_length_; }
    std::size_t count() const { return messages_.size(); }

    void snapshot_state(state_archive &archive) override;
};

} // namespace tavrin::kernel
