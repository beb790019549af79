/* First generation: a client thread and a server thread of one process talk
   through the object executor's server and session creation and the
   first-generation sends. The server checks each message it received word by
   word, reads the client's descriptor through the client-thread handle of
   the message, writes an upper-cased copy back, then reads that copy again by
   message handle on a second message. The process ends with a panic whose
   reason is 42 when every step passed, or the first failing step. */
#include "tk_svc.h"

#define PENDING 0x80000001u
#define LOCAL_OBJECT 0xFFFF0000u
#define COPY_READ 0u

/* Kind 0: the length in the low 24 bits, then the text. */
struct des16 {
    unsigned info;
    unsigned short text[12];
};

/* Kind 3: a modifiable buffer, its maximum length, then the characters. */
struct buf8 {
    unsigned info;
    unsigned max;
    char text[16];
};

/* Where the executor returns a new handle: the data of a kind 3 buffer. */
struct handle_buf {
    unsigned info;
    unsigned max;
    unsigned handle;
};

struct copy_record {
    unsigned target, length, flags;
};

static const struct des16 server_name = {8, u"GuestSrv"};
static const struct des16 server_thread_name = {6, u"Server"};
static const struct des16 ready_name = {5, u"Ready"};
static const struct des16 panic_category = {7, u"IpcTest"};

static struct buf8 request = {(3u << 28) | 5, 16, "hello"};
static struct buf8 reply = {(3u << 28) | 0, 16, ""};
static unsigned ready;
static volatile int server_step;

static unsigned make_handle(unsigned function, unsigned word1, unsigned word2, unsigned word3) {
    struct handle_buf out = {3u << 28, 4, 0};
    struct tk_exec_record record = {(unsigned)&out, word1, word2, word3};
    int status = (int)PENDING;
    if (tk_execute(function, &record, &status) != 0 || status != 0)
        return 0;
    return out.handle;
}

/* The first-generation layout: function, the four arguments, the
   client-thread handle, the session cookie, the message handle. */
static int receive(unsigned server, unsigned *message) {
    int received = (int)PENDING;
    svc_server_receive(server, &received, message);
    while (received == (int)PENDING)
        svc_wait_for_any_request();
    return received;
}

static int serve_steps(void) {
    unsigned message[8];
    struct buf8 text = {3u << 28, 16, ""};
    struct copy_record copy;
    unsigned server = make_handle(TK_EXEC_server_create_zuv1, (unsigned)&server_name, 0, 0);
    svc_semaphore_signal_zuv1(ready);
    if (!server)
        return 101;

    if (receive(server, message) != 0)
        return 102;
    /* A sent message: every argument counts as a descriptor; the client's
       thread handle is one the session keeps (not closable). */
    if (message[0] != 5 || message[1] != (unsigned)&request || message[2] != (unsigned)&reply || message[3] != 0 ||
        message[4] != 0 || message[5] == 0 || !(message[5] & 0x8000u) || message[6] != 0 || message[7] == 0 ||
        message[7] > 4096)
        return 103;
    const unsigned client = message[5];
    if ((int)svc_thread_get_des_length(message[1], client) != 5)
        return 104;
    if ((int)svc_thread_read_ipc_to_des8(message[1], &text, 0, client) != 5 || (text.info & 0xFFFFFF) != 5)
        return 105;
    for (int i = 0; i < 5; ++i)
        text.text[i] = (char)(text.text[i] - 'a' + 'A');
    if ((int)svc_thread_write_ipc_to_des8(message[2], &text, 0, client) != 0)
        return 106;
    svc_set_session_ptr(message[7], 0x5e55);
    if ((int)svc_message_complete_zuv1(message[7], 5) != 0)
        return 107;

    /* The second message carries the cookie; the reply is read back by
       message handle. */
    if (receive(server, message) != 0)
        return 108;
    if (message[0] != 6 || message[6] != 0x5e55 || message[5] != client)
        return 109;
    if ((int)svc_message_get_des_length(message[7], 1) != 5)
        return 110;
    text.info = 3u << 28;
    copy.target = (unsigned)&text;
    copy.length = 0;
    copy.flags = COPY_READ;
    if ((int)svc_message_ipc_copy_zuv1(message[7], 1, &copy, 0) != 0 || (text.info & 0xFFFFFF) != 5 ||
        text.text[0] != 'H' || text.text[4] != 'O')
        return 111;
    svc_message_complete_zuv1(message[7], 6);
    return 1;
}

/* Started by the kernel's entry routine, which would exit the thread with
   the result; the thread ends itself instead. */
static int serve(void *unused) {
    (void)unused;
    server_step = serve_steps();
    struct tk_exec_record record = {TK_CURRENT_THREAD, 0, 0, 0};
    int status = 0;
    for (;;)
        tk_execute(TK_EXEC_thread_kill_zuv1, &record, &status);
    return 0;
}

static int wait_for(int *status) {
    while (*status == (int)PENDING)
        svc_wait_for_any_request();
    return *status;
}

static int run(void) {
    /* Entry, stack size, allocator, minimum and maximum heap, user data. */
    static struct {
        unsigned info;
        unsigned words[6];
    } creation = {24, {0, 0x2000, 0, 0x1000, 0x10000, 0}};
    creation.words[0] = (unsigned)serve;
    ready = make_handle(TK_EXEC_sema_create_zuv1, LOCAL_OBJECT, (unsigned)&ready_name, 0);
    unsigned thread = make_handle(TK_EXEC_thread_create_zuv1, 0, (unsigned)&server_thread_name, (unsigned)&creation);
    if (!ready || !thread)
        return 1;
    svc_thread_resume(thread);
    svc_semaphore_wait_zuv1(ready);

    unsigned session = make_handle(TK_EXEC_session_create_zuv1, (unsigned)&server_name, 2, 0);
    if (!session)
        return server_step ? server_step : 2;
    static unsigned args[4];
    args[0] = (unsigned)&request;
    args[1] = (unsigned)&reply;
    int status = (int)PENDING;
    if ((int)svc_session_send_sync_zuv1(session, 5, args, &status) != 0)
        return 3;
    if (wait_for(&status) != 5)
        return server_step ? server_step : 4;
    if ((reply.info & 0xFFFFFF) != 5 || reply.text[0] != 'H' || reply.text[4] != 'O')
        return 5;

    /* From a private message slot of the session this time. */
    status = (int)PENDING;
    if ((int)svc_session_send_zuv1(session, 6, args, &status) != 0)
        return 6;
    if (wait_for(&status) != 6)
        return server_step ? server_step : 7;
    return server_step == 1 ? 42 : server_step;
}

int main(void) {
    struct tk_exec_record record = {TK_CURRENT_PROCESS, (unsigned)run(), (unsigned)&panic_category, 0};
    int status = 0;
    for (;;)
        tk_execute(TK_EXEC_process_kill_zuv1_exit2, &record, &status);
    return 0;
}
