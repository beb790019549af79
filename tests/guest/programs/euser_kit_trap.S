@ The kit's euser.dll: the trap its scheduler runs each RunL under, and the
@ entry of User::Leave. A leave goes back to the trap with the registers the
@ trap saved, as a trap of the phone's user library catches a leave of a
@ RunL. Runs on the thread that calls it.
    .syntax unified
    .arm

@ int kit_trap_run_l(struct kit_active *a, struct kit_trap *t): RunL of `a`
@ under `t`; 0, or the error a leave brought back to the trap. A RunL that
@ hands over to another function with its own frame gone makes that
@ function return to kit_trap_resume.
    .section .text.kit_trap_run_l, "ax", %progbits
    .global kit_trap_run_l
    .global kit_trap_resume
    .type kit_trap_run_l, %function
    .p2align 2
kit_trap_run_l:
    push    {r3-r11, lr}
    str     sp, [r1]
    ldr     r2, [r0]
    ldr     r2, [r2, #16]       @ RunL: CActive's slot 4
    blx     r2
kit_trap_resume:
    mov     r0, #0
    pop     {r3-r11, pc}
    .size kit_trap_run_l, . - kit_trap_run_l

@ void kit_trap_leave(struct kit_trap *t, int error): back to the trap.
    .section .text.kit_trap_leave, "ax", %progbits
    .global kit_trap_leave
    .type kit_trap_leave, %function
    .p2align 2
kit_trap_leave:
    ldr     sp, [r0]
    mov     r0, r1
    pop     {r3-r11, pc}
    .size kit_trap_leave, . - kit_trap_leave

@ User::Leave(TInt): the leaving function's frame pointer and the stack
@ pointer go with the error.
    .section .text.kit_euser_leave, "ax", %progbits
    .global kit_euser_leave
    .type kit_euser_leave, %function
    .p2align 2
kit_euser_leave:
    mov     r1, r11
    mov     r2, sp
    b       kit_leave_from
    .size kit_euser_leave, . - kit_euser_leave
