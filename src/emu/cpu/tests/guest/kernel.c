/* Integer mix, table loads and stores and branches: the benchmark kernel. */
#include "kernel.h"

static unsigned table[256];
/* Not refilled by kernel_run, unlike table, so a second call in one process starts from the bytes
   the first one left. */
static unsigned char bytes[512];

unsigned kernel_run(unsigned iterations) {
    unsigned x = 0x9E3779B9u, acc = 0;
    for (unsigned i = 0; i < 256; i++) {
        x = x * 1664525u + 1013904223u;
        table[i] = x;
    }
    for (unsigned n = 0; n < iterations; n++) {
        unsigned idx = (x >> 24) & 255;
        unsigned v = table[idx];
        if (v & 1) {
            acc += v ^ (acc << 3);
        } else if (v & 2) {
            acc -= v >> 5;
        } else {
            acc ^= v * 2654435761u;
        }
        /* The masks keep the indexes in bounds: idx 250 with n 10 gives 260 & 255 = 4. */
        table[(idx + n) & 255] = v + acc;
        bytes[n & 511] = (unsigned char)(acc >> (n & 7));
        x = x * 1103515245u + 12345u;
        if ((n & 15) == 0) {
            for (unsigned k = 0; k < 8; k++) {
                acc += bytes[(n + k * 17) & 511];
            }
        }
    }
    return acc;
}
