@ The leaving exports and slots of the clip, recorder and tone classes:
@ each calls its implementation and leaves with the error it returns.
#include <patch/exports.inc>

    .syntax unified
    .arm

    tp_leaving tp_leave_not_supported_l, tp_leave_not_supported_impl

    tp_leaving tp_player_new_l, tp_player_new_impl
    tp_leaving tp_player_new_file_l, tp_player_new_file_impl
    tp_leaving tp_player_new_des_l, tp_player_new_des_impl
    tp_leaving tp_player_new_des_read_only_l, tp_player_new_des_read_only_impl

    tp_leaving tp_recorder_new_l, tp_recorder_new_impl
    tp_leaving tp_recorder_record_l, tp_recorder_record_impl
    tp_leaving tp_recorder_play_l, tp_recorder_play_impl
    tp_leaving tp_recorder_dest_bit_rate_l, tp_recorder_dest_bit_rate_impl
    tp_leaving tp_recorder_dest_sample_rate_l, tp_recorder_dest_sample_rate_impl
    tp_leaving tp_recorder_dest_channels_l, tp_recorder_dest_channels_impl
    tp_leaving tp_recorder_dest_data_type_l, tp_recorder_dest_data_type_impl
    tp_leaving tp_recorder_set_dest_bit_rate_l, tp_recorder_set_dest_bit_rate_impl
    tp_leaving tp_recorder_set_dest_sample_rate_l, tp_recorder_set_dest_sample_rate_impl
    tp_leaving tp_recorder_set_dest_channels_l, tp_recorder_set_dest_channels_impl
    tp_leaving tp_recorder_set_dest_data_type_l, tp_recorder_set_dest_data_type_impl
    tp_leaving tp_clip_member_supported_rates_l, tp_clip_member_supported_rates_impl
    tp_leaving tp_clip_member_supported_channels_l, tp_clip_member_supported_channels_impl
    tp_leaving tp_clip_member_supported_bit_rates_l, tp_clip_member_supported_bit_rates_impl
    tp_leaving tp_clip_member_supported_codecs_l, tp_clip_member_supported_codecs_impl

    tp_leaving tp_tone_new_l, tp_tone_new_impl
