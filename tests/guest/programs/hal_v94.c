/* The HAL program on epoc94, whose phones report 128 MB of RAM. */
#define MEMORY_SIZE 0x8000000u
#include "hal.c"
