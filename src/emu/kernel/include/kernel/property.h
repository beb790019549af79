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

    // The process that defined it through an executive call (0: host code);
    // only that process may delete it.
    u64 definer_ = 0;
    // Deleted while references still held it: no lookup finds it, and it
    // goes with the last reference.
    bool deleted_ = false;

public:
    s32 first = 0;
    s32 second = 0;
    s32 ldata = 0;
    std::vector<u8> bindata;
    u32 data_len = 0;
    property_type data_type = property_type::unk;

    explicit property(kernel_system *kern);

    bool is_defined() const { return data_type != property_type::unk; }
    bool is_deleted() const { return deleted_; }
    u64 definer() const { return definer_; }
    void set_definer(u64 process_uid) { definer_ = process_uid; }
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
    // Takes the property out of use: pending subscriptions complete with -1,
    // lookups no longer find it and its own count is dropped, so it is freed
    // now or with its last reference. The caller must not touch it after.
    void remove();

    void add_data_change_callback(void *user_data, prop_data_change_callback cb);
    void fire_data_change_callbacks();

    std::size_t subscriber_count() const { return subscription_queue_.items.size(); }

    void snapshot_state(kernel::state_archive &archive) override;
};

// The first live property of the kernel's list with that category and key.
property *get_prop(kernel_system *kern, s32 category, s32 key);

class property_reference : public kernel::kernel_obj {
    property *prop_;
    kernel::notify_info nof_{};

public:
    property_reference(kernel_system *kern, property *prop);
    ~property_reference() override;

    void destroy() override;

    property *get_property() { return prop_; }
    // Its property while that is still in use; null once deleted.
    property *live_property() { return prop_ && !prop_->is_deleted() ? prop_ : nullptr; }
    bool subscribe(const kernel::notify_info &info);
    void cancel();

    void snapshot_state(kernel::state_archive &archive) override;
};

} // namespace tavrin::service
