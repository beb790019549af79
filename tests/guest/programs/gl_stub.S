@ The stand-in libegl.dll and libglesv2.dll of the kit's device: one small
@ function per export, kit_gl_export_1 to kit_gl_export_143, each answering
@ -1. The core patches both ROM libraries in place, writing a jump to a
@ dispatch trampoline over each export, so every export needs an address
@ and room of its own; the stand-ins never run.
    .syntax unified
    .arm
    .text
    .altmacro

    .macro kit_gl_export n
    .global kit_gl_export_\n
    .type kit_gl_export_\n, %function
    .p2align 2
kit_gl_export_\n:
    mvn     r0, #0
    bx      lr
    .size kit_gl_export_\n, . - kit_gl_export_\n
    .endm

    .set ordinal, 1
    .rept 143
    kit_gl_export %ordinal
    .set ordinal, ordinal + 1
    .endr

@ The library's entry point: clears its word of data.
    .global kit_gl_entry
    .type kit_gl_entry, %function
kit_gl_entry:
    ldr     r1, 1f
    mov     r0, #0
    str     r0, [r1]
    bx      lr
    .p2align 2
1:  .word   kit_gl_word
    .size kit_gl_entry, . - kit_gl_entry

@ The kit's start-up code wants a main; a library's is never run.
    .global main
    .type main, %function
main:
    mov     r0, #0
    bx      lr
    .size main, . - main

@ One word of data: it runs where the ROM writer places a library's data,
@ not at the local address the kit links every program's data at.
    .bss
    .global kit_gl_word
kit_gl_word:
    .space 4
