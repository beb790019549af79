/* A 1 kHz tone at 16,000 Hz mono through the phone's CMdaAudioOutputStream,
 * which the core has patched to its built-in library: two blocks of a tenth
 * of a second, each written again as soon as the stream has copied it, for
 * as long as the program runs. Each callback that is not a copy goes to the
 * debug print call as "tone NN: code". */
#include "stream_client.h"

#define PERIOD 16 /* samples of one period at 16,000 Hz */
#define BLOCK_SAMPLES 1600

/* Half of full scale: sin(2 pi k / 16) x 16384. */
static const short period[PERIOD] = {0,      6270,   11585,  15137,  16384,  15137,  11585,  6270,
                                     0,      -6270,  -11585, -15137, -16384, -15137, -11585, -6270};
static short pcm[2][BLOCK_SAMPLES];
static struct ptr_c8 blocks[2];
static struct data_settings settings;
static void *stream;

static void opened(void *self, int code) {
    (void)self;
    step_report("tone ", 0, code);
    output_stream_set_audio_properties(stream, RATE_16000, MONO);
    output_stream_set_max_volume(stream);
    output_stream_write(stream, &blocks[0]);
    output_stream_write(stream, &blocks[1]);
}

static void copied(void *self, int code, const void *des) {
    (void)self;
    if (code == 0)
        output_stream_write(stream, (const struct ptr_c8 *)des);
    else
        step_report("tone ", 1, code);
}

static void done(void *self, int code) {
    (void)self;
    step_report("tone ", 2, code);
}

static const struct stream_observer_vtable observer_vtable = {opened, copied, done};
static const struct stream_observer_vtable *const observer = &observer_vtable;

int main(void) {
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < BLOCK_SAMPLES; ++i)
            pcm[b][i] = period[i % PERIOD];
        blocks[b] = PTR_C8(pcm[b], BLOCK_SAMPLES * 2);
    }
    install_scheduler();
    stream = output_stream_new(&observer);
    data_settings_init(&settings);
    output_stream_open(stream, &settings);
    run_scheduler();
    return 0;
}
