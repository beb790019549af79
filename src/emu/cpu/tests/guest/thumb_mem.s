@ Thumb memset and memcpy over a buffer; writes the buffer, exits with a byte sum.
    .syntax unified
    .section .text.start
    .arm
    .global _start
_start:
    ldr     sp, =stack_top
    adr     r0, thumb_main + 1
    bx      r0

    .thumb
    .thumb_func
thumb_main:
    ldr     r0, =buf_a
    movs    r1, #0x5a
    movs    r2, #61
    bl      t_memset
    ldr     r0, =buf_a
    adds    r0, r0, #3
    movs    r1, #0xc3
    movs    r2, #17
    bl      t_memset
    ldr     r0, =buf_b
    ldr     r1, =buf_a
    movs    r2, #64
    bl      t_memcpy
    ldr     r0, =buf_b
    adds    r0, r0, #5
    ldr     r1, =message
    movs    r2, #11
    bl      t_memcpy

    movs    r0, #1
    ldr     r1, =buf_b
    movs    r2, #64
    movs    r7, #4
    svc     #0

    ldr     r1, =buf_b
    movs    r2, #64
    movs    r0, #0
sumloop:
    ldrb    r3, [r1]
    adds    r0, r0, r3
    adds    r1, r1, #1
    subs    r2, r2, #1
    bne     sumloop
    uxtb    r0, r0
    movs    r7, #1
    svc     #0

    .thumb_func
t_memset:                           @ r0 dst, r1 byte, r2 count
    cmp     r2, #0
    beq     1f
0:  strb    r1, [r0]
    adds    r0, r0, #1
    subs    r2, r2, #1
    bne     0b
1:  bx      lr

    .thumb_func
t_memcpy:                           @ r0 dst, r1 src, r2 count; words when aligned
    push    {r4, lr}
    mov     r3, r0
    orrs    r3, r1
    lsls    r3, r3, #30
    bne     2f
3:  cmp     r2, #4
    blt     2f
    ldr     r4, [r1]
    str     r4, [r0]
    adds    r0, r0, #4
    adds    r1, r1, #4
    subs    r2, r2, #4
    b       3b
2:  cmp     r2, #0
    beq     4f
    ldrb    r4, [r1]
    strb    r4, [r0]
    adds    r0, r0, #1
    adds    r1, r1, #1
    subs    r2, r2, #1
    b       2b
4:  pop     {r4, pc}
    .ltorg
    .balign 4
message: .ascii "Hello guest"

    .bss
    .balign 8
buf_a:  .space 64
buf_b:  .space 64
        .space 512
stack_top:
