@ Counts down from a large number, then exits; r0 holds the iterations left.
    .syntax unified
    .arm
    .section .text.start
    .global _start
_start:
    ldr     r0, =200000000
1:  subs    r0, r0, #1
    bne     1b
    mov     r7, #1
    svc     #0
    .ltorg
