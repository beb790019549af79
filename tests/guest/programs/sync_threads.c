/* Two threads of one process: creation, logon and resume; a semaphore
   ping-pong; a mutex handed from one thread to the other; a timed wait that
   runs out; a trap handler that a leave finds. The main thread ends the
   process by killing itself with a panic whose reason is 42 when every step
   saw what it expected, or the number of the first step that did not. */
#include "tk_svc.h"
#include "tk_thread.h"
#include "sync_threads.h"

static const struct tk_des8 child_name = {5, "Child"};
static const struct tk_des8 child_category = {8, "ChildEnd"};
static const struct tk_des8 panic_category = {8, "SyncTest"};

struct shared sh;
static struct tk_thread_info info;
static unsigned trap_object[4];
static int logon_status;

static int child(void *arg) {
    struct shared *s = arg;
    /* Ping-pong: answer each of the main thread's signals. */
    for (int i = 0; i < 3; ++i) {
        svc_semaphore_wait(s->ping, 0);
        s->pongs++;
        svc_semaphore_signal(s->pong);
    }
    /* The main thread holds the mutex: this wait ends when it lets go, and
       the mutex is ours then. */
    svc_semaphore_signal(s->pong);
    tk_mutex_wait(s->mutex);
    s->held_after_handoff = svc_mutex_is_held(s->mutex);
    s->seen_flag = s->flag;
    tk_child_extras(s);
    svc_mutex_signal(s->mutex);
    svc_semaphore_signal(s->pong);
    svc_thread_kill(TK_CURRENT_THREAD, 0, 7, &child_category);
    return 0;
}

static int run(void) {
    sh.ping = svc_semaphore_create(0, 0, 0);
    sh.pong = svc_semaphore_create(0, 0, 0);
    sh.idle = svc_semaphore_create(0, 0, 0);
    sh.mutex = svc_mutex_create(0, 0);
    if ((int)sh.ping < 0 || (int)sh.pong < 0 || (int)sh.idle < 0 || (int)sh.mutex < 0 || tk_prepare(&sh) != 0)
        return 1;

    info.entry = (unsigned)child;
    info.user_data = (unsigned)&sh;
    info.stack_size = 0x2000;
    info.record_size = sizeof info;
    int thread = (int)svc_thread_create(&child_name, 0, &info);
    if (thread < 0)
        return 2;
    /* As the user library does: the status is pending before the call. */
    logon_status = (int)0x80000001;
    svc_thread_logon(thread, &logon_status, 0);
    if (logon_status != (int)0x80000001)
        return 3;
    /* Held from before the child runs, so its wait below always blocks. */
    tk_mutex_wait(sh.mutex);
    svc_thread_resume(thread);

    for (int i = 0; i < 3; ++i) {
        svc_semaphore_signal(sh.ping);
        if ((int)svc_semaphore_wait(sh.pong, 0) != 0)
            return 4;
    }
    if (sh.pongs != 3)
        return 5;

    /* Hand the mutex over: once the child waits for it, release it. */
    svc_semaphore_wait(sh.pong, 0);
    sh.flag = 0x5A;
    svc_mutex_signal(sh.mutex);
    tk_main_signal(&sh);
    if ((int)svc_semaphore_wait(sh.pong, 0) != 0)
        return 6;
    if (sh.held_after_handoff != 1)
        return 7;
    if (sh.seen_flag != 0x5A)
        return 12;
    int extras = tk_main_extras(&sh);
    if (extras != 0)
        return 20 + extras;

    /* Nobody signals this one: 1000 us later the wait gives up. */
    if ((int)svc_semaphore_wait(sh.idle, 1000) != -33)
        return 8;

    /* A leave finds the trap handler that was set. */
    svc_set_trap_handler(trap_object);
    if (svc_trap_handler() != (unsigned)trap_object)
        return 9;
    if (svc_leave_start() != (unsigned)trap_object)
        return 10;
    svc_leave_end();

    /* The child has ended by now: its logon completes with its reason. */
    while (logon_status == (int)0x80000001)
        svc_wait_for_any_request();
    if (logon_status != 7 || svc_thread_exit_type(thread) != 0)
        return 11;
    svc_handle_close(thread);
    return 42;
}

int main(void) {
    int result = run();
    svc_thread_kill(TK_CURRENT_THREAD, 2, result, &panic_category);
    return result;
}
