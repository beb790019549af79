@ The leaving exports of the two stream classes: each calls its
@ implementation and leaves with the error it returns.
#include <patch/exports.inc>

    .syntax unified
    .arm

    tp_leaving tp_out_new_l_server, tp_out_new_server_impl
    tp_leaving tp_out_new_l, tp_out_new_impl
    tp_leaving tp_out_set_audio_properties_l, tp_out_set_audio_properties_impl
    tp_leaving tp_out_write_l, tp_out_write_impl
    tp_leaving tp_out_set_balance_l, tp_out_set_balance_impl
    tp_leaving tp_out_set_data_type_l, tp_out_set_data_type_impl

    tp_leaving tp_in_new_l, tp_in_new_impl
    tp_leaving tp_in_set_audio_properties_l, tp_in_set_audio_properties_impl
    tp_leaving tp_in_read_l, tp_in_read_impl
    tp_leaving tp_in_set_balance_l, tp_in_set_balance_impl
    tp_leaving tp_in_set_data_type_l, tp_in_set_data_type_impl
    tp_leaving tp_in_not_supported_l, tp_in_not_supported_impl
