/* CMdaAudioPlayerUtility over a clip player of the core: its virtual
 * functions in the slots of the phone's class, its exports at the ordinals
 * of the phone's library. The observer (MMdaAudioPlayerCallback) hears
 * MapcInitComplete once a source was asked for, with its result and the
 * clip's duration, and MapcPlayComplete when a play ends by itself or
 * cannot start; a Stop reports nothing. Runs on the program's thread. */
#include "clip.h"

#include <patch/euser.h>
#include <patch/rows.h>

enum { event_init = 1, event_played };

static void deliver(struct tp_utility *u, const struct tp_event *e) {
    struct tp_clip_body *b = (struct tp_clip_body *)u;
    if (e->kind == event_init) {
        tp_observer_call_int_ref(&u->event, u->observer, 0, e->a, &b->clip.duration);
    } else {
        tp_observer_call_int(&u->event, u->observer, 1, e->a);
    }
}

static void finished(struct tp_clip *c, int code) {
    tp_utility_post((struct tp_utility *)c->owner, event_played, code, 0, 0);
}

static struct tp_clip_body *body_of(void *self) { return (struct tp_clip_body *)tp_client_body(self); }
static void opened(void *self, int result) { tp_utility_post(&body_of(self)->u, event_init, result, 0, 0); }

static void player_delete(void *self) { tp_free(tp_clip_object_destruct(self)); }

static void play(void *self) { tp_clip_play(tp_clip_of(self)); }
static void stop(void *self) { tp_clip_stop(tp_clip_of(self)); }
static const unsigned long long *duration(void *self) { return &tp_clip_of(self)->duration; }

static const struct tp_type_info type_info = {TP_NULL, "22CMdaAudioPlayerUtility"};

static const TP_CLIENT_VTABLE(10) vtable = {
    0,
    &type_info,
    {
        (const void *)tp_clip_object_destruct,
        (const void *)player_delete,
        (const void *)euser_base_extension,
        (const void *)play,
        (const void *)stop,
        (const void *)tp_clip_member_set_volume,
        (const void *)tp_clip_member_set_repeats,
        (const void *)tp_nothing, /* SetVolumeRamp: the core ramps nothing */
        (const void *)duration,
        (const void *)tp_clip_member_max_volume,
    },
    -4,
    &type_info,
    TP_CLIENT_UTILITY_SLOTS,
};

static tp_result player_new(void *observer) {
    return tp_clip_object_new(sizeof(struct tp_clip_body), observer, deliver, finished, vtable.primary,
        vtable.utility);
}

/* NewL(MMdaAudioPlayerCallback&, TInt, TInt). */
tp_result tp_player_new_impl(void *observer) { return player_new(observer); }

/* NewFilePlayerL(const TDesC&, MMdaAudioPlayerCallback&, ...) and the two
 * NewDesPlayer...L: the source opens at once, its result reported as the
 * phone's is. NewDesPlayerL copies the clip; NewDesPlayerReadOnlyL reads
 * the program's bytes, which stay while it plays. */
enum { source_file, source_copy, source_in_place };

static tp_result new_with_source(const void *source, void *observer, int kind) {
    const tp_result r = player_new(observer);
    if ((unsigned)(r >> 32) == 0) {
        void *self = (void *)(unsigned)r;
        struct tp_clip *c = tp_clip_of(self);
        opened(self, kind == source_file ? tp_clip_open_file(c, source)
                                         : tp_clip_open_buffer(c, source, kind == source_copy));
    }
    return r;
}
tp_result tp_player_new_file_impl(const void *name, void *observer) {
    return new_with_source(name, observer, source_file);
}
tp_result tp_player_new_des_impl(const void *des, void *observer) {
    return new_with_source(des, observer, source_copy);
}
tp_result tp_player_new_des_read_only_impl(const void *des, void *observer) {
    return new_with_source(des, observer, source_in_place);
}

/* The Open...L members report their result through MapcInitComplete,
 * and never leave. */
void tp_player_open_file(void *self, const void *name) { opened(self, tp_clip_open_file(tp_clip_of(self), name)); }
void tp_player_open_des(void *self, const void *des) { opened(self, tp_clip_open_buffer(tp_clip_of(self), des, 0)); }
/* OpenUrlL: the core plays guest files only, and refuses another address. */
void tp_player_open_url(void *self, const void *url) { opened(self, tp_clip_open_file(tp_clip_of(self), url)); }
/* An RFile or a TMMSource: the core takes paths and buffers only. */
void tp_player_open_other(void *self) { opened(self, tp_err_not_supported); }

void tp_player_close(void *self) { tp_clip_close(tp_clip_of(self)); }

int tp_player_pause(void *self) {
    struct tp_clip *c = tp_clip_of(self);
    if (tp_clip_playing(c)) {
        tp_dispatch(tp_row_player_pause, c->handle);
    }
    return tp_err_none;
}
