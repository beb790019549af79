/* One raw audio stream of the core behind an output or input stream of the
 * phone's API (see stream.h). Runs on the program's thread. */
#include "stream.h"

#include <patch/rows.h>

#define PCM16 0x36315020u /* " P16" */
/* What one write or read hands the core's stream: its ring holds 131,072
 * samples, and a piece is asked for once the ring is down to about the last
 * one. */
#define PIECE_BYTES 0x8000u

enum { data_settings_type = 0x10003949, audio_media_type = 0x10003958 };

struct tp_stream_buffer {
    struct tp_stream_buffer *next;
    void *des;
    unsigned size; /* bytes to play or to fill */
    unsigned done; /* handed to the core's stream so far */
};

static void notice_run(struct tp_active *a, int code);
static void notice_cancel(struct tp_active *a);
static void event_run(struct tp_active *a, int code);

struct tp_stream *tp_stream_new(void *observer, int input) {
    struct tp_stream *s = (struct tp_stream *)tp_alloc(sizeof *s);
    if (!s) {
        return TP_NULL;
    }
    s->handle = tp_dispatch(input ? tp_row_dsp_in_stream_create : tp_row_dsp_out_stream_create, 0);
    if (!s->handle) {
        tp_free(s);
        return TP_NULL;
    }
    s->observer = observer;
    s->input = input;
    tp_dispatch(tp_row_dsp_set_format, s->handle, PCM16);
    /* Added first: at one priority the scheduler runs it first, so a stop's
     * callbacks come before the notices of buffers handed over after it. */
    tp_active_init(&s->event, 0, event_run, TP_NULL, s);
    tp_active_init(&s->notice, 0, notice_run, notice_cancel, s);
    return s;
}

static void free_list(struct tp_stream_buffer *b) {
    while (b) {
        struct tp_stream_buffer *next = b->next;
        tp_free(b);
        b = next;
    }
}

void tp_stream_delete(struct tp_stream *s) {
    if (!s) {
        return;
    }
    tp_active_destroy(&s->notice);
    tp_active_destroy(&s->event);
    tp_dispatch(tp_row_dsp_destroy, s->handle);
    free_list(s->first);
    free_list(s->aborted);
    tp_free(s);
}

static void post_event(struct tp_stream *s) {
    if (!tp_active_is_active(&s->event)) {
        tp_active_complete_now(&s->event, 0);
    }
}

/* Everything handed over goes back with KErrAbort, then the end with `code`. */
static void take_back(struct tp_stream *s, int code) {
    tp_active_cancel(&s->notice);
    if (s->started) {
        tp_dispatch(tp_row_dsp_stop, s->handle);
        s->started = 0;
    }
    if (s->first) {
        struct tp_stream_buffer **tail = &s->aborted;
        while (*tail) {
            tail = &(*tail)->next;
        }
        *tail = s->first;
        s->first = s->last = TP_NULL;
    }
    s->complete_pending = 1;
    s->complete_code = code;
    post_event(s);
}

/* The next piece of the first buffer to the core's stream, with the notice
 * armed before it: the stream may ask for more as soon as the piece is in. */
static void transfer(struct tp_stream *s) {
    struct tp_stream_buffer *b = s->first;
    unsigned piece = b->size - b->done;
    if (piece > PIECE_BYTES) {
        piece = PIECE_BYTES;
    }
    unsigned char *at = (unsigned char *)tp_des8_ptr(b->des) + b->done;
    tp_dispatch(tp_row_dsp_notify_buffer_ready, s->handle, tp_active_arm(&s->notice));
    const int err = (int)tp_dispatch(tp_row_dsp_write, s->handle, at, piece);
    if (err != 0) {
        take_back(s, err);
        return;
    }
    b->done += piece;
    s->moved += piece;
}

/* An output stream with nothing more to play: a write of nothing asks for a
 * notice at the stream's next turn, until what it holds has played. */
static void drain(struct tp_stream *s) {
    tp_dispatch(tp_row_dsp_notify_buffer_ready, s->handle, tp_active_arm(&s->notice));
    tp_dispatch(tp_row_dsp_write, s->handle, &s->moved, 0);
}

static void kick(struct tp_stream *s) {
    if (!s->started) {
        /* A play or a recording counts its bytes from its start: what a
         * stop cut off never plays. */
        tp_dispatch(tp_row_dsp_reset_stat, s->handle);
        s->moved = 0;
        const int err = (int)tp_dispatch(tp_row_dsp_start, s->handle);
        if (err != 0) {
            take_back(s, err);
            return;
        }
        s->started = 1;
    }
    transfer(s);
}

static void notice_cancel(struct tp_active *a) {
    struct tp_stream *s = (struct tp_stream *)a->owner;
    tp_dispatch(tp_row_dsp_notify_buffer_ready_cancel, s->handle);
}

static void notice_run(struct tp_active *a, int code) {
    struct tp_stream *s = (struct tp_stream *)a->owner;
    if (code != 0) {
        return; /* cancelled: a stop or the destructor took over */
    }
    struct tp_stream_buffer *b = s->first;
    if (!b) {
        unsigned long long rendered = 0;
        tp_dispatch(tp_row_dsp_bytes_rendered, s->handle, &rendered);
        /* Whole frames play: at most the last stereo frame's bytes stay. */
        if (rendered + 3 < s->moved) {
            drain(s);
            return;
        }
        tp_dispatch(tp_row_dsp_stop, s->handle);
        s->started = 0;
        tp_observer_call_int(a, s->observer, 2, tp_err_underflow);
        return;
    }
    if (b->done < b->size) {
        transfer(s);
        return;
    }
    s->first = b->next;
    if (!s->first) {
        s->last = TP_NULL;
    }
    void *des = b->des;
    tp_free(b);
    if (s->input) {
        tp_des8_set_length(des, (unsigned)tp_des8_max_length(des));
    }
    /* Everything of ours is settled before the observer runs: it may hand
     * over more, stop, or delete the stream. */
    if (s->first) {
        transfer(s);
    } else if (!s->input) {
        drain(s);
    }
    tp_observer_call_int_ref(a, s->observer, 1, tp_err_none, des);
}

static int more_events(const struct tp_stream *s) { return s->open_pending || s->aborted || s->complete_pending; }

static void event_run(struct tp_active *a, int code) {
    (void)code;
    struct tp_stream *s = (struct tp_stream *)a->owner;
    if (s->open_pending) {
        s->open_pending = 0;
        const int result = s->open_result;
        s->opened = result == 0;
        if (more_events(s)) {
            post_event(s);
        }
        if (s->opened && s->first && !tp_active_is_active(&s->notice)) {
            kick(s);
        }
        tp_observer_call_int(a, s->observer, 0, result);
        return;
    }
    if (s->aborted) {
        struct tp_stream_buffer *b = s->aborted;
        s->aborted = b->next;
        void *des = b->des;
        tp_free(b);
        if (more_events(s)) {
            post_event(s);
        }
        tp_observer_call_int_ref(a, s->observer, 1, tp_err_abort, des);
        return;
    }
    if (s->complete_pending) {
        s->complete_pending = 0;
        tp_observer_call_int(a, s->observer, 2, s->complete_code);
    }
}

static unsigned rate_of(int flag) {
    static const unsigned rates[][2] = {
        {0x10, 8000},     {0x40, 11025},    {0x80, 12000},   {0x100, 16000},   {0x400, 22050}, {0x800, 24000},
        {0x1000, 32000},  {0x4000, 44100},  {0x10000, 48000}, {0x20000, 96000}, {0x40000, 64000},
    };
    for (unsigned i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
        if (rates[i][0] == (unsigned)flag) {
            return rates[i][1];
        }
    }
    return 0;
}

static unsigned channels_of(int flag) { return flag == 0x2000000 ? 1u : flag == 0x4000000 ? 2u : 0u; }

int tp_stream_set_properties(struct tp_stream *s, int rate_flag, int channel_flag) {
    const unsigned rate = rate_of(rate_flag);
    const unsigned channels = channels_of(channel_flag);
    if (!rate || !channels) {
        return tp_err_not_supported;
    }
    return (int)tp_dispatch(tp_row_dsp_set_properties, s->handle, rate, channels);
}

void tp_stream_open(struct tp_stream *s, const void *package) {
    int result = tp_err_none;
    const int *p = (const int *)package;
    /* TMdaAudioDataSettings: type and media UIDs at +12 and +16, the rate
     * and channel flags at +28 and +32. Its volume is left alone: the
     * package's constructor zeroes it. */
    if (p && p[3] == data_settings_type && p[4] == audio_media_type && (p[7] || p[8])) {
        result = tp_stream_set_properties(s, p[7] ? p[7] : 0x10, p[8] ? p[8] : 0x2000000);
    }
    s->opened = 0;
    s->open_pending = 1;
    s->open_result = result;
    post_event(s);
}

int tp_stream_queue(struct tp_stream *s, void *des) {
    if (!s->opened && !s->open_pending) {
        return tp_err_not_ready;
    }
    const int size = s->input ? tp_des8_max_length(des) : (int)tp_des8_length(des);
    if (size < 0) {
        return tp_err_argument;
    }
    struct tp_stream_buffer *b = (struct tp_stream_buffer *)tp_alloc(sizeof *b);
    if (!b) {
        return tp_err_no_memory;
    }
    b->des = des;
    b->size = (unsigned)size;
    /* An output stream that is playing out its last buffer keeps playing:
     * its drain notice goes, and the new buffer follows. */
    if (!s->first && tp_active_is_active(&s->notice)) {
        tp_active_cancel(&s->notice);
    }
    if (s->last) {
        s->last->next = b;
    } else {
        s->first = b;
    }
    s->last = b;
    if (s->opened && !s->open_pending && !tp_active_is_active(&s->notice)) {
        kick(s);
    }
    return tp_err_none;
}

void tp_stream_stop(struct tp_stream *s) {
    if (!s->first && !s->started) {
        return; /* nothing plays or records: nothing to report */
    }
    take_back(s, tp_err_cancel);
}

int tp_stream_max_volume(struct tp_stream *s) { return (int)tp_dispatch(tp_row_dsp_max_volume, s->handle); }
int tp_stream_volume(struct tp_stream *s) { return (int)tp_dispatch(tp_row_dsp_volume, s->handle); }

void tp_stream_set_volume(struct tp_stream *s, int volume) {
    const int max = tp_stream_max_volume(s);
    tp_dispatch(tp_row_dsp_set_volume, s->handle, volume < 0 ? 0 : volume > max ? max : volume);
}

int tp_stream_set_balance(struct tp_stream *s, int balance) {
    if (balance < -100 || balance > 100) {
        return tp_err_argument;
    }
    s->balance = balance;
    tp_dispatch(tp_row_dsp_set_balance, s->handle, balance);
    return tp_err_none;
}

int tp_stream_set_data_type(struct tp_stream *s, unsigned fourcc) {
    return (int)tp_dispatch(tp_row_dsp_set_format, s->handle, fourcc);
}

unsigned tp_stream_data_type(struct tp_stream *s) {
    unsigned code = 0;
    tp_dispatch(tp_row_dsp_get_format, s->handle, &code);
    return code;
}

int tp_stream_bytes(struct tp_stream *s) {
    unsigned long long bytes = 0;
    tp_dispatch(tp_row_dsp_bytes_rendered, s->handle, &bytes);
    return (int)bytes;
}

const unsigned long long *tp_stream_position(struct tp_stream *s) {
    tp_dispatch(tp_row_dsp_position, s->handle, &s->position);
    return &s->position;
}

tp_result tp_stream_object_new(void *observer, int input, const void *primary, const void *utility) {
    struct tp_stream_object *o = (struct tp_stream_object *)tp_alloc(sizeof *o);
    if (!o) {
        return TP_LEAVE(tp_err_no_memory);
    }
    o->body = tp_stream_new(observer, input);
    if (!o->body) {
        tp_free(o);
        return TP_LEAVE(tp_err_no_memory);
    }
    o->vptr = primary;
    o->utility_vptr = utility;
    return TP_RESULT(o);
}

void *tp_stream_object_destruct(void *object) {
    struct tp_stream_object *o = (struct tp_stream_object *)object;
    tp_stream_delete(o->body);
    o->body = TP_NULL;
    return o;
}

void tp_stream_object_delete(void *object) { tp_free(tp_stream_object_destruct(object)); }
