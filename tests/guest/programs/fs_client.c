/* A client of the file server with its own small client code: it connects to
   "!FileServer", checks its private path and session path, makes its private
   folder, lists the folder "list" of it packed in two reads (the second
   ending with end of file) and entry by entry, and asks for the drive list
   and the record of C:; then it makes a file, writes, seeks, reads, sizes,
   renames and closes it and reads it again. Each step's result code goes to the debug print
   call; the process ends with a panic whose reason is 42 when every step
   passed, or 100 times the failing step plus the negated code. */
#include "tk_svc.h"
#include "tk_thread.h"
#include "step_report.h"


/* Argument kinds of the flags word: a value, a modifiable or constant 8-bit
   descriptor, and the 16-bit ones. */
#define ARG_INT 1u
#define ARG_DES8 4u
#define ARG_DESC8 6u
#define ARG_DES16 5u
#define ARG_DESC16 7u
#define ARG(i, kind) ((kind) << (3 * (i)))

#define CURRENT_POSITION 0x80000000u
#define SEEK_START 1u
#define OWN_SID_TEXT u"\\Private\\E0001038\\"
/* Entries the host test puts in the folder "list". */
#define LISTED_ENTRIES 5
#define LISTED_BYTES 33

/* Kind 3, a modifiable buffer: the length word, the maximum, then the data. */
struct buf16 {
    unsigned info;
    unsigned max;
    unsigned short text[64];
};
struct buf8 {
    unsigned info;
    unsigned max;
    unsigned char data[2048];
};
/* Kind 0, a constant buffer: the length word, then the data. */
struct const16 {
    unsigned info;
    unsigned short text[16];
};
struct const8 {
    unsigned info;
    unsigned char data[12];
};

static const struct tk_des8 server_name = {11, "!FileServer"};
static const struct tk_des8 panic_category = {8, "FsClient"};

static int fs_session;
static unsigned args[5];
static struct buf16 text_out;
static struct buf8 data_out;
static struct buf8 handle_out;
static struct const16 pattern;
static struct const8 no_uids = {12, {0}};

static int send(int function, unsigned a0, unsigned a1, unsigned a2, unsigned a3, unsigned flags) {
    return send_and_wait(fs_session, function, args, a0, a1, a2, a3, flags);
}

static void report(int step, int code) { step_report("fs step ", step, code); }

static int same_text(const struct buf16 *got, const unsigned short *want) {
    unsigned n = 0;
    while (want[n])
        ++n;
    if ((got->info & 0xFFFFFF) != n)
        return 0;
    for (unsigned i = 0; i < n; ++i) {
        unsigned short a = got->text[i], b = want[i];
        if (a >= 'a' && a <= 'z')
            a = (unsigned short)(a - 32);
        if (b >= 'a' && b <= 'z')
            b = (unsigned short)(b - 32);
        if (a != b)
            return 0;
    }
    return 1;
}

static unsigned word_at(const unsigned char *p) {
    return (unsigned)p[0] | ((unsigned)p[1] << 8) | ((unsigned)p[2] << 16) | ((unsigned)p[3] << 24);
}

static void set_name(const unsigned short *name) {
    unsigned n = 0;
    while (name[n] && n < 16) {
        pattern.text[n] = name[n];
        ++n;
    }
    pattern.info = n;
}

static int same_bytes(const struct buf8 *got, const char *want) {
    unsigned n = 0;
    while (want[n])
        ++n;
    if ((got->info & 0xFFFFFF) != n)
        return 0;
    for (unsigned i = 0; i < n; ++i)
        if (got->data[i] != (unsigned char)want[i])
            return 0;
    return 1;
}

/* Opens, creates or replaces a file of the session path. */
static int send_name(int function, const unsigned short *name, unsigned mode, unsigned *handle) {
    set_name(name);
    handle_out.info = 3u << 28;
    handle_out.max = 4;
    int result = send(function, (unsigned)&pattern, mode, 0, (unsigned)&handle_out,
                      ARG(0, ARG_DESC16) | ARG(1, ARG_INT) | ARG(3, ARG_DES8));
    *handle = word_at(handle_out.data);
    return result;
}

static int open_listing(unsigned *handle) {
    set_name(u"list\\*");
    handle_out.info = 3u << 28;
    handle_out.max = 4;
    int code = send(49, (unsigned)&pattern, 0, (unsigned)&no_uids, (unsigned)&handle_out,
                    ARG(0, ARG_DESC16) | ARG(1, ARG_INT) | ARG(2, ARG_DESC8) | ARG(3, ARG_DES8));
    *handle = word_at(handle_out.data);
    return code;
}

/* Walks the packed entries of the buffer: their count and total size. */
static void walk_packed(const struct buf8 *buf, int *count, unsigned *bytes) {
    unsigned length = buf->info & 0xFFFFFF, at = 0;
    while (at + 32 <= length) {
        const unsigned char *e = buf->data + at;
        unsigned chars = word_at(e + 28) & 0xFFFFFFF;
        *bytes += word_at(e + 4);
        ++*count;
        at += 32 + ((chars * 2 + 3) & ~3u);
    }
}

static int step;
static int code;

#define CHECK(ok) REPORTED_CHECK(ok)

static int run(void) {
    fs_session = (int)svc_session_create(&server_name, 4, 0, 0);
    code = fs_session < 0 ? fs_session : 0;
    CHECK(fs_session >= 0);
    /* Connect, as a 2.0 client. */
    code = send(-1, 2, 0, 0, 0, ARG(0, ARG_INT));
    CHECK(code == 0);

    text_out.info = 3u << 28;
    text_out.max = 64;
    code = send(86, (unsigned)&text_out, 0, 0, 0, ARG(0, ARG_DES16));
    CHECK(code == 0 && same_text(&text_out, OWN_SID_TEXT));
    code = send(87, 2, 0, 0, 0, ARG(0, ARG_INT));
    CHECK(code == 0);
    text_out.info = 3u << 28;
    code = send(14, (unsigned)&text_out, 0, 0, 0, ARG(0, ARG_DES16));
    CHECK(code == 0 && same_text(&text_out, u"C:" OWN_SID_TEXT));

    /* Packed: a buffer for about two entries, then one for the rest. */
    unsigned handle = 0;
    code = open_listing(&handle);
    CHECK(code == 0 && handle != 0);
    int count = 0;
    unsigned bytes = 0;
    data_out.info = 3u << 28;
    data_out.max = 120;
    code = send(51, (unsigned)&data_out, 0, 0, handle, ARG(0, ARG_INT) | ARG(3, ARG_INT));
    walk_packed(&data_out, &count, &bytes);
    CHECK(code == 0 && count > 0 && count < LISTED_ENTRIES);
    data_out.info = 3u << 28;
    data_out.max = sizeof data_out.data;
    code = send(51, (unsigned)&data_out, 0, 0, handle, ARG(0, ARG_INT) | ARG(3, ARG_INT));
    walk_packed(&data_out, &count, &bytes);
    CHECK(code == -25 && count == LISTED_ENTRIES && bytes == LISTED_BYTES);
    code = send(27, 0, 0, 0, handle, ARG(3, ARG_INT));
    CHECK(code == 0);
    code = send(50, (unsigned)&data_out, 0, 0, handle, ARG(0, ARG_DES8) | ARG(3, ARG_INT));
    CHECK(code == -8);

    /* Entry by entry. */
    code = open_listing(&handle);
    CHECK(code == 0);
    count = 0;
    bytes = 0;
    for (;;) {
        data_out.info = 3u << 28;
        data_out.max = 552;
        code = send(50, (unsigned)&data_out, 0, 0, handle, ARG(0, ARG_DES8) | ARG(3, ARG_INT));
        if (code != 0 || (data_out.info & 0xFFFFFF) != 552 || count > LISTED_ENTRIES)
            break;
        bytes += word_at(data_out.data + 4);
        ++count;
    }
    CHECK(code == -25 && count == LISTED_ENTRIES && bytes == LISTED_BYTES);
    code = send(27, 0, 0, 0, handle, ARG(3, ARG_INT));
    CHECK(code == 0);

    /* Drives: C: is a local internal hard disk, Z: the ROM. */
    data_out.info = 3u << 28;
    data_out.max = 26;
    code = send(5, (unsigned)&data_out, 0, 0, 0, ARG(0, ARG_DES8) | ARG(1, ARG_INT));
    CHECK(code == 0 && (data_out.info & 0xFFFFFF) == 26 && data_out.data[2] == 0x11 && data_out.data[25] == 0x12);
    data_out.info = 3u << 28;
    data_out.max = 64;
    code = send(6, (unsigned)&data_out, 2, 0, 0, ARG(0, ARG_DES8) | ARG(1, ARG_INT));
    CHECK(code == 0 && (data_out.info & 0xFFFFFF) == 20 && word_at(data_out.data) == 3 &&
          word_at(data_out.data + 8) == 0x11);

    /* Files: made, written twice, seeked, read, sized, renamed, closed and
       read again under the new name. */
    code = send_name(31, u"data.bin", 0x202, &handle);
    CHECK(code == 0 && handle != 0);
    static struct const8 hello = {6, "hello "}, world = {5, "world"};
    code = send(35, (unsigned)&hello, 6, 0, handle, ARG(0, ARG_DESC8) | ARG(1, ARG_INT) | ARG(2, ARG_INT) | ARG(3, ARG_INT));
    CHECK(code == 0);
    code = send(35, (unsigned)&world, 5, CURRENT_POSITION, handle,
                ARG(0, ARG_DESC8) | ARG(1, ARG_INT) | ARG(2, ARG_INT) | ARG(3, ARG_INT));
    CHECK(code == 0);
    handle_out.info = 3u << 28;
    code = send(38, 6, SEEK_START, (unsigned)&handle_out, handle,
                ARG(0, ARG_INT) | ARG(1, ARG_INT) | ARG(2, ARG_DES8) | ARG(3, ARG_INT));
    CHECK(code == 0 && word_at(handle_out.data) == 6);
    data_out.info = 3u << 28;
    data_out.max = 64;
    code = send(34, (unsigned)&data_out, 5, CURRENT_POSITION, handle,
                ARG(0, ARG_DES8) | ARG(1, ARG_INT) | ARG(2, ARG_INT) | ARG(3, ARG_INT));
    CHECK(code == 0 && same_bytes(&data_out, "world"));
    handle_out.info = 3u << 28;
    code = send(40, (unsigned)&handle_out, 0, 0, handle, ARG(0, ARG_DES8) | ARG(3, ARG_INT));
    CHECK(code == 0 && word_at(handle_out.data) == 11);
    set_name(u"renamed.bin");
    code = send(48, (unsigned)&pattern, 0, 0, handle, ARG(0, ARG_DESC16) | ARG(3, ARG_INT));
    CHECK(code == 0);
    code = send(28, 0, 0, 0, handle, ARG(3, ARG_INT));
    CHECK(code == 0);
    code = send_name(30, u"renamed.bin", 0, &handle);
    CHECK(code == 0 && handle != 0);
    data_out.info = 3u << 28;
    code = send(34, (unsigned)&data_out, 64, 0, handle, ARG(0, ARG_DES8) | ARG(1, ARG_INT) | ARG(2, ARG_INT) | ARG(3, ARG_INT));
    CHECK(code == 0 && same_bytes(&data_out, "hello world"));
    code = send(28, 0, 0, 0, handle, ARG(3, ARG_INT));
    CHECK(code == 0);
    return 42;
}

int main(void) {
    int result = run();
    svc_thread_kill(TK_CURRENT_THREAD, 2, result, &panic_category);
    return result;
}
