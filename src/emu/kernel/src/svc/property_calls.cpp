/*
 * Serves guest calls on properties, integer or binary values found by a category and key pair. A
 * guest reaches a property either through the handle that property_attach returns or directly by
 * its pair in the find calls. Both ways run the same steps: find a defined property, test the
 * current process against its read or write policy, then move the value with helpers that copy to
 * or from guest memory. An attach may come before the define, so a property object can exist
 * undefined; get, set and delete calls report it as not found until define_property fills it in.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/property_calls.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>
#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/object_ix.h>
#include <kernel/process.h>
#include <kernel/property.h>
#include <kernel/thread.h>

#include <algorithm>
#include <vector>

namespace tavrin::epoc {

namespace {

// The enum value serves as a bit index, so this is a mask with one bit set. The 1 is widened to
// u64 before the shift because shifting a plain int could not reach the upper bits.
constexpr u64 cap_write_device_data = u64{1} << static_cast<int>(capability::write_device_data);

// The property a reference call acts on: live and defined, else null (-1).
service::property *defined_property_of(kernel_system *kern, u32 handle) {
    // A handle that does not resolve, a reference whose property is no longer live and a property
    // that is not defined all end as null, so the callers answer not_found for each of them.
    service::property_reference *ref = svc::object_of<service::property_reference>(kern, handle);
    service::property *prop = ref ? ref->live_property() : nullptr;
    return prop && prop->is_defined() ? prop : nullptr;
}

service::property *defined_property(kernel_system *kern, s32 category, s32 key) {
    // get_prop can also return an object that an attach created and nobody has defined yet, and
    // the second test hides it. define_property and attach_property call get_prop directly because
    // they have to see such an object in order to reuse it.
    service::property *prop = service::get_prop(kern, category, key);
    return prop && prop->is_defined() ? prop : nullptr;
}

// Without a current process the answer is no. Callers ask only after the lookup has succeeded, so
// a missing property gives not_found and never permission_denied.
bool may_read(kernel_system *kern, const service::property *prop) {
    kernel::process *pr = kern->crr_process();
    return pr && pr->satisfy(prop->read_policy());
}

// Tests the write policy alone; passing the read policy does not help a caller here.
bool may_write(kernel_system *kern, const service::property *prop) {
    kernel::process *pr = kern->crr_process();
    return pr && pr->satisfy(prop->write_policy());
}

int set_int_on(service::property *prop, int value) { return prop->set_int(value) ? 0 : error::argument; }

int set_bin_on(kernel_system *kern, service::property *prop, ptr<unsigned char> data, int size) {
    // Tested before the vector is sized, so a guest cannot cause a huge allocation: -1 cast to
    // size_t would be the largest value there is. A size equal to the limit is accepted, and so is
    // 0.
    if (size < 0 || static_cast<u32>(size) > service::max_property_bin_size) {
        return error::argument;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(size));
    // The bytes land in a host buffer first, so a guest range that cannot be read leaves the old
    // value of the property untouched.
    if (!hle::read_guest(kern->crr_process(), data.ptr_address, bytes.data(), bytes.size())) {
        return error::argument;
    }
    prop->set(bytes.data(), static_cast<u32>(bytes.size()));
    return 0;
}

// Returns the full length of the value when it fits, else an error. A 10-byte value read with size
// 16 copies 10 bytes and returns 10; with size 4 it copies the first 4 and returns overflow. The
// flag decides whether an empty value is an argument error or a read of length 0.
int get_bin_of(kernel_system *kern, service::property *prop, ptr<unsigned char> buffer, int size,
               bool empty_is_error) {
    const std::vector<u8> value = prop->get_bin();
    if (value.empty() && empty_is_error) {
        return error::argument;
    }
    // Must come before the cast below: a negative size would turn into a huge unsigned one,
    // std::min would pick the whole value, and the write would ignore the limit the guest gave.
    if (size < 0) {
        return error::argument;
    }
    const std::size_t count = std::min<std::size_t>(value.size(), static_cast<std::size_t>(size));
    if (!hle::write_guest(kern->crr_process(), buffer.ptr_address, value.data(), count)) {
        return error::argument;
    }
    // The copy is already done here, so a guest that gets overflow still finds the leading bytes
    // in its buffer.
    return value.size() > count ? error::overflow : static_cast<int>(value.size());
}

void warn_not_found(s32 category, s32 key) {
    // The casts make a negative number print as its 32-bit pattern, so -1 shows as 0xffffffff and
    // not with a minus sign.
    LOG_WARN(kernel, "Property not found: category = 0x{:x}, key = 0x{:x}", static_cast<u32>(category),
             static_cast<u32>(key));
}

} // namespace

namespace svc {

// Finds or creates the object for the pair, defines it and records the caller as its definer. The
// capability check comes before anything is created, so a refused call leaves no object behind.
int define_property(kernel_system *kern, kernel::process *caller, s32 category, s32 key,
                    service::property_type type, u32 size, const security_policy &read_policy,
                    const security_policy &write_policy) {
    if (!caller) {
        return error::general;
    }
    const s32 own = static_cast<s32>(caller->get_sec_info().secure_id);
    // The marker for the caller's own category is replaced before the permission test and the
    // lookup; otherwise the marker itself would be compared and stored as the category.
    if (category == property_own_category) {
        category = own;
    }
    // A process may define in the category equal to its own secure id without further rights. Any
    // other category needs the capability.
    if (category != own && !caller->has(cap_write_device_data)) {
        LOG_WARN(kernel, "Property define in category 0x{:x} refused: WriteDeviceData needed",
                 static_cast<u32>(category));
        return error::permission_denied;
    }
    LOG_TRACE(kernel, "Define to property with category: 0x{:x}, key: 0x{:x}, type: {}", static_cast<u32>(category),
              static_cast<u32>(key), type == service::property_type::int_data ? "int" : "bin");
    service::property *prop = service::get_prop(kern, category, key);
    // An object that an earlier attach created is reused, not replaced, so the references already
    // made to it point at the property being defined.
    if (!prop) {
        prop = kern->create<service::property>();
        if (!prop) {
            return error::general;
        }
        // define() is not given the pair, so a new object has to receive it here.
        prop->first = category;
        prop->second = key;
    }
    prop->define(type, size, read_policy, write_policy);
    // delete_property compares this id with its caller, so it must be set whenever a property is
    // defined.
    prop->set_definer(caller->unique_id());
    return 0;
}

// For callers with no policies of their own: both are default-constructed.
int define_property(kernel_system *kern, kernel::process *caller, s32 category, s32 key,
                    service::property_type type, u32 size) {
    return define_property(kern, caller, category, key, type, size, security_policy{}, security_policy{});
}

// Returns a new handle as a non-error result. No policy is tested here, since each later get or
// set through the handle tests it. A pair with no object yet gets an undefined one, which can be
// subscribed to while its define is still to come.
int attach_property(kernel_system *kern, s32 category, s32 key, kernel::owner_type owner) {
    service::property *prop = service::get_prop(kern, category, key);
    LOG_TRACE(kernel, "Attach to property with category: 0x{:x}, key: 0x{:x}", static_cast<u32>(category),
              static_cast<u32>(key));
    if (!prop) {
        LOG_WARN(kernel, "Property (0x{:x}, 0x{:x}) has not been defined before, undefined behavior may rise",
                 static_cast<u32>(category), static_cast<u32>(key));
        prop = kern->create<service::property>();
        if (!prop) {
            return error::general;
        }
        prop->first = category;
        prop->second = key;
    }
    // Every attach makes its own reference object, even when the pair was attached before.
    auto *ref = kern->create<service::property_reference>(prop);
    if (!ref) {
        return error::general;
    }
    const u32 handle = kern->open_handle_guest(ref, owner);
    if (handle == kernel::invalid_handle) {
        // Nobody holds it: it must not keep a count on the property.
        kern->destroy(ref);
        return error::general;
    }
    return static_cast<int>(handle);
}

// The right to delete rests on identity alone: only the process recorded as definer may do it, and
// the capability that define_property accepts for foreign categories does not count here.
int delete_property(kernel_system *kern, kernel::process *caller, s32 category, s32 key) {
    if (!caller) {
        return error::general;
    }
    // Resolved in the same way as in define_property, so a property defined through the marker can
    // be deleted through it.
    if (category == property_own_category) {
        category = static_cast<s32>(caller->get_sec_info().secure_id);
    }
    service::property *prop = defined_property(kern, category, key);
    if (!prop) {
        return error::not_found;
    }
    if (prop->definer() != caller->unique_id()) {
        return error::permission_denied;
    }
    prop->remove();
    return 0;
}

} // namespace svc

int property_define(kernel_system *kern, int category, int key, ptr<property_info> info) {
    // The whole record is copied once, and the checks and the define both use that copy, so a
    // guest thread changing its memory meanwhile cannot alter a value after it was checked.
    const auto record = hle::read_guest_value<property_info>(kern->crr_process(), info.ptr_address);
    if (!record) {
        return error::argument;
    }
    if (record->type < 0 || record->type > 2) {
        LOG_WARN(kernel, "Unknown property type, exit with epoc::error_general.");
        return error::general;
    }
    // Of the three accepted types, 0 is the integer and both 1 and 2 become binary. A 3 or a -1
    // has already been turned away.
    const service::property_type type =
        record->type == 0 ? service::property_type::int_data : service::property_type::bin_data;
    return svc::define_property(kern, kern->crr_process(), category, key, type, record->size,
                                record->read_policy, record->write_policy);
}

int property_delete(kernel_system *kern, int category, int key) {
    return svc::delete_property(kern, kern->crr_process(), category, key);
}

int property_attach(kernel_system *kern, int category, int key, int owner) {
    // Checked before the cast below, because a static_cast to the enum would let through a number
    // that names no owner.
    if (!svc::guest_owner(owner)) {
        return error::general;
    }
    return svc::attach_property(kern, category, key, static_cast<kernel::owner_type>(owner));
}

// The call returns nothing, so a bad handle or a null status address is dropped without a report.
// The property need not be defined: only the reference is looked up, which lets a guest wait for a
// value before anyone defines it.
void property_subscribe(kernel_system *kern, u32 handle, ptr<u32> status) {
    service::property_reference *ref = svc::object_of<service::property_reference>(kern, handle);
    kernel::thread *thr = kern->crr_thread();
    if (!ref || !thr || !status) {
        return;
    }
    kernel::notify_info info;
    info.sts = status.ptr_address;
    info.requester = thr;
    ref->subscribe(info);
}

void property_cancel(kernel_system *kern, u32 handle) {
    if (service::property_reference *ref = svc::object_of<service::property_reference>(kern, handle)) {
        ref->cancel();
    }
}

// Errors come in a fixed order: not_found, then permission_denied, then argument if the property
// refuses the integer.
int property_set_int(kernel_system *kern, u32 handle, int value) {
    service::property *prop = defined_property_of(kern, handle);
    if (!prop) {
        return error::not_found;
    }
    if (!may_write(kern, prop)) {
        return error::permission_denied;
    }
    return set_int_on(prop, value);
}

int property_set_bin(kernel_system *kern, u32 handle, ptr<unsigned char> data, int size) {
    service::property *prop = defined_property_of(kern, handle);
    if (!prop) {
        return error::not_found;
    }
    if (!may_write(kern, prop)) {
        return error::permission_denied;
    }
    return set_bin_on(kern, prop, data, size);
}

int property_get_int(kernel_system *kern, u32 handle, ptr<int> value) {
    service::property *prop = defined_property_of(kern, handle);
    if (!prop) {
        return error::not_found;
    }
    if (!may_read(kern, prop)) {
        return error::permission_denied;
    }
    if (!hle::write_guest_value<s32>(kern->crr_process(), value.ptr_address, prop->get_int())) {
        return error::argument;
    }
    return prop->data_type == service::property_type::int_data ? 0 : error::argument;
}

int property_get_bin(kernel_system *kern, u32 handle, ptr<unsigned char> buffer, int size) {
    service::property *prop = defined_property_of(kern, handle);
    if (!prop) {
        return error::not_found;
    }
    if (!may_read(kern, prop)) {
        return error::permission_denied;
    }
    // Through a handle, an empty value is an argument error; property_find_get_bin passes false
    // and returns 0 for the same property.
    return get_bin_of(kern, prop, buffer, size, true);
}

int property_find_get_int(kernel_system *kern, int category, int key, ptr<int> value) {
    service::property *prop = defined_property(kern, category, key);
    if (!prop) {
        warn_not_found(category, key);
        return error::not_found;
    }
    if (!may_read(kern, prop)) {
        return error::permission_denied;
    }
    if (!hle::write_guest_value<s32>(kern->crr_process(), value.ptr_address, prop->get_int())) {
        return error::argument;
    }
    return 0;
}

// Needs no attach: the pair is looked up on every call. A missing property is logged here and in
// property_find_get_int, but not in the find calls that set.
int property_find_get_bin(kernel_system *kern, int category, int key, ptr<unsigned char> buffer, int size) {
    service::property *prop = defined_property(kern, category, key);
    if (!prop) {
        warn_not_found(category, key);
        return error::not_found;
    }
    if (!may_read(kern, prop)) {
        return error::permission_denied;
    }
    return get_bin_of(kern, prop, buffer, size, false);
}

int property_find_set_int(kernel_system *kern, int category, int key, int value) {
    service::property *prop = defined_property(kern, category, key);
    if (!prop) {
        return error::not_found;
    }
    if (!may_write(kern, prop)) {
        return error::permission_denied;
    }
    return set_int_on(prop, value);
}

int property_find_set_bin(kernel_system *kern, int category, int key, ptr<unsigned char> data, int size) {
    service::property *prop = defined_property(kern, category, key);
    if (!prop) {
        return error::not_found;
    }
    if (!may_write(kern, prop)) {
        return error::permission_denied;
    }
    // The size limit and the copy from guest memory are those of the handle call, as both end in
    // set_bin_on.
    return set_bin_on(kern, prop, data, size);
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// Each name repeats the name of its function. A new handler must be added here as well to enter
// the map.
void add_property_handlers(handler_map &handlers) {
    add_handler<&epoc::property_define>(handlers, "property_define");
    add_handler<&epoc::property_delete>(handlers, "property_delete");
    add_handler<&epoc::property_attach>(handlers, "property_attach");
    add_handler<&epoc::property_subscribe>(handlers, "property_subscribe");
    add_handler<&epoc::property_cancel>(handlers, "property_cancel");
    add_handler<&epoc::property_set_int>(handlers, "property_set_int");
    add_handler<&epoc::property_set_bin>(handlers, "property_set_bin");
    add_handler<&epoc::property_get_int>(handlers, "property_get_int");
    add_handler<&epoc::property_get_bin>(handlers, "property_get_bin");
    add_handler<&epoc::property_find_get_int>(handlers, "property_find_get_int");
    add_handler<&epoc::property_find_get_bin>(handlers, "property_find_get_bin");
    add_handler<&epoc::property_find_set_int>(handlers, "property_find_set_int");
    add_handler<&epoc::property_find_set_bin>(handlers, "property_find_set_bin");
}

} // namespace tavrin::epoc::svc
