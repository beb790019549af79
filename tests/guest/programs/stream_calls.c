/* The audio stream API through the phone's own libraries, as a phone
 * program uses it: on the kit's device the core has patched them to its
 * built-in library, which plays and records through the core's raw audio
 * streams. Each callback goes to the debug print call as "<what> NN: code"
 * (NN the buffer or the run), in the order it came:
 *   output: open 00: 0, copied 00 to 05: 0, done 00: -10 (played out: the
 *   samples sample(0) on, 28,000 of them in six blocks); then
 *   three buffers written and stopped at once: copied 06 to 08: -39 and
 *   done 01: -3;
 *   input: open 00: 0, copied 00 and 01: 0, "recorded 00:" the FNV-1a hash
 *   of both buffers' bytes, then a stop while the third buffer is with the
 *   core: copied 02: -39, done 00: -3; then a fourth buffer read after the
 *   stop: copied 03: 0, "recorded 01:" the hash of its bytes, "untouched
 *   02: 1" when the third buffer still holds what it held before it was
 *   handed over, done 01: -3 after the last stop.
 * The program ends with 0 when every callback came on its main thread, 1
 * when one did not. */
#include "stream_client.h"

#define PLAYED_BLOCKS 6
#define STOPPED_BLOCKS 3
#define RECORD_BYTES 1600
#define RECORDS 4
/* What the record buffers hold before any recording. */
#define UNRECORDED 0x5A

/* The third block is larger than the library hands the core's stream at
 * once: it goes in pieces, and is copied once the last one is in. */
static const int block_samples[PLAYED_BLOCKS + STOPPED_BLOCKS] = {1600, 1600, 20000, 1600, 1600,
                                                                 1600, 1600, 1600, 1600};
#define ALL_SAMPLES (8 * 1600 + 20000)
static short pcm[ALL_SAMPLES];
static struct ptr_c8 blocks[PLAYED_BLOCKS + STOPPED_BLOCKS];
static unsigned char recorded[RECORDS][RECORD_BYTES];
static struct ptr8 records[RECORDS];
static struct data_settings settings;
static void *stream;
static int run;
static int record_run;

static int block_of(const void *des) {
    for (int i = 0; i < PLAYED_BLOCKS + STOPPED_BLOCKS; ++i)
        if (des == &blocks[i])
            return i;
    for (int i = 0; i < RECORDS; ++i)
        if (des == &records[i])
            return i;
    return 99;
}

static unsigned hash_of(int first, int count) {
    unsigned hash = 2166136261u;
    for (int b = first; b < first + count; ++b)
        for (int i = 0; i < (int)(records[b].info & 0x0FFFFFFFu); ++i)
            hash = (hash ^ recorded[b][i]) * 16777619u;
    return hash;
}

static void opened(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("open ", 0, code);
    output_stream_set_audio_properties(stream, RATE_8000, MONO);
    output_stream_set_max_volume(stream);
    for (int i = 0; i < PLAYED_BLOCKS; ++i)
        output_stream_write(stream, &blocks[i]);
}

static void copied(void *self, int code, const void *des) {
    (void)self;
    check_main_thread();
    step_report("copied ", block_of(des), code);
}

static void done(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("done ", run, code);
    if (run++ == 0) {
        for (int i = PLAYED_BLOCKS; i < PLAYED_BLOCKS + STOPPED_BLOCKS; ++i)
            output_stream_write(stream, &blocks[i]);
        output_stream_stop(stream);
    } else {
        stop_scheduler();
    }
}

static const struct stream_observer_vtable output_observer_vtable = {opened, copied, done};
static const struct stream_observer_vtable *const output_observer = &output_observer_vtable;

static void record_opened(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("open ", 0, code);
    KIT_IMPORT(imp_in_set_audio_properties, void (*)(void *, int, int))(stream, RATE_8000, MONO);
    for (int i = 0; i < 3; ++i)
        KIT_IMPORT(imp_in_read, void (*)(void *, void *))(stream, &records[i]);
}

static void record_copied(void *self, int code, const void *des) {
    (void)self;
    check_main_thread();
    const int which = block_of(des);
    step_report("copied ", which, code);
    if (which == 1 || which == 3) {
        step_report("recorded ", record_run, (int)(which == 1 ? hash_of(0, 2) : hash_of(3, 1)));
        if (which == 3) {
            int untouched = 1;
            for (int i = 0; i < RECORD_BYTES; ++i)
                untouched &= recorded[2][i] == UNRECORDED;
            step_report("untouched ", 2, untouched);
        }
        KIT_IMPORT(imp_in_stop, void (*)(void *))(stream);
    }
}

static void record_done(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("done ", record_run, code);
    if (record_run++ == 0)
        KIT_IMPORT(imp_in_read, void (*)(void *, void *))(stream, &records[3]);
    else
        stop_scheduler();
}

static const struct stream_observer_vtable input_observer_vtable = {record_opened, record_copied, record_done};
static const struct stream_observer_vtable *const input_observer = &input_observer_vtable;

/* Samples the host can tell apart and never 0: it finds them after the
 * stream's leading silence. */
static short sample(int i) { return (short)(1000 + (i * 7919) % 20000); }

int main(void) {
    note_main_thread();
    for (int i = 0; i < ALL_SAMPLES; ++i)
        pcm[i] = sample(i);
    for (int i = 0, at = 0; i < PLAYED_BLOCKS + STOPPED_BLOCKS; at += block_samples[i++])
        blocks[i] = PTR_C8(pcm + at, (unsigned)block_samples[i] * 2);
    install_scheduler();

    stream = output_stream_new(&output_observer);
    data_settings_init(&settings);
    output_stream_open(stream, &settings);
    run_scheduler();
    stream_delete(stream);

    for (int i = 0; i < RECORDS; ++i) {
        for (int j = 0; j < RECORD_BYTES; ++j)
            recorded[i][j] = UNRECORDED;
        records[i] = PTR8(recorded[i], RECORD_BYTES);
    }
    stream = KIT_IMPORT(imp_in_new, void *(*)(const void *, int, int))(&input_observer, 0, 3);
    data_settings_init(&settings);
    KIT_IMPORT(imp_in_open, void (*)(void *, void *))(stream, &settings);
    run_scheduler();
    stream_delete(stream);
    return off_main_thread();
}
