/* The kernel as a guest program: writes its result, exits with its low byte. */
#include "kernel.h"

static void guest_write(const void *data, unsigned length) {
    register unsigned r0 __asm__("r0") = 1;
    register const void *r1 __asm__("r1") = data;
    register unsigned r2 __asm__("r2") = length;
    register unsigned r7 __asm__("r7") = 4;
    __asm__ volatile("svc #0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
}

int main(void) {
    unsigned result = kernel_run(KERNEL_ITERATIONS);
    guest_write(&result, sizeof(result));
    return (int)(result & 0xff);
}
