/* CMdaAudioRecorderUtility over a clip player of the core, which records
 * from the host's input into a clip file and plays clips: its virtual
 * functions (CMdaAudioClipUtility's, then its own) in the slots of the
 * phone's class, its exports at the ordinals of the phone's library.
 *
 * A file opened for recording is also opened for playing when it exists;
 * what a recording adds is read again at the next PlayL. Every change of
 * state goes to the observer (MMdaObjectStateChangeObserver) as the phone's
 * does: the object, the state before, the state after and the error; a
 * play that ends by itself goes back to EOpen with its result. Runs on the
 * program's thread. */
#include "recorder.h"

#include <patch/euser.h>
#include <patch/rows.h>

enum { event_state = 1 };

/* The time a clip may still grow by: the core writes until the disk is full. */
#define RECORD_TIME_AVAILABLE 3600000000ull

/* Five words: one more than the call a RunL ends with can take (the fifth
 * would have to lie in the scheduler's frame), so this callback stays a call
 * of ours, and a leave of the observer meets this library's frames. */
static void deliver(struct tp_utility *u, const struct tp_event *e) {
    tp_observer_call_state(u->observer, u->object, e->a, e->b, e->c);
}

static void change(struct tp_recorder *r, int state, int code) {
    const int previous = r->state;
    r->state = state;
    tp_utility_post(&r->base.u, event_state, previous, state, code);
}

static void finished(struct tp_clip *c, int code) {
    struct tp_recorder *r = (struct tp_recorder *)c->owner;
    if (r->state == tp_clip_playing_state) {
        change(r, tp_clip_open_state, code);
    }
}

static void forget_path(struct tp_recorder *r) {
    tp_free(r->path);
    r->path = TP_NULL;
    r->path_length = 0;
}

/* Everything that plays or records ends, and the clip starts again. */
static void close_clip(struct tp_recorder *r) {
    tp_clip_close(&r->base.clip);
    forget_path(r);
    r->source_open = 0;
    r->state = tp_clip_not_ready_state;
}

void tp_recorder_open_path(void *self, const unsigned short *text, unsigned length, unsigned four_cc) {
    struct tp_recorder *r = tp_recorder_of(self);
    close_clip(r);
    struct tp_clip *c = &r->base.clip;
    int err = tp_err_no_memory;
    r->path = (unsigned short *)tp_alloc(length * 2 + 2);
    if (r->path) {
        for (unsigned i = 0; i < length; ++i) {
            r->path[i] = text[i];
        }
        r->path_length = length;
        const int record = (int)tp_dispatch(tp_row_player_open_record_clip, c->handle, r->path, length);
        const int play = tp_clip_open_text(c, r->path, length);
        r->source_open = play == 0;
        /* A file that is not there yet is one to record. */
        err = record == 0 || play == 0 ? 0 : play == tp_err_not_found ? record : play;
    }
    if (err != 0) {
        forget_path(r);
        change(r, tp_clip_not_ready_state, err);
        return;
    }
    /* The codec asked for, as far as the clip's format has it. */
    if (four_cc) {
        tp_dispatch(tp_row_player_set_dest_encoding, c->handle, four_cc);
    }
    change(r, tp_clip_open_state, 0);
}

/* A buffer plays; nothing records into memory. */
void tp_recorder_open_buffer(void *self, const void *des) {
    struct tp_recorder *r = tp_recorder_of(self);
    close_clip(r);
    const int err = tp_clip_open_buffer(&r->base.clip, des, 0);
    r->source_open = err == 0;
    change(r, err ? tp_clip_not_ready_state : tp_clip_open_state, err);
}

/* OpenL, RFiles and TMMSources: the core takes paths and buffers only. */
void tp_recorder_open_other(void *self) {
    struct tp_recorder *r = tp_recorder_of(self);
    close_clip(r);
    change(r, tp_clip_not_ready_state, tp_err_not_supported);
}

tp_result tp_recorder_record_impl(void *self) {
    struct tp_recorder *r = tp_recorder_of(self);
    if (r->state != tp_clip_open_state) {
        return TP_LEAVE(tp_err_not_ready);
    }
    const int err = r->path ? (int)tp_dispatch(tp_row_player_record, r->base.clip.handle, r->path, r->path_length)
                            : tp_err_not_supported;
    if (err == 0) {
        /* Recording takes the core's player: the clip opens again to play. */
        r->source_open = 0;
        change(r, tp_clip_recording_state, 0);
    } else {
        change(r, tp_clip_open_state, err);
    }
    return TP_RESULT(0);
}

tp_result tp_recorder_play_impl(void *self) {
    struct tp_recorder *r = tp_recorder_of(self);
    if (r->state != tp_clip_open_state) {
        return TP_LEAVE(tp_err_not_ready);
    }
    struct tp_clip *c = &r->base.clip;
    if (!r->source_open) {
        const int err = r->path ? tp_clip_open_text(c, r->path, r->path_length) : tp_err_not_ready;
        if (err != 0) {
            change(r, tp_clip_open_state, err);
            return TP_RESULT(0);
        }
        r->source_open = 1;
    }
    change(r, tp_clip_playing_state, 0);
    tp_clip_play(c);
    return TP_RESULT(0);
}

void tp_recorder_stop(void *self) {
    struct tp_recorder *r = tp_recorder_of(self);
    struct tp_clip *c = &r->base.clip;
    if (r->state == tp_clip_recording_state) {
        const int err = (int)tp_dispatch(tp_row_player_stop, c->handle);
        change(r, tp_clip_open_state, err < 0 ? err : 0);
    } else if (r->state == tp_clip_playing_state) {
        tp_clip_stop(c);
        change(r, tp_clip_open_state, 0);
    }
}

/* While recording, what has been recorded. */
const unsigned long long *tp_recorder_position(void *self) {
    struct tp_clip *c = tp_clip_of(self);
    tp_dispatch(tp_row_player_position, c->handle, &c->position);
    return &c->position;
}

const unsigned long long *tp_recorder_duration(void *self) {
    struct tp_recorder *r = tp_recorder_of(self);
    struct tp_clip *c = &r->base.clip;
    if (r->state == tp_clip_recording_state) {
        tp_dispatch(tp_row_player_position, c->handle, &c->duration);
    }
    return &c->duration;
}

void tp_recorder_close(void *self) { close_clip(tp_recorder_of(self)); }

tp_result tp_recorder_new(void *observer, const void *vtable_primary, const void *vtable_utility) {
    const tp_result result = tp_clip_object_new(sizeof(struct tp_recorder), observer, deliver, finished,
        vtable_primary, vtable_utility);
    if ((unsigned)(result >> 32) == 0) {
        struct tp_recorder *r = tp_recorder_of((void *)(unsigned)result);
        r->record_time = RECORD_TIME_AVAILABLE;
    }
    return result;
}

void *tp_recorder_destruct(void *self) {
    struct tp_recorder *r = tp_recorder_of(self);
    if (r) {
        forget_path(r);
    }
    return tp_clip_object_destruct(self);
}
