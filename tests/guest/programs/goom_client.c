/* The graphics memory monitor's client as a phone program uses it, through
 * the goommonitor.dll the bring-up puts over the firmware's. Each step goes
 * to the debug print call as "<what> NN: value", in this order:
 *   connect 00: 0, connected 00: 1, free 00: 0 (4 KB asked), free 01: 0
 *   (the same, asynchronous), optional 00: 0 and available 00: 8192 (8 KB
 *   asked, 1 KB at least), optional 01: 8192 (asynchronous: the bytes made
 *   available), connect 01: 0 (asynchronous), starting 00: 0 (an application
 *   about to start), plugin 00: 1 (an application plug-in made, then
 *   deleted).
 * The program ends with 0. */
#include "step_report.h"

extern const unsigned __text_end[];

/* The import address table, in the order of the program's IMPORTS. */
enum {
    imp_connect,
    imp_is_connected,
    imp_free,
    imp_free_async,
    imp_optional_async,
    imp_optional,
    imp_app_about_to_start,
    imp_connect_async,
    imp_app_plugin_new,
};
#define KIT_IMPORT(i, type) ((type)__text_end[i])
#define KIT_VIRTUAL(object, slot, type) ((type)(*(void *const *const *)(object))[slot])

struct status {
    volatile int code;
    unsigned flags;
};

static int wait(struct status *s) {
    while (s->code == (int)STEP_PENDING)
        svc_wait_for_any_request();
    return s->code;
}

static void pend(struct status *s) { s->code = (int)STEP_PENDING; }

int main(void) {
    unsigned session = 0; /* RGOomMonitorSession: the session's handle */
    struct status s;
    const unsigned uid = 0xE00010D4u;
    step_report("connect ", 0, KIT_IMPORT(imp_connect, int (*)(void *))(&session));
    step_report("connected ", 0, KIT_IMPORT(imp_is_connected, int (*)(void *))(&session));
    step_report("free ", 0, KIT_IMPORT(imp_free, int (*)(void *, int))(&session, 4096));
    pend(&s);
    KIT_IMPORT(imp_free_async, void (*)(void *, int, struct status *))(&session, 4096, &s);
    step_report("free ", 1, wait(&s));
    int available = 0;
    step_report("optional ", 0,
                KIT_IMPORT(imp_optional, int (*)(void *, int, int, int, int *))(&session, 8192, 1024, 0, &available));
    step_report("available ", 0, available);
    pend(&s);
    KIT_IMPORT(imp_optional_async, void (*)(void *, int, int, int, struct status *))(&session, 8192, 1024, 0, &s);
    step_report("optional ", 1, wait(&s));
    pend(&s);
    KIT_IMPORT(imp_connect_async, void (*)(void *, struct status *))(&session, &s);
    step_report("connect ", 1, wait(&s));
    pend(&s);
    KIT_IMPORT(imp_app_about_to_start, void (*)(void *, struct status *, const unsigned *))(&session, &s, &uid);
    step_report("starting ", 0, wait(&s));
    void *plugin = KIT_IMPORT(imp_app_plugin_new, void *(*)(unsigned))(uid);
    step_report("plugin ", 0, plugin != 0);
    if (plugin)
        KIT_VIRTUAL(plugin, 1, void (*)(void *))(plugin);
    return 0;
}
