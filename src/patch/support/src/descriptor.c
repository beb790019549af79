/* 8-bit descriptors as the program laid them out: the type in the top four
 * bits of the first word, the length in the rest. */
#include <patch/support.h>

enum { buf_c = 0, ptr_c = 1, ptr = 2, buf = 3, buf_c_ptr = 4 };

static unsigned word(const void *des, unsigned offset) { return *(const unsigned *)((const unsigned char *)des + offset); }
static unsigned type_of(const void *des) { return word(des, 0) >> 28; }

const unsigned char *tp_des8_ptr(const void *des) {
    const unsigned char *base = (const unsigned char *)des;
    switch (type_of(des)) {
    case buf_c:
        return base + 4;
    case ptr_c:
        return (const unsigned char *)word(des, 4);
    case ptr:
        return (const unsigned char *)word(des, 8);
    case buf:
        return base + 8;
    case buf_c_ptr:
        /* A pointer to a heap descriptor's block: its data after its length. */
        return (const unsigned char *)word(des, 8) + 4;
    default:
        return TP_NULL;
    }
}

unsigned tp_des8_length(const void *des) { return word(des, 0) & 0x0FFFFFFFu; }

int tp_des8_max_length(const void *des) {
    const unsigned t = type_of(des);
    return t == ptr || t == buf || t == buf_c_ptr ? (int)word(des, 4) : -1;
}

void tp_des8_set_length(void *des, unsigned length) {
    unsigned *head = (unsigned *)des;
    *head = (*head & 0xF0000000u) | (length & 0x0FFFFFFFu);
    if (type_of(des) == buf_c_ptr) {
        /* The heap descriptor keeps the length too. */
        unsigned *block = (unsigned *)word(des, 8);
        *block = (*block & 0xF0000000u) | (length & 0x0FFFFFFFu);
    }
}
