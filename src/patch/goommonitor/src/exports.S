@ The leaving export of the monitor library: the application plug-in's NewL.
#include <patch/exports.inc>

    .syntax unified
    .arm

    tp_leaving tp_goom_app_plugin_new_l, tp_goom_app_plugin_new_impl
