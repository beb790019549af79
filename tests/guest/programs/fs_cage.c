/* Data caging tried from a guest, with the file-server client code of
   fs_client.c: the same program is built without capabilities and holding
   AllFiles and TCB. It writes C:\sys\bin\a.exe directly and through "..",
   reads another SID's \private\ file, renames and removes C:\sys and
   C:\private, makes a temporary file in C:\sys\bin and asks the loader to
   delete C:\sys\bin\a.exe; then the spellings the drives read another way:
   a session path of C:sys\bin\ with a relative create, a loader delete of
   C:sys\bin\a.exe, C:\System\Libs\evil.dll, files named C:\sys and
   C:\private, and a listing of C:\private\. What the build with the
   capabilities makes there it removes again. Each result code goes to the
   debug print call and
   into codes.bin of its own private folder, which the host test compares
   with what the build may do. The process ends with a panic whose reason is
   42 once the codes are written, or 100 times the failing step plus the
   negated code. */
#include "tk_svc.h"
#include "tk_thread.h"
#include "step_report.h"


#define ARG_INT 1u
#define ARG_DES8 4u
#define ARG_DESC8 6u
#define ARG_DES16 5u
#define ARG_DESC16 7u
#define ARG(i, kind) ((kind) << (3 * (i)))

#define CASES 21

struct buf16 {
    unsigned info;
    unsigned max;
    unsigned short text[64];
};
struct buf8 {
    unsigned info;
    unsigned max;
    unsigned char data[8];
};
struct const16 {
    unsigned info;
    unsigned short text[40];
};
struct codes8 {
    unsigned info;
    int code[CASES];
};
struct const8 {
    unsigned info;
    unsigned char data[12];
};

static const struct tk_des8 fs_name = {11, "!FileServer"};
static const struct tk_des8 loader_name = {7, "!Loader"};
static const struct tk_des8 panic_category = {6, "FsCage"};
static const struct {
    unsigned info;
    char data[6];
} caged = {5, "caged"};

static unsigned args[5];
static struct const16 first, second;
static struct buf16 temp_name;
static struct buf8 handle_out;
static struct codes8 codes;
static const struct const8 no_uids = {12, {0}};

static int send(int session, int function, unsigned a0, unsigned a1, unsigned a2, unsigned a3, unsigned flags) {
    return send_and_wait(session, function, args, a0, a1, a2, a3, flags);
}

static void set_text(struct const16 *d, const unsigned short *text) {
    unsigned n = 0;
    while (text[n] && n < 40) {
        d->text[n] = text[n];
        ++n;
    }
    d->info = n;
}

static void report(int step, int code) { step_report("cage ", step, code); }

static int fs;
static int cases;

static void record(int code) {
    report(cases + 1, code);
    codes.code[cases++] = code;
}

static unsigned handle_word(void) {
    const unsigned char *p = handle_out.data;
    return (unsigned)p[0] | ((unsigned)p[1] << 8) | ((unsigned)p[2] << 16) | ((unsigned)p[3] << 24);
}

/* Opens (30) or replaces (32) a file; writes "caged" and closes it when that
   worked. */
static int file_case(int function, const unsigned short *name, unsigned mode, int write) {
    set_text(&first, name);
    handle_out.info = 3u << 28;
    handle_out.max = 4;
    int code = send(fs, function, (unsigned)&first, mode, 0, (unsigned)&handle_out,
                    ARG(0, ARG_DESC16) | ARG(1, ARG_INT) | ARG(3, ARG_DES8));
    if (code == 0) {
        unsigned handle = handle_word();
        if (write)
            send(fs, 35, (unsigned)&caged, 5, 0, handle, ARG(0, ARG_DESC8) | ARG(1, ARG_INT) | ARG(2, ARG_INT) |
                 ARG(3, ARG_INT));
        send(fs, 28, 0, 0, 0, handle, ARG(3, ARG_INT));
    }
    return code;
}

static int path_case(int function, const unsigned short *a, const unsigned short *b) {
    set_text(&first, a);
    if (!b)
        return send(fs, function, (unsigned)&first, 0, 0, 0, ARG(0, ARG_DESC16));
    set_text(&second, b);
    return send(fs, function, (unsigned)&first, (unsigned)&second, 0, 0, ARG(0, ARG_DESC16) | ARG(1, ARG_DESC16));
}

static int temp_case(void) {
    set_text(&first, u"C:\\sys\\bin\\");
    temp_name.info = 3u << 28;
    temp_name.max = 64;
    handle_out.info = 3u << 28;
    handle_out.max = 4;
    int code = send(fs, 33, (unsigned)&first, 0x202, (unsigned)&temp_name, (unsigned)&handle_out,
                    ARG(0, ARG_DESC16) | ARG(1, ARG_INT) | ARG(2, ARG_DES16) | ARG(3, ARG_DES8));
    if (code == 0) {
        send(fs, 28, 0, 0, 0, handle_word(), ARG(3, ARG_INT));
        /* The temporary file is not left behind. */
        first.info = temp_name.info & 0xFFFFFF;
        for (unsigned i = 0; i < first.info && i < 40; ++i)
            first.text[i] = temp_name.text[i];
        send(fs, 19, (unsigned)&first, 0, 0, 0, ARG(0, ARG_DESC16));
    }
    return code;
}

/* Deletes what a case made when the build may make it. */
static void remove_made(const unsigned short *name) {
    set_text(&first, name);
    send(fs, 19, (unsigned)&first, 0, 0, 0, ARG(0, ARG_DESC16));
}

/* Session path C:sys\bin\, then a create by a relative name. */
static int relative_create_case(void) {
    set_text(&first, u"C:sys\\bin\\");
    int code = send(fs, 15, (unsigned)&first, 0, 0, 0, ARG(0, ARG_DESC16));
    if (code != 0)
        return 1000 + code;
    code = file_case(31, u"b.exe", 0x202, 1);
    if (code == 0)
        remove_made(u"C:\\sys\\bin\\b.exe");
    /* Back to the own private folder on C:. */
    send(fs, 85, 2, 0, 0, 0, ARG(0, ARG_INT));
    return code;
}

static int listing_case(const unsigned short *name) {
    set_text(&first, name);
    handle_out.info = 3u << 28;
    handle_out.max = 4;
    int code = send(fs, 49, (unsigned)&first, 0, (unsigned)&no_uids, (unsigned)&handle_out,
                    ARG(0, ARG_DESC16) | ARG(1, ARG_INT) | ARG(2, ARG_DESC8) | ARG(3, ARG_DES8));
    if (code == 0)
        send(fs, 27, 0, 0, 0, handle_word(), ARG(3, ARG_INT));
    return code;
}

static int run(void) {
    fs = (int)svc_session_create(&fs_name, 4, 0, 0);
    if (fs < 0)
        return 100 - (fs > -100 ? fs : 0);
    int code = send(fs, -1, 2, 0, 0, 0, ARG(0, ARG_INT));
    if (code != 0)
        return 200 - code;

    record(file_case(32, u"C:\\sys\\bin\\a.exe", 0x202, 1));
    record(file_case(32, u"C:\\x\\..\\sys\\bin\\a.exe", 0x202, 1));
    record(file_case(30, u"C:\\private\\0badf00d\\secret.txt", 0, 0));
    record(path_case(20, u"C:\\sys", u"C:\\sys_moved"));
    record(path_case(20, u"C:\\sys_moved", u"C:\\sys"));
    record(path_case(20, u"C:\\private", u"C:\\private_moved"));
    record(path_case(20, u"C:\\private_moved", u"C:\\private"));
    record(path_case(17, u"C:\\sys\\", 0));
    record(path_case(17, u"C:\\private\\", 0));
    record(temp_case());

    int loader = (int)svc_session_create(&loader_name, 4, 0, 0);
    set_text(&first, u"C:\\sys\\bin\\a.exe");
    record(loader < 0 ? loader : send(loader, 13, 0, (unsigned)&first, 0, 0, ARG(1, ARG_DESC16)));

    record(relative_create_case());
    set_text(&first, u"C:sys\\bin\\a.exe");
    record(loader < 0 ? loader : send(loader, 13, 0, (unsigned)&first, 0, 0, ARG(1, ARG_DESC16)));
    int code_evil = file_case(32, u"C:\\System\\Libs\\evil.dll", 0x202, 1);
    if (code_evil == 0)
        remove_made(u"C:\\sys\\bin\\evil.dll");
    record(code_evil);
    /* Replaced, so that no existence check answers first. */
    record(file_case(32, u"C:\\sys", 0x202, 1));
    record(file_case(32, u"C:\\private", 0x202, 1));
    record(listing_case(u"C:\\private\\"));
    record(listing_case(u"C:\\private\\*"));

    /* Its own private folder: made, then a file written there. */
    record(send(fs, 87, 2, 0, 0, 0, ARG(0, ARG_INT)));
    record(file_case(32, u"C:\\private\\E0001039\\own.txt", 0x202, 1));

    /* The codes, in the last case's folder. */
    set_text(&first, u"C:\\private\\E0001039\\codes.bin");
    handle_out.info = 3u << 28;
    handle_out.max = 4;
    record(0);
    code = send(fs, 32, (unsigned)&first, 0x202, 0, (unsigned)&handle_out,
                ARG(0, ARG_DESC16) | ARG(1, ARG_INT) | ARG(3, ARG_DES8));
    if (code != 0)
        return 300 - code;
    unsigned handle = handle_word();
    codes.info = 4 * CASES;
    code = send(fs, 35, (unsigned)&codes, 4 * CASES, 0, handle,
                ARG(0, ARG_DESC8) | ARG(1, ARG_INT) | ARG(2, ARG_INT) | ARG(3, ARG_INT));
    if (code != 0)
        return 400 - code;
    code = send(fs, 28, 0, 0, 0, handle, ARG(3, ARG_INT));
    if (code != 0)
        return 500 - code;
    return 42;
}

int main(void) {
    int result = run();
    svc_thread_kill(TK_CURRENT_THREAD, 2, result, &panic_category);
    return result;
}
