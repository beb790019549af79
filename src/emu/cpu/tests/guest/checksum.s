@ ARM integer checksum over a generated table; writes the sum, exits with its low byte.
    .syntax unified
    .arm
    .section .text.start
    .global _start
_start:
    ldr     sp, =stack_top
    ldr     r4, =table
    mov     r5, #256
    ldr     r6, =0x12345678
fill:                               @ table[i] = lcg
    ldr     r0, =1664525
    ldr     r1, =1013904223
    mla     r6, r6, r0, r1
    str     r6, [r4], #4
    subs    r5, r5, #1
    bne     fill

    ldr     r4, =table
    mov     r5, #0
    mov     r8, #0                  @ sum
    mov     r9, #0x55               @ xor mix
sum:
    ldr     r0, [r4, r5, lsl #2]
    add     r8, r8, r0
    eor     r9, r9, r0, ror #7
    umull   r2, r3, r0, r9
    add     r8, r8, r3
    adds    r8, r8, r2, lsr #3
    adc     r9, r9, #0
    bic     r0, r0, #0xff
    orr     r8, r8, r0, lsr #28
    add     r5, r5, #1
    cmp     r5, #256
    blt     sum

    eor     r8, r8, r9
    ldr     r1, =result
    str     r8, [r1]
    mov     r0, #1
    mov     r2, #4
    mov     r7, #4
    svc     #0
    and     r0, r8, #0xff
    mov     r7, #1
    svc     #0
    .ltorg

    .bss
    .balign 8
table:  .space 1024
result: .space 4
    .balign 8
        .space 1024
stack_top:
