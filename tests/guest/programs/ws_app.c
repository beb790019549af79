/* A window-server application: it makes a focusable window group (client
   handle 0xA11CE, named WindowGroupA11CE), a window in it at (20, 40) of
   200 x 200 pixels, activated, and a graphics context, and waits on event
   ready without an address for its focus-gained event. Then it takes
   events: a message sent to its group, announced by a message-ready event,
   is fetched by group id and must read "hello"; "bye" ends the program. It
   also paints the screen buffer: white once it has focus, then green when a
   touch at the screen's middle (120, 160) arrives as a pointer event of its
   window at window-relative coordinates, magenta for any other pointer
   event. The process ends with a panic whose reason is
   42 when every step passed, or 100 times the failing step plus the negated
   code. */
#include "ws_client.h"

#define GROUP_HANDLE 0xA11CEu
#define WINDOW_HANDLE 0xB0Bu
#define MESSAGE_UID 0x10203040u
#define WIN_X 20
#define WIN_Y 40
/* Where the scenario touches, and how far off the frontend's rounding may put it. */
#define TOUCH_X 120
#define TOUCH_Y 160
#define TOUCH_SLACK 2
#define POINTER_DOWN 0

#define WHITE 0xFFFFFFFFu
#define GREEN 0xFF00FF00u
#define MAGENTA 0xFFFF00FFu

static struct ws_session ws;
static struct ws_event event;
static struct ws_reply message;
static int step;

#define CHECK(code, ok)                                                                                           \
    do {                                                                                                          \
        int c_ = (code);                                                                                          \
        ++step;                                                                                                   \
        if (!(ok))                                                                                                \
            return step * 100 + (c_ < 0 ? -c_ % 100 : 99);                                                        \
    } while (0)

/* Over the whole 240 x 320 screen. */
static void paint(unsigned colour) {
    static volatile unsigned *pixels;
    if (!pixels) {
        unsigned char *base = ws_screen_buffer();
        if (!base)
            return;
        pixels = (volatile unsigned *)(base + 32);
    }
    for (int i = 0; i < 240 * 320; ++i)
        pixels[i] = colour;
}

static int near(int value, int want) { return value >= want - TOUCH_SLACK && value <= want + TOUCH_SLACK; }

/* Own position, then the parent's: the parent is the group's top canvas, so
   that one is the screen position. */
static int touched_right(const struct ws_event *e) {
    const int x = (int)e->data[2], y = (int)e->data[3];
    const int parent_x = (int)e->data[4], parent_y = (int)e->data[5];
    return e->handle == WINDOW_HANDLE && e->data[0] == POINTER_DOWN && near(x, TOUCH_X - WIN_X) &&
           near(y, TOUCH_Y - WIN_Y) && parent_x - x == WIN_X && parent_y - y == WIN_Y;
}

static int same(const unsigned char *a, const char *b, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (a[i] != (unsigned char)b[i])
            return 0;
    return 1;
}

static int run(void) {
    int code = ws_connect(&ws);
    CHECK(code, code == 0);

    const unsigned group_words[2] = {GROUP_HANDLE, 1};
    const int group = ws_client_command(&ws, WS_OP_CREATE_WINDOW_GROUP, group_words, sizeof(group_words), 0);
    CHECK(group, group > 0);
    /* Parent, client handle, a redraw window, the screen's display mode. */
    const unsigned window_words[4] = {(unsigned)group, WINDOW_HANDLE, 0, 0};
    const int window = ws_client_command(&ws, WS_OP_CREATE_WINDOW, window_words, sizeof(window_words), 0);
    CHECK(window, window > 0);
    const int extent[4] = {WIN_X, WIN_Y, 200, 200};
    code = ws_command(&ws, (unsigned)window, WS_WIN_SET_EXTENT, extent, sizeof(extent), 0);
    CHECK(code, code == 0);
    code = ws_command(&ws, (unsigned)window, WS_WIN_ACTIVATE, 0, 0, 0);
    CHECK(code, code == 0);
    const int gc = ws_client_command(&ws, WS_OP_CREATE_GC, 0, 0, 0);
    CHECK(gc, gc > 0);

    code = ws_wait_event(&ws, &event);
    CHECK(code, code == 0 && event.type == WS_EVENT_FOCUS_GAINED && event.handle == GROUP_HANDLE);
    paint(WHITE);

    /* Each message repeats the same steps. */
    const int first_message_step = step;
    for (;;) {
        step = first_message_step;
        code = ws_wait_event(&ws, &event);
        if (code == 0 && event.type == WS_EVENT_TOUCH) {
            if (event.data[0] == POINTER_DOWN)
                paint(touched_right(&event) ? GREEN : MAGENTA);
            continue;
        }
        CHECK(code, code == 0 && event.type == WS_EVENT_MESSAGE_READY && event.handle == GROUP_HANDLE &&
                        event.data[1] == MESSAGE_UID);
        const unsigned length = event.data[2];
        const unsigned id = event.data[0];
        code = ws_client_command(&ws, WS_OP_FETCH_MESSAGE, &id, sizeof(id), &message);
        CHECK(code, code == 0 && (message.info & 0xFFFFFFu) == length);
        if (length == 3 && same(message.data, "bye", 3))
            return 42;
        CHECK(0, length == 5 && same(message.data, "hello", 5));
    }
}

int main(void) {
    ws_exit(run());
    return 0;
}
