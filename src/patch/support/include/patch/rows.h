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

/* Cameras: every row but the count and the creator takes the handle first. */
enum {
    tp_row_camera_count = 0x60,
    tp_row_camera_create = 0x61,
    tp_row_camera_claim = 0x62,
    tp_row_camera_release = 0x63,
    tp_row_camera_power_on = 0x64,
    tp_row_camera_power_off = 0x65,
    tp_row_camera_set_parameter = 0x66,
    tp_row_camera_still_size = 0x68,
    tp_row_camera_take_image = 0x69,
    tp_row_camera_receive_image = 0x6B,
    tp_row_camera_duplicate = 0x71,
    tp_row_camera_start_viewfinder = 0x72,
    tp_row_camera_next_viewfinder_frame = 0x73,
    tp_row_camera_stop_viewfinder = 0x74,
};

/* Video players: every row but the two creators takes the handle first. */
enum {
    tp_row_video_new = 0x80,
    tp_row_video_register_window = 0x81,
    tp_row_video_set_display_rect = 0x82,
    tp_row_video_open_file = 0x83,
    tp_row_video_play = 0x85,
    tp_row_video_pause = 0x86,
    tp_row_video_stop = 0x87,
    tp_row_video_destroy = 0x88,
    tp_row_video_set_done_notify = 0x8C,
    tp_row_video_cancel_done_notify = 0x8D,
    tp_row_video_close = 0x8E,
    tp_row_video_set_position = 0x8F,
    tp_row_video_position = 0x90,
    tp_row_video_duration = 0x91,
    tp_row_video_max_volume = 0x92,
    tp_row_video_volume = 0x93,
    tp_row_video_set_volume = 0x94,
    tp_row_video_set_rotation = 0x95,
    tp_row_video_unregister_window = 0x96,
    tp_row_video_set_geometry = 0x97,
    tp_row_video_new_with_version = 0x98,
    tp_row_video_set_crop = 0x99,
    tp_row_video_frame_size = 0x9A,
    tp_row_video_window_rotation = 0x9B,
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
