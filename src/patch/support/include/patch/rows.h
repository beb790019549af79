/* Numbers of the dispatch rows the patch libraries call. */
#pragma once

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

/* Clip players and recorders: every row but the creator takes the handle
 * first. */
enum {
    tp_row_player_create = 0x20,
    tp_row_player_notify_done = 0x21,
    tp_row_player_supply_url = 0x22,
    tp_row_player_supply_buffer = 0x23,
    tp_row_player_set_volume = 0x24,
    tp_row_player_volume = 0x25,
    tp_row_player_max_volume = 0x26,
    tp_row_player_play = 0x27,
    tp_row_player_stop = 0x28,
    tp_row_player_pause = 0x29,
    tp_row_player_cancel_notify_done = 0x2A,
    tp_row_player_position = 0x2B,
    tp_row_player_set_position = 0x2C,
    tp_row_player_set_balance = 0x2E,
    tp_row_player_balance = 0x2F,
    tp_row_player_set_repeats = 0x30,
    tp_row_player_destroy = 0x31,
    tp_row_player_dest_sample_rate = 0x32,
    tp_row_player_set_dest_sample_rate = 0x33,
    tp_row_player_dest_channel_count = 0x34,
    tp_row_player_set_dest_channel_count = 0x35,
    tp_row_player_set_dest_encoding = 0x36,
    tp_row_player_dest_encoding = 0x37,
    tp_row_player_set_dest_container_format = 0x38,
    tp_row_player_record = 0x39,
    tp_row_player_open_record_clip = 0x3A,
    tp_row_player_dest_bit_rate = 0x3B,
    tp_row_player_set_dest_bit_rate = 0x3C,
    tp_row_player_supported_dest_values = 0x3D,
};

/* Tone players: every row but the creator and the sequence name takes the
 * handle first. */
enum {
    tp_row_tone_create = 0xD0,
    tp_row_tone_notify_done = 0xD1,
    tp_row_tone_fixed_sequence_count = 0xD2,
    tp_row_tone_set_volume = 0xD3,
    tp_row_tone_volume = 0xD4,
    tp_row_tone_max_volume = 0xD5,
    tp_row_tone_set_repeats = 0xD6,
    tp_row_tone_set_buffer_sequence = 0xD7,
    tp_row_tone_set_file_sequence = 0xD8,
    tp_row_tone_set_fixed_sequence = 0xD9,
    tp_row_tone_set_single_tone = 0xDA,
    tp_row_tone_play = 0xDB,
    tp_row_tone_stop = 0xDC,
    tp_row_tone_balance = 0xDD,
    tp_row_tone_set_balance = 0xDE,
    tp_row_tone_destroy = 0xE0,
    tp_row_tone_set_dual_tone = 0xE1,
    tp_row_tone_set_dtmf_string = 0xE2,
    tp_row_tone_set_dtmf_lengths = 0xE3,
};
