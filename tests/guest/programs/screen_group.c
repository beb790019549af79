/* The screen program with a window group: it makes a focusable group, so
   that the settings of its UID apply to the screen while it runs, fills the
   screen buffer's 240 x 320 pixels with opaque green and keeps running (its
   group, and with it those settings, would go with it). A failed step
   panics with its own number. */
#include "ws_client.h"

#define GROUP_HANDLE 0x5C1u
#define GREEN 0xFF00FF00u

static struct ws_session ws;

int main(void) {
    if (ws_connect(&ws) != 0)
        ws_exit(1);
    const unsigned group_words[2] = {GROUP_HANDLE, 1};
    if (ws_client_command(&ws, WS_OP_CREATE_WINDOW_GROUP, group_words, sizeof(group_words), 0) <= 0)
        ws_exit(2);
    unsigned char *base = ws_screen_buffer();
    if (!base)
        ws_exit(3);
    volatile unsigned *pixels = (volatile unsigned *)(base + 32);
    for (;;) {
        for (int i = 0; i < 240 * 320; ++i)
            pixels[i] = GREEN;
        ws_sleep(500000);
    }
}
