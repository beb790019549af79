/* Second-generation thread creation: the record thread_create reads. */
#ifndef TK_THREAD_H
#define TK_THREAD_H

struct tk_thread_info {
    unsigned reserved0, reserved4, entry, user_data, reserved16, reserved20, stack_record;
    int stack_size, priority;
    unsigned name_length, name_address, record_size, allocator;
    int heap_min, heap_max;
    unsigned reserved60;
};

/* An 8-bit constant descriptor: the length in the low 24 bits, then the text. */
struct tk_des8 {
    unsigned info;
    char text[12];
};

#endif
