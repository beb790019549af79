/* Numbers of the dispatch rows the patch libraries call. */
#pragma once

/* Screen posting: the update and the byte width take the screen's number
 * first, the blit its record. */
enum {
    tp_row_update_screen = 0x01,
    tp_row_fast_blit = 0x02,
    tp_row_screen_buffer_byte_width = 0x06,
};

/* Raw audio streams: every row but the two creators takes the handle first. */
enum {
    tp_row_dsp_out_stream_create = 0x40,
    tp_row_dsp_write = 0x41,
    tp_row_dsp_set_properties = 0x42,
    tp_row_dsp_start = 0x43,
    tp_row_dsp_stop = 0x44,
    tp_row_dsp_set_format = 0x46,
    tp_row_dsp_set_volume = 0x47,
    tp_row_dsp_max_volume = 0x48,
    tp_row_dsp_notify_buffer_ready = 0x49,
    tp_row_dsp_in_stream_create = 0x4A,
    tp_row_dsp_destroy = 0x4B,
    tp_row_dsp_volume = 0x4C,
    tp_row_dsp_set_balance = 0x4D,
    tp_row_dsp_bytes_rendered = 0x4F,
    tp_row_dsp_position = 0x50,
    tp_row_dsp_get_format = 0x51,
    tp_row_dsp_notify_buffer_ready_cancel = 0x52,
    tp_row_dsp_reset_stat = 0x53,
};
