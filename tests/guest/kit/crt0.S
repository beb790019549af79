@ Start-up of every guest program: zero the BSS, run main, then leave
@ through the exit call of the program's kernel generation.
    .syntax unified
    .arm
    .section .tk.entry, "ax", %progbits
    .global _start
    .type _start, %function
_start:
    @ A second-generation thread other than the first starts here too, with
    @ r4 = 1 and its function and argument in the stack metadata at SP.
    cmp     r4, #1
    beq     tk_thread_start
    ldr     r0, =__bss_start
    ldr     r1, =__bss_end
    mov     r2, #0
1:  cmp     r0, r1
    strlo   r2, [r0], #4
    blo     1b
    ldr     r3, =main
    blx     r3
    ldr     r3, =tk_exit
    bx      r3
    .size _start, . - _start

    .type tk_thread_start, %function
tk_thread_start:
    ldr     r0, [sp, #12]
    ldr     r3, [sp, #8]
    blx     r3
    ldr     r3, =tk_exit_thread
    bx      r3
    .size tk_thread_start, . - tk_thread_start
    .ltorg
