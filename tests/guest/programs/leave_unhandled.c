/* An output stream's open callback that leaves under a scheduler of the
 * plain class: CActiveScheduler's own Error panics the program's thread
 * with E32USER-CBase 47, as on the phone, after "open 00: 0". */
#include "stream_client.h"

/* After the stream calls of stream_client.h. */
enum { imp_leave = imp_in_stop + 1 };

typedef void (*leave_fn)(int) __attribute__((noreturn));

static void *stream;
static struct data_settings settings;

static __attribute__((optimize("no-omit-frame-pointer"), noinline)) void opened(void *self, int code) {
    (void)self;
    step_report("open ", 0, code);
    KIT_IMPORT(imp_leave, leave_fn)(-21);
}

static void unexpected(void *self) { (void)self; }

static const struct stream_observer_vtable observer_vtable = {
    opened, (void (*)(void *, int, const void *))unexpected, (void (*)(void *, int))unexpected};
static const struct stream_observer_vtable *const observer = &observer_vtable;

int main(void) {
    install_scheduler();
    stream = output_stream_new(&observer);
    data_settings_init(&settings);
    output_stream_open(stream, &settings);
    run_scheduler();
    return 0;
}
