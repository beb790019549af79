@ The leaving exports of the two stream classes: each calls its
@ implementation and leaves with the error it returns. The members both
@ classes share serve both classes' ordinals.
#include <patch/exports.inc>

    .syntax unified
    .arm

    tp_leaving tp_out_new_l, tp_out_new_impl
    tp_leaving tp_in_new_l, tp_in_new_impl
    tp_leaving tp_member_set_audio_properties_l, tp_member_set_audio_properties_impl
    tp_leaving tp_member_queue_l, tp_member_queue_impl
    tp_leaving tp_member_set_balance_l, tp_member_set_balance_impl
    tp_leaving tp_member_set_data_type_l, tp_member_set_data_type_impl
    tp_leaving tp_member_not_supported_l, tp_member_not_supported_impl
