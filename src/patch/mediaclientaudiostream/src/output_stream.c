/* CMdaAudioOutputStream over the core's raw audio output streams. Its
 * virtual functions sit in the slots of the phone's class; the exported ones
 * are the library's exports of the same ordinals (the leaving ones through
 * the wrappers of exports.S; what the core's streams cannot do, pausing,
 * resource notifications and custom interfaces, are tp_unused and tp_null
 * there). Runs on the program's thread. */
#include "stream.h"

#include <patch/euser.h>

/* The leaving wrappers of exports.S that the vtable holds. */
void tp_out_set_audio_properties_l(void);
void tp_out_write_l(void);

static struct tp_stream *body(void *self) { return ((struct tp_stream_object *)self)->body; }

static void *complete_destructor(void *self) { return tp_stream_object_destruct((struct tp_stream_object *)self); }
static void deleting_destructor(void *self) { tp_stream_object_delete((struct tp_stream_object *)self); }
static void open(void *self, const void *package) { tp_stream_open(body(self), package); }
static int max_volume(void *self) { return tp_stream_max_volume(body(self)); }
static int volume(void *self) { return tp_stream_volume(body(self)); }
static void set_volume(void *self, int v) { tp_stream_set_volume(body(self), v); }
static void stop(void *self) { tp_stream_stop(body(self)); }
static const unsigned long long *position(void *self) { return tp_stream_position(body(self)); }

const struct tp_type_info tp_out_type_info = {TP_NULL, "21CMdaAudioOutputStream"};

const TP_CLIENT_VTABLE(12) tp_out_vtable = {
    0,
    &tp_out_type_info,
    {
        (const void *)complete_destructor,
        (const void *)deleting_destructor,
        (const void *)euser_base_extension,
        (const void *)tp_out_set_audio_properties_l,
        (const void *)open,
        (const void *)max_volume,
        (const void *)volume,
        (const void *)set_volume,
        (const void *)tp_nothing, /* SetPriority: the core mixes every stream */
        (const void *)tp_out_write_l,
        (const void *)stop,
        (const void *)position,
    },
    -4,
    &tp_out_type_info,
    TP_CLIENT_UTILITY_SLOTS,
};

static tp_result new_object(void *observer) {
    return tp_stream_object_new(observer, 0, tp_out_vtable.primary, tp_out_vtable.utility);
}

/* NewL(MMdaAudioOutputStreamCallback&, CMdaServer*) and
 * NewL(MMdaAudioOutputStreamCallback&, TInt, TInt). */
tp_result tp_out_new_server_impl(void *observer) { return new_object(observer); }
tp_result tp_out_new_impl(void *observer) { return new_object(observer); }

tp_result tp_out_set_audio_properties_impl(void *self, int rate, int channels) {
    return tp_leave_if_error(tp_stream_set_properties(body(self), rate, channels));
}
tp_result tp_out_write_impl(void *self, void *des) { return tp_leave_if_error(tp_stream_queue(body(self), des)); }
tp_result tp_out_set_balance_impl(void *self, int balance) {
    return tp_leave_if_error(tp_stream_set_balance(body(self), balance));
}
tp_result tp_out_set_data_type_impl(void *self, unsigned fourcc) {
    return tp_leave_if_error(tp_stream_set_data_type(body(self), fourcc));
}

int tp_out_get_bytes(void *self) { return tp_stream_bytes(body(self)); }
int tp_out_get_balance_l(void *self) { return body(self)->balance; }
unsigned tp_out_data_type(void *self) { return tp_stream_data_type(body(self)); }
