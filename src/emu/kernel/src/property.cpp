/*
 * Stores kernel values that are looked up by a pair of numbers and lets clients wait for the next
 * change. Setting a property stores the value, completes the queued requests and then runs the
 * registered callbacks. The queue holds pointers, so a property_reference keeps its request in a
 * member of its own and withdraws it before letting go of the property. A property holds one count
 * on itself from construction until remove() gives it back.
 */
#include <kernel/kernel.h>
#include <kernel/property.h>

#include <common/log.h>

#include <system/epoc/security.h>

#include <algorithm>
#include <cstring>

namespace tavrin::service {

namespace {
// Policies are kept as eight raw bytes and moved with memcpy, so a policy of another size would be
// cut short or read past its end.
static_assert(sizeof(epoc::security_policy) == 8);

std::array<u8, 8> policy_bytes(const epoc::security_policy &policy) {
    std::array<u8, 8> out{};
    std::memcpy(out.data(), &policy, out.size());
    return out;
}

epoc::security_policy policy_from(const std::array<u8, 8> &bytes) {
    epoc::security_policy policy;
    std::memcpy(&policy, bytes.data(), bytes.size());
    return policy;
}
} // namespace

property::property(kernel_system *kern)
    : kernel::kernel_obj(kern, "", nullptr, kernel::access_type::global_access),
      read_policy_(policy_bytes(epoc::security_policy{})), write_policy_(read_policy_) {
    obj_type = kernel::object_type::prop;
    bindata.reserve(max_property_bin_size);
    increase_access_count();
}

void property::define(property_type type, u32 size) {
    define(type, size, epoc::security_policy{}, epoc::security_policy{});
}

epoc::security_policy property::read_policy() const { return policy_from(read_policy_); }
epoc::security_policy property::write_policy() const { return policy_from(write_policy_); }

// Resets the property: the integer goes to 0 and the buffer to zeroes, whatever they held before.
// Waiting subscribers are not completed. A size over the limit is cut down here, while set()
// refuses it.
void property::define(property_type type, u32 size, const epoc::security_policy &read_policy,
                      const epoc::security_policy &write_policy) {
    read_policy_ = policy_bytes(read_policy);
    write_policy_ = policy_bytes(write_policy);
    if (size > max_property_bin_size) {
        LOG_WARN(kernel, "Property trying to alloc more then 512 bytes, limited to 512 bytes");
        size = max_property_bin_size;
    }
    ldata = 0;
    data_type = type;
    data_len = size;
    bindata.assign(size, 0);
}

bool property::set_int(int value) {
    if (data_type != property_type::int_data) {
        return false;
    }
    // Stored before anyone is told, so a woken subscriber or a callback reads the new value.
    ldata = value;
    notify_request(0);
    fire_data_change_callbacks();
    return true;
}

bool property::set(const u8 *data, u32 size) {
    if (size > max_property_bin_size) {
        return false;
    }
    // The buffer grows but does not shrink here; data_len marks the valid part. After define()
    // with 16 bytes and set() with 4, bindata still has 16 and get_bin() returns the first 4.
    if (size > bindata.size()) {
        bindata.resize(size, 0);
    }
    if (size) {
        std::memcpy(bindata.data(), data, size);
    }
    data_len = size;
    notify_request(0);
    fire_data_change_callbacks();
    return true;
}

// The -1 for a property of another type looks the same as a stored -1.
int property::get_int() const { return data_type == property_type::int_data ? ldata : -1; }

std::vector<u8> property::get_bin() const {
    const u32 len = std::min<u32>(data_len, static_cast<u32>(bindata.size()));
    return std::vector<u8>(bindata.begin(), bindata.begin() + len);
}

void property::subscribe(kernel::notify_info &info) { subscription_queue_.push(&info); }

bool property::cancel(const kernel::notify_info &info) {
    auto *ptr = const_cast<kernel::notify_info *>(&info);
    if (!subscription_queue_.remove(ptr)) {
        return false;
    }
    ptr->complete(-3);
    return true;
}

// Empties the queue, so a subscription reports one change and has to be made again for the next.
void property::notify_request(int code) {
    kernel::notify_info *info = nullptr;
    // A subscriber whose thread went is dropped without a write.
    while (subscription_queue_.pop(info)) {
        info->complete(code);
    }
}

void property::remove() {
    if (deleted_) {
        return;
    }
    // Set before the subscribers are completed, so get_prop() no longer finds the property by
    // then, and a second remove() cannot drop the count twice.
    deleted_ = true;
    notify_request(-1);
    // Last: this may free the property.
    decrease_access_count();
}

property *get_prop(kernel_system *kern, s32 category, s32 key) {
    for (const auto &obj : kern->list(kernel::object_type::prop)) {
        auto *prop = static_cast<property *>(obj.get());
        // A removed property can still be listed while others hold counts on it, so it is skipped.
        if (!prop->is_deleted() && prop->first == category && prop->second == key) {
            return prop;
        }
    }
    return nullptr;
}

void property::add_data_change_callback(void *user_data, prop_data_change_callback cb) {
    data_change_callbacks_.emplace_back(user_data, cb);
}

void property::fire_data_change_callbacks() {
    for (auto &[data, cb] : data_change_callbacks_) {
        cb(data, this);
    }
}

void property::snapshot_state(kernel::state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    // The items are read directly here, so the queue's lock is taken by hand.
    const std::lock_guard<std::mutex> guard(subscription_queue_.lock);
    archive(first, second, ldata, bindata, data_len, data_type, subscription_queue_.items, read_policy_,
            write_policy_, definer_, deleted_);
}

property_reference::property_reference(kernel_system *kern, property *prop)
    : kernel::kernel_obj(kern, "", prop, kernel::access_type::local_access), prop_(prop) {
    obj_type = kernel::object_type::prop_ref;
}

property_reference::~property_reference() { cancel(); }

void property_reference::destroy() {
    // The subscription leaves the property before the owner count drops,
    // which may free the property.
    cancel();
    // With no property left, the cancel() in the destructor does nothing.
    prop_ = nullptr;
    kernel_obj::destroy();
}

bool property_reference::subscribe(const kernel::notify_info &info) {
    // A request without a status word could never count as pending, and a
    // second copy of it in the queue would outlive this reference.
    if (!nof_.empty() || info.sts == 0 || !live_property()) {
        return false;
    }
    nof_ = info;
    prop_->subscribe(nof_);
    return true;
}

void property_reference::cancel() {
    if (prop_ && !nof_.empty()) {
        prop_->cancel(nof_);
    }
}

void property_reference::snapshot_state(kernel::state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(nof_);
}

} // namespace tavrin::service
