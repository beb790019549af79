/* Heap memory of the calling thread, through euser; and the two memory
 * routines the compiler may call for structure copies and clears. */
#include <patch/euser.h>
#include <patch/support.h>

void *tp_alloc(unsigned size) { return size > 0x7FFFFFFFu ? TP_NULL : euser_alloc_z((int)size); }

void tp_free(void *p) {
    if (p) {
        euser_free(p);
    }
}

void *memset(void *to, int value, __SIZE_TYPE__ n) {
    unsigned char *d = (unsigned char *)to;
    while (n--) {
        *d++ = (unsigned char)value;
    }
    return to;
}

void *memcpy(void *to, const void *from, __SIZE_TYPE__ n) {
    unsigned char *d = (unsigned char *)to;
    const unsigned char *s = (const unsigned char *)from;
    while (n--) {
        *d++ = *s++;
    }
    return to;
}
