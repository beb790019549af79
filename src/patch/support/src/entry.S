@ The dispatch call, and the library's entry point.
    .syntax unified
    .arm

@ unsigned tp_dispatch(unsigned number, ...): the number in r0, the row's
@ arguments in r1 to r3 and on the caller's stack, where the row reads them.
    .section .text.tp_dispatch, "ax", %progbits
    .global tp_dispatch
    .type tp_dispatch, %function
    .p2align 2
tp_dispatch:
    svc     #0xC10000
    bx      lr
    .size tp_dispatch, . - tp_dispatch

@ Nothing to set up: the library keeps no data.
    .section .text.tp_dll_entry, "ax", %progbits
    .global tp_dll_entry
    .type tp_dll_entry, %function
    .p2align 2
tp_dll_entry:
    mov     r0, #0
    bx      lr
    .size tp_dll_entry, . - tp_dll_entry

    .section .text.tp_nothing, "ax", %progbits
    .global tp_nothing
    .type tp_nothing, %function
    .p2align 2
tp_nothing:
    bx      lr
    .size tp_nothing, . - tp_nothing

@ What a library exports at an ordinal no map leads to: KErrNotSupported.
    .section .text.tp_unused, "ax", %progbits
    .global tp_unused
    .type tp_unused, %function
    .p2align 2
tp_unused:
    mvn     r0, #4
    bx      lr
    .size tp_unused, . - tp_unused

@ A function that answers null (a custom interface the core has not).
    .section .text.tp_null, "ax", %progbits
    .global tp_null
    .type tp_null, %function
    .p2align 2
tp_null:
    mov     r0, #0
    bx      lr
    .size tp_null, . - tp_null
