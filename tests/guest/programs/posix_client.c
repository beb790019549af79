/* First generation: a client of its own process's POSIX server, found under
   "Posix-" and the process id, with its own small client code. It creates a
   file with open flags 0x201 and writes 513 bytes, reads the block count of
   the file, reopens it, duplicates the descriptor and reads on through the
   copy. The process ends with a panic whose reason is 42 when every step
   passed, or 100 times the failing step plus the errno word. */
#include "tk_svc.h"

#define PENDING 0x80000001u

#define OP_READ 0
#define OP_WRITE 1
#define OP_DUP 11
#define OP_OPEN 13
#define OP_CLOSE 14
#define OP_LSEEK 15
#define OP_FSTAT 16

struct des16 {
    unsigned info;
    unsigned short text[32];
};

struct handle_buf {
    unsigned info;
    unsigned max;
    unsigned handle;
};

static const struct des16 panic_category = {11, u"PosixClient"};
static const unsigned short file_name[] = u"posix.bin";

static struct des16 server_name;
static unsigned session;
static volatile unsigned errno_word;
/* Result, fid, flags or offset, whence, then the buffer at word 7, the path
   at word 9 and the count at word 14. */
static volatile unsigned block[17];
static unsigned stat_record[15];
static unsigned char data[600];

static unsigned make_handle(unsigned function, unsigned word1, unsigned word2, unsigned word3) {
    struct handle_buf out = {3u << 28, 4, 0};
    struct tk_exec_record record = {(unsigned)&out, word1, word2, word3};
    int status = (int)PENDING;
    if (tk_execute(function, &record, &status) != 0 || status != 0)
        return 0;
    return out.handle;
}

static int call(int function, unsigned fid, unsigned arg, unsigned whence, void *buffer, unsigned count) {
    static unsigned args[4];
    for (int i = 0; i < 17; ++i)
        block[i] = 0;
    block[1] = fid;
    block[2] = arg;
    block[3] = whence;
    block[7] = (unsigned)buffer;
    block[9] = (unsigned)file_name;
    block[14] = count;
    errno_word = 0xEEEEEEEEu;
    args[0] = (unsigned)&errno_word;
    args[1] = (unsigned)block;
    int status = (int)PENDING;
    if ((int)svc_session_send_sync_zuv1(session, function, args, &status) != 0)
        return -1000;
    while (status == (int)PENDING)
        svc_wait_for_any_request();
    return status != 0 ? -2000 : (int)block[0];
}

/* "Posix-" and the decimal process id. */
static void make_name(void) {
    static const unsigned short head[] = u"Posix-";
    unsigned n = 0;
    while (head[n]) {
        server_name.text[n] = head[n];
        ++n;
    }
    unsigned id = svc_process_id(TK_CURRENT_PROCESS);
    char digits[10];
    int d = 0;
    do {
        digits[d++] = (char)('0' + id % 10);
        id /= 10;
    } while (id && d < 10);
    while (d)
        server_name.text[n++] = (unsigned short)digits[--d];
    server_name.info = n;
}

static int step;

#define CHECK(ok)                                                                                                 \
    do {                                                                                                          \
        ++step;                                                                                                   \
        if (!(ok))                                                                                                \
            return step * 100 + (int)(errno_word & 0x3F);                                                         \
    } while (0)

static int run(void) {
    make_name();
    session = make_handle(TK_EXEC_session_create_zuv1, (unsigned)&server_name, 2, 0);
    errno_word = 0;
    CHECK(session != 0);

    /* A fresh server gives fid 1 to a created file. */
    CHECK(call(OP_OPEN, 0, 0x201, 0, 0, 0) == 1 && block[1] == 1 && errno_word == 0);
    for (int i = 0; i < 513; ++i)
        data[i] = (unsigned char)i;
    CHECK(call(OP_WRITE, 1, 0, 0, data, 513) == 513);
    CHECK(call(OP_FSTAT, 1, 0, 0, stat_record, 0) == 0 && stat_record[4] == 513 && stat_record[12] == 2 &&
          stat_record[11] == 512 && (stat_record[1] & 0xF000) == 0x8000);
    CHECK(call(OP_CLOSE, 1, 0, 0, 0, 0) == 0);

    /* Reopened read-only: fid 1 again; the copy shares the position. */
    CHECK(call(OP_OPEN, 0, 0, 0, 0, 0) == 1);
    CHECK(call(OP_READ, 1, 0, 0, data, 10) == 10 && data[9] == 9);
    CHECK(call(OP_DUP, 1, 0, 0, 0, 0) == 2);
    CHECK(call(OP_READ, 2, 0, 0, data, 10) == 10 && data[0] == 10 && data[9] == 19);
    CHECK(call(OP_LSEEK, 1, 0, 1, 0, 0) == 20);
    CHECK(call(OP_CLOSE, 1, 0, 0, 0, 0) == 0 && call(OP_READ, 2, 0, 0, data, 600) == 493);
    /* Writing to a read-only descriptor: errno 9. */
    CHECK(call(OP_WRITE, 2, 0, 0, data, 1) == -1 && errno_word == 9);
    errno_word = 0;
    CHECK(call(OP_CLOSE, 2, 0, 0, 0, 0) == 0);
    return 42;
}

int main(void) {
    struct tk_exec_record record = {TK_CURRENT_PROCESS, (unsigned)run(), (unsigned)&panic_category, 0};
    int status = 0;
    for (;;)
        tk_execute(TK_EXEC_process_kill_zuv1_exit2, &record, &status);
    return 0;
}
