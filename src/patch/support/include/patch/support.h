/* The guest side of the core's patch libraries: dispatch calls into the
 * core, request statuses, active objects of the calling thread, 8-bit
 * descriptors, heap memory and leaves.
 *
 * Threads: every function runs on the thread of the program that called into
 * the library, the one whose active scheduler runs its active objects. The
 * libraries have no writable data of their own (their code runs from one
 * chunk for every process), so all state lives in what they allocate on the
 * caller's heap. */
#pragma once

#define TP_NULL ((void *)0)

/* Symbian error codes the libraries answer with. */
enum {
    tp_err_none = 0,
    tp_err_not_found = -1,
    tp_err_general = -2,
    tp_err_cancel = -3,
    tp_err_no_memory = -4,
    tp_err_not_supported = -5,
    tp_err_argument = -6,
    tp_err_underflow = -10,
    tp_err_in_use = -14,
    tp_err_not_ready = -18,
    tp_err_abort = -39,
};

#define TP_REQUEST_PENDING ((int)0x80000001)

/* A dispatch call: the row's number, then the row's own arguments as it
 * takes them (r1 on, then stack words); the row's result comes back. */
unsigned tp_dispatch(unsigned number, ...);

/* TRequestStatus: the code, then the flags word (bit 0 active, bit 1
 * pending). */
struct tp_request_status {
    int code;
    unsigned flags;
};

/* A CActive of the calling thread with what the libraries add behind it.
 * The scheduler calls `run` (its RunL) with the completion code; `cancel`
 * (its DoCancel) is called by tp_active_cancel while a request is out, and
 * may be null when the request completes at once (tp_active_complete_now). */
struct tp_active;
typedef void (*tp_active_run_fn)(struct tp_active *self, int code);
typedef void (*tp_active_cancel_fn)(struct tp_active *self);

struct tp_active {
    const void *vptr;                /* +0 */
    struct tp_request_status status; /* +4 */
    void *link_next;                 /* +12: the scheduler's queue link */
    void *link_prev;                 /* +16 */
    int priority;                    /* +20 */
    void *spare;                     /* +24 */
    tp_active_run_fn run;               /* +28: ours from here on */
    tp_active_cancel_fn cancel;
    void *owner;
    /* +40: the observer call `run` ends with (tp_active_call_back): the
     * function, then the observer and three words. */
    const void *call;
    unsigned call_words[4];
};

/* Constructs the active object in place (the memory must be zeroed) and adds
 * it to the calling thread's active scheduler. */
void tp_active_init(struct tp_active *a, int priority, tp_active_run_fn run, tp_active_cancel_fn cancel, void *owner);
/* Cancels what is out and takes the object off the scheduler. */
void tp_active_destroy(struct tp_active *a);
/* Marks the status pending and the object active: the status to hand to
 * the dispatch call that completes it. */
struct tp_request_status *tp_active_arm(struct tp_active *a);
/* Arms the object and completes it at once with `code`: `run` comes at the
 * scheduler's next turn, never from inside the caller. */
void tp_active_complete_now(struct tp_active *a, int code);
int tp_active_is_active(const struct tp_active *a);
void tp_active_cancel(struct tp_active *a);

/* The observer call a `run` ends with. `run` only notes it; the object's
 * RunL makes it once `run` has returned, as a jump with the RunL's frame
 * gone (entry.S), so that no frame of the library lies between the
 * observer and the scheduler's call of RunL. A leave of the observer then
 * goes straight to the scheduler's trap, as from the RunL of the phone's
 * library, and on to the object's RunError and the scheduler's Error: the
 * libraries carry no unwind tables for a leave to cross, and nothing of
 * theirs is left half done, since nothing of theirs runs after the call.
 * One call a turn; the observer's slot and up to three words after it. */
void tp_active_call_back(struct tp_active *a, void *observer, unsigned slot, unsigned w1, unsigned w2, unsigned w3);

/* 8-bit descriptors (TDesC8 and TDes8) as the program laid them out. */
const unsigned char *tp_des8_ptr(const void *des);
unsigned tp_des8_length(const void *des);
/* -1 for a descriptor that cannot be written (TDesC8 kinds). */
int tp_des8_max_length(const void *des);
void tp_des8_set_length(void *des, unsigned length);

/* Zeroed memory of the calling thread's heap; null when there is none. */
void *tp_alloc(unsigned size);
void tp_free(void *p);

/* Leaving functions: the implementation returns a tp_result, and the export
 * made by tp_leaving (patch/exports.inc) returns its value or leaves with its
 * error from the caller's own frame, so the caller's trap catches it. */
typedef unsigned long long tp_result;
#define TP_RESULT(value) ((tp_result)(unsigned)(value))
#define TP_LEAVE(error) ((tp_result)(unsigned)(error) << 32)
static inline tp_result tp_leave_if_error(int error) { return error ? TP_LEAVE(error) : TP_RESULT(0); }

/* Stand-ins a library exports or puts in a vtable where the core has
 * nothing to offer: a function that does nothing (the MMF client classes'
 * second base has six of them), one that answers KErrNotSupported and one
 * that answers null, whatever their arguments. */
void tp_nothing(void);
int tp_unused(void);
void *tp_null(void);

/* The observer interfaces the libraries call back, from the RunL of `a`
 * (tp_active_call_back): a pointer to the interface's vptr; slot n is the
 * n-th function it declares. */
static inline void tp_observer_call_int(struct tp_active *a, void *observer, unsigned slot, int code) {
    tp_active_call_back(a, observer, slot, (unsigned)code, 0, 0);
}
static inline void tp_observer_call_int_ref(struct tp_active *a, void *observer, unsigned slot, int code,
    const void *ref) {
    tp_active_call_back(a, observer, slot, (unsigned)code, (unsigned)ref, 0);
}

/* A type-information record of our classes: what typeid() reads of it. */
struct tp_type_info {
    const void *vptr;
    const char *name;
};
