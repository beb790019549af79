/* One clip player of the core (the dispatch rows 0x20 to 0x3d) behind a
 * CMdaAudioPlayerUtility or a CMdaAudioRecorderUtility: its source, its
 * duration, and the request for the end of its playback, which an active
 * object of the program's thread keeps.
 *
 * Threads: the program's thread only. */
#pragma once

#include "utility.h"

struct tp_clip;
/* The playback ended by itself (0) or could not start (an error); never
 * called for a stop. */
typedef void (*tp_clip_finished_fn)(struct tp_clip *c, int code);

struct tp_clip {
    struct tp_active done;
    unsigned handle;
    tp_clip_finished_fn finished;
    void *owner;
    /* An error of a play the core refused after taking the request. */
    int refused;
    unsigned long long duration;
    unsigned long long position;
    /* A buffer source: the TPtrC8 the core reads through, over the
     * program's bytes or over our copy of them behind it; one block for each
     * source, as the core may read an old one until a new one has opened. */
    void *source;
};

/* A clip with a player of the core; KErrNoMemory when there is none. */
int tp_clip_init(struct tp_clip *c, tp_clip_finished_fn finished, void *owner);
void tp_clip_fini(struct tp_clip *c);
/* Forgets the source and the player, and starts again with a new player. */
void tp_clip_close(struct tp_clip *c);

/* Sources: a guest file (a drive-letter path; the core answers -1 when it
 * does not exist and -5 for anything it cannot open or play), or a buffer,
 * copied first when `copy` is set. Either stops what plays. The duration
 * is kept. */
int tp_clip_open_file(struct tp_clip *c, const void *name_des);
int tp_clip_open_text(struct tp_clip *c, const unsigned short *text, unsigned length);
int tp_clip_open_buffer(struct tp_clip *c, const void *des, int copy);

/* Plays, or goes on after a pause; `finished` comes when it ends. */
void tp_clip_play(struct tp_clip *c);
int tp_clip_playing(const struct tp_clip *c);
void tp_clip_stop(struct tp_clip *c);

/* Descriptors of either width keep their data where tp_des8_ptr finds it;
 * the length counts characters. */
static inline const unsigned short *tp_des16_ptr(const void *des) { return (const unsigned short *)tp_des8_ptr(des); }

/* The bodies of both classes begin with their callbacks and their clip. */
struct tp_clip_body {
    struct tp_utility u;
    struct tp_clip clip;
};
static inline struct tp_clip *tp_clip_of(void *object) {
    return &((struct tp_clip_body *)tp_client_body(object))->clip;
}

/* The members both classes share (clip_members.c), each taking the program's
 * object first as its C++ symbol does; the leaving ones return a tp_result
 * for the wrappers of exports.S. */
int tp_clip_member_get_volume(void *self, int *volume);
int tp_clip_member_set_volume(void *self, int volume);
int tp_clip_member_max_volume(void *self);
int tp_clip_member_get_balance(void *self, int *balance);
int tp_clip_member_set_balance(void *self, int balance);
int tp_clip_member_get_position(void *self, unsigned long long *us);
void tp_clip_member_set_position(void *self, const unsigned long long *us);
void tp_clip_member_set_repeats(void *self, int count, const unsigned long long *silence);
int tp_clip_member_duration_info(void *self, unsigned long long *us);
/* GetSupported...L: 0 sample rates, 1 channel counts, 2 bit rates, 3 codecs
 * of the clip being recorded, into the program's RArray. */
void tp_clip_member_supported_rates_l(void);
void tp_clip_member_supported_channels_l(void);
void tp_clip_member_supported_bit_rates_l(void);
void tp_clip_member_supported_codecs_l(void);

/* A new object of a class over a clip (a TP_CLIENT_VTABLE's two parts):
 * a zeroed body of `size` bytes, a tp_clip_body first, whose clip reports
 * its end to `finished` with the body as its owner. The leave of NewL when
 * the heap or the core has no room. */
tp_result tp_clip_object_new(unsigned size, void *observer, tp_deliver_fn deliver, tp_clip_finished_fn finished,
    const void *vtable_primary, const void *vtable_utility);
/* The complete-object destructor of both classes: the body goes, the
 * object stays. */
void *tp_clip_object_destruct(void *self);
