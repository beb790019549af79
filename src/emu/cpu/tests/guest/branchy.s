@ A loop of data-dependent branches (Collatz steps); writes the step counts.
    .syntax unified
    .arm
    .section .text.start
    .global _start
_start:
    ldr     sp, =stack_top
    ldr     r10, =counts
    mov     r6, #0
    mov     r4, #1                  @ n from 1 to 40
outer:
    mov     r0, r4
    mov     r5, #0
inner:
    cmp     r0, #1
    beq     done
    tst     r0, #1
    addne   r0, r0, r0, lsl #1
    addne   r0, r0, #1
    moveq   r0, r0, lsr #1
    add     r5, r5, #1
    cmp     r5, #200
    bhi     done
    b       inner
done:
    strb    r5, [r10], #1
    bl      check
    add     r4, r4, #1
    cmp     r4, #41
    blo     outer

    mov     r0, #1
    ldr     r1, =counts
    mov     r2, #40
    mov     r7, #4
    svc     #0
    mov     r0, r6
    and     r0, r0, #0xff
    mov     r7, #1
    svc     #0

check:                              @ r6 counts odd step totals
    tst     r5, #1
    addne   r6, r6, #1
    subeq   r6, r6, #0
    bx      lr
    .ltorg

    .bss
counts: .space 64
    .balign 8
        .space 256
stack_top:
