    .syntax unified
    .arm
    .section .text.start
    .global _start
_start:
    ldr     sp, =stack_top
    bl      main
    mov     r7, #1
    svc     #0
    .ltorg
    .bss
    .balign 8
    .space  4096
stack_top:
