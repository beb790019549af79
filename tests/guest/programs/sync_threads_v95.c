/* 9.5/10 steps: a condition variable the child waits on while it holds the
   mutex, and the versioned mutex wait with its timeouts. */
#include "tk_svc.h"
#include "sync_threads.h"

void tk_mutex_wait(unsigned handle) {
    svc_mutex_wait_ver2(handle, 0);
}

int tk_prepare(struct shared *s) {
    s->condvar = svc_condvar_create(0, 0);
    s->held = svc_semaphore_create(0, 0, 0);
    s->release = svc_semaphore_create(0, 0, 0);
    return ((int)s->condvar < 0 || (int)s->held < 0 || (int)s->release < 0) ? 1 : 0;
}

/* Child, mutex held: the wait lets the mutex go until the signal, then the
   child keeps it until the main thread has tried to take it. */
void tk_child_extras(struct shared *s) {
    s->waits[0] = (int)svc_condvar_wait(s->condvar, s->mutex, 0);
    s->waits[1] = s->flag;
    svc_semaphore_signal(s->held);
    svc_semaphore_wait(s->release, 0);
}

void tk_main_signal(struct shared *s) {
    tk_mutex_wait(s->mutex);
    s->flag = 0x77;
    svc_condvar_signal(s->condvar);
    svc_mutex_signal(s->mutex);
    svc_semaphore_wait(s->held, 0);
    /* Held by the child: a poll and a timed wait both give up. */
    s->waits[2] = (int)svc_mutex_wait_ver2(s->mutex, -1);
    s->waits[3] = (int)svc_mutex_wait_ver2(s->mutex, 1000);
    svc_semaphore_signal(s->release);
}

int tk_main_extras(struct shared *s) {
    if (s->waits[0] != 0 || s->waits[1] != 0x77)
        return 1;
    if (s->waits[2] != -33 || s->waits[3] != -33)
        return 2;
    /* Free now: a poll takes it; -2 is no timeout at all. */
    if ((int)svc_mutex_wait_ver2(s->mutex, -1) != 0)
        return 3;
    svc_mutex_signal(s->mutex);
    if ((int)svc_mutex_wait_ver2(s->mutex, -2) != -6)
        return 4;
    return 0;
}
