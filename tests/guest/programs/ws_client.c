/* The window-server client of ws_client.h. The first generation names the
   server in 16-bit text, makes its session through the object executor and
   sends four plain words; the second names it in 8-bit text and adds the
   argument-kind word. */
#include "ws_client.h"

#ifdef TK_EXEC_session_create_zuv1
#define FIRST_GENERATION 1
#endif

#define FUNCTION_CONNECT -1
#define FUNCTION_COMMAND_BUFFER 0
#define FUNCTION_INIT 2
/* The second generation's client is version 1.0 build 170: the newest
   opcode numbering. The first generation's gives no version, which keeps
   that numbering too and leaves it the older screen-access protocol. */
#ifdef FIRST_GENERATION
#define CLIENT_VERSION 0u
#else
#define CLIENT_VERSION (1u | (170u << 16))
#endif
#define HANDLE_FOLLOWS 0x8000u
#define MESSAGE_SLOTS 4

/* A constant 8-bit buffer (kind 0): the length word, then the commands. */
static struct {
    unsigned info;
    unsigned char data[256];
} buffer;

#ifdef FIRST_GENERATION
struct des16 {
    unsigned info;
    unsigned short text[16];
};
static const struct des16 server_name = {12, u"Windowserver"};
static const struct des16 panic_category = {8, u"WsClient"};

struct handle_buf {
    unsigned info;
    unsigned max;
    unsigned handle;
};
#else
#define ARG_DES8 4u
#define ARG_DESC8 6u
#define ARG(i, kind) ((kind) << (3 * (i)))
static const struct {
    unsigned info;
    char text[16];
} server_name = {13, "!Windowserver"}, panic_category = {8, "WsClient"};
#endif

void ws_copy(void *dst, const void *src, unsigned n) {
    unsigned char *d = (unsigned char *)dst;
    const unsigned char *s = (const unsigned char *)src;
    while (n--)
        *d++ = *s++;
}

/* The arguments are the two descriptors of a command buffer, or for the
   connect the version word itself. */
static int send(struct ws_session *ws, int function, const void *a0, const void *a1) {
    volatile int status = (int)WS_PENDING;
#ifdef FIRST_GENERATION
    static unsigned args[4];
    args[0] = (unsigned)a0;
    args[1] = (unsigned)a1;
    args[2] = 0;
    args[3] = 0;
    if ((int)svc_session_send_sync_zuv1(ws->session, function, args, &status) != 0)
        return -1000;
#else
    static unsigned args[5];
    args[0] = (unsigned)a0;
    args[1] = (unsigned)a1;
    args[2] = 0;
    args[3] = 0;
    args[4] = function == FUNCTION_CONNECT ? 0 : (a0 ? ARG(0, ARG_DESC8) : 0) | (a1 ? ARG(1, ARG_DES8) : 0);
    if ((int)svc_session_send_sync(ws->session, function, args, &status) != 0)
        return -1000;
#endif
    /* The completion signals the thread even when the server answered at
       once: that signal is this request's, not one for an active object
       of the program to find later. */
    do
        svc_wait_for_any_request();
    while (status == (int)WS_PENDING);
    return status;
}

int ws_connect(struct ws_session *ws) {
#ifdef FIRST_GENERATION
    struct handle_buf out = {3u << 28, 4, 0};
    struct tk_exec_record record = {(unsigned)&out, (unsigned)&server_name, MESSAGE_SLOTS, 0};
    int status = (int)WS_PENDING;
    if (tk_execute(TK_EXEC_session_create_zuv1, &record, &status) != 0 || status != 0)
        return status < 0 ? status : -1;
    ws->session = out.handle;
#else
    int session = (int)svc_session_create(&server_name, MESSAGE_SLOTS, 0, 0);
    if (session < 0)
        return session;
    ws->session = (unsigned)session;
#endif
    int code = send(ws, FUNCTION_CONNECT, (const void *)CLIENT_VERSION, 0);
    if (code != 0)
        return code;
    int handle = send(ws, FUNCTION_INIT, 0, 0);
    if (handle < 0 && handle > -1000)
        return handle;
    ws->handle = (unsigned)handle;
    return 0;
}

int ws_command(struct ws_session *ws, unsigned handle, unsigned opcode, const void *data, unsigned len,
               struct ws_reply *reply) {
    if (len > sizeof(buffer.data) - 8)
        return -6;
    unsigned header = (opcode & 0x7FFFu) | HANDLE_FOLLOWS | (len << 16);
    ws_copy(buffer.data, &header, 4);
    ws_copy(buffer.data + 4, &handle, 4);
    ws_copy(buffer.data + 8, data, len);
    buffer.info = 8 + len;
    if (reply) {
        reply->info = 3u << 28;
        if (!reply->max || reply->max > sizeof(reply->data))
            reply->max = sizeof(reply->data);
    }
    return send(ws, FUNCTION_COMMAND_BUFFER, &buffer, reply);
}

int ws_client_command(struct ws_session *ws, unsigned opcode, const void *data, unsigned len, struct ws_reply *reply) {
    return ws_command(ws, ws->handle, opcode, data, len, reply);
}

/* A handle, or the failing code with -1 for a zero handle. */
static int handle_or_code(int answer) { return answer > 0 ? answer : (answer < 0 ? answer : -1); }

int ws_create_window(struct ws_session *ws, unsigned group, unsigned client_handle, unsigned type,
                     const int extent[4]) {
    const unsigned words[4] = {group, client_handle, type, 0};
    const int handle = handle_or_code(ws_client_command(ws, WS_OP_CREATE_WINDOW, words, sizeof(words), 0));
    if (handle < 0)
        return handle;
    const int code = ws_command(ws, (unsigned)handle, WS_WIN_SET_EXTENT, extent, 4 * sizeof(int), 0);
    return code != 0 ? code : handle;
}

int ws_open_drawing(struct ws_session *ws, unsigned group_handle, unsigned window_handle, const int extent[4],
                    struct ws_drawing *out, void (*report)(int step, int code), int *step) {
    int code = ws_connect(ws);
    report(++*step, code);
    if (code != 0)
        return code;
    /* The client handle, then focusable. */
    const unsigned group_words[2] = {group_handle, 1};
    out->group =
        handle_or_code(ws_client_command(ws, WS_OP_CREATE_WINDOW_GROUP, group_words, sizeof(group_words), 0));
    report(++*step, out->group);
    if (out->group < 0)
        return out->group;
    out->window = ws_create_window(ws, (unsigned)out->group, window_handle, 0, extent);
    report(++*step, out->window);
    if (out->window < 0)
        return out->window;
    code = ws_command(ws, (unsigned)out->window, WS_WIN_ACTIVATE, 0, 0, 0);
    report(++*step, code);
    if (code != 0)
        return code;
    out->gc = handle_or_code(ws_client_command(ws, WS_OP_CREATE_GC, 0, 0, 0));
    report(++*step, out->gc);
    return out->gc < 0 ? out->gc : 0;
}

int ws_wait_event(struct ws_session *ws, struct ws_event *out) {
    static struct ws_reply reply;
    int code = ws_client_command(ws, WS_OP_EVENT_READY, 0, 0, 0);
    if (code != 0)
        return code;
    code = ws_client_command(ws, WS_OP_GET_EVENT, 0, 0, &reply);
    if (code != 0)
        return code;
    if ((reply.info & 0xFFFFFFu) != sizeof(*out))
        return -6;
    ws_copy(out, reply.data, sizeof(*out));
    return 0;
}

#ifdef FIRST_GENERATION
static const struct des16 buffer_name = {13, u"ScreenBuffer0"};
#else
static const struct {
    unsigned info;
    char text[16];
} buffer_name = {13, "ScreenBuffer0"};
#endif

unsigned char *ws_screen_buffer(void) {
#ifdef FIRST_GENERATION
    struct handle_buf out = {3u << 28, 4, 0};
    struct tk_exec_record record = {(unsigned)&out, (unsigned)&buffer_name, 0, 0};
    int status = (int)WS_PENDING;
    if (tk_execute(TK_EXEC_open_object_zuv1_chunk, &record, &status) != 0 || status != 0)
        return 0;
    const int handle = (int)out.handle;
#else
    const int handle = (int)svc_handle_open_object(2, &buffer_name, 0);
#endif
    return handle <= 0 ? 0 : (unsigned char *)svc_chunk_base(handle);
}

void ws_sleep(unsigned us) {
    volatile unsigned status = WS_PENDING;
    svc_after(us, &status);
    while (status == WS_PENDING)
        svc_wait_for_any_request();
}

void ws_exit(int reason) {
#ifdef FIRST_GENERATION
    struct tk_exec_record record = {TK_CURRENT_PROCESS, (unsigned)reason, (unsigned)&panic_category, 0};
    int status = 0;
    for (;;)
        tk_execute(TK_EXEC_process_kill_zuv1_exit2, &record, &status);
#else
    for (;;)
        svc_thread_kill(TK_CURRENT_THREAD, 2, reason, &panic_category);
#endif
}
