/* CCamera's vtable, which is the whole camera API (the phone's class
 * declares every member but its factories pure virtual), and the exported
 * functions that are no member of a camera object: the camera count, the
 * API version and the event records. Runs on the program's thread. */
#include "camera.h"

#include <patch/euser.h>
#include <patch/rows.h>

/* The functions of camera.c and capture.c in the slots of the phone's
 * class; the leaving ones through the wrappers of exports.S. */
void tp_camera_info(void);
void tp_camera_reserve(void);
void tp_camera_power_on(void);
void tp_camera_power_off(void);
void tp_camera_handle(void);
void tp_camera_set_zoom_l(void);
void tp_camera_zoom(void);
void tp_camera_set_digital_zoom_l(void);
void tp_camera_digital_zoom(void);
void tp_camera_set_contrast_l(void);
void tp_camera_contrast(void);
void tp_camera_set_brightness_l(void);
void tp_camera_brightness(void);
void tp_camera_set_flash_l(void);
void tp_camera_flash(void);
void tp_camera_set_exposure_l(void);
void tp_camera_exposure(void);
void tp_camera_set_white_balance_l(void);
void tp_camera_white_balance(void);
void tp_camera_not_supported_l(void);
void tp_camera_view_finder_bitmaps_l(void);
void tp_camera_view_finder_l(void);
void tp_camera_view_finder_active(void);
void tp_camera_set_mirror_l(void);
void tp_camera_mirror(void);
void tp_camera_prepare_capture_l(void);
void tp_camera_capture(void);
void tp_camera_capture_size(void);
void tp_camera_zero_size(void);
void tp_camera_zero_rate(void);
void tp_camera_set_jpeg_quality(void);
void tp_camera_jpeg_quality(void);

static const struct tp_type_info camera_type_info = {TP_NULL, "7CCamera"};

#define SLOT(f) (const void *)(f)
static const struct {
    int offset_to_top;
    const struct tp_type_info *type_info;
    const void *slots[52];
} camera_vtable = {
    0,
    &camera_type_info,
    {
        SLOT(tp_camera_destruct), SLOT(tp_camera_delete), SLOT(euser_base_extension), SLOT(tp_camera_info),
        SLOT(tp_camera_reserve), SLOT(tp_camera_release), SLOT(tp_camera_power_on), SLOT(tp_camera_power_off),
        SLOT(tp_camera_handle),
        /* 9 to 22: zoom, digital zoom, contrast, brightness, flash,
         * exposure, white balance, each set and read */
        SLOT(tp_camera_set_zoom_l), SLOT(tp_camera_zoom), SLOT(tp_camera_set_digital_zoom_l),
        SLOT(tp_camera_digital_zoom), SLOT(tp_camera_set_contrast_l), SLOT(tp_camera_contrast),
        SLOT(tp_camera_set_brightness_l), SLOT(tp_camera_brightness), SLOT(tp_camera_set_flash_l),
        SLOT(tp_camera_flash), SLOT(tp_camera_set_exposure_l), SLOT(tp_camera_exposure),
        SLOT(tp_camera_set_white_balance_l), SLOT(tp_camera_white_balance),
        /* 23 to 32: the direct view finder (not served), the bitmap one
         * and the one of a format (a clip rectangle is not applied: the
         * whole frame comes), stop, active, mirror set and read */
        SLOT(tp_camera_not_supported_l), SLOT(tp_camera_not_supported_l), SLOT(tp_camera_view_finder_bitmaps_l),
        SLOT(tp_camera_view_finder_bitmaps_l), SLOT(tp_camera_view_finder_l), SLOT(tp_camera_view_finder_l),
        SLOT(tp_camera_stop_view_finder), SLOT(tp_camera_view_finder_active), SLOT(tp_camera_set_mirror_l),
        SLOT(tp_camera_mirror),
        /* 33 to 37: prepare (a clipped capture is not served), capture,
         * cancel, the sizes */
        SLOT(tp_camera_prepare_capture_l), SLOT(tp_camera_not_supported_l), SLOT(tp_camera_capture),
        SLOT(tp_camera_cancel_capture), SLOT(tp_camera_capture_size),
        /* 38 to 48: video capture, which no row serves */
        SLOT(tp_camera_not_supported_l), SLOT(tp_camera_not_supported_l), SLOT(tp_nothing), SLOT(tp_nothing),
        SLOT(tp_null), SLOT(tp_camera_zero_size), SLOT(tp_camera_zero_rate), SLOT(tp_camera_zero_size),
        SLOT(tp_null), SLOT(tp_null), SLOT(tp_null),
        /* 49 to 51: JPEG quality set and read, custom interfaces (none) */
        SLOT(tp_camera_set_jpeg_quality), SLOT(tp_camera_jpeg_quality), SLOT(tp_null),
    },
};

const void *tp_camera_vtable(void) { return camera_vtable.slots; }

int tp_camera_count(void) { return (int)tp_dispatch(tp_row_camera_count); }

/* The newest API this library serves: MCameraObserver2 and New2L. */
int tp_camera_version(void) { return 2; }

/* TECAMEvent(TUid, TInt) and TECAMEvent(), both forms. */
unsigned *tp_camera_event_construct(unsigned *event, unsigned uid, int code) {
    event[0] = uid;
    event[1] = (unsigned)code;
    return event;
}
unsigned *tp_camera_event_construct_empty(unsigned *event) { return tp_camera_event_construct(event, 0, 0); }

/* TECAMEvent2: the event, the class it is (a value of this library: only
 * its own constructor writes it and only its own check reads it), a
 * reserved word and two parameters. */
#define EVENT2_CLASS 0xE1A700C2u
unsigned *tp_camera_event2_construct(unsigned *event, unsigned uid, int code, int parameter) {
    tp_camera_event_construct(event, uid, code);
    event[2] = EVENT2_CLASS;
    event[3] = event[4] = 0;
    event[5] = (unsigned)parameter;
    return event;
}
int tp_camera_event2_valid(const unsigned *event) { return event[2] == EVENT2_CLASS; }
unsigned tp_camera_event2_class(const unsigned *event) { return event[2]; }
