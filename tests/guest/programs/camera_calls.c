/* The camera API through the phone's own ecam.dll, as a phone program uses
 * it: on the kit's device the core has patched it to its built-in library,
 * which reaches the core's cameras. "cameras 00:" CamerasAvailable, then
 * two runs on camera 0:
 *   00, an MCameraObserver: Reserve ("reserve 00:"); with the camera
 *   reserved, PowerOn ("power 00:"), the still-image formats of CameraInfo
 *   ("formats 00:"), a JPEG capture of size 0 ("image 00:" its code,
 *   "bytes 00:" its length, "hash 00:" the FNV-1a hash of its bytes), and
 *   Release;
 *   01, an MCameraObserver2: the same reserve and power-on through its
 *   events ("reserve 01:", "power 01:"), then a view finder of 32-bit
 *   frames of 8 x 6 ("frame 01:", "bytes 01:", "hash 01:" of the first
 *   frame), stopped, and Release.
 * A run whose reserve fails ends there. Each object is deleted through its
 * vtable. The program ends with 0 when every callback came on its main
 * thread, 1 when one did not, 2 when an observer heard something else. */
#include "stream_client.h"

/* After the five imports of stream_client.h: User::Free, then ecam.dll's. */
enum {
    imp_free = 5,
    imp_cameras_available,
    imp_camera_new,
    imp_camera_new2,
};

/* CCamera's vtable slots. */
enum {
    slot_delete = 1,
    slot_info = 3,
    slot_reserve = 4,
    slot_release = 5,
    slot_power_on = 6,
    slot_start_view_finder = 27,
    slot_stop_view_finder = 29,
    slot_prepare_capture = 33,
    slot_capture = 35,
};
/* MCameraBuffer's. */
enum { buffer_data = 1, buffer_frame_size = 5, buffer_release = 6 };

#define FORMAT_JPEG 0x10
#define FORMAT_16MU 0x10000
#define RESERVE_COMPLETE 0x101F7D3Bu
#define POWER_ON_COMPLETE 0x101F7D3Cu

static unsigned main_thread;
static int result;
static void *camera;

static void on_thread(void) {
    if (svc_thread_id(TK_CURRENT_THREAD) != main_thread)
        result |= 1;
}

static void call(unsigned slot) { KIT_VIRTUAL(camera, slot, void (*)(void *))(camera); }

static int fnv1a(const unsigned char *p, int n) {
    unsigned hash = 2166136261u;
    for (int i = 0; i < n; ++i)
        hash = (hash ^ p[i]) * 16777619u;
    return (int)hash;
}

/* Run 00: MCameraObserver. */
static void reserved(void *self, int code) {
    (void)self;
    on_thread();
    step_report("reserve ", 0, code);
    if (code != 0) {
        stop_scheduler();
        return;
    }
    call(slot_power_on);
}

static void powered(void *self, int code) {
    (void)self;
    on_thread();
    step_report("power ", 0, code);
    unsigned info[20];
    KIT_VIRTUAL(camera, slot_info, void (*)(void *, unsigned *))(camera, info);
    step_report("formats ", 0, (int)info[14]);
    KIT_VIRTUAL(camera, slot_prepare_capture, void (*)(void *, int, int))(camera, FORMAT_JPEG, 0);
    call(slot_capture);
}

static void unexpected(void *self) {
    (void)self;
    result |= 2;
}

/* ImageReady(CFbsBitmap*, HBufC8*, TInt): the data's length word, then its
 * bytes. */
static void image_ready(void *self, void *bitmap, unsigned *data, int code) {
    (void)self;
    on_thread();
    step_report("image ", 0, code);
    if (bitmap)
        result |= 2;
    if (data) {
        const int n = (int)(data[0] & 0x0FFFFFFFu);
        step_report("bytes ", 0, n);
        step_report("hash ", 0, fnv1a((const unsigned char *)(data + 1), n));
        KIT_IMPORT(imp_free, void (*)(void *))(data);
    }
    call(slot_release);
    stop_scheduler();
}

static const struct {
    void (*reserve_complete)(void *, int);
    void (*power_on_complete)(void *, int);
    void (*view_finder_frame_ready)(void *);
    void (*image_ready)(void *, void *, unsigned *, int);
    void (*frame_buffer_ready)(void *);
} observer_vtable = {reserved, powered, unexpected, image_ready, unexpected};
static const void *const observer = &observer_vtable;

/* Run 01: MCameraObserver2. */
static void handle_event(void *self, const unsigned *event) {
    (void)self;
    on_thread();
    const int code = (int)event[1];
    if (event[0] == RESERVE_COMPLETE) {
        step_report("reserve ", 1, code);
        if (code != 0) {
            stop_scheduler();
            return;
        }
        call(slot_power_on);
    } else if (event[0] == POWER_ON_COMPLETE) {
        step_report("power ", 1, code);
        int size[2] = {8, 6};
        KIT_VIRTUAL(camera, slot_start_view_finder, void (*)(void *, int, int *))(camera, FORMAT_16MU, size);
    } else {
        result |= 2;
    }
}

/* ViewFinderReady(MCameraBuffer&, TInt): the first frame is enough. */
static void view_finder_ready(void *self, void *buffer, int code) {
    (void)self;
    on_thread();
    static int frames;
    if (frames++ == 0) {
        step_report("frame ", 1, code);
        const int n = KIT_VIRTUAL(buffer, buffer_frame_size, int (*)(void *, int))(buffer, 0);
        const unsigned *des = KIT_VIRTUAL(buffer, buffer_data, const unsigned *(*)(void *, int))(buffer, 0);
        step_report("bytes ", 1, n);
        step_report("hash ", 1, fnv1a((const unsigned char *)des[1], (int)(des[0] & 0x0FFFFFFFu)));
        call(slot_stop_view_finder);
        call(slot_release);
        stop_scheduler();
    }
    KIT_VIRTUAL(buffer, buffer_release, void (*)(void *))(buffer);
}

static const struct {
    void (*handle_event)(void *, const unsigned *);
    void (*view_finder_ready)(void *, void *, int);
    void (*image_buffer_ready)(void *);
    void (*video_buffer_ready)(void *);
} observer2_vtable = {handle_event, view_finder_ready, unexpected, unexpected};
static const void *const observer2 = &observer2_vtable;

int main(void) {
    main_thread = svc_thread_id(TK_CURRENT_THREAD);
    install_scheduler();
    step_report("cameras ", 0, KIT_IMPORT(imp_cameras_available, int (*)(void))());

    camera = KIT_IMPORT(imp_camera_new, void *(*)(const void *, int))(&observer, 0);
    call(slot_reserve);
    run_scheduler();
    call(slot_delete);

    camera = KIT_IMPORT(imp_camera_new2, void *(*)(const void *, int, int))(&observer2, 0, 0);
    call(slot_reserve);
    run_scheduler();
    call(slot_delete);
    return result;
}
