/* Second generation: kill the current process with exit type 0 (kill). */
#include "tk_svc.h"

void tk_exit(int reason) {
    for (;;)
        svc_process_kill(TK_CURRENT_PROCESS, 0, (unsigned)reason, 0);
}
