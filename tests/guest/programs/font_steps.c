/* The font steps the kit's font clients share: a 1.0 build 100 client of
   "!Fontbitmapserver" (records with self-relative links) asks for the
   nearest "DejaVu Sans" of design height 12, opens the server's shared
   chunk and reads the font's bitmap-font and open-font records in place,
   then has glyph 65 rasterised and reads its cache entry there too. */
#include "font_steps.h"

#include "step_report.h"

#define ARG_INT 1u
#define ARG_DES8 4u
#define ARG_DESC8 6u
#define ARG(i, kind) ((kind) << (3 * (i)))
#define OBJECT_CHUNK 2
#define FBS_VERSION (1u | (100u << 16))
#define FBS_NEAREST_FONT_MAX_HEIGHT_TWIPS 35
#define FBS_RASTERIZE_GLYPH 25
#define MARKER_LOW 0x0DEAD1ABu
#define MARKER_HIGH 0xDEADA11Cu

static const struct {
    unsigned info;
    char text[20];
} fbs_name = {17, "!Fontbitmapserver"}, chunk_name = {14, "FbsSharedChunk"};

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

static const struct {
    unsigned info;
    unsigned version;
} fbs_version = {4, FBS_VERSION};

struct buf8 {
    unsigned info;
    unsigned max;
    unsigned char data[16];
};
static struct buf8 reply;
static struct buf8 offsets;

static int fbs_session;
static unsigned fbs_args[5];
static const char *report_head = "font ";

static int fbs_send(int function, unsigned a0, unsigned a1, unsigned a2, unsigned flags) {
    return send_and_wait(fbs_session, function, fbs_args, a0, a1, a2, 0, flags);
}

static void report(int step, int code) { step_report(report_head, step, code); }

static unsigned word_at(const unsigned char *p) {
    return (unsigned)p[0] | ((unsigned)p[1] << 8) | ((unsigned)p[2] << 16) | ((unsigned)p[3] << 24);
}

static int half_at(const unsigned char *p) { return (short)((unsigned)p[0] | ((unsigned)p[1] << 8)); }

int font_steps_read(const char *head, unsigned *server_id) {
    report_head = head;
    int step = 0;
    int code = 0;
    fbs_session = (int)svc_session_create(&fbs_name, 4, 0, 0);
    code = fbs_session < 0 ? fbs_session : 0;
    REPORTED_CHECK(fbs_session >= 0);                                                 /* 1 */
    code = fbs_send(-1, FBS_VERSION, (unsigned)&fbs_version, 0, ARG(0, ARG_INT) | ARG(1, ARG_DESC8));
    REPORTED_CHECK(code == 0);                                                        /* 2 */
    code = fbs_send(0, 0, 0, 0, 0);
    REPORTED_CHECK(code > 0);                                                         /* 3 */

    reply.info = 3u << 28;
    reply.max = 12;
    code = fbs_send(FBS_NEAREST_FONT_MAX_HEIGHT_TWIPS, (unsigned)&request, (unsigned)&reply, 0,
                    ARG(0, ARG_DESC8) | ARG(1, ARG_DES8));
    REPORTED_CHECK(code == 0);                                                        /* 4 */
    const unsigned handle = word_at(reply.data);
    const unsigned record_offset = word_at(reply.data + 4);
    *server_id = word_at(reply.data + 8);

    const int chunk = (int)svc_handle_open_object(OBJECT_CHUNK, &chunk_name, 0);
    code = chunk < 0 ? chunk : 0;
    REPORTED_CHECK(chunk >= 0);                                                       /* 5 */
    const unsigned char *base = (const unsigned char *)svc_chunk_base(chunk);
    const unsigned char *font = base + record_offset;
    code = (int)word_at(font + 60);
    REPORTED_CHECK(code > 0);                                                         /* 6: height in twips */
    code = (int)word_at(font + 76);
    REPORTED_CHECK(code == 0);                                                        /* 7: baseline offset */
    const unsigned reference = word_at(font + 92);
    code = (int)(reference & 1u);
    REPORTED_CHECK(code == 1);                                                        /* 8: a self-relative link */
    const unsigned char *open = font + (reference & ~1u);
    code = 0;
    REPORTED_CHECK(word_at(open) == MARKER_LOW && word_at(open + 4) == MARKER_HIGH);  /* 9 */
    code = half_at(open + 8);
    REPORTED_CHECK(code > 0);                                                         /* 10: design height */
    code = (int)word_at(open + 32);
    REPORTED_CHECK(code > 0);                                                         /* 11: ascent */
    code = (int)word_at(open + 44);
    REPORTED_CHECK(code > 0);                                                         /* 12: line spacing */

    offsets.info = 3u << 28;
    offsets.max = 8;
    code = fbs_send(FBS_RASTERIZE_GLYPH, handle, 65, (unsigned)&offsets,
                    ARG(0, ARG_INT) | ARG(1, ARG_INT) | ARG(2, ARG_DES8));
    REPORTED_CHECK(code == 1);                                                        /* 13 */
    const unsigned char *metric = base + word_at(offsets.data);
    const unsigned char *bits = base + word_at(offsets.data + 4);
    code = half_at(metric);
    REPORTED_CHECK(code > 0);                                                         /* 14: width */
    const int width = code;
    code = half_at(metric + 2);
    REPORTED_CHECK(code > 0);                                                         /* 15: height */
    const int height = code;
    code = half_at(metric + 8);
    REPORTED_CHECK(code > 0);                                                         /* 16: advance */
    unsigned sum = 0;
    for (int i = 0; i < width * height; ++i)
        sum += bits[i];
    code = (int)sum;
    REPORTED_CHECK(sum > 0);                                                          /* 17: coverage sum */
    /* The entry's code, 8 bytes before its metric. */
    code = (int)word_at(metric - 8);
    REPORTED_CHECK(code == 65);                                                       /* 18 */
    return 0;
}

