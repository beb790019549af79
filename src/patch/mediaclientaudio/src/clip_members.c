/* The members CMdaAudioPlayerUtility and CMdaAudioRecorderUtility share:
 * each takes the object first, as its C++ symbol does, and serves both
 * classes' export or vtable slot. Runs on the program's thread. */
#include "clip.h"

#include <patch/euser.h>
#include <patch/rows.h>

int tp_clip_member_get_volume(void *self, int *volume) {
    *volume = (int)tp_dispatch(tp_row_player_volume, tp_clip_of(self)->handle);
    return tp_err_none;
}

/* The core's players take 0 to their maximum, which they have once a clip
 * is open. */
int tp_clip_member_set_volume(void *self, int volume) {
    return (int)tp_dispatch(tp_row_player_set_volume, tp_clip_of(self)->handle, volume);
}

int tp_clip_member_max_volume(void *self) {
    return (int)tp_dispatch(tp_row_player_max_volume, tp_clip_of(self)->handle);
}

int tp_clip_member_get_balance(void *self, int *balance) {
    *balance = (int)tp_dispatch(tp_row_player_balance, tp_clip_of(self)->handle);
    return tp_err_none;
}

int tp_clip_member_set_balance(void *self, int balance) {
    return (int)tp_dispatch(tp_row_player_set_balance, tp_clip_of(self)->handle, balance);
}

int tp_clip_member_get_position(void *self, unsigned long long *us) {
    return (int)tp_dispatch(tp_row_player_position, tp_clip_of(self)->handle, us);
}

void tp_clip_member_set_position(void *self, const unsigned long long *us) {
    tp_dispatch(tp_row_player_set_position, tp_clip_of(self)->handle, *us);
}

/* The trailing silence as the core takes it: the low word, then the high. */
void tp_clip_member_set_repeats(void *self, int count, const unsigned long long *silence) {
    tp_dispatch(tp_row_player_set_repeats, tp_clip_of(self)->handle, count, (unsigned)*silence,
        (unsigned)(*silence >> 32));
}

int tp_clip_member_duration_info(void *self, unsigned long long *us) {
    *us = tp_clip_of(self)->duration;
    return tp_duration_valid;
}

/* Asks for the count first, then for that many values. */
static tp_result supported_values(void *self, int kind, void *array) {
    const unsigned handle = tp_clip_of(self)->handle;
    const int count = (int)tp_dispatch(tp_row_player_supported_dest_values, handle, kind, TP_NULL, 0);
    if (count < 0) {
        return TP_LEAVE(count);
    }
    unsigned *values = TP_NULL;
    if (count > 0) {
        values = (unsigned *)tp_alloc((unsigned)count * sizeof *values);
        if (!values) {
            return TP_LEAVE(tp_err_no_memory);
        }
        tp_dispatch(tp_row_player_supported_dest_values, handle, kind, values, count);
    }
    euser_array_reset(array);
    int err = tp_err_none;
    for (int i = 0; i < count && err == tp_err_none; ++i) {
        err = euser_array_append(array, &values[i]);
    }
    tp_free(values);
    return tp_leave_if_error(err);
}

tp_result tp_clip_member_supported_rates_impl(void *self, void *array) { return supported_values(self, 0, array); }
tp_result tp_clip_member_supported_channels_impl(void *self, void *array) { return supported_values(self, 1, array); }
tp_result tp_clip_member_supported_bit_rates_impl(void *self, void *array) {
    return supported_values(self, 2, array);
}
tp_result tp_clip_member_supported_codecs_impl(void *self, void *array) { return supported_values(self, 3, array); }
