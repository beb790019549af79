/* The video player API through the phone's own library, as a phone program
 * uses it: on the kit's device the core has patched it to its built-in
 * library, which plays through the core's video player into the program's
 * windows. Two windows in one focusable group: A at (8, 10) of 96 x 80 and
 * B at (100, 110) of 70 x 60. C:\Data\clip.avi plays twice to its end: run
 * 00 through CVideoPlayerUtility into A, where the picture goes to (16, 12)-
 * (80, 60) in the screen's coordinates; run 01 through CVideoPlayerUtility2
 * into B, at (5, 6)-(61, 46) of the window's own. After each end the last picture stays 300 ms before the player
 * closes.
 *
 * Each step goes to the debug print call as "<what> NN: code": the window
 * server's ("ws 01" to "ws 07": connect, group, window A, its activation,
 * context, window B, its activation), then for each run "open", "prepare",
 * "width", "height" (VideoFrameSizeL), "duration" (DurationL, in ms) and
 * "done" (the play-complete callback). The program ends with 0 when every
 * callback came on its main thread, 1 when one did not, 2 when the observer
 * heard something else. */
#include "stream_client.h"
#include "ws_client.h"

/* After the five imports of stream_client.h: mediaclientvideo.dll's. */
enum {
    imp_video_new = 5,
    imp_video_open_file,
    imp_video_prepare,
    imp_video_play,
    imp_video_close,
    imp_video_frame_size,
    imp_video_duration,
    imp_video2_new,
    imp_video2_add_window,
};

#define GROUP_HANDLE 0xC20u
#define WINDOW_A 0xC21u
#define WINDOW_B 0xC22u

/* RWsSession: the client-class part (its handle in commands and the
 * buffer), then the kernel session. RWindow: its handle and the buffer. */
struct ws_session_object {
    unsigned ws_handle;
    void *buffer;
    unsigned session;
};
struct window_object {
    unsigned ws_handle;
    void *buffer;
};
struct rect {
    int left, top, right, bottom;
};

static const struct {
    unsigned info;
    unsigned short text[20];
} clip_name = {16, u"C:\\Data\\clip.avi"};

static struct ws_session ws;
static struct ws_drawing drawing;
static struct ws_session_object session_object;
static struct window_object window_a, window_b;
static unsigned screen_device[4];
static unsigned main_thread;
static int result;
static void *player;
static int run;

static void on_thread(void) {
    if (svc_thread_id(TK_CURRENT_THREAD) != main_thread)
        result |= 1;
}

static void report_ws(int step, int code) { step_report("ws ", step, code); }

static void opened(void *self, int code) {
    (void)self;
    on_thread();
    step_report("open ", run, code);
    if (code != 0) {
        stop_scheduler();
        return;
    }
    KIT_IMPORT(imp_video_prepare, void (*)(void *))(player);
}

static void prepared(void *self, int code) {
    (void)self;
    on_thread();
    step_report("prepare ", run, code);
    int size[2] = {0, 0};
    KIT_IMPORT(imp_video_frame_size, void (*)(void *, int *))(player, size);
    step_report("width ", run, size[0]);
    step_report("height ", run, size[1]);
    /* TTimeIntervalMicroSeconds comes back in memory: its address first. */
    unsigned long long duration = 0;
    KIT_IMPORT(imp_video_duration, void (*)(unsigned long long *, void *))(&duration, player);
    step_report("duration ", run, (int)(duration / 1000));
    KIT_IMPORT(imp_video_play, void (*)(void *))(player);
}

static void unexpected(void *self) {
    (void)self;
    result |= 2;
}

static void played(void *self, int code) {
    (void)self;
    on_thread();
    step_report("done ", run, code);
    stop_scheduler();
}

/* MVideoPlayerUtilityObserver: open, prepare, frame ready, play complete,
 * event. */
static const struct {
    void (*open_complete)(void *, int);
    void (*prepare_complete)(void *, int);
    void (*frame_ready)(void *);
    void (*play_complete)(void *, int);
    void (*event)(void *);
} observer_vtable = {opened, prepared, unexpected, played, unexpected};
static const void *const observer = &observer_vtable;

static void play_through(void) {
    KIT_IMPORT(imp_video_open_file, void (*)(void *, const void *, int))(player, &clip_name, 0);
    run_scheduler();
    /* The last picture stays on the screen a while. */
    ws_sleep(300000);
    KIT_IMPORT(imp_video_close, void (*)(void *))(player);
    stream_delete(player);
    ++run;
}

int main(void) {
    main_thread = svc_thread_id(TK_CURRENT_THREAD);
    install_scheduler();
    int step = 0;
    const int extent_a[4] = {8, 10, 96, 80};
    int code = ws_open_drawing(&ws, GROUP_HANDLE, WINDOW_A, extent_a, &drawing, report_ws, &step);
    if (code != 0)
        return STEP_FAILURE(step, code);
    const int extent_b[4] = {100, 110, 70, 60};
    const int b = ws_create_window(&ws, (unsigned)drawing.group, WINDOW_B, 0, extent_b);
    report_ws(++step, b);
    if (b < 0)
        return STEP_FAILURE(step, b);
    code = ws_command(&ws, (unsigned)b, WS_WIN_ACTIVATE, 0, 0, 0);
    report_ws(++step, code);
    if (code != 0)
        return STEP_FAILURE(step, code);
    session_object = (struct ws_session_object){ws.handle, 0, ws.session};
    window_a = (struct window_object){(unsigned)drawing.window, 0};
    window_b = (struct window_object){(unsigned)b, 0};

    /* NewL(MVideoPlayerUtilityObserver&, TInt, TInt, RWsSession&,
     * CWsScreenDevice&, RWindowBase&, const TRect&, const TRect&). */
    const struct rect screen_rect = {16, 12, 80, 60};
    player = KIT_IMPORT(imp_video_new, void *(*)(const void *, int, int, void *, void *, void *, const void *,
                                                 const void *))(&observer, 0, 0, &session_object, screen_device,
                                                                &window_a, &screen_rect, &screen_rect);
    play_through();

    /* CVideoPlayerUtility2::NewL, then AddDisplayWindowL(RWsSession&,
     * CWsScreenDevice&, RWindow&, const TRect& extent, const TRect& clip). */
    player = KIT_IMPORT(imp_video2_new, void *(*)(const void *, int, int))(&observer, 0, 0);
    const struct rect extent = {5, 6, 61, 46};
    KIT_IMPORT(imp_video2_add_window, void (*)(void *, void *, void *, void *, const void *, const void *))(
        player, &session_object, screen_device, &window_b, &extent, &extent);
    play_through();
    return result;
}
