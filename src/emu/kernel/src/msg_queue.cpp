#include <kernel/kernel.h>
#include <kernel/msg_queue.h>
#include <kernel/thread.h>

#include <algorithm>
#include <cstring>

namespace tavrin::kernel {

msg_queue::msg_queue(kernel_system *kern, const std::string &name, u32 message_size, u32 max_count)
    : kernel_obj(kern, name, nullptr, access_type::local_access), max_size_(message_size), max_length_(max_count) {
    obj_type = object_type::msg_queue;
}

bool msg_queue::send(const void *data, u32 size) {
    if (size > max_size_ || messages_.size() >= max_length_) {
        return false;
    }
    if (messages_.empty()) {
        auto waiting = std::move(data_avail_requests_);
        data_avail_requests_.clear();
        for (auto &req : waiting) {
            req.complete(0);
        }
        if (available_callback_) {
            available_callback_(available_userdata_);
        }
    }
    std::vector<u8> msg(max_size_, 0);
    if (size) {
        std::memcpy(msg.data(), data, size);
    }
    messages_.push_back(std::move(msg));
    return true;
}

bool msg_queue::receive(void *buffer, u32 size) {
    if (size != max_size_ || messages_.empty()) {
        return false;
    }
    if (messages_.size() >= max_length_) {
        auto waiting = std::move(space_avail_requests_);
        space_avail_requests_.clear();
        for (auto &req : waiting) {
            req.complete(0);
        }
    }
    if (max_size_) {
        std::memcpy(buffer, messages_.front().data(), max_size_);
    }
    messages_.pop_front();
    return true;
}

static bool queue_request(std::vector<notify_info> &list, notify_info &info) {
    const bool same_thread = std::any_of(list.begin(), list.end(),
                                         [&](const notify_info &n) { return n.requester == info.requester; });
    if (same_thread) {
        return false;
    }
    list.push_back(info);
    return true;
}

bool msg_queue::notify_available(notify_info &info) {
    if (!messages_.empty()) {
        info.complete(0);
        return true;
    }
    return queue_request(data_avail_requests_, info);
}

bool msg_queue::notify_free(notify_info &info) {
    if (messages_.size() < max_length_) {
        info.complete(0);
        return true;
    }
    return queue_request(space_avail_requests_, info);
}

void msg_queue::cancel_data_available(thread *requester) {
    if (!requester) {
        return;
    }
    auto it = std::find_if(data_avail_requests_.begin(), data_avail_requests_.end(),
                           [&](const notify_info &n) { return n.requester.refers_to(requester); });
    if (it == data_avail_requests_.end()) {
        return;
    }
    notify_info req = *it;
    data_avail_requests_.erase(it);
    req.complete(-3);
}

void msg_queue::set_available_callback(msg_queue_available_callback cb, void *user_data) {
    available_callback_ = std::move(cb);
    available_userdata_ = user_data;
    if (!messages_.empty() && available_callback_) {
        available_callback_(available_userdata_);
    }
}

void msg_queue::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(messages_, data_avail_requests_, space_avail_requests_);
}

} // namespace tavrin::kernel
