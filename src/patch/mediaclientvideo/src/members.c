/* The members of CVideoPlayerUtility that set and read what the player
 * does: volume, position, rotation, crop, and what the core keeps no record
 * of (balance, priority, scale, frame rate, the audio and video switches),
 * which is kept here so that the getters give back what was set. Each takes
 * the object first, as its C++ symbol does; the leaving ones are wrapped in
 * exports.S. A TReal32 travels in a core register as its bits. Runs on the
 * program's thread. */
#include "player.h"

#include <patch/euser.h>
#include <patch/rows.h>

tp_result tp_video_set_volume_impl(void *self, int volume) {
    const int err = (int)tp_dispatch(tp_row_video_set_volume, tp_video_of(self)->handle, volume);
    return err ? TP_LEAVE(tp_err_argument) : TP_RESULT(0);
}

int tp_video_volume(void *self) { return (int)tp_dispatch(tp_row_video_volume, tp_video_of(self)->handle); }
int tp_video_max_volume(void *self) { return (int)tp_dispatch(tp_row_video_max_volume, tp_video_of(self)->handle); }

tp_result tp_video_set_balance_impl(void *self, int balance) {
    if (balance < -100 || balance > 100) {
        return TP_LEAVE(tp_err_argument);
    }
    tp_video_of(self)->balance = balance;
    return TP_RESULT(0);
}

int tp_video_balance(void *self) { return tp_video_of(self)->balance; }

tp_result tp_video_set_position_impl(void *self, const unsigned long long *position) {
    struct tp_video *v = tp_video_of(self);
    if (!v->opened) {
        return TP_LEAVE(tp_err_not_ready);
    }
    return tp_leave_if_error((int)tp_dispatch(tp_row_video_set_position, v->handle, position));
}

/* DurationL and PositionL return a TTimeIntervalMicroSeconds in memory:
 * the result's address comes first, the object second. */
tp_result tp_video_duration_impl(unsigned long long *result, void *self) {
    *result = 0;
    return tp_leave_if_error((int)tp_dispatch(tp_row_video_duration, tp_video_of(self)->handle, result));
}

tp_result tp_video_position_impl(unsigned long long *result, void *self) {
    *result = 0;
    return tp_leave_if_error((int)tp_dispatch(tp_row_video_position, tp_video_of(self)->handle, result));
}

/* VideoFrameSizeL(TSize&): KErrNotReady until the clip is open. */
tp_result tp_video_frame_size_impl(void *self, int *size) {
    return tp_leave_if_error((int)tp_dispatch(tp_row_video_frame_size, tp_video_of(self)->handle, size));
}

/* SetRotationL(TVideoRotation): quarter turns clockwise, every window. */
tp_result tp_video_set_rotation_impl(void *self, int rotation) {
    struct tp_video *v = tp_video_of(self);
    if (rotation < 0 || rotation > 3) {
        return TP_LEAVE(tp_err_argument);
    }
    tp_dispatch(tp_row_video_set_rotation, v->handle, rotation);
    v->rotation = rotation;
    for (struct tp_video_window *w = v->windows; w; w = w->next) {
        w->rotation = rotation;
    }
    return TP_RESULT(0);
}

int tp_video_rotation(void *self) { return tp_video_of(self)->rotation; }

tp_result tp_video_set_crop_impl(void *self, const struct tp_rect *crop) {
    struct tp_video *v = tp_video_of(self);
    if ((int)tp_dispatch(tp_row_video_set_crop, v->handle, crop) != 0) {
        return TP_LEAVE(tp_err_argument);
    }
    v->crop = *crop;
    return TP_RESULT(0);
}

void tp_video_get_crop(void *self, struct tp_rect *crop) { *crop = tp_video_of(self)->crop; }

void tp_video_set_priority(void *self, int priority, int preference) {
    struct tp_video *v = tp_video_of(self);
    v->priority = priority;
    v->preference = preference;
}

void tp_video_get_priority(void *self, int *priority, int *preference) {
    struct tp_video *v = tp_video_of(self);
    *priority = v->priority;
    *preference = v->preference;
}

void tp_video_set_scale(void *self, unsigned width, unsigned height, int antialias) {
    struct tp_video *v = tp_video_of(self);
    v->scale_width = width;
    v->scale_height = height;
    v->antialias = antialias;
}

void tp_video_get_scale(void *self, unsigned *width, unsigned *height, int *antialias) {
    struct tp_video *v = tp_video_of(self);
    *width = v->scale_width;
    *height = v->scale_height;
    *antialias = v->antialias;
}

void tp_video_set_frame_rate(void *self, unsigned rate) { tp_video_of(self)->frame_rate = rate; }
unsigned tp_video_frame_rate(void *self) { return tp_video_of(self)->frame_rate; }

void tp_video_set_audio_enabled(void *self, int on) { tp_video_of(self)->audio_enabled = on != 0; }
int tp_video_audio_enabled(void *self) { return tp_video_of(self)->audio_enabled; }
void tp_video_set_video_enabled(void *self, int on) { tp_video_of(self)->video_enabled = on != 0; }
int tp_video_video_enabled(void *self) { return tp_video_of(self)->video_enabled; }

/* The core plays at the clip's own speed only. */
tp_result tp_video_set_play_velocity_impl(void *self, int velocity) {
    (void)self;
    return velocity == 100 ? TP_RESULT(0) : TP_LEAVE(tp_err_not_supported);
}
int tp_video_play_velocity(void *self) {
    (void)self;
    return 100;
}

/* A clip on a drive is all there from its open. */
void tp_video_loading_progress(void *self, int *percent) {
    (void)self;
    *percent = 100;
}

const void *tp_video_mime_type(void *self) { return &tp_video_of(self)->mime; }

/* CustomCommandAsync, without and with data back: the core's player takes
 * no custom commands. */
static void refuse(struct tp_request_status *status) {
    status->code = TP_REQUEST_PENDING;
    euser_request_complete(&status, tp_err_not_supported);
}
void tp_video_custom_async(void *self, const void *destination, int function, const void *data1, const void *data2,
                           struct tp_request_status *status) {
    (void)self, (void)destination, (void)function, (void)data1, (void)data2;
    refuse(status);
}
void tp_video_custom_async_from(void *self, const void *destination, int function, const void *data1,
                                const void *data2, void *data_from, struct tp_request_status *status) {
    (void)self, (void)destination, (void)function, (void)data1, (void)data2, (void)data_from;
    refuse(status);
}

tp_result tp_video_not_supported_impl(void) { return TP_LEAVE(tp_err_not_supported); }
tp_result tp_video_not_found_impl(void) { return TP_LEAVE(tp_err_not_found); }
