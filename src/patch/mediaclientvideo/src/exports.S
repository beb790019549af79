@ The leaving exports of the video player classes: each calls its
@ implementation and leaves with the error it returns.
#include <patch/exports.inc>

    .syntax unified
    .arm

@ tp_leaving_stacked name, impl, words: as tp_leaving, for an export with
@ `words` argument words on the caller's stack beyond r0 to r3: the wrapper
@ copies them below its own frame, where the implementation reads them.
    .macro tp_leaving_stacked name, impl, words
    .section .text.\name, "ax", %progbits
    .global \name
    .type \name, %function
    .p2align 2
\name:
    push    {r4, lr}
    sub     sp, sp, #((\words * 4 + 7) & ~7)
    .set i, 0
    .rept \words
    ldr     r4, [sp, #(((\words * 4 + 7) & ~7) + 8 + i * 4)]
    str     r4, [sp, #(i * 4)]
    .set i, i + 1
    .endr
    bl      \impl
    add     sp, sp, #((\words * 4 + 7) & ~7)
    pop     {r4, lr}
    cmp     r1, #0
    bxeq    lr
    mov     r0, r1
    b       euser_leave
    .size \name, . - \name
    .endm

    tp_leaving_stacked tp_video_new_l, tp_video_new_impl, 4
    tp_leaving_stacked tp_video_set_display_window_l, tp_video_set_display_window_impl, 2
    tp_leaving tp_video_open_file_l, tp_video_open_file_impl
    tp_leaving tp_video_pause_l, tp_video_pause_impl
    tp_leaving tp_video_set_volume_l, tp_video_set_volume_impl
    tp_leaving tp_video_set_balance_l, tp_video_set_balance_impl
    tp_leaving tp_video_set_position_l, tp_video_set_position_impl
    tp_leaving tp_video_duration_l, tp_video_duration_impl
    tp_leaving tp_video_position_l, tp_video_position_impl
    tp_leaving tp_video_frame_size_l, tp_video_frame_size_impl
    tp_leaving tp_video_set_rotation_l, tp_video_set_rotation_impl
    tp_leaving tp_video_set_crop_l, tp_video_set_crop_impl
    tp_leaving tp_video_set_play_velocity_l, tp_video_set_play_velocity_impl
    tp_leaving tp_video_not_supported_l, tp_video_not_supported_impl
    tp_leaving tp_video_not_found_l, tp_video_not_found_impl

    tp_leaving tp_video2_new_l, tp_video2_new_impl
    tp_leaving tp_video2_add_window_l, tp_video2_add_window_impl
    tp_leaving_stacked tp_video2_add_window_rects_l, tp_video2_add_window_rects_impl, 2
    tp_leaving tp_video2_set_extent_l, tp_video2_set_extent_impl
    tp_leaving tp_video2_set_clip_l, tp_video2_set_clip_impl
    tp_leaving tp_video2_set_rotation_l, tp_video2_set_rotation_impl
    tp_leaving tp_video2_rotation_l, tp_video2_rotation_impl
