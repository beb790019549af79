/* First generation: the object executor kills the current process with exit
   type 0. */
#include "tk_svc.h"

void tk_exit(int reason) {
    struct tk_exec_record record = {TK_CURRENT_PROCESS, (unsigned)reason, 0, 0};
    int status = 0;
    for (;;)
        tk_execute(TK_EXEC_process_kill_zuv1_exit0, &record, &status);
}

/* First-generation threads start in the kernel's entry routine, not in the
   program's start-up code, so this is never reached from there. */
void tk_exit_thread(int reason) {
    tk_exit(reason);
}
