/* First generation: the kit device's execute-in-place euser.dll, as much of
   it as the kernel's thread entry routine calls. Ordinal 166 makes the
   thread's heap (the kit's programs use none), 1127 switches to it and 397
   ends a thread whose function returned; every other ordinal does nothing.
   Nothing here writes memory of its own: it runs straight from the ROM. */
#include "tk_svc.h"

/* The start-up code the kit links into every program names the zeroed data;
   the library's entry point is not that code, so this word stays unused. */
unsigned tk_boot_unused;

unsigned *tk_boot_word(void) {
    return &tk_boot_unused;
}

void tk_nothing(void) {
}

void *tk_no_heap(void) {
    return 0;
}

void tk_thread_done(int reason) {
    struct tk_exec_record record = {TK_CURRENT_THREAD, (unsigned)reason, 0, 0};
    int status = 0;
    for (;;)
        tk_execute(TK_EXEC_thread_kill_zuv1, &record, &status);
}

/* The library's entry point: nothing to set up. */
int tk_dll_entry(void) {
    return 0;
}

int main(void) {
    return 0;
}
