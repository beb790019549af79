/* The test kit's euser.dll: what its active objects, scheduler and heap look
 * like, for the stand-in itself and for the kit programs that call it as a
 * phone program calls the phone's user library. The layouts of CActive and
 * TRequestStatus are the phone's; the scheduler's is the kit's own (a
 * program only allocates KIT_SCHEDULER_SIZE bytes for it and constructs it). */
#pragma once

#define KIT_REQUEST_PENDING ((int)0x80000001)
#define KIT_ACTIVE_FLAG 1u
#define KIT_PENDING_FLAG 2u

struct kit_request_status {
    int code;
    unsigned flags;
};

struct kit_link {
    struct kit_link *next;
    struct kit_link *prev;
};

/* CActive: the scheduler's queue link at +12, the priority after it. */
struct kit_active {
    void *const *vptr;
    struct kit_request_status status;
    struct kit_link link;
    int priority;
    void *spare;
};

/* The scheduler: its queue of active objects (highest priority first) and
 * whether Stop was asked. A program's scheduler of its own class sets the
 * vptr after construction; its Error (slot kit_scheduler_slot_error, after
 * the two destructors, Extension_ and WaitForAnyRequest) hears what a RunL
 * left with and its RunError gave back. */
struct kit_scheduler {
    const void *vptr;
    struct kit_link queue;
    int stop;
};
#define KIT_SCHEDULER_SIZE 64

/* CActive's virtual slots. */
enum { kit_slot_do_cancel = 3, kit_slot_run_l = 4, kit_slot_run_error = 5 };
enum { kit_scheduler_slot_error = 4 };

/* RArrayBase as the kit lays it out: a kit program zeroes it and sets the
 * size of its entries (RArray<TUint>: 4). */
struct kit_array {
    int count;
    unsigned char *entries;
    int entry_size;
    int allocated;
};
