@ Counts to 1000 with LDREX/STREX, with byte and doubleword forms beside.
    .syntax unified
    .arm
    .section .text.start
    .global _start
_start:
    ldr     sp, =stack_top
    ldr     r4, =counter
    ldr     r8, =flag
    ldr     r9, =pair
    mov     r5, #1000
loop:
    ldrex   r0, [r4]
    add     r0, r0, #1
    strex   r1, r0, [r4]
    cmp     r1, #0
    bne     loop
1:  ldrexb  r0, [r8]
    eor     r0, r0, #1
    strexb  r1, r0, [r8]
    cmp     r1, #0
    bne     1b
2:  ldrexd  r2, r3, [r9]
    adds    r2, r2, #0x80000000
    adc     r3, r3, #0
    strexd  r1, r2, r3, [r9]
    cmp     r1, #0
    bne     2b
    subs    r5, r5, #1
    bne     loop

    ldrex   r0, [r4]                @ a store-exclusive after clrex fails
    clrex
    strex   r1, r0, [r4]
    ldr     r2, =failed
    str     r1, [r2]

    mov     r0, #1
    ldr     r1, =counter
    mov     r2, #20
    mov     r7, #4
    svc     #0
    ldr     r0, [r4]
    and     r0, r0, #0xff
    mov     r7, #1
    svc     #0
    .ltorg

    .data
    .balign 8
counter: .word 0
flag:    .word 0
pair:    .word 0, 0
failed:  .word 7
    .bss
    .balign 8
        .space 256
stack_top:
