/* A stand-in for the firmware's user library as the window server's
   screen-access thread sees it: the thread calls one export, ordinal 1210
   on first-generation kernels and 604 on later ones, with its request
   status, over and over. Here both wait for the next signal; every other
   ordinal is a function that does nothing.*/
#include "tk_svc.h"

static volatile unsigned calls[2];

void tk_unused(void) {
}

/* R0 is the status the window server handed the thread. */
void tk_sync_wait_old(volatile unsigned *status) {
    (void)status;
    calls[0]++;
    svc_wait_for_any_request();
}

void tk_sync_wait_new(volatile unsigned *status) {
    (void)status;
    calls[1]++;
    svc_wait_for_any_request();
}

int main(void) {
    return 0;
}
