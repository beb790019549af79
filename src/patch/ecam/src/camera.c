/* CCamera over the camera rows (see camera.h): making and deleting the
 * object, reserving and powering the camera with their callbacks, its
 * description and the settings a program makes. The vtable is the whole
 * camera API: every slot is one of the functions here or in capture.c. Runs
 * on the program's thread. */
#include "camera.h"

#include <patch/euser.h>
#include <patch/rows.h>

enum { reserve_complete_event = 0x101F7D3B, power_on_complete_event = 0x101F7D3C };
enum { slot_reserve_complete = 0, slot_power_on_complete = 1 };
enum { slot_handle_event = 0 };
/* TCameraInfo's options: the settings that need the camera's support. */
enum { mirror_supported = 0x10, contrast_supported = 0x20, brightness_supported = 0x40 };
enum { exposure_night = 0x1 };
/* The host camera's night mode, as the core's camera server sets it. */
enum { parameter_night_mode = 5 };

/* A new object with its settings at their defaults, before the core is
 * asked for its camera. */
static struct tp_camera *camera_new(void *observer, int observer_version) {
    struct tp_camera *c = (struct tp_camera *)tp_alloc(sizeof *c);
    if (!c) {
        return TP_NULL;
    }
    c->vptr = tp_camera_vtable();
    c->observer = observer;
    c->observer_version = observer_version;
    c->jpeg_quality = 90;
    tp_active_init(&c->event, 0, tp_camera_event_run, TP_NULL, c);
    tp_active_init(&c->still, 0, tp_camera_still_run, TP_NULL, c);
    tp_active_init(&c->frames, 0, tp_camera_frames_run, tp_camera_frames_cancel, c);
    return c;
}

/* NewL, New2L (the same for this library) and their duplicates: a negative
 * index leaves with the core's KErrArgument, a handle the core does not know
 * with its KErrBadHandle; an index without a camera makes an object whose
 * reserve reports that. */
static tp_result make(void *observer, int observer_version, int index, int duplicate) {
    struct tp_camera *c = camera_new(observer, observer_version);
    if (!c) {
        return TP_LEAVE(tp_err_no_memory);
    }
    const int answer = duplicate ? (int)tp_dispatch(tp_row_camera_duplicate, (unsigned)index, c->info)
                                 : (int)tp_dispatch(tp_row_camera_create, index, c->info);
    if (answer == tp_err_argument || (duplicate && answer < 0)) {
        tp_camera_delete(c);
        return TP_LEAVE(answer);
    }
    if (answer > 0) {
        c->handle = (unsigned)answer;
    } else {
        c->made = answer ? answer : tp_err_general;
    }
    return TP_RESULT(c);
}

tp_result tp_camera_new_impl(void *observer, int index) { return make(observer, 1, index, 0); }
tp_result tp_camera_new2_impl(void *observer, int index) { return make(observer, 2, index, 0); }
tp_result tp_camera_duplicate_impl(void *observer, int handle) { return make(observer, 1, handle, 1); }
tp_result tp_camera_duplicate2_impl(void *observer, int handle) { return make(observer, 2, handle, 1); }

void *tp_camera_destruct(void *self) {
    struct tp_camera *c = (struct tp_camera *)self;
    tp_camera_release(self);
    tp_active_destroy(&c->frames);
    /* A capture in flight ends before the object: the core still writes
     * the request's status. */
    tp_active_destroy(&c->still);
    tp_active_destroy(&c->event);
    return c;
}

void tp_camera_delete(void *self) { tp_free(tp_camera_destruct(self)); }

void tp_camera_post_event(struct tp_camera *c) {
    if (!tp_active_is_active(&c->event)) {
        tp_active_complete_now(&c->event, 0);
    }
}

static void handle_event(struct tp_camera *c, unsigned uid, int code) {
    c->event_record[0] = uid;
    c->event_record[1] = (unsigned)code;
    for (int i = 2; i < 6; ++i) {
        c->event_record[i] = 0;
    }
    tp_camera_call_ptr(&c->event, c->observer, slot_handle_event, c->event_record);
}

void tp_camera_report_image_error(struct tp_camera *c, int code) {
    c->image_error_pending = 1;
    c->image_error = code;
    tp_camera_post_event(c);
}

static int more_events(const struct tp_camera *c) {
    return c->reserve_pending || c->power_pending || c->image_error_pending;
}

/* A reserve or power-on result, as the observer's kind takes it. */
static void completed(struct tp_camera *c, unsigned slot, unsigned event, int code) {
    if (c->observer_version == 1) {
        tp_observer_call_int(&c->event, c->observer, slot, code);
    } else {
        handle_event(c, event, code);
    }
}

/* One pending result a turn, in the order asked; settled before the
 * observer runs, which may ask for more or delete the camera. */
void tp_camera_event_run(struct tp_active *a, int code) {
    (void)code;
    struct tp_camera *c = (struct tp_camera *)a->owner;
    if (c->reserve_pending) {
        c->reserve_pending = 0;
        if (more_events(c)) {
            tp_camera_post_event(c);
        }
        completed(c, slot_reserve_complete, reserve_complete_event, c->reserve_result);
    } else if (c->power_pending) {
        c->power_pending = 0;
        if (more_events(c)) {
            tp_camera_post_event(c);
        }
        completed(c, slot_power_on_complete, power_on_complete_event, c->power_result);
    } else if (c->image_error_pending) {
        c->image_error_pending = 0;
        /* No image: an MCameraObserver2 gets an empty buffer, which it
         * releases as any other. */
        struct tp_camera_buffer *empty = c->observer_version == 2 ? tp_camera_buffer_new(0) : TP_NULL;
        if (c->observer_version == 1 || empty) {
            tp_camera_image_ready(a, c, empty, c->image_error);
        }
    }
}

void tp_camera_reserve(void *self) {
    struct tp_camera *c = (struct tp_camera *)self;
    int result = c->made;
    if (c->handle) {
        /* Reserved already: the camera stays this object's. */
        result = c->reserved ? tp_err_none : (int)tp_dispatch(tp_row_camera_claim, c->handle);
    }
    c->reserved = result == 0;
    c->reserve_pending = 1;
    c->reserve_result = result;
    tp_camera_post_event(c);
}

void tp_camera_power_on(void *self) {
    struct tp_camera *c = (struct tp_camera *)self;
    int result = c->made;
    if (c->handle) {
        result = c->reserved ? (int)tp_dispatch(tp_row_camera_power_on, c->handle) : tp_err_not_ready;
    }
    c->powered = result == 0;
    c->power_pending = 1;
    c->power_result = result;
    tp_camera_post_event(c);
}

void tp_camera_power_off(void *self) {
    struct tp_camera *c = (struct tp_camera *)self;
    tp_camera_stop_view_finder(self);
    if (c->powered) {
        tp_dispatch(tp_row_camera_power_off, c->handle);
        c->powered = 0;
    }
}

void tp_camera_release(void *self) {
    struct tp_camera *c = (struct tp_camera *)self;
    tp_camera_power_off(self);
    tp_camera_cancel_capture(self);
    c->prepared = 0;
    if (c->reserved) {
        tp_dispatch(tp_row_camera_release, c->handle);
        c->reserved = 0;
    }
}

int tp_camera_handle(void *self) { return (int)((struct tp_camera *)self)->handle; }

void tp_camera_info(void *self, unsigned *info) {
    const struct tp_camera *c = (const struct tp_camera *)self;
    for (int i = 0; i < tp_info_words; ++i) {
        info[i] = c->info[i];
    }
}

/* The settings: each one the camera's description allows, else
 * KErrNotSupported. */
static int within(int value, int low, int high) { return value >= low && value <= high; }
static int mode_allowed(unsigned modes, int mode) { return mode == 0 || ((unsigned)mode & ~modes) == 0; }
static tp_result keep(int allowed, int *setting, int value) {
    if (!allowed) {
        return TP_LEAVE(tp_err_not_supported);
    }
    *setting = value;
    return TP_RESULT(0);
}

tp_result tp_camera_set_zoom_impl(struct tp_camera *c, int zoom) {
    return keep(within(zoom, (int)c->info[tp_info_min_zoom], (int)c->info[tp_info_max_zoom]), &c->zoom, zoom);
}
int tp_camera_zoom(struct tp_camera *c) { return c->zoom; }

tp_result tp_camera_set_digital_zoom_impl(struct tp_camera *c, int zoom) {
    return keep(within(zoom, 0, (int)c->info[tp_info_max_digital_zoom]), &c->digital_zoom, zoom);
}
int tp_camera_digital_zoom(struct tp_camera *c) { return c->digital_zoom; }

tp_result tp_camera_set_contrast_impl(struct tp_camera *c, int contrast) {
    return keep((c->info[tp_info_options] & contrast_supported) != 0, &c->contrast, contrast);
}
int tp_camera_contrast(struct tp_camera *c) { return c->contrast; }

tp_result tp_camera_set_brightness_impl(struct tp_camera *c, int brightness) {
    return keep((c->info[tp_info_options] & brightness_supported) != 0, &c->brightness, brightness);
}
int tp_camera_brightness(struct tp_camera *c) { return c->brightness; }

tp_result tp_camera_set_flash_impl(struct tp_camera *c, int flash) {
    return keep(mode_allowed(c->info[tp_info_flash_modes], flash), &c->flash, flash);
}
int tp_camera_flash(struct tp_camera *c) { return c->flash; }

/* The night exposure is the one the host camera takes a parameter for. */
tp_result tp_camera_set_exposure_impl(struct tp_camera *c, int exposure) {
    const int was_night = c->exposure == exposure_night;
    const tp_result kept = keep(mode_allowed(c->info[tp_info_exposure_modes], exposure), &c->exposure, exposure);
    if (!(kept >> 32) && c->handle && was_night != (exposure == exposure_night)) {
        tp_dispatch(tp_row_camera_set_parameter, c->handle, parameter_night_mode, exposure == exposure_night);
    }
    return kept;
}
int tp_camera_exposure(struct tp_camera *c) { return c->exposure; }

tp_result tp_camera_set_white_balance_impl(struct tp_camera *c, int balance) {
    return keep(mode_allowed(c->info[tp_info_white_balance_modes], balance), &c->white_balance, balance);
}
int tp_camera_white_balance(struct tp_camera *c) { return c->white_balance; }

tp_result tp_camera_set_mirror_impl(struct tp_camera *c, int mirror) {
    return keep((c->info[tp_info_options] & mirror_supported) != 0, &c->mirror, mirror != 0);
}
int tp_camera_mirror(struct tp_camera *c) { return c->mirror; }

void tp_camera_set_jpeg_quality(struct tp_camera *c, int quality) {
    c->jpeg_quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
}
int tp_camera_jpeg_quality(struct tp_camera *c) { return c->jpeg_quality; }
