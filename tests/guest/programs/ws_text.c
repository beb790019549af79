/* Text drawn from the guest's side: the program takes the nearest "DejaVu
   Sans" of design height 12 from the font and bitmap server (a 1.0 build
   100 client), reads the font's bitmap-font and open-font records in the
   server's shared chunk and has glyph 65 rasterised and reads its cache
   entry (font_steps.c). Then, in a focusable group's redraw window at
   (10, 10) of 200 x 60 filled 0x303030, a graphics context with a white pen
   uses that font and draws "Hxg" with its baseline at (10, 40). Each value
   goes to the debug print call as "text NN: value" for the host to compare;
   "text 99: 0" says all is drawn, and the program then waits until it is
   ended. A failing step ends it with 100 times the step plus the negated
   code. */
#include "font_steps.h"
#include "step_report.h"
#include "ws_client.h"

#define GROUP_HANDLE 0xE0Au
#define REDRAW_HANDLE 0xE01u

/* Window and redraw-window opcodes. */
#define REDRAW_BEGIN 17
#define REDRAW_END 19

/* Graphics-context opcodes of the newest numbering. */
#define GC_ACTIVATE 1
#define GC_DEACTIVATE 2
#define GC_SET_PEN_COLOUR 9
#define GC_SET_PEN_STYLE 10
#define GC_SET_BRUSH_COLOUR 12
#define GC_SET_BRUSH_STYLE 13
#define GC_DRAW_TEXT 35
#define GC_DRAW_RECT 59
#define GC_USE_FONT 68

#define STYLE_NULL 0
#define STYLE_SOLID 1

static struct ws_session ws;

static void report(int step, int code) { step_report("text ", step, code); }

static int word_command(unsigned handle, unsigned opcode, unsigned value) {
    return ws_command(&ws, handle, opcode, &value, sizeof(value), 0);
}

static int run(void) {
    unsigned server_id = 0;
    int code = font_steps_read("text ", &server_id);
    if (code != 0)
        return code;
    int step = 18;
    code = (int)server_id;
    REPORTED_CHECK(server_id != 0);                                                   /* 19 */

    const int extent[4] = {10, 10, 200, 60};
    struct ws_drawing drawing;
    code = ws_open_drawing(&ws, GROUP_HANDLE, REDRAW_HANDLE, extent, &drawing, report, &step);
    if (code != 0)
        return STEP_FAILURE(step, code);                                              /* 20-24 */
    const int redraw = drawing.window, gc = drawing.gc;

    code = ws_command(&ws, (unsigned)redraw, REDRAW_BEGIN, 0, 0, 0);
    REPORTED_CHECK(code == 0);                                                        /* 25 */
    code = word_command((unsigned)gc, GC_ACTIVATE, (unsigned)redraw);
    REPORTED_CHECK(code >= 0);                                                        /* 26 */

    /* Colours are 0xAARRGGBB. */
    const int box[4] = {0, 0, 200, 60};
    code = word_command((unsigned)gc, GC_SET_PEN_STYLE, STYLE_NULL);
    if (code == 0)
        code = word_command((unsigned)gc, GC_SET_BRUSH_STYLE, STYLE_SOLID);
    if (code == 0)
        code = word_command((unsigned)gc, GC_SET_BRUSH_COLOUR, 0xFF303030u);
    if (code == 0)
        code = ws_command(&ws, (unsigned)gc, GC_DRAW_RECT, box, sizeof(box), 0);
    REPORTED_CHECK(code == 0);                                                        /* 27 */

    code = word_command((unsigned)gc, GC_SET_BRUSH_STYLE, STYLE_NULL);
    if (code == 0)
        code = word_command((unsigned)gc, GC_SET_PEN_STYLE, STYLE_SOLID);
    if (code == 0)
        code = word_command((unsigned)gc, GC_SET_PEN_COLOUR, 0xFFFFFFFFu);
    if (code == 0)
        code = word_command((unsigned)gc, GC_USE_FONT, server_id);
    REPORTED_CHECK(code == 0);                                                        /* 28 */

    /* The baseline's start, the length, then the 16-bit text. */
    static const struct {
        int x, y, length;
        unsigned short text[4];
    } text = {10, 40, 3, u"Hxg"};
    code = ws_command(&ws, (unsigned)gc, GC_DRAW_TEXT, &text, sizeof(text), 0);
    REPORTED_CHECK(code == 0);                                                        /* 29 */

    code = ws_command(&ws, (unsigned)gc, GC_DEACTIVATE, 0, 0, 0);
    REPORTED_CHECK(code == 0);                                                        /* 30 */
    code = ws_command(&ws, (unsigned)redraw, REDRAW_END, 0, 0, 0);
    REPORTED_CHECK(code == 0);                                                        /* 31 */

    report(99, 0);
    for (;;)
        ws_sleep(100000);
}

int main(void) {
    ws_exit(run());
    return 0;
}
