/* A client of the loader with its own small client code: it connects to
   "!Loader", reads the image information of a kit DLL into a 36-byte and a
   40-byte buffer, loads the DLL, loads and starts a kit EXE, and asks for a
   delete in C:\sys\bin, which a program without TCB may not do. Each step's
   result code goes to the debug print call; the process ends with a panic
   whose reason is 42 when every step passed, or 100 times the failing step
   plus the negated code. */
#include "tk_svc.h"
#include "tk_thread.h"
#include "step_report.h"


#define ARG_DES8 4u
#define ARG_DES16 5u
#define ARG_DESC16 7u
#define ARG(i, kind) ((kind) << (3 * (i)))

#define DLL_UID3 0xE00000A0u

/* Kind 3, a modifiable buffer: the length word, the maximum, then the data. */
struct buf8 {
    unsigned info;
    unsigned max;
    unsigned char data[64];
};
/* Kind 0, a constant buffer: the length word, then the text. */
struct const16 {
    unsigned info;
    unsigned short text[40];
};

static const struct tk_des8 server_name = {7, "!Loader"};
static const struct tk_des8 panic_category = {12, "LoaderClient"};

static int session;
static unsigned args[5];
static struct buf8 record;
static struct buf8 info_out;
static struct const16 path;
static struct const16 command_line;

static int send(int function, unsigned a0, unsigned a1, unsigned a2, unsigned flags) {
    return send_and_wait(session, function, args, a0, a1, a2, 0, flags);
}

static void report(int step, int code) { step_report("loader step ", step, code); }

static unsigned word_at(const unsigned char *p) {
    return (unsigned)p[0] | ((unsigned)p[1] << 8) | ((unsigned)p[2] << 16) | ((unsigned)p[3] << 24);
}

static void set_text(struct const16 *des, const unsigned short *text) {
    unsigned n = 0;
    while (text[n] && n < 40) {
        des->text[n] = text[n];
        ++n;
    }
    des->info = n;
}

/* An empty 32-byte argument record with the owner type of the handle. */
static void clear_record(unsigned owner) {
    record.info = (3u << 28) | 32;
    record.max = 32;
    for (int i = 0; i < 32; ++i)
        record.data[i] = 0;
    record.data[12] = (unsigned char)owner;
}

static int get_info(unsigned max) {
    clear_record(0);
    info_out.info = 3u << 28;
    info_out.max = max;
    set_text(&path, u"C:\\sys\\bin\\kit.dll");
    return send(7, (unsigned)&record, (unsigned)&path, (unsigned)&info_out,
                ARG(0, ARG_DES8) | ARG(1, ARG_DESC16) | ARG(2, ARG_DES8));
}

static int step;
static int code;

#define CHECK(ok) REPORTED_CHECK(ok)

static int run(void) {
    session = (int)svc_session_create(&server_name, 4, 0, 0);
    code = session < 0 ? session : 0;
    CHECK(session >= 0);

    /* The short form of the image record, then the long one. */
    code = get_info(36);
    CHECK(code == 0 && (info_out.info & 0xFFFFFF) == 32 && word_at(info_out.data + 12) == DLL_UID3 &&
          word_at(record.data + 8) == DLL_UID3 && word_at(record.data + 20) == DLL_UID3);
    code = get_info(40);
    CHECK(code == 0 && (info_out.info & 0xFFFFFF) == 40 && info_out.data[32] == 0 && info_out.data[33] == 1);

    /* The DLL by its bare name, its handle back in the record. */
    clear_record(1);
    set_text(&path, u"kit");
    code = send(2, (unsigned)&record, (unsigned)&path, 0, ARG(0, ARG_DES8) | ARG(1, ARG_DESC16));
    unsigned library = word_at(record.data + 16);
    CHECK(code == 0 && library != 0);
    code = (int)svc_handle_close(library);
    CHECK(code == 0);

    /* The EXE: loaded, then started through its handle. */
    clear_record(1);
    set_text(&path, u"C:\\sys\\bin\\kit_exe.exe");
    set_text(&command_line, u"-run");
    code = send(1, (unsigned)&record, (unsigned)&path, (unsigned)&command_line,
                ARG(0, ARG_DES8) | ARG(1, ARG_DESC16) | ARG(2, ARG_DESC16));
    unsigned process = word_at(record.data + 16);
    CHECK(code == 0 && process != 0);
    svc_process_resume(process);
    code = (int)svc_handle_close(process);
    CHECK(code == 0);

    /* A delete in C:\sys\bin is refused without TCB. */
    set_text(&path, u"C:\\sys\\bin\\a.exe");
    code = send(13, 0, (unsigned)&path, 0, ARG(1, ARG_DESC16));
    CHECK(code == -46);
    return 42;
}

int main(void) {
    int result = run();
    svc_thread_kill(TK_CURRENT_THREAD, 2, result, &panic_category);
    return result;
}
