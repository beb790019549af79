/* What a camera takes: still images (an HBufC8 for an MCameraObserver, an
 * MCameraBuffer for an MCameraObserver2) and view finder frames (an
 * MCameraBuffer each, for an MCameraObserver2). The core keeps the latest
 * still image and a stack of the newest view finder frames; each request's
 * completion is read out of it here. Runs on the program's thread. */
#include "camera.h"

#include <patch/euser.h>
#include <patch/rows.h>

enum { slot_image_ready = 3 };
enum { slot_view_finder_ready = 1, slot_image_buffer_ready = 2 };
/* TDisplayMode of the view finder frames the core makes. */
enum { display_mode_64k = 7, display_mode_16mu = 11 };
/* The core keeps at most five view finder frames. */
enum { max_stored_frames = 5 };

static int bitmap_format(int format) {
    return format == tp_format_bitmap_4k || format == tp_format_bitmap_64k || format == tp_format_bitmap_16m ||
           format == tp_format_bitmap_16mu;
}

/* MCameraBuffer's slots. */
static int buffer_frames(struct tp_camera_buffer *b) {
    (void)b;
    return 1;
}
tp_result tp_camera_buffer_data_impl(struct tp_camera_buffer *b, int frame) {
    return frame == 0 ? TP_RESULT(&b->des) : TP_LEAVE(tp_err_argument);
}
static int buffer_frame_size(struct tp_camera_buffer *b, int frame) { return frame == 0 ? b->size : 0; }
static void buffer_release(struct tp_camera_buffer *b) { tp_free(b); }
/* BitmapL, ChunkL and ChunkOffsetL: the bytes are on the program's heap. */
tp_result tp_camera_not_supported_impl(void) { return TP_LEAVE(tp_err_not_supported); }
void tp_camera_buffer_data_l(void);
void tp_camera_not_supported_l(void);

static const void *const buffer_slots[] = {
    (const void *)buffer_frames,      (const void *)tp_camera_buffer_data_l,   (const void *)tp_camera_not_supported_l,
    (const void *)tp_camera_not_supported_l, (const void *)tp_camera_not_supported_l, (const void *)buffer_frame_size,
    (const void *)buffer_release,
};

struct tp_camera_buffer *tp_camera_buffer_new(int size) {
    struct tp_camera_buffer *b = (struct tp_camera_buffer *)tp_alloc(sizeof *b + (unsigned)size);
    if (!b) {
        return TP_NULL;
    }
    b->vptr = buffer_slots;
    b->des.info = (1u << 28) | (unsigned)size;
    b->des.data = tp_camera_buffer_bytes(b);
    b->size = size;
    return b;
}

/* The core's newest image or frame: its size first, then its bytes into
 * `to` (null: only the size). */
static int receive(struct tp_camera *c, int viewfinder, unsigned char *to, int room) {
    int length = room;
    tp_dispatch(tp_row_camera_receive_image, c->handle, &length, to, viewfinder);
    return length;
}

/* PrepareImageCaptureL(TFormat, TInt size index). */
tp_result tp_camera_prepare_capture_impl(struct tp_camera *c, int format, int size_index) {
    if (!c->handle) {
        return TP_LEAVE(c->made);
    }
    /* An MCameraObserver takes bitmaps only as CFbsBitmap objects. */
    if (c->observer_version == 1 && bitmap_format(format)) {
        return TP_LEAVE(tp_err_not_supported);
    }
    int size[2];
    const int err = (int)tp_dispatch(tp_row_camera_still_size, c->handle, format, size_index, size);
    if (err != 0) {
        return TP_LEAVE(err);
    }
    c->prepared = 1;
    c->capture_format = format;
    c->capture_size_index = size_index;
    return TP_RESULT(0);
}

void tp_camera_capture(struct tp_camera *c) {
    if (!c->prepared) {
        tp_camera_report_image_error(c, tp_err_not_ready);
        return;
    }
    if (tp_active_is_active(&c->still)) {
        tp_camera_report_image_error(c, tp_err_in_use);
        return;
    }
    c->capture_cancelled = 0;
    struct tp_request_status *status = tp_active_arm(&c->still);
    const int err = (int)tp_dispatch(tp_row_camera_take_image, c->handle, c->capture_size_index, c->capture_format,
                                     TP_NULL, status);
    if (err != 0) {
        euser_request_complete(&status, err);
    }
}

void tp_camera_cancel_capture(void *self) {
    struct tp_camera *c = (struct tp_camera *)self;
    /* The core cannot take the request back: its image is dropped. */
    if (tp_active_is_active(&c->still)) {
        c->capture_cancelled = 1;
    }
}

void tp_camera_image_ready(struct tp_active *a, struct tp_camera *c, void *data, int code) {
    if (c->observer_version == 1) {
        /* ImageReady(CFbsBitmap*, HBufC8*, TInt): no bitmap. */
        tp_active_call_back(a, c->observer, slot_image_ready, 0, (unsigned)data, (unsigned)code);
    } else {
        tp_camera_call_ref_int(a, c->observer, slot_image_buffer_ready, data, code);
    }
}

void tp_camera_still_run(struct tp_active *a, int code) {
    struct tp_camera *c = (struct tp_camera *)a->owner;
    if (c->capture_cancelled) {
        c->capture_cancelled = 0;
        return;
    }
    if (code != 0) {
        tp_camera_report_image_error(c, code);
        return;
    }
    const int size = receive(c, 0, TP_NULL, 0);
    void *image;
    unsigned char *bytes;
    if (c->observer_version == 1) {
        /* An HBufC8: the length word, then the bytes; the program deletes
         * it, which frees it from its heap. */
        unsigned *h = (unsigned *)tp_alloc(4u + (unsigned)size);
        image = h;
        bytes = h ? (unsigned char *)(h + 1) : TP_NULL;
    } else {
        struct tp_camera_buffer *b = tp_camera_buffer_new(size);
        image = b;
        bytes = b ? tp_camera_buffer_bytes(b) : TP_NULL;
    }
    if (!image) {
        tp_camera_report_image_error(c, tp_err_no_memory);
        return;
    }
    const int got = size > 0 ? receive(c, 0, bytes, size) : 0;
    if (c->observer_version == 1) {
        *(unsigned *)image = (unsigned)got;
    } else {
        ((struct tp_camera_buffer *)image)->size = got;
        ((struct tp_camera_buffer *)image)->des.info = (1u << 28) | (unsigned)got;
    }
    tp_camera_image_ready(a, c, image, tp_err_none);
}

/* EnumerateCaptureSizes(TSize&, TInt, TFormat): 0 x 0 where the camera has
 * no such size. */
void tp_camera_capture_size(struct tp_camera *c, int *size, int index, int format) {
    size[0] = size[1] = 0;
    if (c->handle &&
        (int)tp_dispatch(tp_row_camera_still_size, c->handle, format, index, size) != 0) {
        size[0] = size[1] = 0;
    }
}

/* StartViewFinderL(TFormat, TSize&) and its bitmap form, for an
 * MCameraObserver2: frames of 64K colours or of 32-bit colour. */
static tp_result start_view_finder(struct tp_camera *c, int format, const int *size) {
    int mode;
    if (c->observer_version != 2) {
        return TP_LEAVE(tp_err_not_supported);
    }
    if (format == tp_format_bitmap_64k) {
        mode = display_mode_64k;
    } else if (format == tp_format_bitmap_16mu) {
        mode = display_mode_16mu;
    } else {
        return TP_LEAVE(tp_err_not_supported);
    }
    if (!c->handle) {
        return TP_LEAVE(c->made);
    }
    if (!c->powered) {
        return TP_LEAVE(tp_err_not_ready);
    }
    tp_camera_stop_view_finder(c);
    c->viewfinder_size[0] = size[0];
    c->viewfinder_size[1] = size[1];
    struct tp_request_status *status = tp_active_arm(&c->frames);
    const int err = (int)tp_dispatch(tp_row_camera_start_viewfinder, c->handle, c->viewfinder_size, mode, status);
    if (err != 0) {
        /* Not recorded by the core: the object's own request ends it. */
        euser_request_complete(&status, err);
        return TP_LEAVE(err);
    }
    c->viewfinder_active = 1;
    return TP_RESULT(0);
}

tp_result tp_camera_view_finder_impl(struct tp_camera *c, int format, const int *size) {
    return start_view_finder(c, format, size);
}
tp_result tp_camera_view_finder_bitmaps_impl(struct tp_camera *c, const int *size) {
    return start_view_finder(c, tp_format_bitmap_16mu, size);
}

void tp_camera_frames_cancel(struct tp_active *a) {
    struct tp_camera *c = (struct tp_camera *)a->owner;
    tp_dispatch(tp_row_camera_stop_viewfinder, c->handle);
}

void tp_camera_stop_view_finder(void *self) {
    struct tp_camera *c = (struct tp_camera *)self;
    if (!c->viewfinder_active) {
        return;
    }
    c->viewfinder_active = 0;
    if (tp_active_is_active(&c->frames)) {
        tp_active_cancel(&c->frames);
    } else {
        tp_dispatch(tp_row_camera_stop_viewfinder, c->handle);
    }
}

int tp_camera_view_finder_active(struct tp_camera *c) { return c->viewfinder_active; }

/* The newest frame goes to the observer; the older ones the core kept
 * meanwhile are dropped, so that the next one shown is newer still. */
void tp_camera_frames_run(struct tp_active *a, int code) {
    struct tp_camera *c = (struct tp_camera *)a->owner;
    if (!c->viewfinder_active || code == tp_err_cancel) {
        return;
    }
    if (code != 0) {
        c->viewfinder_active = 0;
        tp_dispatch(tp_row_camera_stop_viewfinder, c->handle);
        struct tp_camera_buffer *empty = tp_camera_buffer_new(0);
        if (empty) {
            tp_camera_call_ref_int(a, c->observer, slot_view_finder_ready, empty, code);
        }
        return;
    }
    const int size = receive(c, 1, TP_NULL, 0);
    struct tp_camera_buffer *b = size > 0 ? tp_camera_buffer_new(size) : TP_NULL;
    if (b) {
        b->size = receive(c, 1, tp_camera_buffer_bytes(b), size);
        b->des.info = (1u << 28) | (unsigned)b->size;
    }
    unsigned char scratch[4];
    for (int i = 0; i < max_stored_frames && receive(c, 1, scratch, sizeof scratch) > 0; ++i) {
    }
    tp_dispatch(tp_row_camera_next_viewfinder_frame, c->handle, tp_active_arm(&c->frames));
    if (b) {
        tp_camera_call_ref_int(a, c->observer, slot_view_finder_ready, b, tp_err_none);
    }
}

/* What no row serves: the direct view finder (drawn by the camera into a
 * window) and video capture. */
void tp_camera_zero_size(struct tp_camera *c, int *size) {
    (void)c;
    size[0] = size[1] = 0;
}
void tp_camera_zero_rate(struct tp_camera *c, unsigned *rate) {
    (void)c;
    *rate = 0;
}
