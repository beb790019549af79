/*
 * Declares the guest calls that load and free logical devices, create channels and send them
 * requests, in a second-generation and a first-generation form. The first-generation executor
 * functions share the signature of executor_func, so an executor_map can hold them by name.
 */
#pragma once

#include <bridge/ptr.h>
#include <common/types.h>
#include <kernel/ldd.h>
#include <kernel/svc/executor.h>
#include <system/epoc/des.h>

#include <string>

namespace tavrin {
class kernel_system;
}

namespace tavrin::epoc {

// The guest's channel-create record: only its first word, the version, is read.
struct logical_channel_create_info {
    // Has to stay the first member, because its offset here is the offset read in the guest's
    // record.
    version ver;
};

// Second generation.
int logical_channel_create(kernel_system *kern, ptr<desc<char>> name, ptr<logical_channel_create_info> info,
                           int owner);
int logical_device_load(kernel_system *kern);
int logical_device_free(kernel_system *kern, ptr<desc<char>> name, int unused);
// The handle leads the guest arguments here but comes last in the first-generation calls below.
int logical_channel_request(kernel_system *kern, u32 handle, int number, ptr<void> a1, ptr<void> a2);

// First generation.
int logical_channel_do_control_zuv1(kernel_system *kern, int number, ptr<void> a1, ptr<void> a2, u32 handle);
int logical_channel_do_request_zuv1(kernel_system *kern, int number, ptr<u32> status, ptr<u32> pair, u32 handle);
int bus_dev_open_socket(kernel_system *kern, u32 unused, ptr<desc<char16_t>> ldd_name,
                        ptr<desc<char16_t>> pdd_name);

// First-generation executor functions.
int add_logical_device_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                            kernel::thread *caller);
// The record is already a host copy of the four argument words, but a descriptor named by one of
// them is still a guest address.
int free_logical_device_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                             kernel::thread *caller);
int physical_device_add_zuv1(kernel_system *kern, u32 function, zuv1_executor *record, request_status *status,
                             kernel::thread *caller);
// By the executor's convention bit 30 of function picks the new handle's table: 0x40000000 gives
// the thread's, 0 the process's.
int create_logical_channel_zuv1(kernel_system *kern, u32 function, zuv1_executor *record,
                                request_status *status, kernel::thread *caller);

// The loaded logical device of a name, letter case ignored; null when none.
ldd::factory *find_logical_device(kernel_system *kern, const std::string &name);

} // namespace tavrin::epoc
