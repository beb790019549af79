/* CVideoPlayerUtility and CVideoPlayerUtility2 over one video player of the
 * core: the observer, the windows the picture goes to, and two active
 * objects of the program's thread that call the observer back there.
 *
 * MVideoPlayerUtilityObserver's slots: 0 open complete, 1 prepare complete,
 * 2 frame ready (never called: the core has no frame grabs), 3 play
 * complete, 4 event. The open and prepare results come at the scheduler's
 * next turn, in the order asked; the play-complete callback comes when the
 * core's player ends the clip (0, or KErrGeneral when the decoding failed),
 * never after a Stop or a Close.
 *
 * The rectangles reach the core as the program gives them: the core takes
 * a CVideoPlayerUtility's (version 1) as the screen's and places them where
 * the window is at each composition, a CVideoPlayerUtility2's as the
 * window's own.
 *
 * Threads: the program's thread only; the core completes the play notice's
 * request there. */
#pragma once

#include <patch/support.h>

/* TRect as the program lays it out, and as the core's rows read it. */
struct tp_rect {
    int left, top, right, bottom;
};

/* One window the picture goes to: the core's index for it, keyed by the
 * window's handle in the window server. */
struct tp_video_window {
    struct tp_video_window *next;
    unsigned ws_handle;
    int index;
    struct tp_rect extent;
    struct tp_rect clip;
    int has_extent;
    int has_clip;
    int rotation;
};

struct tp_video {
    /* Open and prepare results. */
    struct tp_active event;
    /* The core's notice of the clip's end. */
    struct tp_active done;
    void *observer;
    unsigned handle;
    int version;
    int opened;
    int open_pending;
    int open_result;
    int prepare_pending;
    int prepare_result;
    struct tp_video_window *windows;
    /* What the core does not keep, kept for the getters. */
    struct tp_rect crop;
    int rotation;
    int balance;
    int priority;
    int preference;
    unsigned scale_width;  /* TReal32 bits */
    unsigned scale_height; /* TReal32 bits */
    int antialias;
    unsigned frame_rate; /* TReal32 bits */
    int audio_enabled;
    int video_enabled;
    /* The play range handed to the core: start, end. */
    unsigned long long range[2];
    /* VideoFormatMimeType's answer: an empty TPtrC8. */
    struct {
        unsigned info;
        const void *data;
    } mime;
};

/* The objects the program holds: the phone's 12-byte layout, our body behind
 * the pointer at +8. */
struct tp_video_object {
    const void *vptr;
    const void *utility_vptr;
    struct tp_video *body;
};

static inline struct tp_video *tp_video_of(void *object) { return ((struct tp_video_object *)object)->body; }

/* The vtable of both classes: CBase's three slots (neither declares a
 * virtual function of its own), then MMMFClientUtility's six reserved ones. */
struct tp_video_vtable {
    int offset_to_top;
    const struct tp_type_info *type_info;
    const void *primary[3];
    int utility_offset_to_top;
    const struct tp_type_info *utility_type_info;
    const void *utility[6];
};

/* A new object of `version` 1 (CVideoPlayerUtility) or 2
 * (CVideoPlayerUtility2) with the vtable given, or the leave of NewL. */
tp_result tp_video_object_new(void *observer, int version, const struct tp_video_vtable *vtable);
void *tp_video_object_destruct(void *object);
void tp_video_object_delete(void *object);

/* The windows (windows.c). The window server's handle of a window the
 * program passes (RWindowBase: the handle first) and the session handle of
 * its RWsSession (after the client-class part's handle and buffer). */
unsigned tp_video_window_handle(const void *window);
unsigned tp_video_session_handle(const void *ws_session);
struct tp_video_window *tp_video_find_window(struct tp_video *v, const void *window);
/* Registers the window with the core; 0 or the error to leave with. */
int tp_video_add_window(struct tp_video *v, const void *ws_session, const void *window, struct tp_video_window **out);
void tp_video_remove_window(struct tp_video *v, struct tp_video_window *w);
/* Hands the window's extent and clip to the core; 0 or the error to leave
 * with. */
int tp_video_configure_window(struct tp_video *v, struct tp_video_window *w);
void tp_video_forget_windows(struct tp_video *v);
