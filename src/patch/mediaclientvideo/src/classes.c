/* CVideoPlayerUtility and CVideoPlayerUtility2: their type information and
 * vtables, their NewL, and the windows each takes (one window given at NewL
 * and SetDisplayWindowL for the first, any number added and removed for the
 * second). Runs on the program's thread. */
#include "player.h"

#include <patch/euser.h>
#include <patch/rows.h>

/* Builds the two kinds of player object and ties windows to them, turning the error codes of the
   window list into leaves. Both kinds come from tp_video_object_new and share one destructor and
   one state structure; they differ in type name, in version number and in how windows reach them.
   The first kind swaps its window for the next one, while the second starts with none. Calls on a
   window of the second kind look its record up by window server handle, store rectangles there and
   then pass the geometry to the core. */
const struct tp_type_info tp_video_type_info = {TP_NULL, "19CVideoPlayerUtility"};
const struct tp_type_info tp_video2_type_info = {TP_NULL, "20CVideoPlayerUtility2"};

/* The initialisers follow the field order of struct tp_video_vtable. An object's two pointers aim
   at the primary and utility arrays, not at the structure's start. The second pointer lies 4 bytes
   into the object, so -4 leads from it back to the object's beginning. */
#define VIDEO_VTABLE(type_info)                                                                                   \
    {0,                                                                                                           \
     &type_info,                                                                                                  \
     {(const void *)tp_video_object_destruct, (const void *)tp_video_object_delete,                               \
      (const void *)euser_base_extension},                                                                        \
     -4,                                                                                                          \
     &type_info,                                                                                                  \
     {(const void *)tp_nothing, (const void *)tp_nothing, (const void *)tp_nothing, (const void *)tp_nothing,     \
      (const void *)tp_nothing, (const void *)tp_nothing}}

const struct tp_video_vtable tp_video_vtable = VIDEO_VTABLE(tp_video_type_info);
const struct tp_video_vtable tp_video2_vtable = VIDEO_VTABLE(tp_video2_type_info);

/* The one window of a CVideoPlayerUtility, with the rectangles where the
 * picture goes and what of it shows. */
static int set_display_window(struct tp_video *v, const void *ws_session, const void *window,
                              const struct tp_rect *extent, const struct tp_rect *clip) {
    /* A window already registered keeps its registration and only gets new rectangles. Any other
       window first clears the list, so it never holds more than one; if the add then fails, the
       player has no window. */
    struct tp_video_window *w = tp_video_find_window(v, window);
    if (!w) {
        tp_video_forget_windows(v);
        const int err = tp_video_add_window(v, ws_session, window, &w);
        if (err != 0) {
            return err;
        }
    }
    w->extent = *extent;
    w->clip = *clip;
    /* tp_video_configure_window reads a rectangle only when its flag is set, and with both flags
       clear it returns without calling the core. */
    w->has_extent = w->has_clip = 1;
    return tp_video_configure_window(v, w);
}

/* NewL(MVideoPlayerUtilityObserver&, TInt, TInt, RWsSession&,
 * CWsScreenDevice&, RWindowBase&, const TRect&, const TRect&). */
tp_result tp_video_new_impl(void *observer, int priority, int preference, const void *ws_session,
                            const void *screen_device, const void *window, const struct tp_rect *screen_rect,
                            const struct tp_rect *clip_rect) {
    (void)screen_device;
    const tp_result made = tp_video_object_new(observer, 1, &tp_video_vtable);
    /* The upper 32 bits carry the leave code and the lower 32 the object's address, so a nonzero
       upper half means there is no object to use. */
    if (made >> 32) {
        return made;
    }
    void *self = (void *)(unsigned)made;
    struct tp_video *v = tp_video_of(self);
    v->priority = priority;
    v->preference = preference;
    const int err = set_display_window(v, ws_session, window, screen_rect, clip_rect);
    if (err != 0) {
        /* The caller gets no pointer after a leave, so the object goes here; its destructor also
           unregisters the window and destroys the core's player. */
        tp_video_object_delete(self);
        return TP_LEAVE(err);
    }
    return made;
}

tp_result tp_video_set_display_window_impl(void *self, const void *ws_session, const void *screen_device,
                                           const void *window, const struct tp_rect *screen_rect,
                                           const struct tp_rect *clip_rect) {
    (void)screen_device;
    return tp_leave_if_error(set_display_window(tp_video_of(self), ws_session, window, screen_rect, clip_rect));
}

/* CVideoPlayerUtility2::NewL(MVideoPlayerUtilityObserver&, TInt, TInt). */
tp_result tp_video2_new_impl(void *observer, int priority, int preference) {
    const tp_result made = tp_video_object_new(observer, 2, &tp_video2_vtable);
    if (!(made >> 32)) {
        struct tp_video *v = tp_video_of((void *)(unsigned)made);
        v->priority = priority;
        v->preference = preference;
    }
    return made;
}

/* AddDisplayWindowL(RWsSession&, CWsScreenDevice&, RWindow&): the picture
 * over the whole window. */
tp_result tp_video2_add_window_impl(void *self, const void *ws_session, const void *screen_device,
                                    const void *window) {
    (void)screen_device;
    struct tp_video_window *w;
    /* No rectangle is set, so the core shows the picture over the whole window. Adding the same
       window twice leaves with tp_err_in_use. */
    return tp_leave_if_error(tp_video_add_window(tp_video_of(self), ws_session, window, &w));
}

/* AddDisplayWindowL(RWsSession&, CWsScreenDevice&, RWindow&, const TRect&
 * extent, const TRect& clip), both in the window's coordinates. */
tp_result tp_video2_add_window_rects_impl(void *self, const void *ws_session, const void *screen_device,
                                          const void *window, const struct tp_rect *extent,
                                          const struct tp_rect *clip) {
    (void)screen_device;
    struct tp_video *v = tp_video_of(self);
    struct tp_video_window *w;
    /* A window already in the list is refused here, before its rectangles are touched, so it keeps
       its present geometry. */
    int err = tp_video_add_window(v, ws_session, window, &w);
    if (err != 0) {
        return TP_LEAVE(err);
    }
    w->extent = *extent;
    w->clip = *clip;
    w->has_extent = w->has_clip = 1;
    err = tp_video_configure_window(v, w);
    if (err != 0) {
        /* Takes back the registration made above, so a refused geometry leaves no trace and the
           window can be added again. This frees w. */
        tp_video_remove_window(v, w);
    }
    return tp_leave_if_error(err);
}

static struct tp_video_window *window_of(void *self, const void *window) {
    return tp_video_find_window(tp_video_of(self), window);
}

/* SetVideoExtentL and SetWindowClipRectL of a window added before. */
static tp_result set_window_rect(void *self, const void *window, const struct tp_rect *r, int clip) {
    /* Changes one rectangle and keeps the other, then sends both. With only a clip of
       {10,10,110,90} set, the core gets it as extent too; once an extent of {0,0,320,240} is set,
       the core gets that extent with the same clip. */
    struct tp_video_window *w = window_of(self, window);
    if (!w) {
        return TP_LEAVE(tp_err_not_found);
    }
    if (clip) {
        w->clip = *r;
        w->has_clip = 1;
    } else {
        w->extent = *r;
        w->has_extent = 1;
    }
    return tp_leave_if_error(tp_video_configure_window(tp_video_of(self), w));
}

tp_result tp_video2_set_extent_impl(void *self, const void *window, const struct tp_rect *extent) {
    return set_window_rect(self, window, extent, 0);
}

tp_result tp_video2_set_clip_impl(void *self, const void *window, const struct tp_rect *clip) {
    return set_window_rect(self, window, clip, 1);
}

void tp_video2_remove_window(void *self, const void *window) {
    struct tp_video_window *w = window_of(self, window);
    /* An unknown window is ignored, as this call has no way to report an error. */
    if (w) {
        tp_video_remove_window(tp_video_of(self), w);
    }
}

/* SetRotationL(const RWindow&, TVideoRotation): quarter turns clockwise. */
tp_result tp_video2_set_rotation_impl(void *self, const void *window, int rotation) {
    struct tp_video_window *w = window_of(self, window);
    if (!w) {
        return TP_LEAVE(tp_err_not_found);
    }
    /* The core judges the rotation value, and the record changes only once it accepts, so the
       getter never returns a refused one. */
    if ((int)tp_dispatch(tp_row_video_window_rotation, tp_video_of(self)->handle, w->index, rotation) != 0) {
        return TP_LEAVE(tp_err_argument);
    }
    w->rotation = rotation;
    return TP_RESULT(0);
}

tp_result tp_video2_rotation_impl(void *self, const void *window) {
    struct tp_video_window *w = window_of(self, window);
    /* Before any rotation of its own, a window answers with the one the player had when it was
       added. */
    return w ? TP_RESULT(w->rotation) : TP_LEAVE(tp_err_not_found);
}

/* GetScaleFactorL(const RWindow&, TReal32&, TReal32&): the core scales the
 * picture into the extent, nothing else. */
void tp_video2_get_scale(void *self, const void *window, unsigned *width, unsigned *height) {
    (void)window;
    struct tp_video *v = tp_video_of(self);
    *width = v->scale_width;
    *height = v->scale_height;
}
