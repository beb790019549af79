@ The leaving exports of the screen driver.
#include <patch/exports.inc>

    .syntax unified
    .arm

    tp_leaving tp_direct_screen_new_l, tp_direct_screen_new_impl
    tp_leaving tp_direct_screen_new_default_l, tp_direct_screen_new_default_impl
    tp_leaving tp_scdv_hardware_accelerator_new_l, tp_scdv_hardware_accelerator_new_impl
