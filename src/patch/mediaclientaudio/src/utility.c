/* The utilities' callback queue and their objects (see utility.h). Runs on
 * the program's thread. */
#include "utility.h"

#include <patch/euser.h>

static void event_run(struct tp_active *a, int code) {
    (void)code;
    struct tp_utility *u = (struct tp_utility *)a->owner;
    if (!u->count) {
        return;
    }
    const struct tp_event e = u->events[u->first];
    u->first = (u->first + 1) % TP_EVENTS;
    --u->count;
    /* The next turn is asked for before the observer runs: it may queue
     * more, or delete the utility, which cancels the turn. */
    if (u->count) {
        tp_active_complete_now(&u->event, 0);
    }
    if (e.kind) {
        u->deliver(u, &e);
    }
}

void tp_utility_init(struct tp_utility *u, void *observer, tp_deliver_fn deliver) {
    u->observer = observer;
    u->deliver = deliver;
    tp_active_init(&u->event, 0, event_run, TP_NULL, u);
}

void tp_utility_fini(struct tp_utility *u) { tp_active_destroy(&u->event); }

void tp_utility_post(struct tp_utility *u, int kind, int a, int b, int c) {
    if (u->count == TP_EVENTS) {
        return;
    }
    struct tp_event *e = &u->events[(u->first + u->count) % TP_EVENTS];
    e->kind = kind;
    e->a = a;
    e->b = b;
    e->c = c;
    ++u->count;
    if (!tp_active_is_active(&u->event)) {
        tp_active_complete_now(&u->event, 0);
    }
}

void tp_utility_drop(struct tp_utility *u, int kind) {
    for (unsigned i = 0; i < u->count; ++i) {
        struct tp_event *e = &u->events[(u->first + i) % TP_EVENTS];
        if (e->kind == kind) {
            e->kind = 0;
        }
    }
}

void *tp_utility_object_new(const void *vtable_primary, const void *vtable_utility, void *body) {
    struct tp_client_object *o = (struct tp_client_object *)tp_alloc(sizeof *o);
    if (!o) {
        return TP_NULL;
    }
    o->vptr = vtable_primary;
    o->utility_vptr = vtable_utility;
    o->body = body;
    ((struct tp_utility *)body)->object = o;
    return o;
}
