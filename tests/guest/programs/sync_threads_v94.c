/* The 9.4 table has no condition variables or versioned mutex waits. */
#include "tk_svc.h"
#include "sync_threads.h"

void tk_mutex_wait(unsigned handle) {
    svc_mutex_wait(handle);
}

int tk_prepare(struct shared *s) {
    (void)s;
    return 0;
}

void tk_main_signal(struct shared *s) {
    (void)s;
}

int tk_main_extras(struct shared *s) {
    (void)s;
    return 0;
}

void tk_child_extras(struct shared *s) {
    (void)s;
}
