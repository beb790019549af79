/* An old-style direct screen access client: in a focused group it makes a
   window at (20, 40) of 100 x 100 pixels, lets a few redraws pass, asks for
   access to it with its own request status, gets the region rectangles
   (one: the whole window), then moves a second window of its group over the
   first one and waits for that status: the access must be aborted with -3.
   The process ends with a panic whose reason is 42 when every step passed,
   or 100 times the failing step plus the negated code. */
#include "ws_client.h"

#define GROUP_HANDLE 0xD5A0u
#define FIRST_HANDLE 0xD5A1u
#define SECOND_HANDLE 0xD5A2u
#define ABORTED -3

static struct ws_session ws;
static struct ws_reply region;
static volatile int abort_status;
static volatile unsigned timer_status;
static int step;

#define CHECK(code, ok)                                                                                           \
    do {                                                                                                          \
        int c_ = (code);                                                                                          \
        ++step;                                                                                                   \
        if (!(ok))                                                                                                \
            return step * 100 + (c_ < 0 ? -c_ % 100 : 99);                                                        \
    } while (0)

static int make_window(int group, unsigned client_handle, const int *extent) {
    const unsigned words[4] = {(unsigned)group, client_handle, 0, 0};
    const int window = ws_client_command(&ws, WS_OP_CREATE_WINDOW, words, sizeof(words), 0);
    if (window <= 0)
        return window < 0 ? window : -1;
    int code = ws_command(&ws, (unsigned)window, WS_WIN_SET_EXTENT, extent, 16, 0);
    if (code == 0)
        code = ws_command(&ws, (unsigned)window, WS_WIN_ACTIVATE, 0, 0, 0);
    return code == 0 ? window : code;
}

static int run(void) {
    int code = ws_connect(&ws);
    CHECK(code, code == 0);
    const unsigned group_words[2] = {GROUP_HANDLE, 1};
    const int group = ws_client_command(&ws, WS_OP_CREATE_WINDOW_GROUP, group_words, sizeof(group_words), 0);
    CHECK(group, group > 0);
    const int first_extent[4] = {20, 40, 100, 100};
    const int first = make_window(group, FIRST_HANDLE, first_extent);
    CHECK(first, first > 0);
    const int away[4] = {200, 300, 10, 10};
    const int second = make_window(group, SECOND_HANDLE, away);
    CHECK(second, second > 0);
    /* The screen's redraws work out what each window shows. */
    ws_sleep(100000);

    const int dsa = ws_client_command(&ws, WS_OP_CREATE_DSA, 0, 0, 0);
    CHECK(dsa, dsa > 0);
    abort_status = (int)WS_PENDING;
    const unsigned request[2] = {(unsigned)&abort_status, (unsigned)first};
    const int count = ws_command(&ws, (unsigned)dsa, WS_DSA_OLD_REQUEST, request, sizeof(request), 0);
    CHECK(count, count == 1);
    const unsigned expected = 1;
    region.max = 16;
    code = ws_command(&ws, (unsigned)dsa, WS_DSA_OLD_GET_REGION, &expected, sizeof(expected), &region);
    int r[4];
    ws_copy(r, region.data, sizeof(r));
    CHECK(code, code >= 0 && (region.info & 0xFFFFFFu) == 16 && r[0] == 20 && r[1] == 40 && r[2] == 120 &&
                    r[3] == 140);
    CHECK(abort_status, abort_status == (int)WS_PENDING);

    /* Over the first window: its region shrinks, and the access ends. */
    const int over[4] = {50, 60, 40, 40};
    code = ws_command(&ws, (unsigned)second, WS_WIN_SET_EXTENT, over, sizeof(over), 0);
    CHECK(code, code == 0);
    timer_status = WS_PENDING;
    svc_after(2000000, &timer_status);
    while (abort_status == (int)WS_PENDING && timer_status == WS_PENDING)
        svc_wait_for_any_request();
    CHECK(abort_status, abort_status == ABORTED);
    return 42;
}

int main(void) {
    ws_exit(run());
    return 0;
}
