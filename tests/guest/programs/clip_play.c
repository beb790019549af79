/* Clips through the phone's CMdaAudioPlayerUtility, as a phone program
 * plays them: on the kit's device the core has patched mediaclientaudio.dll
 * to its built-in library, which plays through the core's clip players.
 * Each callback goes to the debug print call as "<what> NN: code" (NN the
 * clip), in the order it came:
 *   init 00: -1 (a file that is not there);
 *   init 01: 0, duration 01: 500 (milliseconds of C:\clip.wav, which the
 *   host wrote), output 01: 4 (a CAudioOutput of the player, set to the
 *   public output, reads it back), volume 01: 0, played 01: 0;
 *   init 02: 0, duration 02: 250, played 02: 0 (a 1 kHz clip of 8,000 Hz
 *   mono the program made, played from its own memory; none of its samples
 *   is 0, so the host finds them in the silence around them).
 * The program ends with 0 when every callback came on its main thread. */
#include "audio_client.h"

enum { imp_new_file_player = imp_first_audio, imp_new_des_player_read_only, imp_audio_output_new };

#define CLIP_RATE 8000
#define CLIP_SAMPLES 2000 /* 250 ms */

/* A WAV file: RIFF header, format chunk, data chunk. */
static struct {
    char riff[4];
    unsigned riff_size;
    char wave[4];
    char fmt[4];
    unsigned fmt_size;
    unsigned short format, channels;
    unsigned rate, byte_rate;
    unsigned short block_align, bits;
    char data[4];
    unsigned data_size;
    short samples[CLIP_SAMPLES];
} clip;
static struct ptr_c8 clip_des;

static const unsigned short missing[] = u"C:\\missing.wav";
static const unsigned short host_clip[] = u"C:\\clip.wav";
static struct ptr_c16 name;
static void *player;
static int run;

static void *new_file_player(const unsigned short *text, unsigned length, const void *observer) {
    name = (struct ptr_c16){(1u << 28) | length, text};
    return KIT_IMPORT(imp_new_file_player, void *(*)(const void *, const void *, int, int, void *))(&name, observer,
                                                                                                  0, 3, 0);
}

static void route_to_public_output(void) {
    void *output = KIT_IMPORT(imp_audio_output_new, void *(*)(void *))(player);
    KIT_VIRTUAL(output, output_slot_set_preference, void (*)(void *, int))(output, OUTPUT_PUBLIC);
    step_report("output ", run, call_int(output, output_slot_preference));
    call_void(output, output_slot_delete);
}

static void init_complete(void *self, int code, const unsigned long long *duration) {
    (void)self;
    check_main_thread();
    step_report("init ", run, code);
    if (code != 0) {
        call_void(player, player_slot_delete);
        ++run;
        player = new_file_player(host_clip, sizeof host_clip / 2 - 1, self);
        return;
    }
    step_report("duration ", run, (int)(*duration / 1000));
    if (run == 1) {
        route_to_public_output();
        step_report("volume ", run,
                    call_int_with(player, player_slot_set_volume, call_int(player, player_slot_max_volume)));
    }
    call_void(player, player_slot_play);
}

static void play_complete(void *self, int code) {
    check_main_thread();
    step_report("played ", run, code);
    call_void(player, player_slot_delete);
    if (run++ == 1) {
        player = KIT_IMPORT(imp_new_des_player_read_only, void *(*)(const void *, const void *, int, int, void *))(
            &clip_des, self, 0, 3, 0);
    } else {
        stop_scheduler();
    }
}

static const struct {
    void (*init_complete)(void *, int, const unsigned long long *);
    void (*play_complete)(void *, int);
} observer_vtable = {init_complete, play_complete};
static const void *const observer = &observer_vtable;

/* 1 kHz at 8,000 Hz. */
static const short period[8] = {3000, 7000, 9000, 7000, -3000, -7000, -9000, -7000};

static void make_clip(void) {
    for (int i = 0; i < 4; ++i) {
        clip.riff[i] = "RIFF"[i];
        clip.wave[i] = "WAVE"[i];
        clip.fmt[i] = "fmt "[i];
        clip.data[i] = "data"[i];
    }
    clip.riff_size = sizeof clip - 8;
    clip.fmt_size = 16;
    clip.format = 1;
    clip.channels = 1;
    clip.rate = CLIP_RATE;
    clip.byte_rate = CLIP_RATE * 2;
    clip.block_align = 2;
    clip.bits = 16;
    clip.data_size = sizeof clip.samples;
    for (int i = 0; i < CLIP_SAMPLES; ++i)
        clip.samples[i] = period[i % 8];
    clip_des = PTR_C8(&clip, sizeof clip);
}

int main(void) {
    note_main_thread();
    make_clip();
    install_scheduler();
    player = new_file_player(missing, sizeof missing / 2 - 1, &observer);
    run_scheduler();
    return off_main_thread();
}
