/* CMdaAudioInputStream over the core's raw audio input streams. The class
 * has no virtual functions of its own: its vtable holds CBase's slots and
 * the second base's. Every member is exported at the ordinal of the phone's
 * library, the shared ones of members.c (bit rates and custom interfaces,
 * which the core's streams have not, leave with KErrNotSupported or answer
 * null). Runs on the program's thread. */
#include "stream.h"

#include <patch/euser.h>

const struct tp_type_info tp_in_type_info = {TP_NULL, "20CMdaAudioInputStream"};

const TP_CLIENT_VTABLE(3) tp_in_vtable = {
    0,
    &tp_in_type_info,
    {
        (const void *)tp_stream_object_destruct,
        (const void *)tp_stream_object_delete,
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
