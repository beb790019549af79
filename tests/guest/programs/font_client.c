/* A client of the font and bitmap server with its own small client code: it
   connects to "!Fontbitmapserver" as a 1.0 build 100 client (records with
   self-relative links), asks for the nearest "DejaVu Sans" of design height
   12, opens the server's shared chunk and reads the font's bitmap-font and
   open-font records in place, then has glyph 65 rasterised and reads its
   cache entry there too. Each value goes to the debug print call as
   "font NN: value" for the host to compare; the process ends with 42 when
   every step passed, else 100 times the failing step plus the negated code. */
#include "tk_svc.h"
#include "step_report.h"

#define ARG_INT 1u
#define ARG_DES8 4u
#define ARG_DESC8 6u
#define ARG(i, kind) ((kind) << (3 * (i)))
#define OBJECT_CHUNK 2
#define CLIENT_VERSION (1u | (100u << 16))
#define MARKER_LOW 0x0DEAD1ABu
#define MARKER_HIGH 0xDEADA11Cu

/* 8-bit constant descriptors: the length, then the text. */
static const struct {
    unsigned info;
    char text[20];
} server_name = {17, "!Fontbitmapserver"}, chunk_name = {14, "FbsSharedChunk"};

/* The 64-byte font request: the name buffer (header, 24 units), the
   typeface flags, the height and the style bits. */
static struct {
    unsigned info;
    unsigned name_header;
    unsigned short name[24];
    unsigned flags;
    int height;
    unsigned style;
} request = {64, 11, u"DejaVu Sans", 0, 12, 0};

static struct {
    unsigned info;
    unsigned version;
} version_record = {4, CLIENT_VERSION};

struct buf8 {
    unsigned info;
    unsigned max;
    unsigned char data[16];
};
static struct buf8 reply;
static struct buf8 offsets;

static int fbs_session;
static unsigned args[5];

static int send(int function, unsigned a0, unsigned a1, unsigned a2, unsigned flags) {
    return send_and_wait(fbs_session, function, args, a0, a1, a2, 0, flags);
}

static void report(int step, int code) { step_report("font ", step, code); }

static unsigned word_at(const unsigned char *p) {
    return (unsigned)p[0] | ((unsigned)p[1] << 8) | ((unsigned)p[2] << 16) | ((unsigned)p[3] << 24);
}

static int half_at(const unsigned char *p) { return (short)((unsigned)p[0] | ((unsigned)p[1] << 8)); }

#define CHECK(ok) REPORTED_CHECK(ok)

int main(void) {
    int step = 0;
    int code = 0;
    fbs_session = (int)svc_session_create(&server_name, 4, 0, 0);
    code = fbs_session < 0 ? fbs_session : 0;
    CHECK(fbs_session >= 0);                                                        /* 1 */
    code = send(-1, CLIENT_VERSION, (unsigned)&version_record, 0, ARG(0, ARG_INT) | ARG(1, ARG_DESC8));
    CHECK(code == 0);                                                               /* 2 */
    code = send(0, 0, 0, 0, 0);
    CHECK(code > 0);                                                                /* 3 */

    reply.info = 3u << 28;
    reply.max = 12;
    code = send(35, (unsigned)&request, (unsigned)&reply, 0, ARG(0, ARG_DESC8) | ARG(1, ARG_DES8));
    CHECK(code == 0);                                                               /* 4 */
    const unsigned handle = word_at(reply.data);
    const unsigned record_offset = word_at(reply.data + 4);

    int chunk = (int)svc_handle_open_object(OBJECT_CHUNK, &chunk_name, 0);
    code = chunk < 0 ? chunk : 0;
    CHECK(chunk >= 0);                                                              /* 5 */
    const unsigned char *base = (const unsigned char *)svc_chunk_base(chunk);
    const unsigned char *font = base + record_offset;
    code = (int)word_at(font + 60);
    CHECK(code > 0);                                                                /* 6: height in twips */
    code = (int)word_at(font + 76);
    CHECK(code == 0);                                                               /* 7: baseline offset */
    const unsigned reference = word_at(font + 92);
    code = (int)(reference & 1u);
    CHECK(code == 1);                                                               /* 8: a self-relative link */
    const unsigned char *open = font + (reference & ~1u);
    code = 0;
    CHECK(word_at(open) == MARKER_LOW && word_at(open + 4) == MARKER_HIGH);       /* 9 */
    code = half_at(open + 8);
    CHECK(code > 0);                                                                /* 10: design height */
    code = (int)word_at(open + 32);
    CHECK(code > 0);                                                                /* 11: ascent */
    code = (int)word_at(open + 44);
    CHECK(code > 0);                                                                /* 12: line spacing */

    offsets.info = 3u << 28;
    offsets.max = 8;
    code = send(25, handle, 65, (unsigned)&offsets, ARG(0, ARG_INT) | ARG(1, ARG_INT) | ARG(2, ARG_DES8));
    CHECK(code == 1);                                                               /* 13 */
    const unsigned char *metric = base + word_at(offsets.data);
    const unsigned char *bits = base + word_at(offsets.data + 4);
    code = half_at(metric);
    CHECK(code > 0);                                                                /* 14: width */
    const int width = code;
    code = half_at(metric + 2);
    CHECK(code > 0);                                                                /* 15: height */
    const int height = code;
    code = half_at(metric + 8);
    CHECK(code > 0);                                                                /* 16: advance */
    unsigned sum = 0;
    for (int i = 0; i < width * height; ++i)
        sum += bits[i];
    code = (int)sum;
    CHECK(sum > 0);                                                                 /* 17: coverage sum */
    /* The entry's code, 8 bytes before its metric. */
    code = (int)word_at(metric - 8);
    CHECK(code == 65);                                                              /* 18 */
    return 42;
}
