/* Draws through window-server command buffers for the host to compare with
   a reference picture: a focusable group, a redraw window at (10, 10) of
   120 x 100 and a blank window at (140, 10) of 80 x 60 coloured 0x3060A0.
   Into the redraw window, between begin and end redraw, a graphics context
   draws: an opaque fill of the whole window (0x2040C0), a white XOR fill
   of (10, 10)-(50, 40), a red fill at alpha 128 of (30, 20)-(90, 60), a
   green triangle (60, 70), (110, 70), (110, 95) with no outline, and a
   yellow line 3 pixels thick from (5, 85) to (55, 85) and a white line of
   one pixel from (5, 5) to (100, 5). Then it loads bitmaps 0 (colour) and
   1 (its 1-bit mask) of C:\Data\ws_draw.mbm through the font and bitmap
   server (function 55), blits the colour one through its mask at (4, 28)
   and draws it through the inverted mask into (4, 54)-(28, 74), each the
   whole 24 x 20 bitmap. A backed-up window at (140, 80) of 80 x 60 gets its
   bitmap from the window server (op 56), the program finds it through the
   font and bitmap server (duplicate, function 16) in the server's chunks,
   writes its rows (0xC08020 above row 30, 0x208040 from there) and asks for
   the screen to be updated (op 57). Each step goes to the debug print call
   as "draw NN: code"; "draw 99: 0" says all is drawn, and the program then
   waits until it is ended. A failing step ends it with 100 times the step
   plus the negated code. */
#include "step_report.h"
#include "ws_client.h"

#define GROUP_HANDLE 0xD0Au
#define REDRAW_HANDLE 0xD01u
#define BLANK_HANDLE 0xD02u
#define BACKED_HANDLE 0xD03u

#define WINDOW_BACKED_UP 1
#define WINDOW_BLANK 2

/* Backed-up window opcodes. */
#define BACKED_BITMAP_HANDLE 56
#define BACKED_UPDATE_SCREEN 57

/* The font and bitmap server, as a 1.0 build 100 client. */
#define ARG_INT 1u
#define ARG_DES8 4u
#define ARG_DESC8 6u
#define ARG_DESC16 7u
#define ARG(i, kind) ((kind) << (3 * (i)))
#define OBJECT_CHUNK 2
#define FBS_VERSION (1u | (100u << 16))
#define FBS_DUPLICATE_BITMAP 16
#define FBS_LOAD_BITMAP_FAST 55

static const struct {
    unsigned info;
    char text[20];
} fbs_name = {17, "!Fontbitmapserver"}, shared_chunk_name = {14, "FbsSharedChunk"},
  large_chunk_name = {13, "FbsLargeChunk"};
static const struct {
    unsigned info;
    unsigned version;
} fbs_version = {4, FBS_VERSION};
static struct {
    unsigned info;
    unsigned max;
    unsigned char data[12];
} triple;
static unsigned fbs_args[5];
static int fbs_session;

/* The file of the masked bitmaps, and their size. */
static const struct {
    unsigned info;
    unsigned short text[24];
} mbm_name = {19, u"C:\\Data\\ws_draw.mbm"};
#define MBM_WIDTH 24
#define MBM_HEIGHT 20

/* Window and redraw-window opcodes. */
#define WIN_SET_BACKGROUND_COLOUR 30
#define REDRAW_BEGIN 17
#define REDRAW_END 19

/* Graphics-context opcodes of the newest numbering. */
#define GC_ACTIVATE 1
#define GC_DEACTIVATE 2
#define GC_SET_PEN_COLOUR 9
#define GC_SET_PEN_STYLE 10
#define GC_SET_PEN_SIZE 11
#define GC_SET_BRUSH_COLOUR 12
#define GC_SET_BRUSH_STYLE 13
#define GC_DRAW_LINE 18
#define GC_DRAW_POLYGON 26
#define GC_DRAW_BITMAP_MASKED 33
#define GC_DRAW_RECT 59
#define GC_BLIT_MASKED 63
#define GC_SET_DRAW_MODE 74

#define STYLE_NULL 0
#define STYLE_SOLID 1
#define MODE_XOR 2
#define MODE_PEN 32

static struct ws_session ws;

static void report(int step, int code) { step_report("draw ", step, code); }

static int word_command(unsigned handle, unsigned opcode, unsigned value) {
    return ws_command(&ws, handle, opcode, &value, sizeof(value), 0);
}

/* Left, top, right, bottom. */
static int draw_rect(unsigned gc, int l, int t, int r, int b) {
    const int box[4] = {l, t, r, b};
    return ws_command(&ws, gc, GC_DRAW_RECT, box, sizeof(box), 0);
}

static unsigned word_at(const unsigned char *p) {
    return (unsigned)p[0] | ((unsigned)p[1] << 8) | ((unsigned)p[2] << 16) | ((unsigned)p[3] << 24);
}

/* A session of the font and bitmap server, connected: 0 or the failing
   code. */
static int fbs_connect(void) {
    fbs_session = (int)svc_session_create(&fbs_name, 4, 0, 0);
    if (fbs_session < 0)
        return fbs_session;
    int code = send_and_wait(fbs_session, -1, fbs_args, FBS_VERSION, (unsigned)&fbs_version, 0, 0,
                             ARG(0, ARG_INT) | ARG(1, ARG_DESC8));
    if (code != 0)
        return code;
    code = send_and_wait(fbs_session, 0, fbs_args, 0, 0, 0, 0, 0);
    return code > 0 ? 0 : (code < 0 ? code : -1);
}

/* Bitmap `id` of the file by name: its server-wide id (the second word of
   the reply), or the failing code. */
static int load_bitmap(unsigned id) {
    /* The bitmap id, the share flag, a word not read. */
    const struct {
        unsigned info;
        unsigned words[3];
    } load = {12, {id, 0, 0}};
    triple.info = 3u << 28;
    triple.max = 12;
    const int code = send_and_wait(fbs_session, FBS_LOAD_BITMAP_FAST, fbs_args, (unsigned)&triple, (unsigned)&load,
                                   (unsigned)&mbm_name, 0, ARG(0, ARG_DES8) | ARG(1, ARG_DESC8) | ARG(2, ARG_DESC16));
    if (code != 0)
        return code < 0 ? code : -1;
    const int server_id = (int)word_at(triple.data + 4);
    return server_id > 0 ? server_id : -1;
}

/* The pixels of a server-wide bitmap id through the session: its 76-byte
   object in the shared chunk, its data in the large chunk. Null on any
   failure, with *code the failing answer. */
static unsigned char *bitmap_object(unsigned id, unsigned char **data, int *code) {
    triple.info = 3u << 28;
    triple.max = 12;
    *code = send_and_wait(fbs_session, FBS_DUPLICATE_BITMAP, fbs_args, id, (unsigned)&triple, 0, 0,
                          ARG(0, ARG_INT) | ARG(1, ARG_DES8));
    if (*code != 0)
        return 0;
    const int shared = (int)svc_handle_open_object(OBJECT_CHUNK, &shared_chunk_name, 0);
    const int large = (int)svc_handle_open_object(OBJECT_CHUNK, &large_chunk_name, 0);
    *code = shared < 0 ? shared : large;
    if (shared < 0 || large < 0)
        return 0;
    unsigned char *object = (unsigned char *)svc_chunk_base(shared) + word_at(triple.data + 8);
    *data = (unsigned char *)svc_chunk_base(large) + (int)word_at(object + 64);
    return object;
}

static int run(void) {
    int step = 0;
    const int redraw_extent[4] = {10, 10, 120, 100};
    struct ws_drawing drawing;
    int code = ws_open_drawing(&ws, GROUP_HANDLE, REDRAW_HANDLE, redraw_extent, &drawing, report, &step);
    if (code != 0)
        return STEP_FAILURE(step, code);                                             /* 1-5 */
    const int group = drawing.group, redraw = drawing.window, gc = drawing.gc;

    const int blank_extent[4] = {140, 10, 80, 60};
    const int blank = ws_create_window(&ws, (unsigned)group, BLANK_HANDLE, WINDOW_BLANK, blank_extent);
    code = blank;
    REPORTED_CHECK(blank > 0);                                                       /* 6 */
    code = word_command((unsigned)blank, WIN_SET_BACKGROUND_COLOUR, 0xFF3060A0u);
    REPORTED_CHECK(code == 0);                                                       /* 7 */
    code = ws_command(&ws, (unsigned)blank, WS_WIN_ACTIVATE, 0, 0, 0);
    REPORTED_CHECK(code == 0);                                                       /* 8 */

    code = ws_command(&ws, (unsigned)redraw, REDRAW_BEGIN, 0, 0, 0);
    REPORTED_CHECK(code == 0);                                                       /* 9 */
    code = word_command((unsigned)gc, GC_ACTIVATE, (unsigned)redraw);
    REPORTED_CHECK(code >= 0);                                                       /* 10 */

    /* Colours are 0xAARRGGBB. */
    code = word_command((unsigned)gc, GC_SET_PEN_STYLE, STYLE_NULL);
    if (code == 0)
        code = word_command((unsigned)gc, GC_SET_BRUSH_STYLE, STYLE_SOLID);
    if (code == 0)
        code = word_command((unsigned)gc, GC_SET_BRUSH_COLOUR, 0xFF2040C0u);
    if (code == 0)
        code = draw_rect((unsigned)gc, 0, 0, 120, 100);
    REPORTED_CHECK(code == 0);                                                       /* 11 */

    code = word_command((unsigned)gc, GC_SET_DRAW_MODE, MODE_XOR);
    if (code == 0)
        code = word_command((unsigned)gc, GC_SET_BRUSH_COLOUR, 0xFFFFFFFFu);
    if (code == 0)
        code = draw_rect((unsigned)gc, 10, 10, 50, 40);
    REPORTED_CHECK(code == 0);                                                       /* 12 */

    code = word_command((unsigned)gc, GC_SET_DRAW_MODE, MODE_PEN);
    if (code == 0)
        code = word_command((unsigned)gc, GC_SET_BRUSH_COLOUR, 0x80FF0000u);
    if (code == 0)
        code = draw_rect((unsigned)gc, 30, 20, 90, 60);
    REPORTED_CHECK(code == 0);                                                       /* 13 */

    /* Count, fill rule, then the points. */
    const int triangle[8] = {3, 0, 60, 70, 110, 70, 110, 95};
    code = word_command((unsigned)gc, GC_SET_BRUSH_COLOUR, 0xFF00C000u);
    if (code == 0)
        code = ws_command(&ws, (unsigned)gc, GC_DRAW_POLYGON, triangle, sizeof(triangle), 0);
    REPORTED_CHECK(code == 0);                                                       /* 14 */

    const int pen_size[2] = {3, 3};
    const int line[4] = {5, 85, 55, 85};
    code = word_command((unsigned)gc, GC_SET_PEN_STYLE, STYLE_SOLID);
    if (code == 0)
        code = word_command((unsigned)gc, GC_SET_PEN_COLOUR, 0xFFFFFF00u);
    if (code == 0)
        code = ws_command(&ws, (unsigned)gc, GC_SET_PEN_SIZE, pen_size, sizeof(pen_size), 0);
    if (code == 0)
        code = ws_command(&ws, (unsigned)gc, GC_DRAW_LINE, line, sizeof(line), 0);
    REPORTED_CHECK(code == 0);                                                       /* 15 */

    const int thin_size[2] = {1, 1};
    const int thin[4] = {5, 5, 100, 5};
    code = word_command((unsigned)gc, GC_SET_PEN_COLOUR, 0xFFFFFFFFu);
    if (code == 0)
        code = ws_command(&ws, (unsigned)gc, GC_SET_PEN_SIZE, thin_size, sizeof(thin_size), 0);
    if (code == 0)
        code = ws_command(&ws, (unsigned)gc, GC_DRAW_LINE, thin, sizeof(thin), 0);
    REPORTED_CHECK(code == 0);                                                       /* 16 */

    code = fbs_connect();
    REPORTED_CHECK(code == 0);                                                       /* 17 */
    const int colour = load_bitmap(0);
    code = colour;
    REPORTED_CHECK(colour > 0);                                                      /* 18 */
    const int mask = load_bitmap(1);
    code = mask;
    REPORTED_CHECK(mask > 0);                                                        /* 19 */

    /* The point, the source, its box, the mask, then the invert flag. */
    const int blit[9] = {4, 28, colour, 0, 0, MBM_WIDTH, MBM_HEIGHT, mask, 0};
    code = ws_command(&ws, (unsigned)gc, GC_BLIT_MASKED, blit, sizeof(blit), 0);
    REPORTED_CHECK(code == 0);                                                       /* 20 */
    /* The source, the mask, the destination box, the source box, the invert flag. */
    const int masked[11] = {colour, mask, 4, 54, 4 + MBM_WIDTH, 54 + MBM_HEIGHT, 0, 0, MBM_WIDTH, MBM_HEIGHT, 1};
    code = ws_command(&ws, (unsigned)gc, GC_DRAW_BITMAP_MASKED, masked, sizeof(masked), 0);
    REPORTED_CHECK(code == 0);                                                       /* 21 */

    code = ws_command(&ws, (unsigned)gc, GC_DEACTIVATE, 0, 0, 0);
    REPORTED_CHECK(code == 0);                                                       /* 22 */
    code = ws_command(&ws, (unsigned)redraw, REDRAW_END, 0, 0, 0);
    REPORTED_CHECK(code == 0);                                                       /* 23 */

    const int backed_extent[4] = {140, 80, 80, 60};
    const int backed = ws_create_window(&ws, (unsigned)group, BACKED_HANDLE, WINDOW_BACKED_UP, backed_extent);
    code = backed;
    REPORTED_CHECK(backed > 0);                                                      /* 24 */
    code = ws_command(&ws, (unsigned)backed, WS_WIN_ACTIVATE, 0, 0, 0);
    REPORTED_CHECK(code == 0);                                                       /* 25 */
    const int id = ws_command(&ws, (unsigned)backed, BACKED_BITMAP_HANDLE, 0, 0, 0);
    code = id;
    REPORTED_CHECK(id > 0);                                                          /* 26 */
    unsigned char *pixels = 0;
    const unsigned char *object = bitmap_object((unsigned)id, &pixels, &code);
    REPORTED_CHECK(object != 0);                                                     /* 27 */
    /* Byte width at 16; the header's width, height and bits per pixel. */
    const unsigned byte_width = word_at(object + 16);
    const int width = (int)word_at(object + 28), height = (int)word_at(object + 32);
    code = (int)word_at(object + 44);
    REPORTED_CHECK(width == 80 && height == 60 && code == 32 && byte_width >= 320);  /* 28 */
    for (int y = 0; y < height; ++y) {
        volatile unsigned *row = (volatile unsigned *)(pixels + (unsigned)y * byte_width);
        for (int x = 0; x < width; ++x)
            row[x] = y < 30 ? 0xFFC08020u : 0xFF208040u;
    }
    code = ws_command(&ws, (unsigned)backed, BACKED_UPDATE_SCREEN, 0, 0, 0);
    REPORTED_CHECK(code == 0);                                                       /* 29 */

    report(99, 0);
    for (;;)
        ws_sleep(100000);
}

int main(void) {
    ws_exit(run());
    return 0;
}
