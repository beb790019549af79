/* CMdaAudioRecorderUtility's body (see recorder.c). Runs on the program's
 * thread. */
#pragma once

#include "clip.h"

/* CMdaAudioClipUtility::TState. */
enum {
    tp_clip_not_ready_state = 0,
    tp_clip_open_state = 1,
    tp_clip_playing_state = 2,
    tp_clip_recording_state = 3,
};

struct tp_recorder {
    struct tp_clip_body base;
    int state;
    /* The file opened for recording, and whether the core's player has it
     * (or the buffer) open to play. */
    unsigned short *path;
    unsigned path_length;
    int source_open;
    int gain;
    int record_balance;
    unsigned long long record_time;
};

static inline struct tp_recorder *tp_recorder_of(void *self) { return (struct tp_recorder *)tp_client_body(self); }

tp_result tp_recorder_new(void *observer, const void *vtable_primary, const void *vtable_utility);
void *tp_recorder_destruct(void *self);

/* Opens a file to record into and play (`four_cc`, when not 0, the codec
 * asked for), or a buffer to play. */
void tp_recorder_open_path(void *self, const unsigned short *text, unsigned length, unsigned four_cc);
void tp_recorder_open_buffer(void *self, const void *des);
void tp_recorder_open_file(void *self, const void *name);
/* What the core cannot open: the observer hears KErrNotSupported. */
void tp_recorder_open_other(void *self);
void tp_recorder_close(void *self);
/* RecordL and PlayL (the wrappers of exports.S): KErrNotReady unless the
 * clip is open and idle; what the core refuses goes to the observer. */
void tp_recorder_record_l(void);
void tp_recorder_play_l(void);
void tp_recorder_stop(void *self);
const unsigned long long *tp_recorder_position(void *self);
const unsigned long long *tp_recorder_duration(void *self);
