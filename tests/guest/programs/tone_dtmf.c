/* A DTMF string through the phone's CMdaAudioToneUtility, which the core
 * has patched to its built-in library on the kit's device. Each callback
 * goes to the debug print call as "<what> NN: code", in the order it came:
 *   played 00: -18 (a play before anything was prepared),
 *   prepared 00: -20 (a string with a character that is no key),
 *   prepared 01: 0 ("123A*#", keys of 100 ms with 50 ms between them),
 *   started 00: 0, played 01: 0.
 * The program ends with 0 when every callback came on its main thread. */
#include "audio_client.h"

enum { imp_tone_new = imp_first_audio, imp_tone_register_play_start };

static const unsigned short bad_keys[] = u"1X";
static const unsigned short keys[] = u"123A*#";
static struct ptr_c16 digits;
static void *tone;
static int plays, preparations;

static void prepare(const unsigned short *text, unsigned length) {
    digits = (struct ptr_c16){(1u << 28) | length, text};
    call_with(tone, tone_slot_prepare_dtmf, &digits);
}

static void prepare_complete(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("prepared ", preparations, code);
    if (preparations++ == 0)
        prepare(keys, sizeof keys / 2 - 1);
    else
        call_void(tone, tone_slot_play);
}

static void play_complete(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("played ", plays, code);
    if (plays++ != 0) {
        stop_scheduler();
        return;
    }
    KIT_VIRTUAL(tone, tone_slot_set_dtmf_lengths, void (*)(void *, int, int, int))(tone, 100000, 50000, 250000);
    KIT_VIRTUAL(tone, tone_slot_set_volume, void (*)(void *, int))(tone, call_int(tone, tone_slot_max_volume));
    prepare(bad_keys, sizeof bad_keys / 2 - 1);
}

static const struct {
    void (*prepare_complete)(void *, int);
    void (*play_complete)(void *, int);
} observer_vtable = {prepare_complete, play_complete};
static const void *const observer = &observer_vtable;

static void play_started(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("started ", 0, code);
}

static void (*const start_observer_vtable[])(void *, int) = {play_started};
static const void *const start_observer = start_observer_vtable;

int main(void) {
    note_main_thread();
    install_scheduler();
    tone = KIT_IMPORT(imp_tone_new, void *(*)(const void *, void *))(&observer, 0);
    KIT_IMPORT(imp_tone_register_play_start, void (*)(void *, const void *))(tone, &start_observer);
    call_void(tone, tone_slot_play);
    run_scheduler();
    call_void(tone, tone_slot_delete);
    return off_main_thread();
}
