/* The phone's clip, tone and output routing API as the kit's programs call
 * it: the scheduler calls of stream_client.h first in the import table
 * (euser.dll=430,428,426,425,652 in IMPORTS), then the program's own
 * exports of mediaclientaudio.dll and audiooutputrouting.dll from index
 * imp_first_audio on; virtual functions through the object's vtable, the
 * object first, as their EABI symbols have it. */
#pragma once

#include "stream_client.h"

enum { imp_first_audio = imp_alloc_z + 1 };

/* CMdaAudioPlayerUtility's virtual slots. */
enum {
    player_slot_delete = 1,
    player_slot_play = 3,
    player_slot_set_volume = 5,
    player_slot_max_volume = 9,
};

/* CMdaAudioToneUtility's virtual slots. */
enum {
    tone_slot_delete = 1,
    tone_slot_max_volume = 4,
    tone_slot_set_volume = 6,
    tone_slot_set_dtmf_lengths = 8,
    tone_slot_prepare_dtmf = 14,
    tone_slot_play = 19,
};

/* CMdaAudioRecorderUtility's virtual slots (CMdaAudioClipUtility's first). */
enum {
    recorder_slot_delete = 1,
    recorder_slot_play = 5,
    recorder_slot_record = 6,
    recorder_slot_stop = 7,
    recorder_slot_position = 10,
    recorder_slot_duration = 12,
    recorder_slot_open_file = 21,
};

/* CAudioOutput's virtual slots and TAudioOutputPreference::EPublic. */
enum { output_slot_delete = 1, output_slot_preference = 3, output_slot_set_preference = 7 };
#define OUTPUT_PUBLIC 4

/* TPtrC16. */
struct ptr_c16 {
    unsigned info;
    const unsigned short *data;
};

static inline int call_int(void *object, unsigned slot) { return KIT_VIRTUAL(object, slot, int (*)(void *))(object); }
static inline void call_void(void *object, unsigned slot) { KIT_VIRTUAL(object, slot, void (*)(void *))(object); }
static inline void call_with(void *object, unsigned slot, const void *arg) {
    KIT_VIRTUAL(object, slot, void (*)(void *, const void *))(object, arg);
}
static inline int call_int_with(void *object, unsigned slot, int arg) {
    return KIT_VIRTUAL(object, slot, int (*)(void *, int))(object, arg);
}
