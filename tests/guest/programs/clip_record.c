/* A recording through the phone's CMdaAudioRecorderUtility, which the core
 * has patched to its built-in library on the kit's device: C:\rec.wav
 * opened (it is not there yet), recorded from the host's input for at
 * least 300 ms, stopped, and played back. Each callback goes to the debug
 * print call as "<what> NN: code", in the order it came; a change of state
 * is "state PC: error" with P the state before and C the one after
 * (0 not ready, 1 open, 2 playing, 3 recording):
 *   state 01: 0, rate 00: 8000 (the clip's sample rate), rates 00: the
 *   number of rates it can take, state 13: 0, state 31: 0, state 12: 0,
 *   duration 00: the clip's milliseconds, state 21: 0.
 * The program ends with 0 when every callback came on its main thread with
 * the recorder as its object, 1 when one did not. */
#include "audio_client.h"

enum { imp_recorder_new = imp_first_audio, imp_destination_sample_rate, imp_supported_sample_rates };

#define RECORD_US 300000u

static const unsigned short clip_name[] = u"C:\\rec.wav";
static struct ptr_c16 name;
static struct kit_array rates;
static int wrong_object;
static void *recorder;

static void report_format(void) {
    step_report("rate ", 0, KIT_IMPORT(imp_destination_sample_rate, int (*)(void *))(recorder));
    rates.entry_size = 4;
    KIT_IMPORT(imp_supported_sample_rates, void (*)(void *, struct kit_array *))(recorder, &rates);
    step_report("rates ", 0, rates.count);
}

/* The position of a recording is what it holds; asking for it lets the
 * core's time go on. */
static void record_for_a_while(void) {
    for (;;) {
        const unsigned long long *at =
            KIT_VIRTUAL(recorder, recorder_slot_position, const unsigned long long *(*)(void *))(recorder);
        if (*at >= RECORD_US)
            break;
    }
    call_void(recorder, recorder_slot_stop);
}

static void state_changed(void *self, void *object, int previous, int current, int code) {
    (void)self;
    check_main_thread();
    if (object != recorder)
        wrong_object = 1;
    step_report("state ", previous * 10 + current, code);
    if (code != 0) {
        stop_scheduler();
        return;
    }
    if (previous == 0 && current == 1) {
        report_format();
        call_void(recorder, recorder_slot_record);
    } else if (current == 3) {
        record_for_a_while();
    } else if (previous == 3) {
        call_void(recorder, recorder_slot_play);
    } else if (current == 2) {
        const unsigned long long *length =
            KIT_VIRTUAL(recorder, recorder_slot_duration, const unsigned long long *(*)(void *))(recorder);
        step_report("duration ", 0, (int)(*length / 1000));
    } else {
        stop_scheduler();
    }
}

static void (*const observer_vtable[])(void *, void *, int, int, int) = {state_changed};
static const void *const observer = observer_vtable;

int main(void) {
    note_main_thread();
    install_scheduler();
    recorder = KIT_IMPORT(imp_recorder_new, void *(*)(const void *, void *, int, int))(&observer, 0, 0, 3);
    name = (struct ptr_c16){(1u << 28) | (sizeof clip_name / 2 - 1), clip_name};
    call_with(recorder, recorder_slot_open_file, &name);
    run_scheduler();
    call_void(recorder, recorder_slot_delete);
    return off_main_thread() || wrong_object;
}
