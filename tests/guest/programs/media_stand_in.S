@ The stand-ins of the phone's media libraries on the kit's device (the
@ audio stream, clip and tone, output routing, video player and camera
@ libraries, and the screen driver): kit_media_export_1 to
@ kit_media_export_165, one per export of the phone's libraries at its EABI
@ ordinal. The core's maps lead every one a program may call into the
@ built-in patch library, writing a jump over it in place (hence sixteen bytes
@ each, room for the jump of either mode); one that still runs ends the
@ process with 0x0BAD0000 and its ordinal, which fails the test.
    .syntax unified
    .arm
    .text
    .altmacro

    .macro kit_media_export n
    .global kit_media_export_\n
    .type kit_media_export_\n, %function
    .p2align 2
kit_media_export_\n:
    mov     r0, #\n
    b       kit_media_unpatched
    nop
    nop
    .size kit_media_export_\n, . - kit_media_export_\n
    .endm

    .set ordinal, 1
    .rept 165
    kit_media_export %ordinal
    .set ordinal, ordinal + 1
    .endr

    .global kit_media_entry
    .type kit_media_entry, %function
    .p2align 2
kit_media_entry:
    mov     r0, #0
    bx      lr
    .size kit_media_entry, . - kit_media_entry
