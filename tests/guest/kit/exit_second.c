/* Second generation: kill the current process with exit type 0 (kill). */
#include "tk_svc.h"

void tk_exit(int reason) {
    for (;;)
        svc_process_kill(TK_CURRENT_PROCESS, 0, (unsigned)reason, 0);
}

/* A thread whose function returns ends with exit type 0 and its result. */
void tk_exit_thread(int reason) {
    for (;;)
        svc_thread_kill(TK_CURRENT_THREAD, 0, (unsigned)reason, 0);
}
