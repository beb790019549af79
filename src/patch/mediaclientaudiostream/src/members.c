/* The members CMdaAudioOutputStream and CMdaAudioInputStream share: each
 * takes the object first, as its C++ symbol does, and serves both classes'
 * export or vtable slot (the leaving ones through the wrappers of
 * exports.S). Runs on the program's thread. */
#include "stream.h"

void tp_member_open(void *self, const void *package) { tp_stream_open(tp_stream_of(self), package); }
void tp_member_stop(void *self) { tp_stream_stop(tp_stream_of(self)); }
int tp_member_max_volume(void *self) { return tp_stream_max_volume(tp_stream_of(self)); }
int tp_member_volume(void *self) { return tp_stream_volume(tp_stream_of(self)); }
void tp_member_set_volume(void *self, int volume) { tp_stream_set_volume(tp_stream_of(self), volume); }
const unsigned long long *tp_member_position(void *self) { return tp_stream_position(tp_stream_of(self)); }
int tp_member_get_bytes(void *self) { return tp_stream_bytes(tp_stream_of(self)); }
int tp_member_get_balance(void *self) { return tp_stream_of(self)->balance; }
unsigned tp_member_data_type(void *self) { return tp_stream_data_type(tp_stream_of(self)); }

tp_result tp_member_set_audio_properties_impl(void *self, int rate, int channels) {
    return tp_leave_if_error(tp_stream_set_properties(tp_stream_of(self), rate, channels));
}
/* WriteL and ReadL. */
tp_result tp_member_queue_impl(void *self, void *des) { return tp_leave_if_error(tp_stream_queue(tp_stream_of(self), des)); }
tp_result tp_member_set_balance_impl(void *self, int balance) {
    return tp_leave_if_error(tp_stream_set_balance(tp_stream_of(self), balance));
}
tp_result tp_member_set_data_type_impl(void *self, unsigned fourcc) {
    return tp_leave_if_error(tp_stream_set_data_type(tp_stream_of(self), fourcc));
}
tp_result tp_member_not_supported_impl(void) { return TP_LEAVE(tp_err_not_supported); }
