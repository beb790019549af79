/* Opens the window server's screen buffer by name, fills its 240 x 320
   32-bit pixels with one colour (0xFF00FF00, opaque green), waits half a
   second so that a few redraws show it, and exits with 0. A failed step
   exits with its own number instead. */
#include "tk_svc.h"

#define PENDING 0x80000001u
#define OBJECT_CHUNK 2
#define OWNER_PROCESS 0
#define HEADER_BYTES 32
#define WIDTH 240
#define HEIGHT 320
#define COLOUR 0xFF00FF00u

/* An 8-bit constant descriptor: the length, then the text. */
static const struct {
    unsigned info;
    char text[16];
} buffer_name = {13, "ScreenBuffer0"};

static volatile unsigned status;

int main(void) {
    int handle = (int)svc_handle_open_object(OBJECT_CHUNK, &buffer_name, OWNER_PROCESS);
    if (handle < 0)
        return 1;
    unsigned char *base = (unsigned char *)svc_chunk_base(handle);
    if (!base)
        return 2;
    volatile unsigned *pixels = (volatile unsigned *)(base + HEADER_BYTES);
    for (int i = 0; i < WIDTH * HEIGHT; ++i)
        pixels[i] = COLOUR;
    status = PENDING;
    svc_after(500000, &status);
    while (status == PENDING)
        svc_wait_for_any_request();
    return 0;
}
