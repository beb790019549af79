/* Observers that leave, as a phone program's may: each callback of an output
 * stream, of a tone utility and of a camera reports itself as "<what> NN: code" through
 * the debug print call and then leaves with a code of its own; the
 * program's own active scheduler hears each leave in its Error as
 * "error NN: code". The phone's library calls its observers from its
 * active objects' RunL, so that every leave reaches that Error and the
 * library goes on; in order:
 *   open 00: 0, error 00: -21, copied 00: 0, error 01: -2, copied 01: 0,
 *   error 02: -2, done 00: -10, error 03: -22,
 *   prepared 00: 0, error 04: -23, played 00: 0, error 05: -24,
 *   reserve 00: -2, error 06: -25 (an MCameraObserver; the kit's device
 *   has no camera), reserve 01: -2, error 07: -26 (an MCameraObserver2).
 * The observers keep frame pointers, which the kit's leave follows back to
 * the scheduler's trap. The program ends with 0 when every callback came on
 * its main thread. */
#include "audio_client.h"
#include "stream_client.h"

#define LEAVES __attribute__((optimize("no-omit-frame-pointer"), noinline))

/* After the stream calls of stream_client.h: CMdaAudioToneUtility::NewL,
 * User::Leave, CCamera's NewL of both observers. */
enum { imp_tone_new = imp_in_stop + 1, imp_leave, imp_camera_new, imp_camera_new2 };
/* CCamera's vtable slots. */
enum { camera_slot_delete = 1, camera_slot_reserve = 4 };

#define BLOCKS 2
static short pcm[BLOCKS][1600];
static struct ptr_c8 blocks[BLOCKS];
static struct data_settings settings;
static void *stream;
static void *tone;
static int errors;
static int copies;

/* User::Leave: no return, so that the leave starts in the observer's frame. */
typedef void (*leave_fn)(int) __attribute__((noreturn));
static void leave(int code) __attribute__((noreturn));
static void leave(int code) { KIT_IMPORT(imp_leave, leave_fn)(code); }

static LEAVES void opened(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("open ", 0, code);
    output_stream_set_audio_properties(stream, RATE_8000, MONO);
    for (int i = 0; i < BLOCKS; ++i)
        output_stream_write(stream, &blocks[i]);
    leave(-21);
}

static LEAVES void copied(void *self, int code, const void *des) {
    (void)self;
    check_main_thread();
    step_report("copied ", des == &blocks[copies] ? copies : 99, code);
    ++copies;
    leave(-2);
}

static LEAVES void done(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("done ", 0, code);
    leave(-22);
}

static const struct stream_observer_vtable stream_observer_vtable = {opened, copied, done};
static const struct stream_observer_vtable *const stream_observer = &stream_observer_vtable;

static const unsigned short key[] = u"1";
static struct ptr_c16 digits;

static LEAVES void prepare_complete(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("prepared ", 0, code);
    call_void(tone, tone_slot_play);
    leave(-23);
}

static LEAVES void play_complete(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("played ", 0, code);
    leave(-24);
}

static const struct {
    void (*prepare_complete)(void *, int);
    void (*play_complete)(void *, int);
} tone_observer_vtable = {prepare_complete, play_complete};
static const void *const tone_observer = &tone_observer_vtable;

static void *camera;

static LEAVES void reserved(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("reserve ", 0, code);
    leave(-25);
}

static void unexpected(void *self) { (void)self; }

static const struct {
    void (*reserve_complete)(void *, int);
    void (*power_on_complete)(void *, int);
    void (*view_finder_frame_ready)(void *);
    void (*image_ready)(void *);
    void (*frame_buffer_ready)(void *);
} camera_observer_vtable = {reserved, (void (*)(void *, int))unexpected, unexpected, unexpected, unexpected};
static const void *const camera_observer = &camera_observer_vtable;

/* MCameraObserver2::HandleEvent(const TECAMEvent&): the event's UID, then
 * its code. */
static LEAVES void handle_event(void *self, const unsigned *event) {
    (void)self;
    check_main_thread();
    step_report("reserve ", 1, (int)event[1]);
    leave(-26);
}

static void (*const camera_observer2_vtable[])(void *, const unsigned *) = {handle_event};
static const void *const camera_observer2 = camera_observer2_vtable;

/* The program's CActiveScheduler: Error reports, and stops the scheduler
 * after the last leave of each part. */
static void scheduler_error(void *self, int code) {
    (void)self;
    check_main_thread();
    step_report("error ", errors++, code);
    if (code == -22 || code == -24 || code == -25 || code == -26)
        stop_scheduler();
}

static void *const scheduler_vtable[] = {0, 0, 0, 0, (void *)scheduler_error, 0, 0};

int main(void) {
    note_main_thread();
    for (int b = 0; b < BLOCKS; ++b) {
        for (int i = 0; i < 1600; ++i)
            pcm[b][i] = (short)(1000 + i);
        blocks[b] = PTR_C8(pcm[b], sizeof pcm[b]);
    }
    struct kit_scheduler *s = KIT_IMPORT(imp_alloc_z, struct kit_scheduler *(*)(int))(KIT_SCHEDULER_SIZE);
    KIT_IMPORT(imp_scheduler_construct, void *(*)(void *))(s);
    s->vptr = scheduler_vtable;
    KIT_IMPORT(imp_scheduler_install, void (*)(void *))(s);

    stream = output_stream_new(&stream_observer);
    data_settings_init(&settings);
    output_stream_open(stream, &settings);
    run_scheduler();
    stream_delete(stream);

    tone = KIT_IMPORT(imp_tone_new, void *(*)(const void *, void *))(&tone_observer, 0);
    digits = (struct ptr_c16){(1u << 28) | 1u, key};
    call_with(tone, tone_slot_prepare_dtmf, &digits);
    run_scheduler();
    call_void(tone, tone_slot_delete);

    camera = KIT_IMPORT(imp_camera_new, void *(*)(const void *, int))(&camera_observer, 0);
    call_void(camera, camera_slot_reserve);
    run_scheduler();
    call_void(camera, camera_slot_delete);
    camera = KIT_IMPORT(imp_camera_new2, void *(*)(const void *, int, int))(&camera_observer2, 0, 0);
    call_void(camera, camera_slot_reserve);
    run_scheduler();
    call_void(camera, camera_slot_delete);
    return off_main_thread();
}
