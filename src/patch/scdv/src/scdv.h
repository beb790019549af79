/* What the screen driver's pieces share. */
#pragma once

#include <patch/support.h>

/* TDisplayMode values. */
enum {
    tp_display_gray256 = 4,
    tp_display_color256 = 6,
    tp_display_color64k = 7,
    tp_display_color16m = 8,
    tp_display_color4k = 10,
    tp_display_color16mu = 11,
    tp_display_color16ma = 12,
    tp_display_color16map = 13,
};
