@ Start-up of every guest program: zero the BSS, run main, then leave
@ through the exit call of the program's kernel generation.
    .syntax unified
    .arm
    .section .tk.entry, "ax", %progbits
    .global _start
    .type _start, %function
_start:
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
    .ltorg
