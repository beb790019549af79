/* One video player of the core behind CVideoPlayerUtility and
 * CVideoPlayerUtility2 (see player.h): making and deleting the object, the
 * clip's open, prepare, play and stop, and the callbacks of both active
 * objects. Runs on the program's thread. */
#include "player.h"

#include <patch/euser.h>
#include <patch/rows.h>

enum { slot_open_complete = 0, slot_prepare_complete = 1, slot_play_complete = 3 };

/* 100 as TReal32: no scaling asked for. */
#define FLOAT_100 0x42C80000u

static void event_run(struct tp_active *a, int code);
static void done_run(struct tp_active *a, int code);
static void done_cancel(struct tp_active *a);

tp_result tp_video_object_new(void *observer, int version, const struct tp_video_vtable *vtable) {
    struct tp_video_object *o = (struct tp_video_object *)tp_alloc(sizeof *o);
    struct tp_video *v = (struct tp_video *)tp_alloc(sizeof *v);
    if (!o || !v) {
        tp_free(o);
        tp_free(v);
        return TP_LEAVE(tp_err_no_memory);
    }
    v->handle = version == 1 ? tp_dispatch(tp_row_video_new) : tp_dispatch(tp_row_video_new_with_version, 2);
    if (!v->handle) {
        tp_free(o);
        tp_free(v);
        return TP_LEAVE(tp_err_no_memory);
    }
    v->observer = observer;
    v->version = version;
    v->scale_width = v->scale_height = FLOAT_100;
    v->audio_enabled = v->video_enabled = 1;
    v->mime.info = 1u << 28;
    tp_active_init(&v->event, 0, event_run, TP_NULL, v);
    tp_active_init(&v->done, 0, done_run, done_cancel, v);
    o->vptr = vtable->primary;
    o->utility_vptr = vtable->utility;
    o->body = v;
    return TP_RESULT(o);
}

void tp_video_close(void *self);

void *tp_video_object_destruct(void *object) {
    struct tp_video_object *o = (struct tp_video_object *)object;
    struct tp_video *v = o->body;
    if (v) {
        tp_video_close(object);
        tp_video_forget_windows(v);
        tp_active_destroy(&v->done);
        tp_active_destroy(&v->event);
        tp_dispatch(tp_row_video_destroy, v->handle);
        tp_free(v);
        o->body = TP_NULL;
    }
    return o;
}

void tp_video_object_delete(void *object) { tp_free(tp_video_object_destruct(object)); }

static void post_event(struct tp_video *v) {
    if (!tp_active_is_active(&v->event)) {
        tp_active_complete_now(&v->event, 0);
    }
}

static void event_run(struct tp_active *a, int code) {
    (void)code;
    struct tp_video *v = (struct tp_video *)a->owner;
    /* Settled before the observer runs: it may prepare, play or delete. */
    if (v->open_pending) {
        v->open_pending = 0;
        if (v->prepare_pending) {
            post_event(v);
        }
        tp_observer_call_int(a, v->observer, slot_open_complete, v->open_result);
        return;
    }
    if (v->prepare_pending) {
        v->prepare_pending = 0;
        tp_observer_call_int(a, v->observer, slot_prepare_complete, v->prepare_result);
    }
}

static void done_cancel(struct tp_active *a) {
    struct tp_video *v = (struct tp_video *)a->owner;
    tp_dispatch(tp_row_video_cancel_done_notify, v->handle);
}

static void done_run(struct tp_active *a, int code) {
    struct tp_video *v = (struct tp_video *)a->owner;
    if (code == tp_err_cancel) {
        return; /* a stop or a close took it back */
    }
    tp_observer_call_int(a, v->observer, slot_play_complete, code);
}

/* What follows an open: its result at the scheduler's next turn. */
static void opened_with(struct tp_video *v, int result) {
    v->opened = result == 0;
    v->open_pending = 1;
    v->open_result = result;
    /* A prepare asked for the clip before goes with it. */
    v->prepare_pending = 0;
    post_event(v);
}

/* OpenFileL(const TDesC16&, TUid): the core reads the name itself. */
tp_result tp_video_open_file_impl(void *self, const void *name) {
    struct tp_video *v = tp_video_of(self);
    tp_video_close(self);
    opened_with(v, (int)tp_dispatch(tp_row_video_open_file, v->handle, name));
    return TP_RESULT(0);
}

/* The sources the core cannot open (a descriptor, an address, an open file
 * handle, a content source): the open completes with KErrNotSupported. */
void tp_video_open_other(void *self) {
    struct tp_video *v = tp_video_of(self);
    tp_video_close(self);
    opened_with(v, tp_err_not_supported);
}

void tp_video_prepare(void *self) {
    struct tp_video *v = tp_video_of(self);
    v->prepare_pending = 1;
    v->prepare_result = v->opened ? tp_err_none : tp_err_not_ready;
    post_event(v);
}

static void play_with(struct tp_video *v, const unsigned long long *range) {
    if (!v->opened) {
        if (!tp_active_is_active(&v->done)) {
            tp_active_complete_now(&v->done, tp_err_not_ready);
        }
        return;
    }
    /* One notice serves a play and the plays that follow it before the end. */
    if (!tp_active_is_active(&v->done)) {
        struct tp_request_status *status = tp_active_arm(&v->done);
        const int err = (int)tp_dispatch(tp_row_video_set_done_notify, v->handle, status);
        if (err != 0) {
            struct tp_request_status *again = status;
            euser_request_complete(&again, err);
            return;
        }
    }
    tp_dispatch(tp_row_video_play, v->handle, range);
}

void tp_video_play(void *self) { play_with(tp_video_of(self), TP_NULL); }

/* Play(const TTimeIntervalMicroSeconds&, const TTimeIntervalMicroSeconds&). */
void tp_video_play_range(void *self, const unsigned long long *start, const unsigned long long *end) {
    struct tp_video *v = tp_video_of(self);
    v->range[0] = *start;
    v->range[1] = *end;
    play_with(v, v->range);
}

int tp_video_stop(void *self) {
    struct tp_video *v = tp_video_of(self);
    tp_active_cancel(&v->done);
    tp_dispatch(tp_row_video_stop, v->handle);
    return tp_err_none;
}

tp_result tp_video_pause_impl(void *self) {
    struct tp_video *v = tp_video_of(self);
    if (!v->opened) {
        return TP_LEAVE(tp_err_not_ready);
    }
    tp_dispatch(tp_row_video_pause, v->handle);
    return TP_RESULT(0);
}

void tp_video_close(void *self) {
    struct tp_video *v = tp_video_of(self);
    tp_active_cancel(&v->done);
    /* Results of an open or prepare of the clip that goes are not given. */
    tp_active_cancel(&v->event);
    v->open_pending = v->prepare_pending = 0;
    if (v->opened) {
        tp_dispatch(tp_row_video_close, v->handle);
        v->opened = 0;
    }
}
