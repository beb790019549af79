/* CDirectScreenBitmap over the core's screen: a program draws straight into
 * the screen buffer (or, double-buffered, into a buffer of its own that
 * each update copies in with the fast-blit row) and asks for an area to be
 * shown with the screen-update row, which presents it at once and holds the
 * program to the display's refresh.
 *
 * Its virtual functions after CBase's: Create(const TRect&, TSettingsFlags),
 * BeginUpdate(TAcceleratedBitmapInfo&), EndUpdate(TRequestStatus&),
 * EndUpdate(const TRect&, TRequestStatus&), Close().
 *
 * Threads: the calling thread only. */
#include "scdv.h"

#include <patch/euser.h>
#include <patch/rows.h>

enum { double_buffer_flag = 1 };

enum { hal_group_display = 4, hal_display_screen_info = 0, hal_display_mode = 17 };

/* The screen memory the HAL names starts with a header (a palette's room)
 * before its first pixel. */
enum { screen_header_bytes = 32 };

/* TScreenInfoV01 as the display HAL fills it. */
struct screen_info {
    int window_handle_valid;
    void *window_handle;
    int screen_address_valid;
    unsigned char *screen_address;
    int width;
    int height;
};

/* TAcceleratedBitmapInfo: display mode, first pixel, size, bytes per line,
 * log2 of the bits per pixel. */
struct bitmap_info {
    int display_mode;
    unsigned char *address;
    int width;
    int height;
    int line_pitch;
    int pixel_shift;
};

/* The fast-blit row's record (the row writes the width and height back over
 * right and bottom). */
struct blit {
    unsigned char *destination;
    const unsigned char *source;
    int destination_x, destination_y;
    int destination_stride, source_stride;
    int source_width;
    int unused;
    int left, top, right, bottom;
};

struct tp_rect {
    int left, top, right, bottom;
};

struct direct_screen {
    const void *vptr;
    int screen;
    int created;
    int x, y, width, height; /* the area, in screen pixels */
    int display_mode;
    int bytes_per_pixel;
    unsigned char *screen_bits; /* the screen buffer's first pixel */
    int screen_pitch;
    unsigned char *back; /* double-buffered: the area's own pixels */
    int back_pitch;
};

/* Bytes per pixel of the modes a program can address pixel by pixel; 0 for
 * those below a byte, which have no such address. */
static int bytes_per_pixel(int mode) {
    switch (mode) {
    case tp_display_gray256:
    case tp_display_color256:
        return 1;
    case tp_display_color4k:
    case tp_display_color64k:
        return 2;
    case tp_display_color16m:
        return 3;
    case tp_display_color16mu:
    case tp_display_color16ma:
    case tp_display_color16map:
        return 4;
    default:
        return 0;
    }
}

static int pixel_shift(int bytes) { return bytes == 1 ? 3 : bytes == 2 ? 4 : bytes == 4 ? 5 : 0; }

static void close_screen(struct direct_screen *d) {
    tp_free(d->back);
    d->back = TP_NULL;
    d->created = 0;
}

static int create(struct direct_screen *d, const struct tp_rect *area, int flags) {
    close_screen(d);
    /* The HAL gives the memory of the first screen only. */
    if (d->screen != 0) {
        return tp_err_not_supported;
    }
    struct screen_info info = {0, TP_NULL, 0, TP_NULL, 0, 0};
    /* A TPtr8 over the record, for the HAL to fill. */
    struct {
        unsigned length;
        int max_length;
        void *data;
    } des = {2u << 28, sizeof info, &info};
    int mode = 0;
    if (euser_hal_function(hal_group_display, hal_display_screen_info, &des, TP_NULL) != 0 ||
        !info.screen_address_valid || !info.screen_address ||
        euser_hal_function(hal_group_display, hal_display_mode, &mode, TP_NULL) != 0) {
        return tp_err_not_supported;
    }
    const int bytes = bytes_per_pixel(mode);
    const int pitch = (int)tp_dispatch(tp_row_screen_buffer_byte_width, d->screen, mode);
    if (!bytes || pitch < info.width * bytes) {
        return tp_err_not_supported;
    }
    if (area->left < 0 || area->top < 0 || area->left >= area->right || area->top >= area->bottom ||
        area->right > info.width || area->bottom > info.height) {
        return tp_err_argument;
    }
    d->x = area->left;
    d->y = area->top;
    d->width = area->right - area->left;
    d->height = area->bottom - area->top;
    d->display_mode = mode;
    d->bytes_per_pixel = bytes;
    d->screen_bits = info.screen_address + screen_header_bytes;
    d->screen_pitch = pitch;
    if (flags & double_buffer_flag) {
        /* Whole pixels a line: the row copies the area line by line. */
        d->back_pitch = d->width * bytes;
        d->back = (unsigned char *)tp_alloc((unsigned)(d->back_pitch * d->height));
        if (!d->back) {
            return tp_err_no_memory;
        }
    }
    d->created = 1;
    return tp_err_none;
}

static int begin_update(struct direct_screen *d, struct bitmap_info *info) {
    if (!d->created) {
        return tp_err_not_ready;
    }
    info->display_mode = d->display_mode;
    info->width = d->width;
    info->height = d->height;
    if (d->back) {
        info->address = d->back;
        info->line_pitch = d->back_pitch;
    } else {
        info->address = d->screen_bits + d->y * d->screen_pitch + d->x * d->bytes_per_pixel;
        info->line_pitch = d->screen_pitch;
    }
    info->pixel_shift = pixel_shift(d->bytes_per_pixel);
    return tp_err_none;
}

/* Shows the part of the area inside `part` (screen pixels), then completes
 * the program's request: the frame is on the screen when the row returns. */
static void end_update(struct direct_screen *d, const struct tp_rect *part, struct tp_request_status *status) {
    if (!d->created) {
        euser_request_complete(&status, tp_err_not_ready);
        return;
    }
    const int left = part->left > d->x ? part->left : d->x;
    const int top = part->top > d->y ? part->top : d->y;
    const int right = part->right < d->x + d->width ? part->right : d->x + d->width;
    const int bottom = part->bottom < d->y + d->height ? part->bottom : d->y + d->height;
    if (left < right && top < bottom) {
        if (d->back) {
            struct blit b = {d->screen_bits, d->back, left, top, d->screen_pitch, d->back_pitch, d->width, 0,
                             left - d->x, top - d->y, right - d->x, bottom - d->y};
            tp_dispatch(tp_row_fast_blit, &b);
        }
        /* The row takes x, y, width and height. */
        const int shown[4] = {left, top, right - left, bottom - top};
        tp_dispatch(tp_row_update_screen, d->screen, 1, shown);
    }
    euser_request_complete(&status, tp_err_none);
}

static int v_create(void *self, const struct tp_rect *area, int flags) {
    return create((struct direct_screen *)self, area, flags);
}
static int v_begin_update(void *self, struct bitmap_info *info) {
    return begin_update((struct direct_screen *)self, info);
}
static void v_end_update(void *self, struct tp_request_status *status) {
    struct direct_screen *d = (struct direct_screen *)self;
    const struct tp_rect all = {d->x, d->y, d->x + d->width, d->y + d->height};
    end_update(d, &all, status);
}
static void v_end_update_part(void *self, const struct tp_rect *part, struct tp_request_status *status) {
    end_update((struct direct_screen *)self, part, status);
}
static void v_close(void *self) { close_screen((struct direct_screen *)self); }

static void *v_destruct(void *self) {
    close_screen((struct direct_screen *)self);
    return self;
}
static void v_delete(void *self) {
    close_screen((struct direct_screen *)self);
    tp_free(self);
}

static const struct tp_type_info type_info = {TP_NULL, "19CDirectScreenBitmap"};

static const struct {
    int offset_to_top;
    const struct tp_type_info *type_info;
    const void *slots[8];
} vtable = {
    0,
    &type_info,
    {(const void *)v_destruct, (const void *)v_delete, (const void *)euser_base_extension, (const void *)v_create,
     (const void *)v_begin_update, (const void *)v_end_update, (const void *)v_end_update_part,
     (const void *)v_close},
};

/* NewL(TInt screen) and NewL(). */
tp_result tp_direct_screen_new_impl(int screen) {
    struct direct_screen *d = (struct direct_screen *)tp_alloc(sizeof *d);
    if (!d) {
        return TP_LEAVE(tp_err_no_memory);
    }
    d->vptr = vtable.slots;
    d->screen = screen;
    return TP_RESULT(d);
}

tp_result tp_direct_screen_new_default_impl(void) { return tp_direct_screen_new_impl(0); }
