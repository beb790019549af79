/* The MMF client classes as a program holds them (CMdaAudioOutputStream,
 * CMdaAudioPlayerUtility, CMdaAudioToneUtility, ...): the phone's 12-byte
 * object, its CBase vptr, the vptr of its second base MMMFClientUtility and
 * a pointer to the library's own body, which here is ours.
 *
 * Threads: what the object's owner runs on; nothing here keeps state. */
#pragma once

#include <patch/support.h>

struct tp_client_object {
    const void *vptr;
    const void *utility_vptr;
    void *body;
};

/* The vtable of a class with the MMF client classes' second base: the
 * primary part's slots, then MMMFClientUtility's six reserved slots. */
#define TP_CLIENT_VTABLE(primary_slots)                                                                           \
    struct {                                                                                                      \
        int offset_to_top;                                                                                        \
        const struct tp_type_info *type_info;                                                                     \
        const void *primary[primary_slots];                                                                       \
        int utility_offset_to_top;                                                                                \
        const struct tp_type_info *utility_type_info;                                                             \
        const void *utility[6];                                                                                   \
    }
#define TP_CLIENT_UTILITY_SLOTS                                                                                   \
    { (const void *)tp_nothing, (const void *)tp_nothing, (const void *)tp_nothing, (const void *)tp_nothing,     \
      (const void *)tp_nothing, (const void *)tp_nothing }

static inline void *tp_client_body(void *object) { return ((struct tp_client_object *)object)->body; }
