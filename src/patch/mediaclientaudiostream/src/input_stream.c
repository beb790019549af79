/* CMdaAudioInputStream over the core's raw audio input streams. The class
 * has no virtual functions of its own: its vtable holds CBase's slots and
 * the second base's. Every member is exported at the ordinal of the phone's
 * library (bit rates and custom interfaces, which the core's streams have
 * not, leave with KErrNotSupported or answer null). Runs on the program's
 * thread. */
#include "stream.h"

#include <patch/euser.h>

static struct tp_stream *body(void *self) { return ((struct tp_stream_object *)self)->body; }

static void *complete_destructor(void *self) { return tp_stream_object_destruct((struct tp_stream_object *)self); }
static void deleting_destructor(void *self) { tp_stream_object_delete((struct tp_stream_object *)self); }

const struct tp_type_info tp_in_type_info = {TP_NULL, "20CMdaAudioInputStream"};

const TP_CLIENT_VTABLE(3) tp_in_vtable = {
    0,
    &tp_in_type_info,
    {
        (const void *)complete_destructor,
        (const void *)deleting_destructor,
        (const void *)euser_base_extension,
    },
    -4,
    &tp_in_type_info,
    TP_CLIENT_UTILITY_SLOTS,
};

/* NewL(MMdaAudioInputStreamCallback&) and NewL(MMdaAudioInputStreamCallback&,
 * TInt, TInt). */
tp_result tp_in_new_impl(void *observer) {
    return tp_stream_object_new(observer, 1, tp_in_vtable.primary, tp_in_vtable.utility);
}

tp_result tp_in_set_audio_properties_impl(void *self, int rate, int channels) {
    return tp_leave_if_error(tp_stream_set_properties(body(self), rate, channels));
}
tp_result tp_in_read_impl(void *self, void *des) { return tp_leave_if_error(tp_stream_queue(body(self), des)); }
tp_result tp_in_set_balance_impl(void *self, int balance) {
    return tp_leave_if_error(tp_stream_set_balance(body(self), balance));
}
tp_result tp_in_set_data_type_impl(void *self, unsigned fourcc) {
    return tp_leave_if_error(tp_stream_set_data_type(body(self), fourcc));
}
tp_result tp_in_not_supported_impl(void) { return TP_LEAVE(tp_err_not_supported); }

void tp_in_open(void *self, const void *package) { tp_stream_open(body(self), package); }
void tp_in_stop(void *self) { tp_stream_stop(body(self)); }
void tp_in_set_gain(void *self, int gain) { tp_stream_set_volume(body(self), gain); }
int tp_in_gain(void *self) { return tp_stream_volume(body(self)); }
int tp_in_max_gain(void *self) { return tp_stream_max_volume(body(self)); }
int tp_in_get_bytes(void *self) { return tp_stream_bytes(body(self)); }
const unsigned long long *tp_in_position(void *self) { return tp_stream_position(body(self)); }
int tp_in_get_balance_l(void *self) { return body(self)->balance; }
unsigned tp_in_data_type(void *self) { return tp_stream_data_type(body(self)); }
