/* A client talks to the host echo server and to a server thread of its own
   process. The server thread checks the message it received word by word,
   reads the client's descriptor, writes an upper-cased copy back and
   completes with the length. The main thread ends the process with a panic
   whose reason is 42 when every step passed, or the first failing step. */
#include "tk_svc.h"
#include "tk_thread.h"

#define PENDING 0x80000001u
#define ARG_DES8 4u /* a modifiable 8-bit descriptor */
#define COPY_WRITE (1u << 28)

/* Kind 3: a modifiable buffer, its maximum length, then the characters. */
struct buf8 {
    unsigned info;
    unsigned max;
    char text[16];
};

struct copy_record {
    unsigned target, length, flags;
};

static const struct tk_des8 server_name = {8, "GuestSrv"};
static const struct tk_des8 echo_name = {10, "EchoServer"};
static const struct tk_des8 server_thread_name = {6, "Server"};
static const struct tk_des8 panic_category = {7, "IpcTest"};

static struct tk_thread_info info;
static unsigned ready;
static volatile int server_step;
static struct buf8 request = {(3u << 28) | 5, 16, "hello"};
static struct buf8 reply = {(3u << 28) | 0, 16, ""};
static unsigned args[5];
static int status;

static int serve(void *unused) {
    (void)unused;
    unsigned message[9];
    int received = 0;
    char text[16];
    struct copy_record copy;
    int srv = (int)svc_server_create(&server_name, 0);
    svc_semaphore_signal(ready);
    if (srv < 0)
        return server_step = 101;
    received = (int)PENDING;
    svc_server_receive(srv, &received, message);
    while (received == (int)PENDING)
        svc_wait_for_any_request();
    if (received != 0)
        return server_step = 102;
    /* handle, function, the four arguments, a spare word, cookie, flags */
    if (message[0] == 0 || message[1] != 5 || message[2] != (unsigned)&request || message[3] != (unsigned)&reply ||
        message[4] != 0 || message[5] != 0 || message[8] != (ARG_DES8 | (ARG_DES8 << 3)))
        return server_step = 103;
    if ((int)svc_message_get_des_length(message[0], 0) != 5)
        return server_step = 104;
    copy.target = (unsigned)text;
    copy.length = sizeof text;
    copy.flags = 0;
    if ((int)svc_message_ipc_copy(message[0], 0, &copy, 0) != 5)
        return server_step = 105;
    for (int i = 0; i < 5; ++i)
        text[i] = (char)(text[i] - 'a' + 'A');
    copy.length = 5;
    copy.flags = COPY_WRITE;
    if ((int)svc_message_ipc_copy(message[0], 1, &copy, 0) != 0)
        return server_step = 106;
    svc_message_complete(message[0], 5);
    server_step = 1;
    return 0;
}

static int run(void) {
    ready = svc_semaphore_create(0, 0, 0);
    info.entry = (unsigned)serve;
    info.stack_size = 0x2000;
    info.record_size = sizeof info;
    int thread = (int)svc_thread_create(&server_thread_name, 0, &info);
    if ((int)ready < 0 || thread < 0)
        return 1;
    svc_thread_resume(thread);
    svc_semaphore_wait(ready, 0);

    /* The host echo server answers inside the send. */
    static unsigned echo_in[3] = {5, 0x6c6c6568, 0x6f};
    static unsigned echo_out[3];
    int echo = (int)svc_session_create(&echo_name, 1, 0, 0);
    if (echo < 0)
        return 2;
    args[0] = (unsigned)echo_in;
    args[1] = (unsigned)echo_out;
    status = (int)PENDING;
    svc_session_send_sync(echo, 1, args, &status);
    while (status == (int)PENDING)
        svc_wait_for_any_request();
    if (status != 5 || echo_out[0] != 5 || echo_out[1] != 0x6c6c6568 || (echo_out[2] & 0xFF) != 0x6f)
        return 3;

    /* The server thread answers later, from its own thread. */
    int session = (int)svc_session_create(&server_name, 1, 0, 0);
    if (session < 0)
        return 4;
    args[0] = (unsigned)&request;
    args[1] = (unsigned)&reply;
    args[4] = ARG_DES8 | (ARG_DES8 << 3);
    status = (int)PENDING;
    svc_session_send_sync(session, 5, args, &status);
    while (status == (int)PENDING)
        svc_wait_for_any_request();
    if (server_step != 1)
        return server_step ? server_step : 5;
    if (status != 5 || (reply.info & 0xFFFFFF) != 5 || reply.text[0] != 'H' || reply.text[4] != 'O')
        return 6;
    return 42;
}

int main(void) {
    int result = run();
    svc_thread_kill(TK_CURRENT_THREAD, 2, result, &panic_category);
    return result;
}
