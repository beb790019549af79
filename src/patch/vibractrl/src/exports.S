@ The leaving exports of the vibration control.
#include <patch/exports.inc>

    .syntax unified
    .arm

    tp_leaving tp_vibra_new_l, tp_vibra_new_impl
    tp_leaving tp_vibra_new_observed_l, tp_vibra_new_observed_impl
    tp_leaving tp_vibra_new_observed_pushed_l, tp_vibra_new_observed_pushed_impl
    tp_leaving tp_vibra_start_l, tp_vibra_start_impl
    tp_leaving tp_vibra_start_at_l, tp_vibra_start_at_impl
    tp_leaving tp_vibra_stop_l, tp_vibra_stop_impl
