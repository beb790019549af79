#pragma once

// A bare kernel over flat guest memory (0x10000-0x1FFFF mapped, 0x20000 not)
// with one client thread, a log capture, and a plain host server whose
// opcodes 1 to 6 run whatever the test puts in `on_call`.

#include "support/harness.h"
#include "support/log_capture.h"

#include <services/context.h>
#include <services/framework.h>

#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/session.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavrin::framework_test {

constexpr address client_status = 0x10100;
constexpr address unmapped_page = 0x20000;
constexpr u32 pending = 0x80000001u;

constexpr u32 des_info(u32 kind, u32 length) { return (kind << 28) | length; }

// Argument-type bits of the flags word: argument i at bits 3i to 3i+2.
constexpr u32 arg_flags(int index, u32 type) { return type << (3 * index); }
constexpr u32 type_value = 1;
constexpr u32 type_des8 = 4;
constexpr u32 type_des16 = 5;

class probe_server : public service::server {
public:
    std::function<void(service::ipc_context &)> on_call;

    explicit probe_server(kernel_system *kern)
        : service::server(kern, nullptr, nullptr, "ProbeServer", true, false, service::share_mode::share_global) {
        for (int op = 1; op <= 6; ++op) {
            register_ipc_func(op, {[this](service::ipc_context &ctx) {
                if (on_call) {
                    on_call(ctx);
                }
            }, "Probe::call"});
        }
    }
};

struct world {
    test::log_capture log;
    kernel::test::kernel_harness h;
    kernel::process *client_pr = nullptr;
    kernel::thread *client = nullptr;

    explicit world(int epocver = 12)
        : h(epocver) {
        service::install_framework();
        client_pr = h.make_process("Client");
        client = h.keep(h.make_thread(client_pr, "Main"));
        h.run_as(client);
    }

    service::session *open(service::server *svr) { return h.keep(h.kern->create<service::session>(svr, 0)); }

    // Sends a message as the executive call does and lets the host server
    // answer it; the status starts pending with its flags word clear.
    void send(service::session *ss, int function, const ipc_arg &args, address status = client_status) {
        if (status) {
            h.mem.set_word(status, pending);
            h.mem.set_word(status + 4, 0);
        }
        ASSERT_EQ(ss->send_receive(function, args, status), 0);
        ss->get_server()->process_accepted_msg();
    }

    s32 status(address at = client_status) { return static_cast<s32>(h.mem.word(at)); }
    s32 signals() { return client->request_sema->count(); }

    void put(address at, u32 value) { h.mem.set_word(at, value); }
    u32 word(address at) { return h.mem.word(at); }
    void put_bytes(address at, const void *data, u32 size) { ASSERT_TRUE(h.mem.write(at, data, size)); }

    // A constant 16-bit buffer descriptor (kind 0) holding the text.
    void put_des16(address at, const std::u16string &text) {
        put(at, des_info(0, static_cast<u32>(text.size())));
        put_bytes(at + 4, text.data(), static_cast<u32>(text.size() * 2));
    }
    // An empty modifiable buffer descriptor (kind 3) of max units or bytes.
    void put_buf(address at, u32 max) {
        put(at, des_info(3, 0));
        put(at + 4, max);
    }
    // The text of a modifiable 16-bit buffer descriptor.
    std::u16string buf16(address at) {
        std::u16string text(word(at) & 0xFFFFFFF, u'\0');
        EXPECT_TRUE(h.mem.read(at + 8, text.data(), static_cast<u32>(text.size() * 2)));
        return text;
    }
};

} // namespace tavrin::framework_test
