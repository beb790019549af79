/* First generation: raises an exception on its own thread, which has no
   handler, so the kernel panics the thread with KERN-EXEC 3. A thread whose
   panic is listed as one to ignore goes on and ends the program with 7. */
#include "tk_svc.h"

/* Some data of its own: the start-up code clears what follows it. */
int went_on[2] = {7, 7};

int main(void) {
    svc_raise_exception_zuv1(0, TK_CURRENT_THREAD);
    return went_on[0];
}
