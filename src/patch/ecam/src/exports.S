@ The leaving exports and vtable slots of CCamera and of the camera
@ buffers: each calls its implementation and leaves with the error it
@ returns.
#include <patch/exports.inc>

    .syntax unified
    .arm

    tp_leaving tp_camera_new_l, tp_camera_new_impl
    tp_leaving tp_camera_new2_l, tp_camera_new2_impl
    tp_leaving tp_camera_duplicate_l, tp_camera_duplicate_impl
    tp_leaving tp_camera_duplicate2_l, tp_camera_duplicate2_impl
    tp_leaving tp_camera_not_supported_l, tp_camera_not_supported_impl

    tp_leaving tp_camera_set_zoom_l, tp_camera_set_zoom_impl
    tp_leaving tp_camera_set_digital_zoom_l, tp_camera_set_digital_zoom_impl
    tp_leaving tp_camera_set_contrast_l, tp_camera_set_contrast_impl
    tp_leaving tp_camera_set_brightness_l, tp_camera_set_brightness_impl
    tp_leaving tp_camera_set_flash_l, tp_camera_set_flash_impl
    tp_leaving tp_camera_set_exposure_l, tp_camera_set_exposure_impl
    tp_leaving tp_camera_set_white_balance_l, tp_camera_set_white_balance_impl
    tp_leaving tp_camera_set_mirror_l, tp_camera_set_mirror_impl
    tp_leaving tp_camera_view_finder_l, tp_camera_view_finder_impl
    tp_leaving tp_camera_view_finder_bitmaps_l, tp_camera_view_finder_bitmaps_impl
    tp_leaving tp_camera_prepare_capture_l, tp_camera_prepare_capture_impl

    tp_leaving tp_camera_buffer_data_l, tp_camera_buffer_data_impl
