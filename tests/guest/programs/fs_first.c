/* First generation: a client of "FileServer" with its own small client
   code, speaking the renumbered opcodes of its version (27 to 66 lie three
   below the later numbers, and files and directories close through the
   generic close, 26). It creates C:\fs_first.bin, writes to it, closes it,
   opens it again, reads its size and bytes and closes it twice (the second
   close names nothing). The process ends with a panic whose reason is 42
   when every step passed, or 100 times the failing step plus the negated
   code. */
#include "tk_svc.h"

#define PENDING 0x80000001u

#define OP_GENERIC_CLOSE 26
#define OP_FILE_OPEN 27
#define OP_FILE_CREATE 28
#define OP_FILE_READ 31
#define OP_FILE_WRITE 32
#define OP_FILE_SIZE 37

struct des16 {
    unsigned info;
    unsigned short text[24];
};
struct buf8 {
    unsigned info;
    unsigned max;
    unsigned char data[64];
};
struct const8 {
    unsigned info;
    char data[12];
};
struct handle_buf {
    unsigned info;
    unsigned max;
    unsigned handle;
};

static const struct des16 server_name = {10, u"FileServer"};
static const struct des16 panic_category = {7, u"FsFirst"};
static const struct des16 file_name = {15, u"C:\\fs_first.bin"};
static const struct const8 text = {11, "hello first"};

static unsigned session;
static unsigned args[4];
static struct buf8 out;
static struct handle_buf handle_out;

static unsigned make_session(void) {
    struct handle_buf made = {3u << 28, 4, 0};
    struct tk_exec_record record = {(unsigned)&made, (unsigned)&server_name, 2, 0};
    int status = (int)PENDING;
    if (tk_execute(TK_EXEC_session_create_zuv1, &record, &status) != 0 || status != 0)
        return 0;
    return made.handle;
}

static int send(int function, unsigned a0, unsigned a1, unsigned a2, unsigned a3) {
    volatile int status = (int)PENDING;
    args[0] = a0;
    args[1] = a1;
    args[2] = a2;
    args[3] = a3;
    if ((int)svc_session_send_sync_zuv1(session, function, args, (int *)&status) != 0)
        return -1000;
    while (status == (int)PENDING)
        svc_wait_for_any_request();
    return status;
}

static unsigned name_call(int function, unsigned mode, int *code) {
    handle_out.info = 3u << 28;
    handle_out.max = 4;
    handle_out.handle = 0;
    *code = send(function, (unsigned)&file_name, mode, 0, (unsigned)&handle_out);
    return handle_out.handle;
}

static int step;
static int code;

#define CHECK(ok)                                                                                                 \
    do {                                                                                                          \
        ++step;                                                                                                   \
        if (!(ok))                                                                                                \
            return step * 100 - (code < 0 && code > -100 ? code : 0);                                             \
    } while (0)

static int run(void) {
    session = make_session();
    CHECK(session != 0);
    /* Connect, as a 1.0 client. */
    code = send(-1, 0x00010000, 0, 0, 0);
    CHECK(code == 0);
    unsigned handle = name_call(OP_FILE_CREATE, 0x202, &code);
    CHECK(code == 0 && handle != 0);
    code = send(OP_FILE_WRITE, (unsigned)&text, 11, 0, handle);
    CHECK(code == 0);
    code = send(OP_GENERIC_CLOSE, 0, 0, 0, handle);
    CHECK(code == 0);

    handle = name_call(OP_FILE_OPEN, 0, &code);
    CHECK(code == 0 && handle != 0);
    handle_out.info = 3u << 28;
    handle_out.max = 4;
    handle_out.handle = 0;
    code = send(OP_FILE_SIZE, (unsigned)&handle_out, 0, 0, handle);
    CHECK(code == 0 && handle_out.handle == 11);
    out.info = 3u << 28;
    out.max = sizeof out.data;
    code = send(OP_FILE_READ, (unsigned)&out, 64, 0, handle);
    CHECK(code == 0 && (out.info & 0xFFFFFF) == 11 && out.data[0] == 'h' && out.data[10] == 't');
    code = send(OP_GENERIC_CLOSE, 0, 0, 0, handle);
    CHECK(code == 0);
    code = send(OP_GENERIC_CLOSE, 0, 0, 0, handle);
    CHECK(code == -8);
    code = 0;
    return 42;
}

int main(void) {
    struct tk_exec_record record = {TK_CURRENT_PROCESS, (unsigned)run(), (unsigned)&panic_category, 0};
    int status = 0;
    for (;;)
        tk_execute(TK_EXEC_process_kill_zuv1_exit2, &record, &status);
    return 0;
}
