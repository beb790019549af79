@ The DSP stream functions of the dispatch table, called as a patched sound
@ library's exports would be: each is the dispatcher's trampoline, an SVC, a
@ return and the function's number. Every function takes a word it ignores
@ first, then its own arguments.
    .syntax unified
    .arm

    .macro dsp_row name, number
    .section .text.\name, "ax", %progbits
    .global \name
    .type \name, %function
    .p2align 2
\name:
    svc     #0xC10001
    bx      lr
    .word   \number
    .size \name, . - \name
    .endm

    dsp_row dsp_out_create, 0x40
    dsp_row dsp_write, 0x41
    dsp_row dsp_set_properties, 0x42
    dsp_row dsp_start, 0x43
    dsp_row dsp_set_format, 0x46
    dsp_row dsp_notify_buffer_ready, 0x49
    dsp_row dsp_destroy, 0x4B
    dsp_row dsp_bytes_rendered, 0x4F
