/* Plays C:\Data\sine.raw (16-bit mono PCM at 8,000 Hz) through a DSP output
   stream: create, properties 8,000 Hz mono, format " P16", start, then one
   block of BLOCK_BYTES after another, each write preceded by a buffer-ready
   request that the next write waits for. Once the stream has rendered every
   byte it is destroyed and the program idles until it is ended. Each step
   goes to the debug print call as "dsp NN: code"; a failing step ends the
   process with 100 times the step plus the negated code. */
#include "step_report.h"

#define ARG_INT 1u
#define ARG_DES8 4u
#define ARG_DESC16 7u
#define ARG(i, kind) ((kind) << (3 * (i)))
#define CURRENT_POSITION 0x80000000u
#define PCM16 0x36315020u /* " P16" */
#define BLOCK_BYTES 2000u
#define MAX_BYTES 65536u

unsigned dsp_out_create(unsigned, void *);
int dsp_write(unsigned, unsigned handle, const void *block, unsigned size);
int dsp_set_properties(unsigned, unsigned handle, unsigned rate, unsigned channels);
int dsp_start(unsigned, unsigned handle);
int dsp_set_format(unsigned, unsigned handle, unsigned code);
int dsp_notify_buffer_ready(unsigned, unsigned handle, volatile int *status);
int dsp_destroy(unsigned, unsigned handle);
int dsp_bytes_rendered(unsigned, unsigned handle, unsigned *bytes);

static const struct {
    unsigned info;
    char text[12];
} server_name = {11, "!FileServer"}, panic_category = {8, "DspSine"};
static const struct {
    unsigned info;
    unsigned short text[20];
} file_name = {16, u"C:\\Data\\sine.raw"};
static struct {
    unsigned info;
    unsigned max;
    unsigned char data[4096];
} chunk;
static struct {
    unsigned info;
    unsigned max;
    unsigned char data[4];
} handle_out;
static unsigned char pcm[MAX_BYTES];
static unsigned args[5];
/* Static: the last request completes after the loop. */
static volatile int ready;
static int step;
static int code;

static void report(int s, int c) { step_report("dsp ", s, c); }

static void sleep_us(unsigned us) {
    volatile unsigned status = STEP_PENDING;
    svc_after(us, &status);
    while (status == STEP_PENDING)
        svc_wait_for_any_request();
}

#define CHECK(ok) REPORTED_CHECK(ok)

static int run(void) {
    int fs = (int)svc_session_create(&server_name, 4, 0, 0);
    code = fs < 0 ? fs : 0;
    CHECK(fs >= 0);
    code = send_and_wait(fs, -1, args, 2, 0, 0, 0, ARG(0, ARG_INT));
    CHECK(code == 0);
    handle_out.info = 3u << 28;
    handle_out.max = 4;
    code = send_and_wait(fs, 30, args, (unsigned)&file_name, 0, 0, (unsigned)&handle_out,
                         ARG(0, ARG_DESC16) | ARG(1, ARG_INT) | ARG(3, ARG_DES8));
    const unsigned file = handle_out.data[0] | handle_out.data[1] << 8 | handle_out.data[2] << 16 |
                          (unsigned)handle_out.data[3] << 24;
    CHECK(code == 0 && file != 0);
    unsigned total = 0;
    for (;;) {
        chunk.info = 3u << 28;
        chunk.max = sizeof chunk.data;
        code = send_and_wait(fs, 34, args, (unsigned)&chunk, sizeof chunk.data, CURRENT_POSITION, file,
                             ARG(0, ARG_DES8) | ARG(1, ARG_INT) | ARG(2, ARG_INT) | ARG(3, ARG_INT));
        const unsigned got = chunk.info & 0xFFFFFF;
        if (code != 0 || got == 0 || total + got > MAX_BYTES)
            break;
        for (unsigned i = 0; i < got; ++i)
            pcm[total + i] = chunk.data[i];
        total += got;
    }
    CHECK(code == 0 && total > 0);

    const unsigned stream = dsp_out_create(0, 0);
    code = stream ? 0 : -1;
    CHECK(stream != 0);
    code = dsp_set_properties(0, stream, 8000, 1);
    CHECK(code == 0);
    code = dsp_set_format(0, stream, PCM16);
    CHECK(code == 0);
    code = dsp_start(0, stream);
    CHECK(code == 0);
    for (unsigned at = 0; at < total; at += BLOCK_BYTES) {
        const unsigned size = total - at < BLOCK_BYTES ? total - at : BLOCK_BYTES;
        /* Armed before the write: the stream may ask for more as soon as
           the block is in. */
        ready = (int)STEP_PENDING;
        code = dsp_notify_buffer_ready(0, stream, &ready);
        if (code != 0)
            break;
        code = dsp_write(0, stream, pcm + at, size);
        if (code != 0)
            break;
        if (at + size < total)
            while (ready == (int)STEP_PENDING)
                svc_wait_for_any_request();
    }
    CHECK(code == 0);
    unsigned rendered[2] = {0, 0};
    for (int wait = 0; wait < 500; ++wait) {
        code = dsp_bytes_rendered(0, stream, rendered);
        if (code != 0 || rendered[0] >= total)
            break;
        sleep_us(10000);
    }
    CHECK(code == 0 && rendered[0] >= total);
    code = dsp_destroy(0, stream);
    CHECK(code == 0);
    return 0;
}

int main(void) {
    const int result = run();
    if (result != 0)
        svc_thread_kill(TK_CURRENT_THREAD, 2, result, &panic_category);
    for (;;)
        sleep_us(1000000);
}
