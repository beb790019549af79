/* First generation: reads the universal time twice in a row and returns the
   whole ticks between the two readings. A time delay in the application's
   settings puts the caller to sleep after each reading. */
#include "tk_svc.h"

static unsigned long long times[2];
static int offset;

int main(void) {
    svc_time_now(&times[0], &offset);
    svc_time_now(&times[1], &offset);
    return (int)((unsigned)(times[1] - times[0]) / 15625u);
}
