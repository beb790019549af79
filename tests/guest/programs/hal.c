/* Second generation: the HAL calls and logical channels a program makes of
   the phone. Each check has its own number; the program exits with 0 when
   all hold, else with the number of the first that failed. The memory size
   it expects comes in as MEMORY_SIZE (it differs by OS version). */
#include "tk_svc.h"

#ifndef MEMORY_SIZE
#error "MEMORY_SIZE names the RAM size the device reports"
#endif

#define GROUP_KERN 0
#define GROUP_DIGITISER 5
#define KERN_MEMORY_INFO 0
#define KERN_PAGE_SIZE 7
#define DIGITISER_XY_INFO 4
#define ERR_NOT_FOUND (-1)
#define ERR_GENERAL (-2)
#define ERR_NO_MEMORY (-4)
#define ERR_ARGUMENT (-6)
#define ERR_OVERFLOW (-9)

/* A modifiable buffer descriptor: kind 3, the length, the maximum, the data. */
struct buf8 {
    unsigned info;
    unsigned max;
    unsigned words[8];
};

struct name8 {
    unsigned info;
    char text[16];
};

static const struct name8 gd1drv = {6, "GD1DRV"};
static const struct name8 ext_sound = {13, "ext_sound_drv"};
static const unsigned version = 0x00000001u; /* 1.0, build 0 */

static struct buf8 memory = {0x30000000u, 24, {0}};
static struct buf8 small = {0x30000000u, 16, {0}};
static struct buf8 digitiser = {0x3000000Cu, 16, {0x5A5A5A5Au, 0x5A5A5A5Au, 0x5A5A5A5Au, 0x5A5A5A5Au}};
static unsigned page;

int main(void) {
    if ((int)svc_hal_function(GROUP_KERN, KERN_MEMORY_INFO, &memory, 0) != 0)
        return 1;
    if ((memory.info & 0xFFFFFFu) != 24 || memory.words[0] != MEMORY_SIZE || memory.words[2] != MEMORY_SIZE ||
        memory.words[3] != MEMORY_SIZE || memory.words[5] != 0)
        return 2;
    /* A record that does not fit is not written. */
    if ((int)svc_hal_function(GROUP_KERN, KERN_MEMORY_INFO, &small, 0) != ERR_OVERFLOW)
        return 3;
    if ((small.info & 0xFFFFFFu) != 0 || small.words[0] != 0)
        return 4;
    if ((int)svc_hal_function(GROUP_KERN, KERN_PAGE_SIZE, 0, 0) != ERR_ARGUMENT)
        return 5;
    if ((int)svc_hal_function(GROUP_KERN, KERN_PAGE_SIZE, &page, 0) != 0 || page != 0x1000)
        return 6;
    /* Twelve bytes long: refused, and nothing written. */
    if ((int)svc_hal_function(GROUP_DIGITISER, DIGITISER_XY_INFO, &digitiser, 0) != ERR_GENERAL)
        return 7;
    if (digitiser.words[2] != 0x5A5A5A5Au)
        return 8;
    digitiser.info = 0x30000010u;
    if ((int)svc_hal_function(GROUP_DIGITISER, DIGITISER_XY_INFO, &digitiser, 0) != 0)
        return 9;
    if (digitiser.words[0] != 0 || digitiser.words[2] != 240 || digitiser.words[3] != 320)
        return 10;
    /* A group that does not exist. */
    if ((int)svc_hal_function(77, 0, &page, 0) != ERR_NOT_FOUND)
        return 11;
    /* The kernel lower-cases the name: the memory-card driver opens. */
    int card = (int)svc_logical_channel_create(&gd1drv, &version, 0);
    if (card < 0)
        return 12;
    svc_handle_close(card);
    /* Only UIQ 3 phones have the external sound driver: elsewhere its maker
       gives no device, which the kernel answers as a failed creation. */
    if ((int)svc_logical_channel_create(&ext_sound, &version, 0) != ERR_NO_MEMORY)
        return 13;
    return 0;
}
