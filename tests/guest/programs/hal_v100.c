/* The HAL program on epoc100, whose phones report 256 MB of RAM. */
#define MEMORY_SIZE 0x10000000u
#include "hal.c"
