@ CAudioOutput's leaving members and its NewL.
#include <patch/exports.inc>

    .syntax unified
    .arm

    tp_leaving tp_output_new_l, tp_output_new_impl
    tp_leaving tp_output_set_preference_l, tp_output_set_preference_impl
    tp_leaving tp_output_set_secure_l, tp_output_set_secure_impl
