#pragma once

#include <bridge/ptr.h>
#include <common/types.h>
#include <kernel/kernel.h>
#include <kernel/property.h>
#include <kernel/types.h>
#include <system/epoc/security.h>

#include <cstddef>

namespace tavrin::epoc {

// The guest's define record; only size, type and the two policies are read.
struct property_info {
    u32 attr = 0;
    u16 size = 0;
    u16 pad = 0;
    s32 type = 0;
    security_policy read_policy;
    security_policy write_policy;
};

static_assert(sizeof(property_info) == 28, "the guest record is 28 bytes");
static_assert(offsetof(property_info, size) == 4, "size sits at offset 4");
static_assert(offsetof(property_info, type) == 8, "type sits at offset 8");
static_assert(offsetof(property_info, read_policy) == 12, "read policy sits at offset 12");
static_assert(offsetof(property_info, write_policy) == 20, "write policy sits at offset 20");

// Guest category -1: the calling process's secure id.
constexpr s32 property_own_category = -1;

namespace svc {

// Defines (or defines again) the property for `caller`, the rules shared by
// both kernel generations: category -1 becomes the caller's secure id; a
// category other than that id needs WriteDeviceData (-46); the property is
// made when none exists (-2 when it cannot be); the caller becomes its
// definer, the only process that may delete it. Result 0.
int define_property(kernel_system *kern, kernel::process *caller, s32 category, s32 key,
                    service::property_type type, u32 size, const security_policy &read_policy,
                    const security_policy &write_policy);
// Without policies: reads and writes always pass.
int define_property(kernel_system *kern, kernel::process *caller, s32 category, s32 key,
                    service::property_type type, u32 size);

// Finds the property (or makes an undefined one, with the warn line), makes a
// reference on it and opens a handle to it in the table `owner` names, refusing
// the kernel's table. Result the handle, or -2 when no property, reference or
// handle could be made. Owner values the guest may not pass are the caller's
// to refuse before.
int attach_property(kernel_system *kern, s32 category, s32 key, kernel::owner_type owner);

// Removes the property `caller` defined: 0; none or undefined -1; defined by
// someone else -46. Pending subscriptions complete with -1, references stay
// orphaned and the property goes with the last of them.
int delete_property(kernel_system *kern, kernel::process *caller, s32 category, s32 key);

} // namespace svc

int property_define(kernel_system *kern, int category, int key, ptr<property_info> info);
int property_delete(kernel_system *kern, int category, int key);
int property_attach(kernel_system *kern, int category, int key, int owner);
void property_subscribe(kernel_system *kern, u32 handle, ptr<u32> status);
void property_cancel(kernel_system *kern, u32 handle);
int property_set_int(kernel_system *kern, u32 handle, int value);
int property_set_bin(kernel_system *kern, u32 handle, ptr<unsigned char> data, int size);
int property_get_int(kernel_system *kern, u32 handle, ptr<int> value);
int property_get_bin(kernel_system *kern, u32 handle, ptr<unsigned char> buffer, int size);
int property_find_get_int(kernel_system *kern, int category, int key, ptr<int> value);
int property_find_get_bin(kernel_system *kern, int category, int key, ptr<unsigned char> buffer, int size);
int property_find_set_int(kernel_system *kern, int category, int key, int value);
int property_find_set_bin(kernel_system *kern, int category, int key, ptr<unsigned char> data, int size);

} // namespace tavrin::epoc
