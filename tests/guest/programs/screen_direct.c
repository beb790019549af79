/* The screen driver's direct screen bitmap as a phone game uses it, through
 * the phone's scdv.dll, which the core has patched to its built-in library.
 * Each step goes to the debug print call as "<what> NN: value":
 *   mode16m 00: 11 (EColor16MU), hwbitmap 00: -5 (no bitmaps in graphics
 *   memory);
 *   the whole screen single-buffered: create 00: 0, begin 00: 0, then the
 *   info's mode 12, width 240, height 320 and pitch 960, and end 00: 0 once
 *   the screen is filled with FIRST_COLOUR;
 *   the area (40, 60)-(200, 160) double-buffered: create 01: 0, begin 01: 0,
 *   pitch 01: 640, apart 01: 1 (not the screen's memory), end 01: 0 after
 *   filling it with SECOND_COLOUR and showing only its left half;
 *   a bitmap on screen 1, whose memory the HAL does not give: early 02: -18
 *   (before Create), create 02: -5.
 * The program ends with 0, or with the step that went wrong. */
#include "step_report.h"

extern const unsigned __text_end[];

/* The import address table, in the order of the program's IMPORTS. */
enum { imp_display_mode_16m, imp_hardware_bitmap_create, imp_new, imp_new_on_screen };
#define KIT_IMPORT(i, type) ((type)__text_end[i])
#define KIT_VIRTUAL(object, slot, type) ((type)(*(void *const *const *)(object))[slot])

/* CDirectScreenBitmap's virtual slots. */
enum { slot_delete = 1, slot_create = 3, slot_begin = 4, slot_end = 5, slot_end_part = 6, slot_close = 7 };

#define FIRST_COLOUR 0xFF102030u
#define SECOND_COLOUR 0xFF405060u

struct rect {
    int left, top, right, bottom;
};
struct bitmap_info {
    int mode;
    unsigned char *address;
    int width, height, pitch, shift;
};
struct status {
    volatile int code;
    unsigned flags;
};

static int create(void *d, int left, int top, int right, int bottom, int flags) {
    const struct rect r = {left, top, right, bottom};
    return KIT_VIRTUAL(d, slot_create, int (*)(void *, const struct rect *, int))(d, &r, flags);
}

static int begin(void *d, struct bitmap_info *info) {
    return KIT_VIRTUAL(d, slot_begin, int (*)(void *, struct bitmap_info *))(d, info);
}

static int wait(struct status *s) {
    while (s->code == (int)STEP_PENDING)
        svc_wait_for_any_request();
    return s->code;
}

static void fill(const struct bitmap_info *info, unsigned colour) {
    for (int y = 0; y < info->height; ++y) {
        unsigned *line = (unsigned *)(info->address + y * info->pitch);
        for (int x = 0; x < info->width; ++x)
            line[x] = colour;
    }
}

int main(void) {
    step_report("mode16m ", 0, KIT_IMPORT(imp_display_mode_16m, int (*)(void))());
    unsigned hardware_bitmap = 0;
    step_report("hwbitmap ", 0, KIT_IMPORT(imp_hardware_bitmap_create, int (*)(void *, int))(&hardware_bitmap, 11));

    void *d = KIT_IMPORT(imp_new, void *(*)(void))();
    struct bitmap_info info;
    struct status done = {(int)STEP_PENDING, 0};
    int code = create(d, 0, 0, 240, 320, 0);
    step_report("create ", 0, code);
    if (code)
        return 1;
    code = begin(d, &info);
    step_report("begin ", 0, code);
    if (code)
        return 2;
    step_report("mode ", 0, info.mode);
    step_report("width ", 0, info.width);
    step_report("height ", 0, info.height);
    step_report("pitch ", 0, info.pitch);
    unsigned char *screen = info.address;
    fill(&info, FIRST_COLOUR);
    KIT_VIRTUAL(d, slot_end, void (*)(void *, struct status *))(d, &done);
    step_report("end ", 0, wait(&done));

    KIT_VIRTUAL(d, slot_close, void (*)(void *))(d);
    code = create(d, 40, 60, 200, 160, 1);
    step_report("create ", 1, code);
    if (code)
        return 3;
    code = begin(d, &info);
    step_report("begin ", 1, code);
    if (code)
        return 4;
    step_report("pitch ", 1, info.pitch);
    step_report("apart ", 1, info.address < screen || info.address >= screen + 320 * 960);
    fill(&info, SECOND_COLOUR);
    const struct rect left_half = {0, 0, 120, 320};
    done.code = (int)STEP_PENDING;
    KIT_VIRTUAL(d, slot_end_part, void (*)(void *, const struct rect *, struct status *))(d, &left_half, &done);
    step_report("end ", 1, wait(&done));
    KIT_VIRTUAL(d, slot_delete, void (*)(void *))(d);

    d = KIT_IMPORT(imp_new_on_screen, void *(*)(int))(1);
    step_report("early ", 2, begin(d, &info));
    step_report("create ", 2, create(d, 0, 0, 16, 16, 0));
    KIT_VIRTUAL(d, slot_delete, void (*)(void *))(d);
    return 0;
}
