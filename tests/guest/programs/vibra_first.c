/* First generation: the vibration control as a phone program of the old ABI
 * uses it, through the phone's vibractrl.dll, which the core has patched to
 * its built-in library: VibraFactory::NewL() and NewL(observer), then the
 * object's virtual functions (old ABI: two reserved words lead the vtable).
 * It vibrates for 500 ms, for 250 ms at intensity 60, stops, asks the
 * settings, then through an observed object vibrates for 300 ms and stops,
 * the observer hearing "OK" and then "stopped", and deletes both. The
 * process ends with 0, or the step that went wrong. */
#include "tk_svc.h"

extern const unsigned __text_end[];

enum { imp_new, imp_new_observed };
#define KIT_IMPORT(i, type) ((type)__text_end[i])
/* Slot n of an old-ABI vtable. */
#define OLD_VIRTUAL(object, slot, type) ((type)(*(void *const *const *)(object))[2 + (slot)])

/* CBase's destructor, then CVibraControl's functions in their order. */
enum { slot_destroy, slot_start, slot_stop, slot_settings, slot_start_at };
#define DELETE_FLAG 1

/* MVibraControlObserver: VibraModeStatus, VibraRequestStatus. */
static int heard[4];
static int heard_count;
static void mode_status(void *self, int mode) {
    (void)self;
    (void)mode;
    heard_count = 99;
}
static void request_status(void *self, int status) {
    (void)self;
    if (heard_count < 4)
        heard[heard_count] = status;
    ++heard_count;
}
static void *const observer_vtable[] = {0, 0, (void *)mode_status, (void *)request_status};
static void *const *const observer = observer_vtable;

int main(void) {
    void *v = KIT_IMPORT(imp_new, void *(*)(void))();
    if (!v)
        return 1;
    OLD_VIRTUAL(v, slot_start, void (*)(void *, unsigned short))(v, 500);
    OLD_VIRTUAL(v, slot_start_at, void (*)(void *, unsigned short, int))(v, 250, 60);
    OLD_VIRTUAL(v, slot_stop, void (*)(void *))(v);
    if (OLD_VIRTUAL(v, slot_settings, int (*)(void *))(v) != 0)
        return 2;
    OLD_VIRTUAL(v, slot_destroy, void (*)(void *, int))(v, DELETE_FLAG);

    v = KIT_IMPORT(imp_new_observed, void *(*)(const void *))(&observer);
    if (!v)
        return 3;
    OLD_VIRTUAL(v, slot_start, void (*)(void *, unsigned short))(v, 300);
    OLD_VIRTUAL(v, slot_stop, void (*)(void *))(v);
    OLD_VIRTUAL(v, slot_destroy, void (*)(void *, int))(v, DELETE_FLAG);
    if (heard_count != 2 || heard[0] != 0 || heard[1] != 3)
        return 4;
    return 0;
}
