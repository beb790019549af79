/* A clip player of the core behind a player or recorder utility (see
 * clip.h). Runs on the program's thread. */
#include "clip.h"

#include <patch/euser.h>
#include <patch/rows.h>

/* A TPtrC8, and for a copy the bytes after it. */
struct source_block {
    unsigned info;
    const void *data;
};

static void done_run(struct tp_active *a, int code) {
    struct tp_clip *c = (struct tp_clip *)a->owner;
    if (c->refused) {
        code = c->refused;
        c->refused = 0;
    } else if (code == tp_err_cancel) {
        return;
    }
    c->finished(c, code);
}

/* The core completes the request with KErrCancel, or has completed it. */
static void done_cancel(struct tp_active *a) {
    struct tp_clip *c = (struct tp_clip *)a->owner;
    tp_dispatch(tp_row_player_cancel_notify_done, c->handle);
}

int tp_clip_init(struct tp_clip *c, tp_clip_finished_fn finished, void *owner) {
    c->handle = tp_dispatch(tp_row_player_create, 0);
    if (!c->handle) {
        return tp_err_no_memory;
    }
    c->finished = finished;
    c->owner = owner;
    tp_active_init(&c->done, 0, done_run, done_cancel, c);
    return tp_err_none;
}

void tp_clip_fini(struct tp_clip *c) {
    if (!c->finished) {
        return; /* never made */
    }
    tp_active_destroy(&c->done);
    tp_dispatch(tp_row_player_destroy, c->handle);
    tp_free(c->source);
    c->source = TP_NULL;
}

void tp_clip_close(struct tp_clip *c) {
    tp_clip_stop(c);
    tp_dispatch(tp_row_player_destroy, c->handle);
    c->handle = tp_dispatch(tp_row_player_create, 0);
    tp_free(c->source);
    c->source = TP_NULL;
    c->duration = 0;
}

/* A new source took the place of the one before: its block can go. */
static void source_opened(struct tp_clip *c, void *block) {
    tp_free(c->source);
    c->source = block;
}

int tp_clip_open_text(struct tp_clip *c, const unsigned short *text, unsigned length) {
    tp_clip_stop(c);
    const int err = (int)tp_dispatch(tp_row_player_supply_url, c->handle, text, length, &c->duration);
    if (err == 0) {
        source_opened(c, TP_NULL);
    }
    return err;
}

int tp_clip_open_file(struct tp_clip *c, const void *name_des) {
    return tp_clip_open_text(c, tp_des16_ptr(name_des), tp_des8_length(name_des));
}

int tp_clip_open_buffer(struct tp_clip *c, const void *des, int copy) {
    const unsigned length = tp_des8_length(des);
    const unsigned char *data = tp_des8_ptr(des);
    struct source_block *b = (struct source_block *)tp_alloc(sizeof *b + (copy ? length : 0));
    if (!b) {
        return tp_err_no_memory;
    }
    if (copy) {
        unsigned char *to = (unsigned char *)(b + 1);
        for (unsigned i = 0; i < length; ++i) {
            to[i] = data[i];
        }
        data = to;
    }
    b->info = (1u << 28) | length;
    b->data = data;
    tp_clip_stop(c);
    const int err = (int)tp_dispatch(tp_row_player_supply_buffer, c->handle, b, &c->duration);
    if (err != 0) {
        tp_free(b);
        return err;
    }
    source_opened(c, b);
    return tp_err_none;
}

/* The end request goes to the core before the play, so that a clip too
 * short to outlast the call still reports its end. A refusal of either
 * comes back through the request as `finished`. */
void tp_clip_play(struct tp_clip *c) {
    if (!tp_active_is_active(&c->done)) {
        struct tp_request_status *status = tp_active_arm(&c->done);
        const int err = (int)tp_dispatch(tp_row_player_notify_done, c->handle, status);
        if (err != 0) {
            euser_request_complete(&status, err);
            return;
        }
    }
    const int err = (int)tp_dispatch(tp_row_player_play, c->handle);
    if (err != 0) {
        c->refused = err;
        tp_dispatch(tp_row_player_cancel_notify_done, c->handle);
    }
}

int tp_clip_playing(const struct tp_clip *c) { return tp_active_is_active(&c->done); }

void tp_clip_stop(struct tp_clip *c) {
    tp_active_cancel(&c->done);
    c->refused = 0;
    tp_dispatch(tp_row_player_stop, c->handle);
}

tp_result tp_clip_object_new(unsigned size, void *observer, tp_deliver_fn deliver, tp_clip_finished_fn finished,
    const void *vtable_primary, const void *vtable_utility) {
    struct tp_clip_body *b = (struct tp_clip_body *)tp_alloc(size);
    if (!b) {
        return TP_LEAVE(tp_err_no_memory);
    }
    tp_utility_init(&b->u, observer, deliver);
    void *o = TP_NULL;
    if (tp_clip_init(&b->clip, finished, b) == 0) {
        o = tp_utility_object_new(vtable_primary, vtable_utility, b);
    }
    if (!o) {
        tp_clip_fini(&b->clip);
        tp_utility_fini(&b->u);
        tp_free(b);
        return TP_LEAVE(tp_err_no_memory);
    }
    return TP_RESULT(o);
}

void *tp_clip_object_destruct(void *self) {
    struct tp_client_object *o = (struct tp_client_object *)self;
    struct tp_clip_body *b = (struct tp_clip_body *)o->body;
    if (b) {
        tp_clip_fini(&b->clip);
        tp_utility_fini(&b->u);
        tp_free(b);
        o->body = TP_NULL;
    }
    return self;
}
