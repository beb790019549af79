/* CMdaAudioOutputStream over the core's raw audio output streams: its
 * virtual functions in the slots of the phone's class, its NewL. The
 * exported members are the shared ones of members.c (what the core's
 * streams cannot do, pausing, resource notifications and custom interfaces,
 * are tp_unused and tp_null). Runs on the program's thread. */
#include "stream.h"

#include <patch/euser.h>

const struct tp_type_info tp_out_type_info = {TP_NULL, "21CMdaAudioOutputStream"};

const TP_CLIENT_VTABLE(12) tp_out_vtable = {
    0,
    &tp_out_type_info,
    {
        (const void *)tp_stream_object_destruct,
        (const void *)tp_stream_object_delete,
        (const void *)euser_base_extension,
        (const void *)tp_member_set_audio_properties_l,
        (const void *)tp_member_open,
        (const void *)tp_member_max_volume,
        (const void *)tp_member_volume,
        (const void *)tp_member_set_volume,
        (const void *)tp_nothing, /* SetPriority: the core mixes every stream */
        (const void *)tp_member_queue_l, /* WriteL */
        (const void *)tp_member_stop,
        (const void *)tp_member_position,
    },
    -4,
    &tp_out_type_info,
    TP_CLIENT_UTILITY_SLOTS,
};

/* NewL(MMdaAudioOutputStreamCallback&, CMdaServer*) and
 * NewL(MMdaAudioOutputStreamCallback&, TInt, TInt). */
tp_result tp_out_new_impl(void *observer) {
    return tp_stream_object_new(observer, 0, tp_out_vtable.primary, tp_out_vtable.utility);
}
