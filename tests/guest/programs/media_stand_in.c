/* Where an export of the kit's stand-in media libraries leads: a patched
 * export never gets here. */
#include "tk_svc.h"

static const struct {
    unsigned info;
    char text[12];
} category = {10, "Unpatched "};

void kit_media_unpatched(int ordinal) {
    for (;;)
        svc_process_kill(TK_CURRENT_PROCESS, 2, 0x0BAD0000u | (unsigned)ordinal, &category);
}
