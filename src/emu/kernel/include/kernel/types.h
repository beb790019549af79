/*
 * Fixes the numbers of the kernel's enumerations on a signed 32-bit base and names a few outer
 * types ahead of their definitions.
 */
#pragma once

#include <common/types.h>

namespace tavrin::kernel {

enum class object_type : s32 {
    thread = 0,
    process = 1,
    chunk = 2,
    library = 3,
    sema = 4,
    mutex = 5,
    timer = 6,
    server = 7,
    session = 8,
    logical_device = 9,
    unused_10 = 10,
    logical_channel = 11,
    change_notifier = 12,
    undertaker = 13,
    msg_queue = 14,
    prop_ref = 15,
    condvar = 16,
    codeseg = 17,
    prop = 18
};

// Must stay one above the highest object_type, prop at 18, if the enumeration grows.
constexpr int object_type_count = 19;

enum class access_type : s32 { global_access = 0, local_access = 1 };

// Where a new handle goes.
enum class owner_type : s32 { process = 0, thread = 1, kernel = 2 };

// Thread and process are numbered the other way round from owner_type: 0 is the thread here but
// the process there, so convert by name, not by cast.
enum class handle_array_owner : s32 { thread = 0, process = 1, kernel = 2 };

enum class thread_state : s32 {
    create = 0,
    run = 1,
    wait = 2,
    ready = 3,
    stop = 4,
    wait_fast_sema = 5,
    wait_mutex = 6,
    wait_condvar = 7,
    wait_mutex_suspend = 8,
    wait_fast_sema_suspend = 9,
    wait_condvar_suspend = 10,
    hold_mutex_pending = 11
};

enum class entity_exit_type : s32 { kill = 0, terminate = 1, panic = 2, pending = 3 };

using thread_priority = s32;
using process_priority = s32;

} // namespace tavrin::kernel

namespace tavrin {
class kernel_system;
class ntimer;
struct ipc_msg;
} // namespace tavrin
