/* vibractrl.dll of the phones before 9.0 over the core's hardware resource
 * manager: CVibraControl (VibraFactory's NewL and NewLC) with a session of
 * its own to the core's "!HWRMServer", which runs the host's vibrator.
 *
 * The old ABI: a vtable starts with two reserved words (the vptr points at
 * the first), then one slot per virtual function; CBase's destructor takes a
 * flags word whose bit 0 asks for the memory to be freed as well.
 * CVibraControl declares StartVibraL(TUint16), StopVibraL(), VibraSettings()
 * and StartVibraL(TUint16, TInt) in that order; MVibraControlObserver
 * VibraModeStatus(TVibraModeState) and VibraRequestStatus(TVibraRequestStatus).
 *
 * Threads: the calling thread only; every request is synchronous, and the
 * observer hears of it before the call returns. */
#include <patch/euser_first.h>
#include <patch/support.h>

/* The resource manager's requests: open the vibration resource, then
 * vibrate for a duration (and at an intensity), stop. */
enum { hwrm_open_vibration = 0, hwrm_vibrate = 2000, hwrm_vibrate_at = 2001, hwrm_stop = 2002 };

enum { mode_on = 0 };
enum { request_ok = 0, request_fail = 1, request_stopped = 3 };
enum { slot_mode_status = 2, slot_request_status = 3 };
enum { delete_flag = 1 };

struct vibra {
    const void *const *vptr;
    unsigned session;
    void *observer;
};

static void tell(struct vibra *v, int request_status) {
    if (v->observer) {
        void *const *table = *(void *const *const *)v->observer;
        ((void (*)(void *, int))table[slot_request_status])(v->observer, request_status);
    }
}

static int send(struct vibra *v, int function, unsigned a0, unsigned a1) {
    const unsigned arguments[4] = {a0, a1, 0, 0};
    return euser_send_receive(&v->session, function, arguments);
}

/* A request's end for the observer, then its leave when it failed. */
static tp_result answer(struct vibra *v, int error, int done) {
    tell(v, error ? request_fail : done);
    return tp_leave_if_error(error);
}

/* StartVibraL(TUint16 milliseconds). */
tp_result tp_vibra_start_impl(struct vibra *v, unsigned duration) {
    return answer(v, send(v, hwrm_vibrate, duration & 0xFFFFu, 0), request_ok);
}

/* StartVibraL(TUint16 milliseconds, TInt intensity), the intensity from
 * -100 to 100. */
tp_result tp_vibra_start_at_impl(struct vibra *v, unsigned duration, int intensity) {
    if (intensity < -100 || intensity > 100) {
        return TP_LEAVE(tp_err_argument);
    }
    return answer(v, send(v, hwrm_vibrate_at, duration & 0xFFFFu, (unsigned)intensity), request_ok);
}

tp_result tp_vibra_stop_impl(struct vibra *v) { return answer(v, send(v, hwrm_stop, 0, 0), request_stopped); }

/* VibraSettings(): the core's profile lets the vibrator run. */
int tp_vibra_settings(void) { return mode_on; }

static void v_destruct(struct vibra *v, int flags) {
    euser_handle_close(&v->session);
    if (flags & delete_flag) {
        euser_free(v);
    }
}

void tp_vibra_start_l(void);
void tp_vibra_start_at_l(void);
void tp_vibra_stop_l(void);

static const void *const vtable[] = {
    TP_NULL,
    TP_NULL,
    (const void *)v_destruct,
    (const void *)tp_vibra_start_l,
    (const void *)tp_vibra_stop_l,
    (const void *)tp_vibra_settings,
    (const void *)tp_vibra_start_at_l,
};

/* The server's name and the client version the session gives. */
static const struct {
    unsigned length;
    unsigned short text[12];
} server_name = {11, {'!', 'H', 'W', 'R', 'M', 'S', 'e', 'r', 'v', 'e', 'r'}};
/* TVersion 1.0, build 0: the major number in the lowest byte. */
static const unsigned version = 1;

static tp_result make(void *observer) {
    struct vibra *v = (struct vibra *)euser_alloc(sizeof *v);
    if (!v) {
        return TP_LEAVE(tp_err_no_memory);
    }
    v->vptr = vtable;
    v->session = 0;
    v->observer = observer;
    int error = euser_session_create(&v->session, &server_name, &version, 1);
    if (!error) {
        error = send(v, hwrm_open_vibration, 0, 0);
    }
    if (error) {
        v_destruct(v, delete_flag);
        return TP_LEAVE(error);
    }
    return TP_RESULT(v);
}

/* VibraFactory::NewL() and NewL(MVibraControlObserver*). */
tp_result tp_vibra_new_impl(void) { return make(TP_NULL); }
tp_result tp_vibra_new_observed_impl(void *observer) { return make(observer); }

/* NewLC(MVibraControlObserver*): on the cleanup stack as a CBase. */
tp_result tp_vibra_new_observed_pushed_impl(void *observer) {
    const tp_result made = make(observer);
    if (!(made >> 32)) {
        euser_cleanup_push((void *)(unsigned)made);
    }
    return made;
}
