/* The test kit's euser.dll for the epoc94 device: the exports of the phone's
 * user library that the core's patch libraries import (the list in
 * src/patch/support/euser_imports.txt, each one kit_euser_<name>) and the
 * scheduler calls the kit's programs make, at their EABI ordinals; every
 * other ordinal ends the process (kit_euser_missing). Active objects, the
 * scheduler loop and request completion behave as the phone's do; the heap
 * is a small first-fit one in a chunk of the calling process.
 *
 * It keeps no writable data of its own: the current thread's scheduler and
 * heap hang off its thread-local slots. Runs on the thread that calls it. */
#include "kit_euser.h"
#include "tk_svc.h"

/* Thread-local slots: keys the kernel keeps per thread. */
#define TLS_SCHEDULER 0x4B17E501u
#define TLS_HEAP 0x4B17E502u
#define HEAP_BYTES 0x100000

static const struct {
    unsigned info;
    char text[12];
} category = {10, "KitEuser  "};

static void panic_as(const void *what, int reason) {
    for (;;)
        svc_thread_kill(TK_CURRENT_THREAD, 2, (unsigned)reason, what);
}

/* A fault of the program or of a patch library: the thread panics. */
static void panic(int reason) { panic_as(&category, reason); }

void kit_euser_missing(void) { panic(0x0E05E000); }

/* Heap: blocks of an 8-byte header (size with bit 0 set while used) and
 * their bytes, from the chunk's base up to `top`. */
struct heap {
    unsigned top;
    unsigned end;
};

static struct heap *heap_of_thread(void) {
    struct heap *h = (struct heap *)svc_dll_tls(TLS_HEAP, 0);
    if (h)
        return h;
    static const struct {
        unsigned attributes, reserved;
        int bottom, top, max;
        unsigned clear;
    } record = {0, 0, 0, HEAP_BYTES, HEAP_BYTES, 0};
    const int chunk = (int)svc_chunk_new(0, 0, &record);
    if (chunk < 0)
        return 0;
    h = (struct heap *)svc_chunk_base(chunk);
    h->top = sizeof(struct heap);
    h->end = HEAP_BYTES;
    svc_dll_set_tls(TLS_HEAP, 0, h);
    return h;
}

void *kit_euser_alloc_z(int size) {
    struct heap *h = heap_of_thread();
    if (!h || size < 0 || size > HEAP_BYTES)
        return 0;
    const unsigned need = ((unsigned)size + 8 + 7) & ~7u;
    unsigned char *base = (unsigned char *)h;
    unsigned at = sizeof(struct heap);
    while (at < h->top) {
        unsigned *head = (unsigned *)(base + at);
        const unsigned block = *head & ~1u;
        if (!(*head & 1u) && block >= need) {
            if (block - need >= 16) {
                *(unsigned *)(base + at + need) = block - need;
                *head = need;
            }
            break;
        }
        at += block;
    }
    if (at >= h->top) {
        if (h->end - h->top < need)
            return 0;
        at = h->top;
        *(unsigned *)(base + at) = need;
        h->top += need;
    }
    unsigned *head = (unsigned *)(base + at);
    *head |= 1u;
    unsigned char *p = base + at + 8;
    for (unsigned i = 0; i < (*head & ~1u) - 8; ++i)
        p[i] = 0;
    return p;
}

void kit_euser_free(void *p) {
    struct heap *h = heap_of_thread();
    if (!p || !h)
        return;
    unsigned char *base = (unsigned char *)h;
    unsigned *head = (unsigned *)((unsigned char *)p - 8);
    if (!(*head & 1u))
        panic(0x0E05E001); /* freed twice */
    *head &= ~1u;
    /* The free blocks that follow join it. */
    for (;;) {
        const unsigned next = (unsigned)((unsigned char *)head - base) + *head;
        if (next >= h->top || (*(unsigned *)(base + next) & 1u))
            break;
        *head += *(unsigned *)(base + next);
    }
}

/* Leaves. The scheduler runs each RunL under a trap (euser_kit_trap.S); a
 * leave goes back to the innermost one. A phone's leave on 9.x is a C++
 * throw, which the runtime's unwinder takes frame by frame back to the trap;
 * it can only cross a frame of code that carries unwind tables. The kit's
 * programs that leave keep a frame pointer, and the kit follows their chain
 * of frames the same way: the leave reaches the trap only when that chain
 * leads back to the trap's RunL call. A frame it cannot follow (code with no
 * frame of the chain, as a library without tables) ends the thread as the
 * runtime's failed throw would. Without a trap, the thread panics. */
#define TLS_TRAP 0x4B17E503u

struct kit_trap {
    unsigned sp; /* as kit_trap_run_l saved its registers there */
    struct kit_trap *prev;
};

int kit_trap_run_l(struct kit_active *a, struct kit_trap *t);
void kit_trap_leave(struct kit_trap *t, int error) __attribute__((noreturn));
extern const char kit_trap_resume[];

static const struct {
    unsigned info;
    char text[12];
} leave_category = {8, "KitLeave"};
static const struct {
    unsigned info;
    char text[12];
} unwind_category = {9, "KitUnwind"};

/* Whether the frames from `frame` on lead back to the trap's RunL call:
 * each frame pointer points at its saved return address, the caller's frame
 * pointer just below it, every frame between the leave's stack and the
 * trap's. */
static int frames_reach_trap(unsigned frame, unsigned sp, const struct kit_trap *t) {
    for (int depth = 0; depth < 64; ++depth) {
        if (frame < sp || frame + 4 > t->sp || (frame & 3u))
            return 0;
        if (*(const unsigned *)frame == (unsigned)kit_trap_resume)
            return 1;
        const unsigned next = *(const unsigned *)(frame - 4);
        if (next <= frame)
            return 0;
        frame = next;
    }
    return 0;
}

void kit_leave_from(int error, unsigned frame, unsigned sp) __attribute__((noreturn));
void kit_leave_from(int error, unsigned frame, unsigned sp) {
    struct kit_trap *t = (struct kit_trap *)svc_dll_tls(TLS_TRAP, 0);
    if (!t)
        panic_as(&leave_category, error);
    if (!frames_reach_trap(frame, sp, t))
        panic_as(&unwind_category, error);
    svc_dll_set_tls(TLS_TRAP, 0, t->prev);
    kit_trap_leave(t, error);
}

/* Arrays of fixed-size entries. */
void kit_euser_array_reset(struct kit_array *a) {
    kit_euser_free(a->entries);
    a->entries = 0;
    a->count = a->allocated = 0;
}

int kit_euser_array_append(struct kit_array *a, const void *entry) {
    if (a->entry_size <= 0)
        panic(0x0E05E008);
    if (a->count == a->allocated) {
        const int more = a->allocated ? a->allocated * 2 : 8;
        unsigned char *grown = (unsigned char *)kit_euser_alloc_z(more * a->entry_size);
        if (!grown)
            return -4;
        for (int i = 0; i < a->count * a->entry_size; ++i)
            grown[i] = a->entries[i];
        kit_euser_free(a->entries);
        a->entries = grown;
        a->allocated = more;
    }
    const unsigned char *from = (const unsigned char *)entry;
    for (int i = 0; i < a->entry_size; ++i)
        a->entries[a->count * a->entry_size + i] = from[i];
    ++a->count;
    return 0;
}

/* Requests. */
static void wait_for_request(struct kit_request_status *status) {
    int other = 0;
    for (;;) {
        svc_wait_for_any_request();
        if (status->code != KIT_REQUEST_PENDING)
            break;
        ++other;
    }
    /* Signals of other requests go back for their own waits. */
    if (other)
        svc_request_signal(other);
}

void kit_euser_request_complete(struct kit_request_status **status, int code) {
    if (!*status)
        return;
    (*status)->code = code;
    (*status)->flags &= ~KIT_PENDING_FLAG;
    *status = 0;
    svc_request_signal(1);
}

/* Active objects. */
static struct kit_scheduler *current_scheduler(void) { return (struct kit_scheduler *)svc_dll_tls(TLS_SCHEDULER, 0); }

static void call_slot(struct kit_active *a, unsigned slot) { ((void (*)(struct kit_active *))a->vptr[slot])(a); }

int kit_euser_base_extension(void *self, unsigned id, void **a0, void *a1) {
    (void)self;
    (void)id;
    (void)a0;
    (void)a1;
    return -5;
}

int kit_euser_active_extension(void *self, unsigned id, void **a0, void *a1) {
    return kit_euser_base_extension(self, id, a0, a1);
}

int kit_euser_active_run_error(struct kit_active *a, int error) {
    (void)a;
    return error;
}

static struct kit_active *active_complete_destructor(struct kit_active *a);
static void active_deleting_destructor(struct kit_active *a) {
    active_complete_destructor(a);
    kit_euser_free(a);
}

/* The pure slots of CActive panic as the phone's do. */
static void active_pure(struct kit_active *a) {
    (void)a;
    panic(0x0E05E002);
}

static void *const active_vtable[] = {
    0,
    0,
    (void *)active_complete_destructor,
    (void *)active_deleting_destructor,
    (void *)kit_euser_active_extension,
    (void *)active_pure,
    (void *)active_pure,
    (void *)kit_euser_active_run_error,
};

struct kit_active *kit_euser_active_construct(struct kit_active *a, int priority) {
    a->vptr = &active_vtable[2];
    a->priority = priority;
    return a;
}

struct kit_active *kit_euser_active_destruct(struct kit_active *a) {
    if (a->status.flags & KIT_ACTIVE_FLAG)
        panic(0x0E05E003); /* destroyed with a request out */
    if (a->link.next) {
        a->link.prev->next = a->link.next;
        a->link.next->prev = a->link.prev;
        a->link.next = 0;
    }
    return a;
}

static struct kit_active *active_complete_destructor(struct kit_active *a) { return kit_euser_active_destruct(a); }

void kit_euser_active_set_active(struct kit_active *a) {
    if ((a->status.flags & KIT_ACTIVE_FLAG) || !a->link.next)
        panic(0x0E05E004);
    a->status.flags |= KIT_ACTIVE_FLAG;
}

void kit_euser_active_cancel(struct kit_active *a) {
    if (!(a->status.flags & KIT_ACTIVE_FLAG))
        return;
    call_slot(a, kit_slot_do_cancel);
    wait_for_request(&a->status);
    a->status.flags &= ~(KIT_ACTIVE_FLAG | KIT_PENDING_FLAG);
}

/* The scheduler. */
struct kit_scheduler *kit_euser_scheduler_construct(struct kit_scheduler *s) {
    s->vptr = 0;
    s->queue.next = s->queue.prev = &s->queue;
    s->stop = 0;
    return s;
}

void kit_euser_scheduler_delete(struct kit_scheduler *s) { kit_euser_free(s); }

void kit_euser_scheduler_install(struct kit_scheduler *s) { svc_dll_set_tls(TLS_SCHEDULER, 0, s); }

struct kit_scheduler *kit_euser_scheduler_current(void) { return current_scheduler(); }

static struct kit_active *active_of(struct kit_link *l) { return (struct kit_active *)((char *)l - 12); }

/* After every object of the same or a higher priority. */
void kit_euser_scheduler_add(struct kit_active *a) {
    struct kit_scheduler *s = current_scheduler();
    if (!s || !a || a->link.next)
        panic(0x0E05E005);
    struct kit_link *at = s->queue.next;
    while (at != &s->queue && active_of(at)->priority >= a->priority)
        at = at->next;
    a->link.next = at;
    a->link.prev = at->prev;
    at->prev->next = &a->link;
    at->prev = &a->link;
}

static const struct {
    unsigned info;
    char text[16];
} cbase_category = {13, "E32USER-CBase"};

/* A RunL that left: the object's RunError, then the scheduler's Error with
 * what RunError gave back; the phone's default Error panics
 * E32USER-CBase 47. */
static void run_trapped(struct kit_scheduler *s, struct kit_active *a) {
    struct kit_trap t;
    t.prev = (struct kit_trap *)svc_dll_tls(TLS_TRAP, 0);
    svc_dll_set_tls(TLS_TRAP, 0, &t);
    int error = kit_trap_run_l(a, &t);
    svc_dll_set_tls(TLS_TRAP, 0, t.prev);
    if (!error)
        return;
    error = ((int (*)(struct kit_active *, int))a->vptr[kit_slot_run_error])(a, error);
    if (!error)
        return;
    void *const *scheduler_vptr = (void *const *)s->vptr;
    if (!scheduler_vptr || !scheduler_vptr[kit_scheduler_slot_error])
        panic_as(&cbase_category, 47);
    ((void (*)(struct kit_scheduler *, int))scheduler_vptr[kit_scheduler_slot_error])(s, error);
}

void kit_euser_scheduler_start(void) {
    struct kit_scheduler *s = current_scheduler();
    if (!s)
        panic(0x0E05E006);
    while (!s->stop) {
        svc_wait_for_any_request();
        struct kit_link *at = s->queue.next;
        while (at != &s->queue) {
            struct kit_active *a = active_of(at);
            if ((a->status.flags & KIT_ACTIVE_FLAG) && a->status.code != KIT_REQUEST_PENDING)
                break;
            at = at->next;
        }
        if (at == &s->queue)
            panic(0x0E05E007); /* a signal no active object was waiting for */
        struct kit_active *a = active_of(at);
        a->status.flags &= ~(KIT_ACTIVE_FLAG | KIT_PENDING_FLAG);
        run_trapped(s, a);
    }
    s->stop = 0;
}

void kit_euser_scheduler_stop(void) {
    struct kit_scheduler *s = current_scheduler();
    if (s)
        s->stop = 1;
}

/* The HAL, as the phone's user library reaches it: straight through the
 * executive call. */
int kit_euser_hal_function(int group, int function, void *a1, void *a2) {
    return (int)svc_hal_function(group, function, a1, a2);
}

/* Nothing to set up: the state lives in thread-local slots. */
int kit_euser_entry(void) { return 0; }
