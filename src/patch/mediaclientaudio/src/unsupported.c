/* What the utilities answer where the core has nothing behind a call:
 * metadata, controller information and custom commands, which no dispatch
 * row serves, and CMdaAudioType, whose objects only the phone's own
 * clip classes make. Runs on the program's thread. */
#include "utility.h"

#include <patch/euser.h>

tp_result tp_leave_not_supported_impl(void) { return TP_LEAVE(tp_err_not_supported); }

int tp_none(void) { return tp_err_none; }

/* A clip is whole once it is open. */
int tp_loading_progress(void *self, int *percent) {
    (void)self;
    *percent = 100;
    return tp_err_none;
}

int tp_no_meta_data(void *self, int *count) {
    (void)self;
    *count = 0;
    return tp_err_none;
}

/* CustomCommandAsync, without and with a descriptor for the answer: the
 * request completes at once with KErrNotSupported. */
void tp_custom_command_async(void *self, const void *destination, int function, const void *data1,
    const void *data2, struct tp_request_status *status) {
    (void)self;
    (void)destination;
    (void)function;
    (void)data1;
    (void)data2;
    status->code = TP_REQUEST_PENDING;
    euser_request_complete(&status, tp_err_not_supported);
}

void tp_custom_command_async_result(void *self, const void *destination, int function, const void *data1,
    const void *data2, void *data_from, struct tp_request_status *status) {
    (void)data_from;
    tp_custom_command_async(self, destination, function, data1, data2, status);
}

/* Its members are the phone library's to free: what it holds stays, the
 * object goes. */
void *tp_audio_type_destruct(void *self) { return self; }
void tp_audio_type_delete(void *self) { tp_free(self); }
