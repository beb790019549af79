/* What the player, recorder and tone utilities share: the program's object
 * with our body behind it, and the queue of observer callbacks, which an
 * active object of the program's thread delivers one at a scheduler turn,
 * in the order they were raised, as the phone's library calls its
 * observers back: never from inside the call that raised them.
 *
 * Threads: the program's thread only; the core completes the requests of
 * the utilities' active objects there. */
#pragma once

#include <patch/client.h>

/* A callback to make: the kind is the class's own, the three values its
 * arguments (a code, states). */
struct tp_event {
    int kind;
    int a;
    int b;
    int c;
};

#define TP_EVENTS 16

struct tp_utility;
/* Calls the observer for one event; the last thing done for it, since the
 * observer may delete the utility. */
typedef void (*tp_deliver_fn)(struct tp_utility *u, const struct tp_event *e);

/* The first member of every utility's body. */
struct tp_utility {
    struct tp_active event;
    void *observer;
    /* The program's object, which a recorder hands to its observer. */
    void *object;
    tp_deliver_fn deliver;
    unsigned first;
    unsigned count;
    struct tp_event events[TP_EVENTS];
};

void tp_utility_init(struct tp_utility *u, void *observer, tp_deliver_fn deliver);
void tp_utility_fini(struct tp_utility *u);
/* Queues a callback for a later scheduler turn. A program that raises more
 * than the queue holds without letting its scheduler run loses the newest. */
void tp_utility_post(struct tp_utility *u, int kind, int a, int b, int c);
/* Forgets the queued callbacks of one kind (a cancelled preparation). */
void tp_utility_drop(struct tp_utility *u, int kind);

/* A new object of the class behind `vtable` (a TP_CLIENT_VTABLE) around
 * `body`; null when the heap has no room. */
void *tp_utility_object_new(const void *vtable_primary, const void *vtable_utility, void *body);

/* Observer slots with the arguments the utilities pass. */
static inline void tp_observer_call_state(void *observer, void *object, int previous, int current, int code) {
    ((void (*)(void *, void *, int, int, int))(*(void *const *const *)observer)[0])(observer, object, previous,
                                                                                  current, code);
}

/* What the classes answer where the core has nothing behind a call
 * (unsupported.c). */
tp_result tp_leave_not_supported_impl(void);
void tp_leave_not_supported_l(void);
int tp_none(void);
int tp_loading_progress(void *self, int *percent);
int tp_no_meta_data(void *self, int *count);
void tp_custom_command_async(void *self, const void *destination, int function, const void *data1,
    const void *data2, struct tp_request_status *status);
void tp_custom_command_async_result(void *self, const void *destination, int function, const void *data1,
    const void *data2, void *data_from, struct tp_request_status *status);
/* TMMFDurationInfo Duration(TTimeIntervalMicroSeconds&) of the clip classes. */
enum { tp_duration_valid = 0 };
/* CMdaAudioType's destructors. */
void *tp_audio_type_destruct(void *self);
void tp_audio_type_delete(void *self);
