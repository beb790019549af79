#ifndef TAVRIN_GUEST_KERNEL_H
#define TAVRIN_GUEST_KERNEL_H

#ifndef KERNEL_ITERATIONS
#define KERNEL_ITERATIONS 20000u
#endif
/* The benchmark's build of the same program. */
#define KERNEL_BENCH_ITERATIONS 4000000u

#ifdef __cplusplus
extern "C" {
#endif
unsigned kernel_run(unsigned iterations);
#ifdef __cplusplus
}
#endif

#endif
