/* CMdaAudioRecorderUtility's vtable, NewL and the members that only ask
 * the core: the clip's destination format, the opens with format UIDs, the
 * gain and the recording balance, which the core keeps no setting for.
 * Runs on the program's thread. */
#include "recorder.h"

#include <patch/euser.h>
#include <patch/rows.h>

#define MAX_GAIN 10

static void recorder_delete(void *self) { tp_free(tp_recorder_destruct(self)); }
static int state(void *self) { return tp_recorder_of(self)->state; }
static const unsigned long long *record_time_available(void *self) { return &tp_recorder_of(self)->record_time; }
static int max_gain(void *self) {
    (void)self;
    return MAX_GAIN;
}
/* The core records at full gain; the program's setting is kept. */
static void set_gain(void *self, int gain) {
    tp_recorder_of(self)->gain = gain < 0 ? 0 : gain > MAX_GAIN ? MAX_GAIN : gain;
}

static const struct tp_type_info type_info = {TP_NULL, "24CMdaAudioRecorderUtility"};

/* CMdaAudioClipUtility's slots, then the recorder's. */
static const TP_CLIENT_VTABLE(30) vtable = {
    0,
    &type_info,
    {
        (const void *)tp_recorder_destruct,
        (const void *)recorder_delete,
        (const void *)euser_base_extension,
        (const void *)state,
        (const void *)tp_recorder_close,
        (const void *)tp_recorder_play_l,
        (const void *)tp_recorder_record_l,
        (const void *)tp_recorder_stop,
        (const void *)tp_leave_not_supported_l, /* CropL */
        (const void *)tp_clip_member_set_position,
        (const void *)tp_recorder_position,
        (const void *)record_time_available,
        (const void *)tp_recorder_duration,
        (const void *)tp_nothing, /* SetPlayWindow: the core plays whole clips */
        (const void *)tp_nothing, /* ClearPlayWindow */
        (const void *)tp_clip_member_set_repeats,
        (const void *)tp_leave_not_supported_l, /* TypeL */
        (const void *)tp_nothing, /* SetMaxWriteLength: the core writes until the disk is full */
        (const void *)tp_leave_not_supported_l, /* CropFromBeginningL */
        (const void *)tp_nothing,
        (const void *)tp_nothing,
        (const void *)tp_recorder_open_file,
        (const void *)tp_recorder_open_buffer, /* OpenDesL(const TDesC8&) */
        (const void *)tp_recorder_open_other,  /* OpenL: clip locations and packages */
        (const void *)tp_nothing,              /* SetAudioDeviceMode: the host has one device */
        (const void *)tp_clip_member_max_volume,
        (const void *)max_gain,
        (const void *)tp_clip_member_set_volume,
        (const void *)set_gain,
        (const void *)tp_nothing, /* SetVolumeRamp: the core ramps nothing */
    },
    -4,
    &type_info,
    TP_CLIENT_UTILITY_SLOTS,
};

/* NewL(MMdaObjectStateChangeObserver&, CMdaServer*, TInt, TInt). */
tp_result tp_recorder_new_impl(void *observer) {
    const tp_result result = tp_recorder_new(observer, vtable.primary, vtable.utility);
    if ((unsigned)(result >> 32) == 0) {
        tp_recorder_of((void *)(unsigned)result)->gain = MAX_GAIN;
    }
    return result;
}

/* OpenFileL(const TDesC&), and OpenUrlL(const TDesC&, TInt, const TDesC8&):
 * the core records and plays guest files only, and refuses another address. */
void tp_recorder_open_file(void *self, const void *name) {
    tp_recorder_open_path(self, tp_des16_ptr(name), tp_des8_length(name), 0);
}

/* OpenFileL(const TDesC&, TUid, TUid, TUid, TFourCC) and OpenUrlL with the
 * same UIDs: the controllers and the format follow from the file's name. */
void tp_recorder_open_file_as(void *self, const void *name, unsigned record_controller, unsigned play_controller,
    unsigned format, unsigned four_cc) {
    (void)record_controller;
    (void)play_controller;
    (void)format;
    tp_recorder_open_path(self, tp_des16_ptr(name), tp_des8_length(name), four_cc);
}

void tp_recorder_open_url_as(void *self, const void *url, int iap, unsigned record_controller,
    unsigned play_controller, unsigned format, unsigned four_cc) {
    (void)iap;
    tp_recorder_open_file_as(self, url, record_controller, play_controller, format, four_cc);
}

/* OpenDesL(TDes8&, TUid, TUid, TUid, TFourCC): the buffer plays. */
void tp_recorder_open_des_as(void *self, void *des) { tp_recorder_open_buffer(self, des); }

int tp_recorder_get_gain(void *self, int *gain) {
    *gain = tp_recorder_of(self)->gain;
    return tp_err_none;
}

int tp_recorder_set_record_balance(void *self, int balance) {
    if (balance < -100 || balance > 100) {
        return tp_err_argument;
    }
    tp_recorder_of(self)->record_balance = balance;
    return tp_err_none;
}

int tp_recorder_get_record_balance(void *self, int *balance) {
    *balance = tp_recorder_of(self)->record_balance;
    return tp_err_none;
}

/* The destination format of the clip being recorded, as the core's clip
 * writer has it; the rows answer an error when there is none. */
static tp_result value_or_leave(int value) { return value < 0 ? TP_LEAVE(value) : TP_RESULT(value); }
static unsigned handle_of(void *self) { return tp_clip_of(self)->handle; }

tp_result tp_recorder_dest_bit_rate_impl(void *self) {
    return value_or_leave((int)tp_dispatch(tp_row_player_dest_bit_rate, handle_of(self)));
}
tp_result tp_recorder_dest_sample_rate_impl(void *self) {
    return value_or_leave((int)tp_dispatch(tp_row_player_dest_sample_rate, handle_of(self)));
}
tp_result tp_recorder_dest_channels_impl(void *self) {
    return value_or_leave((int)tp_dispatch(tp_row_player_dest_channel_count, handle_of(self)));
}
tp_result tp_recorder_dest_data_type_impl(void *self) {
    unsigned four_cc = 0;
    const int err = (int)tp_dispatch(tp_row_player_dest_encoding, handle_of(self), &four_cc);
    return err ? TP_LEAVE(err) : TP_RESULT(four_cc);
}
tp_result tp_recorder_set_dest_bit_rate_impl(void *self, unsigned rate) {
    return tp_leave_if_error((int)tp_dispatch(tp_row_player_set_dest_bit_rate, handle_of(self), rate));
}
tp_result tp_recorder_set_dest_sample_rate_impl(void *self, unsigned rate) {
    return tp_leave_if_error((int)tp_dispatch(tp_row_player_set_dest_sample_rate, handle_of(self), rate));
}
tp_result tp_recorder_set_dest_channels_impl(void *self, unsigned channels) {
    return tp_leave_if_error((int)tp_dispatch(tp_row_player_set_dest_channel_count, handle_of(self), channels));
}
tp_result tp_recorder_set_dest_data_type_impl(void *self, unsigned four_cc) {
    return tp_leave_if_error((int)tp_dispatch(tp_row_player_set_dest_encoding, handle_of(self), four_cc));
}
/* The format follows from the clip's name; the core keeps what it is told. */
void tp_recorder_set_dest_format(void *self, unsigned format) {
    tp_dispatch(tp_row_player_set_dest_container_format, handle_of(self), format);
}
