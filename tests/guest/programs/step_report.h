/* What the kit's client programs share: one synchronous send that waits for
 * its completion, and "<head>NN: code" lines through the debug print call,
 * which the host tests read back step by step. */
#pragma once

#include "tk_svc.h"

#define STEP_PENDING 0x80000001u

static inline int send_and_wait(int session, int function, unsigned *args, unsigned a0, unsigned a1, unsigned a2,
    unsigned a3, unsigned flags) {
    volatile int status = (int)STEP_PENDING;
    args[0] = a0;
    args[1] = a1;
    args[2] = a2;
    args[3] = a3;
    args[4] = flags;
    svc_session_send_sync(session, function, args, &status);
    while (status == (int)STEP_PENDING)
        svc_wait_for_any_request();
    return status;
}

static inline void step_report(const char *head, int step, int code) {
    static struct {
        unsigned info;
        char text[40];
    } line;
    int n = 0;
    while (head[n] && n < 24) {
        line.text[n] = head[n];
        ++n;
    }
    line.text[n++] = (char)('0' + step / 10 % 10);
    line.text[n++] = (char)('0' + step % 10);
    line.text[n++] = ':';
    line.text[n++] = ' ';
    unsigned magnitude = code < 0 ? 0u - (unsigned)code : (unsigned)code;
    if (code < 0)
        line.text[n++] = '-';
    char digits[10];
    int d = 0;
    do {
        digits[d++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && d < 10);
    while (d)
        line.text[n++] = digits[--d];
    line.info = (unsigned)n;
    svc_debug_print(&line, 0);
}

/* The value a run ends with when `step` failed: the step, and the code when
 * negative. */
#define STEP_FAILURE(step, code) ((step) * 100 - ((code) < 0 ? (code) : 0))

/* Counts a step, reports it with the last code, and ends the run with
 * STEP_FAILURE if it failed. The program keeps `step`, `code` and a
 * `report(step, code)`. */
#define REPORTED_CHECK(ok)                                                                                        \
    do {                                                                                                          \
        ++step;                                                                                                   \
        report(step, code);                                                                                       \
        if (!(ok))                                                                                                \
            return STEP_FAILURE(step, code);                                                                      \
    } while (0)
