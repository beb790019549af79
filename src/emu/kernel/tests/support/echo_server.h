#pragma once

#include <kernel/server.h>

namespace tavrin::kernel::test {

// Host echo server: argument 0 is a length word then up to 64 bytes; the reply
// goes to argument 1 in the same form and the message completes with the
// length. Connect and disconnect (negative functions) complete with 0, a
// failed echo with -6, any other function with other_function_code.
class echo_server : public service::server {
public:
    int handled = 0;
    s32 other_function_code = -6;

    explicit echo_server(kernel_system *kern);

    void process_accepted_msg() override;

    u32 get_owner_secure_uid() override { return 0x1234; }
    u32 get_owner_vendor_uid() override { return 0x5678; }
};

} // namespace tavrin::kernel::test
