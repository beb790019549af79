/*
 * Drains the accepted messages in one call, echoing a client's buffer for function 1 and
 * completing each message that has a thread and a status address with a code.
 */
#include "support/echo_server.h"

#include <kernel/ipc.h>
#include <kernel/thread.h>

#include <kernel/process.h>

#include <bridge/guest_copy.h>

namespace tavrin::kernel::test {

echo_server::echo_server(kernel_system *kern)
    : service::server(kern, nullptr, nullptr, "EchoServer", true, false, service::share_mode::share_global) {}

void echo_server::process_accepted_msg() {
    ipc_msg *msg = nullptr;
    while (receive(msg)) {
        ++handled;
        s32 code = other_function_code;
        if (msg->function == 1) {
            code = -6;
            u32 len = 0;
            u8 data[64];
            // The buffers are the client's, read and written through its process.
            kernel::process *pr = msg->own_thr ? msg->own_thr->owning_process() : nullptr;
            const auto from = static_cast<address>(msg->args.args[0]);
            const auto to = static_cast<address>(msg->args.args[1]);
            // The length is checked before the payload is read, so data cannot overflow: a length
            // of 5 copies 5 bytes and completes with 5, while 65 stops here and leaves code at -6.
            if (pr && hle::read_guest(pr, from, &len, 4) && len <= sizeof(data) &&
                hle::read_guest(pr, from + 4, data, len) && hle::write_guest(pr, to, &len, 4) &&
                hle::write_guest(pr, to + 4, data, len)) {
                code = static_cast<s32>(len);
            }
        } else if (msg->function < 0) {
            code = 0;
        }
        // The status is written before the signal, so the client finds its code in place when it
        // wakes.
        if (msg->own_thr && msg->request_sts) {
            service::write_request_status(kern, msg->own_thr->own_process, msg->request_sts, code);
            msg->own_thr->signal_request(1);
        }
        msg->unref();
    }
}

} // namespace tavrin::kernel::test
