/* Reads the tick count and the chunk base through executive calls. */
#include "tk_svc.h"

unsigned samples[8];

int main(void) {
    for (int i = 0; i < 8; ++i)
        samples[i] = svc_tick_count();
    return (int)(svc_chunk_base(0) % 7u);
}
