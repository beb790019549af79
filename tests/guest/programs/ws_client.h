/* A small window-server client over the kit's IPC stubs, for both
   generations: connect and Ws::Init, a command-buffer writer, event ready
   and get event. A command goes out at once in a buffer of its own, so each
   answer is that command's completion code. */
#ifndef WS_CLIENT_H
#define WS_CLIENT_H

#include "tk_svc.h"

#define WS_PENDING 0x80000001u

/* Client opcodes. */
#define WS_OP_EVENT_READY 5
#define WS_OP_GET_EVENT 7
#define WS_OP_CREATE_WINDOW_GROUP 21
#define WS_OP_CREATE_WINDOW 22
#define WS_OP_CREATE_GC 23
#define WS_OP_GET_FOCUS_WINDOW_GROUP 40
#define WS_OP_FIND_WINDOW_GROUP_ID 43
#define WS_OP_SEND_MESSAGE 61
#define WS_OP_FETCH_MESSAGE 79
#define WS_OP_CREATE_DSA 81

/* Window opcodes. */
#define WS_WIN_SET_EXTENT 1
#define WS_WIN_ACTIVATE 14

/* Direct screen access opcodes of the older clients. */
#define WS_DSA_OLD_REQUEST 2
#define WS_DSA_OLD_GET_REGION 4

/* Event codes. */
#define WS_EVENT_TOUCH 5
#define WS_EVENT_FOCUS_GAINED 11
#define WS_EVENT_MESSAGE_READY 16

/* The guest's 48-byte event. */
struct ws_event {
    unsigned type;
    unsigned handle;
    unsigned time_low, time_high;
    unsigned data[8];
};

/* A modifiable 8-bit buffer: the length word (kind 3 in the top bits), the
   maximum, then the data. */
struct ws_reply {
    unsigned info;
    unsigned max;
    unsigned char data[64];
};

struct ws_session {
    unsigned session;
    /* What Ws::Init answered: the handle of the session in commands. */
    unsigned handle;
};

/* 0, or the negative code of the failing call. */
int ws_connect(struct ws_session *ws);

/* Sends one command with `len` bytes of data to `handle` and waits for the
   flush; `reply` (may be null) is the flush's second argument, emptied, its
   maximum kept when one is set (at most the data's size). */
int ws_command(struct ws_session *ws, unsigned handle, unsigned opcode, const void *data, unsigned len,
               struct ws_reply *reply);

/* A command to the session itself. */
int ws_client_command(struct ws_session *ws, unsigned opcode, const void *data, unsigned len, struct ws_reply *reply);

/* A window of `type` (0 redraw, 1 backed-up, 2 blank) in `group` at
   `extent` (x, y, width, height), not yet activated: its handle, or the
   failing code (-1 for a zero handle). */
int ws_create_window(struct ws_session *ws, unsigned group, unsigned client_handle, unsigned type,
                     const int extent[4]);

/* What a drawing program starts from: a focusable group, an activated
   redraw window in it and a graphics context. */
struct ws_drawing {
    int group;
    int window;
    int gc;
};

/* Connects `ws` and makes the drawing: five steps (connect, group, window,
   activate, context), each counted in *step and reported through `report`
   with its code. 0, or the failing step's code (-1 for a zero handle), with
   *step naming that step. */
int ws_open_drawing(struct ws_session *ws, unsigned group_handle, unsigned window_handle, const int extent[4],
                    struct ws_drawing *out, void (*report)(int step, int code), int *step);

/* Event ready without an address: the flush itself stays pending until an
   event is queued. Then get event. */
int ws_wait_event(struct ws_session *ws, struct ws_event *out);

/* A byte-by-byte copy, the kit having no library. */
void ws_copy(void *dst, const void *src, unsigned n);

/* The window server's screen buffer, opened by name: a 32-byte header,
   then the pixels. Null when it cannot be opened. */
unsigned char *ws_screen_buffer(void);

/* Waits `us` microseconds. */
void ws_sleep(unsigned us);

/* Ends the process with a panic whose reason is `reason`. */
void ws_exit(int reason);

#endif
