/* First generation: creates a mutex through the object executor. */
#include "tk_svc.h"

static unsigned handle_buffer[2];
struct tk_exec_record record;
int status;

int main(void) {
    record.word0 = (unsigned)handle_buffer;
    tk_execute(TK_EXEC_mutex_create_zuv1 | (1u << 30), &record, &status);
    return status;
}
