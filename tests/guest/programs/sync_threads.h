/* What the two threads of sync_threads share. */
#ifndef SYNC_THREADS_H
#define SYNC_THREADS_H

struct shared {
    unsigned ping, pong, idle, mutex, condvar, held, release;
    volatile int pongs, flag, seen_flag, held_after_handoff;
    volatile int waits[4];
};

/* Table-specific steps: none on 9.4; the condition variable and the
   versioned mutex wait on 9.5/10. tk_prepare makes their objects (0 when it
   could); tk_main_signal runs while the child waits in tk_child_extras with
   the mutex; tk_main_extras checks what they saw (0 when all passed). */
int tk_prepare(struct shared *s);
/* 9.5/10 has only the versioned wait; 0 waits for as long as it takes. */
void tk_mutex_wait(unsigned handle);
void tk_main_signal(struct shared *s);
int tk_main_extras(struct shared *s);
void tk_child_extras(struct shared *s);

#endif
