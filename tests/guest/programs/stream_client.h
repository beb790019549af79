/* The phone's audio stream API as the kit's programs call it: the
 * scheduler calls of euser.dll and CMdaAudioOutputStream's and
 * CMdaAudioInputStream's exports by ordinal through the import address
 * table (in the order of STREAM_IMPORTS of tests/guest/CMakeLists.txt), the
 * output stream's virtual functions through its vtable, with the C++
 * calling convention of their EABI symbols: the object first. */
#pragma once

#include "kit_euser.h"
#include "step_report.h"

extern const unsigned __text_end[];

enum {
    imp_scheduler_construct,
    imp_scheduler_install,
    imp_scheduler_start,
    imp_scheduler_stop,
    imp_alloc_z,
    imp_out_new,
    imp_in_new,
    imp_in_open,
    imp_in_set_audio_properties,
    imp_in_read,
    imp_in_stop,
};

#define KIT_IMPORT(i, type) ((type)__text_end[i])

/* CMdaAudioOutputStream's virtual slots. */
enum {
    out_slot_delete = 1,
    out_slot_set_audio_properties = 3,
    out_slot_open = 4,
    out_slot_max_volume = 5,
    out_slot_set_volume = 7,
    out_slot_write = 9,
    out_slot_stop = 10,
};
#define KIT_VIRTUAL(object, slot, type) ((type)(*(void *const *const *)(object))[slot])

/* TAudioCaps flags. */
#define RATE_8000 0x10
#define RATE_16000 0x100
#define MONO 0x2000000

/* TPtrC8 and TPtr8. */
struct ptr_c8 {
    unsigned info;
    const void *data;
};
struct ptr8 {
    unsigned info;
    int max;
    void *data;
};
#define PTR_C8(data, bytes) ((struct ptr_c8){(1u << 28) | (bytes), (data)})
#define PTR8(data, bytes) ((struct ptr8){2u << 28, (bytes), (data)})

/* TMdaAudioDataSettings as its inline constructor leaves it: iThis over the
 * package, the two UIDs, zeroed rate, channels, volume and flags. */
struct data_settings {
    struct ptr8 self;
    int type, uid, caps, max_volume, rate, channels, volume, flags;
};
static inline void data_settings_init(struct data_settings *p) {
    p->self = (struct ptr8){(2u << 28) | sizeof *p, sizeof *p, p};
    p->type = 0x10003949;
    p->uid = 0x10003958;
    p->rate = p->channels = p->volume = p->flags = 0;
}

/* An observer (MMdaAudioOutputStreamCallback or MMdaAudioInputStreamCallback):
 * a pointer to its vptr. */
struct stream_observer_vtable {
    void (*open_complete)(void *self, int code);
    void (*buffer_copied)(void *self, int code, const void *des);
    void (*complete)(void *self, int code);
};

/* Callbacks come on the program's main thread: it notes which one that is,
 * each callback checks, and the program ends with off_main_thread(). */
static inline unsigned *kit_main_thread(void) {
    static unsigned id;
    return &id;
}
static inline int *kit_off_main_thread(void) {
    static int off;
    return &off;
}
static inline void note_main_thread(void) { *kit_main_thread() = svc_thread_id(TK_CURRENT_THREAD); }
static inline void check_main_thread(void) {
    if (svc_thread_id(TK_CURRENT_THREAD) != *kit_main_thread())
        *kit_off_main_thread() = 1;
}
static inline int off_main_thread(void) { return *kit_off_main_thread(); }

static inline void install_scheduler(void) {
    void *s = KIT_IMPORT(imp_alloc_z, void *(*)(int))(KIT_SCHEDULER_SIZE);
    KIT_IMPORT(imp_scheduler_construct, void *(*)(void *))(s);
    KIT_IMPORT(imp_scheduler_install, void (*)(void *))(s);
}
static inline void run_scheduler(void) { KIT_IMPORT(imp_scheduler_start, void (*)(void))(); }
static inline void stop_scheduler(void) { KIT_IMPORT(imp_scheduler_stop, void (*)(void))(); }

/* CMdaAudioOutputStream::NewL(MMdaAudioOutputStreamCallback&, TInt, TInt). */
static inline void *output_stream_new(const void *observer) {
    return KIT_IMPORT(imp_out_new, void *(*)(const void *, int, int))(observer, 0, 3);
}
static inline void output_stream_open(void *s, struct data_settings *p) {
    KIT_VIRTUAL(s, out_slot_open, void (*)(void *, void *))(s, p);
}
static inline void output_stream_set_audio_properties(void *s, int rate, int channels) {
    KIT_VIRTUAL(s, out_slot_set_audio_properties, void (*)(void *, int, int))(s, rate, channels);
}
static inline void output_stream_set_max_volume(void *s) {
    const int max = KIT_VIRTUAL(s, out_slot_max_volume, int (*)(void *))(s);
    KIT_VIRTUAL(s, out_slot_set_volume, void (*)(void *, int))(s, max);
}
static inline void output_stream_write(void *s, const struct ptr_c8 *des) {
    KIT_VIRTUAL(s, out_slot_write, void (*)(void *, const void *))(s, des);
}
static inline void output_stream_stop(void *s) { KIT_VIRTUAL(s, out_slot_stop, void (*)(void *))(s); }
/* Both classes: delete through the deleting destructor's slot. */
static inline void stream_delete(void *s) { KIT_VIRTUAL(s, out_slot_delete, void (*)(void *))(s); }
