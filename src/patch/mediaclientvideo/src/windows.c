/* The windows a video player shows its picture in: each one registered with
 * the core's player, with the extent and clip the program gave it. Runs on
 * the program's thread. */
#include "player.h"

#include <patch/rows.h>

/* A clip that leaves the window whole, whatever its size. */
static const struct tp_rect whole_window = {0, 0, 0x10000, 0x10000};

unsigned tp_video_window_handle(const void *window) { return window ? *(const unsigned *)window : 0u; }

unsigned tp_video_session_handle(const void *ws_session) {
    return ws_session ? ((const unsigned *)ws_session)[2] : 0u;
}

struct tp_video_window *tp_video_find_window(struct tp_video *v, const void *window) {
    const unsigned handle = tp_video_window_handle(window);
    for (struct tp_video_window *w = v->windows; w; w = w->next) {
        if (w->ws_handle == handle) {
            return w;
        }
    }
    return TP_NULL;
}

int tp_video_add_window(struct tp_video *v, const void *ws_session, const void *window, struct tp_video_window **out) {
    if (tp_video_find_window(v, window)) {
        return tp_err_in_use;
    }
    struct tp_video_window *w = (struct tp_video_window *)tp_alloc(sizeof *w);
    if (!w) {
        return tp_err_no_memory;
    }
    const int index = (int)tp_dispatch(tp_row_video_register_window, v->handle, tp_video_session_handle(ws_session),
                                       tp_video_window_handle(window));
    /* The core takes no window of another session, nor a backed-up one. */
    if (index <= 0) {
        tp_free(w);
        return tp_err_argument;
    }
    w->ws_handle = tp_video_window_handle(window);
    w->index = index;
    w->rotation = v->rotation;
    w->next = v->windows;
    v->windows = w;
    *out = w;
    return tp_err_none;
}

void tp_video_remove_window(struct tp_video *v, struct tp_video_window *w) {
    tp_dispatch(tp_row_video_unregister_window, v->handle, w->index);
    for (struct tp_video_window **at = &v->windows; *at; at = &(*at)->next) {
        if (*at == w) {
            *at = w->next;
            break;
        }
    }
    tp_free(w);
}

int tp_video_configure_window(struct tp_video *v, struct tp_video_window *w) {
    if (!w->has_extent && !w->has_clip) {
        return tp_err_none; /* the core shows the picture over the whole window */
    }
    /* A clip alone: the picture fills what shows of the window. */
    const struct tp_rect geometry[2] = {w->has_extent ? w->extent : w->clip, w->has_clip ? w->clip : whole_window};
    return (int)tp_dispatch(tp_row_video_set_geometry, v->handle, w->index, geometry) == 0 ? tp_err_none
                                                                                            : tp_err_argument;
}

void tp_video_forget_windows(struct tp_video *v) {
    while (v->windows) {
        tp_video_remove_window(v, v->windows);
    }
}
