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

@ void tp_active_run_l(struct tp_active *a): RunL of the libraries' active
@ objects. It calls `run` (+28) with the completion code (+4); the observer
@ call `run` noted (+40: the function, then r0 to r3) is made as a jump once
@ this frame is gone, with the scheduler's return address in lr: the
@ observer returns, or leaves, as if it were the RunL.
    .section .text.tp_active_run_l, "ax", %progbits
    .global tp_active_run_l
    .type tp_active_run_l, %function
    .p2align 2
tp_active_run_l:
    push    {r4, lr}
    mov     r4, r0
    mov     r3, #0
    str     r3, [r0, #40]
    ldr     r1, [r0, #4]
    ldr     r3, [r0, #28]
    blx     r3
    ldr     r12, [r4, #40]
    cmp     r12, #0
    popeq   {r4, pc}
    @ Taken before the call: a nested scheduler in the observer may run
    @ this object again, and the observer may delete it.
    mov     r0, #0
    str     r0, [r4, #40]
    add     lr, r4, #44
    ldm     lr, {r0-r3}
    pop     {r4, lr}
    bx      r12
    .size tp_active_run_l, . - tp_active_run_l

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
