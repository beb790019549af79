/* What CMdaAudioOutputStream and CMdaAudioInputStream share over one raw
 * audio stream of the core: the observer, the buffers the program handed
 * over, and two active objects of the program's thread that call the
 * observer back there.
 *
 * Both observers declare the same three slots: 0 open complete, 1 buffer
 * copied (an output buffer taken, an input buffer filled), 2 play or record
 * complete. Callbacks come in that order for a stream: the open, each buffer
 * in the order it was handed over, then the end (KErrUnderflow once an
 * output stream has played everything, KErrCancel after a stop, which first
 * gives back every buffer not yet taken with KErrAbort).
 *
 * Threads: the program's thread only; the core completes the notice's
 * request there. */
#pragma once

#include <patch/client.h>

struct tp_stream_buffer;

struct tp_stream {
    /* The stream's buffer-ready notices: one piece of the first buffer is
     * with the core's stream, or (output) what is left is playing out. */
    struct tp_active notice;
    /* Callbacks that no notice brings: open, the buffers a stop takes back,
     * the end. */
    struct tp_active event;
    void *observer;
    unsigned handle;
    int input;
    int opened;
    int started;
    /* Handed over and not yet reported, oldest first. */
    struct tp_stream_buffer *first;
    struct tp_stream_buffer *last;
    /* Taken back by a stop, reported one callback at a time. */
    struct tp_stream_buffer *aborted;
    int open_pending;
    int open_result;
    int complete_pending;
    int complete_code;
    /* Bytes handed to an output stream, to know when they have played. */
    unsigned long long moved;
    unsigned long long position;
    int balance;
};

/* Null when the heap or the core has no stream to give. */
struct tp_stream *tp_stream_new(void *observer, int input);
void tp_stream_delete(struct tp_stream *s);

/* Sample rate and channels as the API's capability flags (ESampleRate8000Hz,
 * EChannelsMono, ...). */
int tp_stream_set_properties(struct tp_stream *s, int rate_flag, int channel_flag);
/* A TMdaAudioDataSettings package (or null): its rate and channels when set. */
void tp_stream_open(struct tp_stream *s, const void *package);
/* Hands over an output buffer to play or an input buffer to fill. */
int tp_stream_queue(struct tp_stream *s, void *des);
void tp_stream_stop(struct tp_stream *s);

int tp_stream_max_volume(struct tp_stream *s);
int tp_stream_volume(struct tp_stream *s);
void tp_stream_set_volume(struct tp_stream *s, int volume);
int tp_stream_set_balance(struct tp_stream *s, int balance);
int tp_stream_set_data_type(struct tp_stream *s, unsigned fourcc);
unsigned tp_stream_data_type(struct tp_stream *s);
int tp_stream_bytes(struct tp_stream *s);
const unsigned long long *tp_stream_position(struct tp_stream *s);

/* The objects the program holds: the phone's 12-byte layout, our body
 * behind the pointer at +8. */
struct tp_stream_object {
    const void *vptr;
    const void *utility_vptr;
    struct tp_stream *body;
};

static inline struct tp_stream *tp_stream_of(void *object) { return ((struct tp_stream_object *)object)->body; }

/* A new object of the class behind `vtable` (a TP_CLIENT_VTABLE), or the
 * leave of NewL. */
tp_result tp_stream_object_new(void *observer, int input, const void *primary, const void *utility);
/* Both classes' destructor slots: the complete-object destructor (the body
 * goes, the object stays) and the deleting one. */
void *tp_stream_object_destruct(void *object);
void tp_stream_object_delete(void *object);

/* The members both classes share (members.c), and the leaving wrappers of
 * exports.S around their implementations. */
void tp_member_open(void *self, const void *package);
void tp_member_stop(void *self);
int tp_member_max_volume(void *self);
int tp_member_volume(void *self);
void tp_member_set_volume(void *self, int volume);
const unsigned long long *tp_member_position(void *self);
void tp_member_set_audio_properties_l(void);
void tp_member_queue_l(void);
