#pragma once

#include <kernel/kernel.h>
#include <kernel/kernel_obj.h>
#include <kernel/thread.h>

#include <array>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin::epoc {
struct security_policy;
}

namespace tavrin::service {

enum class property_type : s32 { int_data = 0, bin_data = 1, unk = 2 };

constexpr u32 max_property_bin_size = 512;

// A queue guarded by its own mutex.
template <typename T>
class cn_queue {
public:
    std::deque<T> items;
    std::mutex lock;

    void push(T value) {
        const std::lock_guard<std::mutex> guard(lock);
        items.push_back(std::move(value));
    }
    bool pop(T &out) {
        const std::lock_guard<std::mutex> guard(lock);
        if (items.empty()) {
            return false;
        }
        out = items.front();
        items.pop_front();
        return true;
    }
    bool remove(const T &value) {
        const std::lock_guard<std::mutex> guard(lock);
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (*it == value) {
                items.erase(it);
                return true;
            }
        }
        return false;
    }
};

class property;
using prop_data_change_callback = void (*)(void *, property *);

class property : public kernel::kernel_obj {
    cn_queue<kernel::notify_info *> subscription_queue_;
    std::vector<std::pair<void *, prop_data_change_callback>> data_change_callbacks_;

    // The read and write policies it was defined with, in their 8-byte
    // guest form; the executive calls check them.
    std::array<u8, 8> read_policy_;
    std::array<u8, 8> write_policy_;

    bool can_complete(kernel::notify_info *info) const;

public:
    s32 first = 0;
    s32 second = 0;
    s32 ldata = 0;
    std::vector<u8> bindata;
    u32 data_len = 0;
    property_type data_type = property_type::unk;

    explicit property(kernel_system *kern);

    bool is_defined() const { return data_type != property_type::unk; }
    // Without policies: both always pass.
    void define(property_type type, u32 size);
    void define(property_type type, u32 size, const epoc::security_policy &read_policy,
                const epoc::security_policy &write_policy);
    epoc::security_policy read_policy() const;
    epoc::security_policy write_policy() const;
    bool set_int(int value);
    // A binary value over 512 bytes is refused; within that the whole value is taken.
    bool set(const u8 *data, u32 size);
    int get_int() const;
    std::vector<u8> get_bin() const;

    void subscribe(kernel::notify_info &info);
    bool cancel(const kernel::notify_info &info);
    void notify_request(int code);

    void add_data_change_callback(void *user_data, prop_data_change_callback cb);
    void fire_data_change_callbacks();

    std::size_t subscriber_count() const { return subscription_queue_.items.size(); }

    void snapshot_state(kernel::state_archive &archive) override;
};

class property_reference : public kernel::kernel_obj {
    property *prop_;
    kernel::notify_info nof_{};

public:
    property_reference(kernel_system *kern, property *prop);
    ~property_reference() override;

    void destroy() override;

    property *get_property() { return prop_; }
    bool subscribe(const kernel::notify_info &info);
    void cancel();

    void snapshot_state(kernel::state_archive &archive) override;
};

} // namespace tavrin::service
