/* Active objects of the calling thread: a CActive made by euser's own
 * constructor, with a vtable of ours whose RunL and DoCancel hand over to
 * the library's functions, and whose RunError is CActive's own. Runs on the
 * thread that made the object. */
#include <patch/euser.h>
#include <patch/support.h>

enum { active_flag = 1u, pending_flag = 2u };

struct active_vtable {
    int offset_to_top;
    const void *type_info;
    struct tp_active *(*complete_destructor)(struct tp_active *);
    void (*deleting_destructor)(struct tp_active *);
    int (*extension)(struct tp_active *, unsigned, void **, void *);
    void (*do_cancel)(struct tp_active *);
    void (*run_l)(struct tp_active *);
    int (*run_error)(struct tp_active *, int);
};

static struct tp_active *complete_destructor(struct tp_active *self) {
    tp_active_destroy(self);
    return self;
}

static void deleting_destructor(struct tp_active *self) {
    tp_active_destroy(self);
    tp_free(self);
}

static void do_cancel(struct tp_active *self) {
    if (self->cancel) {
        self->cancel(self);
    }
}

/* RunL: `run`, then the observer call it noted (entry.S, which reads these
 * places). */
_Static_assert(__builtin_offsetof(struct tp_active, run) == 28, "entry.S reads run at +28");
_Static_assert(__builtin_offsetof(struct tp_active, call) == 40, "entry.S reads the call at +40");
void tp_active_run_l(struct tp_active *self);

void tp_active_call_back(struct tp_active *a, void *observer, unsigned slot, unsigned w1, unsigned w2, unsigned w3) {
    a->call = (*(void *const *const *)observer)[slot];
    a->call_words[0] = (unsigned)observer;
    a->call_words[1] = w1;
    a->call_words[2] = w2;
    a->call_words[3] = w3;
}

static const struct active_vtable vtable = {
    0, TP_NULL, complete_destructor, deleting_destructor, euser_active_extension, do_cancel, tp_active_run_l,
    euser_active_run_error,
};

void tp_active_init(struct tp_active *a, int priority, tp_active_run_fn run, tp_active_cancel_fn cancel, void *owner) {
    euser_active_construct(a, priority);
    a->vptr = &vtable.complete_destructor;
    a->run = run;
    a->cancel = cancel;
    a->owner = owner;
    euser_scheduler_add(a);
}

void tp_active_destroy(struct tp_active *a) {
    euser_active_cancel(a);
    euser_active_destruct(a);
}

struct tp_request_status *tp_active_arm(struct tp_active *a) {
    a->status.code = TP_REQUEST_PENDING;
    a->status.flags |= pending_flag;
    euser_active_set_active(a);
    return &a->status;
}

void tp_active_complete_now(struct tp_active *a, int code) {
    struct tp_request_status *status = tp_active_arm(a);
    euser_request_complete(&status, code);
}

int tp_active_is_active(const struct tp_active *a) { return (a->status.flags & active_flag) != 0; }

void tp_active_cancel(struct tp_active *a) { euser_active_cancel(a); }
