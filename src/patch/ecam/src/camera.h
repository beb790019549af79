/* CCamera over one camera of the core: the observer (MCameraObserver or
 * MCameraObserver2), the settings the program made, and three active
 * objects of the program's thread that call the observer back there.
 *
 * MCameraObserver's slots: 0 reserve complete, 1 power-on complete, 2 view
 * finder frame (a CFbsBitmap, which this library cannot make: the bitmap
 * view finders leave with KErrNotSupported), 3 image ready (no bitmap, the
 * data in an HBufC8 the program then owns), 4 frame buffer (video, which no
 * row serves). MCameraObserver2's: 0 an event (reserve and power-on
 * complete), 1 a view finder frame, 2 an image, 3 a video buffer; frames and
 * images come in an MCameraBuffer the program releases.
 *
 * A camera the core could not make (no camera at that index) is still an
 * object: its reserve and power-on complete with the core's answer, and
 * what needs the camera leaves with it.
 *
 * Threads: the program's thread only; the core completes the requests of
 * captures and view finder frames there. */
#pragma once

#include <patch/support.h>

/* CCamera::TFormat values this library names. */
enum {
    tp_format_jpeg = 0x10,
    tp_format_exif = 0x20,
    tp_format_bitmap_4k = 0x40,
    tp_format_bitmap_64k = 0x80,
    tp_format_bitmap_16m = 0x100,
    tp_format_bitmap_16mu = 0x10000,
};

/* TCameraInfo as the core fills it, read by word. */
enum {
    tp_info_options = 3,
    tp_info_flash_modes = 4,
    tp_info_exposure_modes = 5,
    tp_info_white_balance_modes = 6,
    tp_info_min_zoom = 7,
    tp_info_max_zoom = 8,
    tp_info_max_digital_zoom = 9,
    tp_info_words = 20,
};

struct tp_camera {
    const void *vptr;
    /* Reserve, power-on and capture results that no request of the core
     * brings. */
    struct tp_active event;
    /* A capture's request. */
    struct tp_active still;
    /* The view finder's next frame. */
    struct tp_active frames;
    void *observer;
    int observer_version;
    /* The core's camera, 0 when it made none; then `made` is its answer. */
    unsigned handle;
    int made;
    unsigned info[tp_info_words];
    int reserved;
    int powered;
    int reserve_pending;
    int reserve_result;
    int power_pending;
    int power_result;
    int image_error_pending;
    int image_error;
    /* The capture PrepareImageCaptureL set up. */
    int prepared;
    int capture_format;
    int capture_size_index;
    int capture_cancelled;
    int viewfinder_active;
    int viewfinder_size[2];
    /* Settings the program made. */
    int zoom;
    int digital_zoom;
    int contrast;
    int brightness;
    int flash;
    int exposure;
    int white_balance;
    int mirror;
    int jpeg_quality;
    /* MCameraObserver2::HandleEvent's argument: a TECAMEvent2's room. */
    unsigned event_record[6];
};

/* An image or view finder frame handed to an MCameraObserver2: the
 * MCameraBuffer layout (vptr, first frame's index, elapsed time), then the
 * descriptor DataL answers with over the bytes that follow. */
struct tp_camera_buffer {
    const void *vptr;
    int first_frame;
    unsigned long long elapsed;
    struct {
        unsigned info;
        const unsigned char *data;
    } des;
    int size;
};

/* A buffer of `size` bytes (null when the heap has no room); what the
 * program releases. */
struct tp_camera_buffer *tp_camera_buffer_new(int size);
static inline unsigned char *tp_camera_buffer_bytes(struct tp_camera_buffer *b) {
    return (unsigned char *)(b + 1);
}

/* Calls into the observer that tp_observer_call_* does not cover, from the
 * RunL of `a` as they do. */
static inline void tp_camera_call_ptr(struct tp_active *a, void *observer, unsigned slot, const void *what) {
    tp_active_call_back(a, observer, slot, (unsigned)what, 0, 0);
}
static inline void tp_camera_call_ref_int(struct tp_active *a, void *observer, unsigned slot, const void *ref,
    int code) {
    tp_active_call_back(a, observer, slot, (unsigned)ref, (unsigned)code, 0);
}

/* The object's pieces (camera.c, capture.c): its vtable's slots, from
 * the complete-object destructor on. */
const void *tp_camera_vtable(void);
void *tp_camera_destruct(void *self);
void tp_camera_delete(void *self);
void tp_camera_release(void *self);
void tp_camera_post_event(struct tp_camera *c);
void tp_camera_event_run(struct tp_active *a, int code);
void tp_camera_still_run(struct tp_active *a, int code);
void tp_camera_frames_run(struct tp_active *a, int code);
void tp_camera_frames_cancel(struct tp_active *a);
void tp_camera_stop_view_finder(void *self);
void tp_camera_cancel_capture(void *self);
/* The image error a capture reports without the core (event object). */
void tp_camera_report_image_error(struct tp_camera *c, int code);
/* An image (an HBufC8, or an MCameraBuffer for an MCameraObserver2) or its
 * error to the observer, from the RunL of `a`. */
void tp_camera_image_ready(struct tp_active *a, struct tp_camera *c, void *image, int code);
