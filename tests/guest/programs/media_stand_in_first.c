/* Where an export of the kit's first-generation stand-in libraries leads: a
 * patched export never gets here. The process ends as on the later kit
 * device, through the object executor. */
#include "tk_svc.h"

static const struct {
    unsigned info;
    unsigned short text[10];
} category = {9, {'U', 'n', 'p', 'a', 't', 'c', 'h', 'e', 'd'}};

void kit_media_unpatched(int ordinal) {
    struct tk_exec_record record = {TK_CURRENT_PROCESS, 0x0BAD0000u | (unsigned)ordinal, (unsigned)&category, 0};
    int status = 0;
    for (;;)
        tk_execute(TK_EXEC_process_kill_zuv1_exit2, &record, &status);
}
