/* CMdaAudioToneUtility over a tone player of the core (the dispatch rows
 * 0xd0 to 0xe3): its virtual functions in the slots of the phone's class,
 * its exports at the ordinals of the phone's library. A preparation is
 * done at once by the core and reported to the observer
 * (MMdaAudioToneObserver) with MatoPrepareComplete; a play ends with
 * MatoPlayComplete when the core completes its request, and starts with
 * MatoPlayStarted for a program that registered for it; CancelPlay and
 * CancelPrepare report nothing. Runs on the program's thread. */
#include "utility.h"

#include <patch/euser.h>
#include <patch/rows.h>

/* TMdaAudioToneUtilityState. */
enum { tone_not_ready = 0, tone_prepared = 1, tone_playing = 2 };
enum { event_prepared = 1, event_played, event_started };

struct tone {
    struct tp_utility u;
    /* The core's request for the end of a play. */
    struct tp_active done;
    unsigned handle;
    int state;
    void *start_observer;
};

static struct tone *tone_of(void *self) { return (struct tone *)tp_client_body(self); }
static unsigned handle_of(void *self) { return tone_of(self)->handle; }

static void deliver(struct tp_utility *u, const struct tp_event *e) {
    struct tone *t = (struct tone *)u;
    if (e->kind == event_started) {
        if (t->start_observer) {
            tp_observer_call_int(&u->event, t->start_observer, 0, e->a);
        }
    } else {
        tp_observer_call_int(&u->event, u->observer, e->kind == event_prepared ? 0 : 1, e->a);
    }
}

static void done_run(struct tp_active *a, int code) {
    struct tone *t = (struct tone *)a->owner;
    if (code == tp_err_cancel) {
        return;
    }
    t->state = tone_prepared;
    tp_utility_post(&t->u, event_played, code, 0, 0);
}

/* A stop completes the core's request with KErrCancel. */
static void done_cancel(struct tp_active *a) { tp_dispatch(tp_row_tone_stop, ((struct tone *)a->owner)->handle); }

/* What the core prepared replaces what was prepared before; a play goes on
 * with what it had. */
static void prepared(void *self, int code) {
    struct tone *t = tone_of(self);
    if (t->state != tone_playing) {
        t->state = code ? tone_not_ready : tone_prepared;
    }
    tp_utility_post(&t->u, event_prepared, code, 0, 0);
}

static void *tone_destruct(void *self) {
    struct tp_client_object *o = (struct tp_client_object *)self;
    struct tone *t = (struct tone *)o->body;
    if (t) {
        tp_active_destroy(&t->done);
        tp_dispatch(tp_row_tone_destroy, t->handle);
        tp_utility_fini(&t->u);
        tp_free(t);
        o->body = TP_NULL;
    }
    return self;
}

static void tone_delete(void *self) { tp_free(tone_destruct(self)); }

static int state(void *self) { return tone_of(self)->state; }
static int max_volume(void *self) { return (int)tp_dispatch(tp_row_tone_max_volume, handle_of(self)); }
static int volume(void *self) { return (int)tp_dispatch(tp_row_tone_volume, handle_of(self)); }
static void set_volume(void *self, int volume) { tp_dispatch(tp_row_tone_set_volume, handle_of(self), volume); }

/* TTimeIntervalMicroSeconds32 arguments come as their one word. */
static void set_dtmf_lengths(void *self, int tone_on, int tone_off, int pause) {
    tp_dispatch(tp_row_tone_set_dtmf_lengths, handle_of(self), tone_on, tone_off, pause);
}

/* 64-bit lengths go to the core as their low word, then the high one. */
static void set_repeats(void *self, int count, const unsigned long long *silence) {
    tp_dispatch(tp_row_tone_set_repeats, handle_of(self), count, (unsigned)*silence, (unsigned)(*silence >> 32));
}

static int fixed_sequence_count(void *self) {
    return (int)tp_dispatch(tp_row_tone_fixed_sequence_count, handle_of(self));
}

/* There are no fixed sequences: every name is empty. */
static const struct {
    unsigned info;
} no_name = {0};
static const void *fixed_sequence_name(void *self, int index) {
    (void)self;
    (void)index;
    return &no_name;
}

static void prepare_tone(void *self, int frequency, const unsigned long long *length) {
    prepared(self, (int)tp_dispatch(tp_row_tone_set_single_tone, handle_of(self), frequency, (unsigned)*length,
                       (unsigned)(*length >> 32)));
}

/* The descriptors are read by the core during the call. */
static void prepare_dtmf(void *self, const void *digits) {
    prepared(self, (int)tp_dispatch(tp_row_tone_set_dtmf_string, handle_of(self), digits));
}
static void prepare_des_sequence(void *self, const void *sequence) {
    prepared(self, (int)tp_dispatch(tp_row_tone_set_buffer_sequence, handle_of(self), sequence));
}
static void prepare_file_sequence(void *self, const void *name) {
    prepared(self, (int)tp_dispatch(tp_row_tone_set_file_sequence, handle_of(self), name));
}
static void prepare_fixed_sequence(void *self, int index) {
    prepared(self, (int)tp_dispatch(tp_row_tone_set_fixed_sequence, handle_of(self), index));
}

static void cancel_prepare(void *self) {
    struct tone *t = tone_of(self);
    tp_utility_drop(&t->u, event_prepared);
    if (t->state == tone_prepared) {
        t->state = tone_not_ready;
    }
}

static void play(void *self) {
    struct tone *t = tone_of(self);
    if (t->state == tone_not_ready) {
        tp_utility_post(&t->u, event_played, tp_err_not_ready, 0, 0);
        return;
    }
    if (!tp_active_is_active(&t->done)) {
        tp_dispatch(tp_row_tone_notify_done, t->handle, tp_active_arm(&t->done));
    }
    tp_dispatch(tp_row_tone_play, t->handle);
    t->state = tone_playing;
    if (t->start_observer) {
        tp_utility_post(&t->u, event_started, tp_err_none, 0, 0);
    }
}

static void cancel_play(void *self) {
    struct tone *t = tone_of(self);
    if (tp_active_is_active(&t->done)) {
        tp_active_cancel(&t->done);
    } else {
        tp_dispatch(tp_row_tone_stop, t->handle);
    }
    tp_utility_drop(&t->u, event_started);
    if (t->state == tone_playing) {
        t->state = tone_prepared;
    }
}

static const struct tp_type_info type_info = {TP_NULL, "20CMdaAudioToneUtility"};

static const TP_CLIENT_VTABLE(21) vtable = {
    0,
    &type_info,
    {
        (const void *)tone_destruct,
        (const void *)tone_delete,
        (const void *)euser_base_extension,
        (const void *)state,
        (const void *)max_volume,
        (const void *)volume,
        (const void *)set_volume,
        (const void *)tp_nothing, /* SetPriority: the core mixes every tone */
        (const void *)set_dtmf_lengths,
        (const void *)set_repeats,
        (const void *)tp_nothing, /* SetVolumeRamp: the core ramps nothing */
        (const void *)fixed_sequence_count,
        (const void *)fixed_sequence_name,
        (const void *)prepare_tone,
        (const void *)prepare_dtmf,
        (const void *)prepare_des_sequence,
        (const void *)prepare_file_sequence,
        (const void *)prepare_fixed_sequence,
        (const void *)cancel_prepare,
        (const void *)play,
        (const void *)cancel_play,
    },
    -4,
    &type_info,
    TP_CLIENT_UTILITY_SLOTS,
};

/* Both NewL: (MMdaAudioToneObserver&, CMdaServer*) and with a priority. */
tp_result tp_tone_new_impl(void *observer) {
    struct tone *t = (struct tone *)tp_alloc(sizeof *t);
    if (!t) {
        return TP_LEAVE(tp_err_no_memory);
    }
    t->handle = tp_dispatch(tp_row_tone_create);
    void *o = t->handle ? tp_utility_object_new(vtable.primary, vtable.utility, t) : TP_NULL;
    if (!o) {
        if (t->handle) {
            tp_dispatch(tp_row_tone_destroy, t->handle);
        }
        tp_free(t);
        return TP_LEAVE(tp_err_no_memory);
    }
    tp_utility_init(&t->u, observer, deliver);
    tp_active_init(&t->done, 0, done_run, done_cancel, t);
    return TP_RESULT(o);
}

/* The exported members. */
int tp_tone_get_balance(void *self) { return (int)tp_dispatch(tp_row_tone_balance, handle_of(self)); }
void tp_tone_set_balance(void *self, int balance) {
    (void)balance;
    tp_dispatch(tp_row_tone_set_balance, handle_of(self));
}

void tp_tone_prepare_dual_tone(void *self, int frequency1, int frequency2, const unsigned long long *length) {
    prepared(self, (int)tp_dispatch(tp_row_tone_set_dual_tone, handle_of(self), frequency1, frequency2,
                       (unsigned)*length, (unsigned)(*length >> 32)));
}

/* PrepareToPlayFileSequence(RFile&): the core reads sequences from paths. */
void tp_tone_prepare_rfile_sequence(void *self) { prepared(self, tp_err_not_supported); }

void tp_tone_register_play_start(void *self, void *observer) { tone_of(self)->start_observer = observer; }
