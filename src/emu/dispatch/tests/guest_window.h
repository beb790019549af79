#pragma once

// A window-server client of the EGL world's thread, driven by command
// buffers as the client library writes them, with activated redraw windows.
// The client is the server's own for a kernel session the thread holds a
// handle to, so that eglCreateWindowSurface finds a window from the guest
// objects it is given: an RWindow whose first word is the window's handle and
// whose second points at a word holding the RWsSession's address, the
// session's handle at offset 8 of that.

#include "egl_world.h"

#include <kernel/ipc.h>
#include <kernel/session.h>
#include <services/context.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/window.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tavrin::dispatch::test {

struct window_client {
    egl_world &w;
    epoc::window_server_client *client = nullptr;
    ipc_msg msg;
    address session_holder = 0; // holds the guest RWsSession's address
    s32 group = 0;
    u32 handle = 0; // the last window made

    explicit window_client(egl_world &world)
        : w(world)
        , msg(world.thr) {
        msg.request_sts = w.alloc(4);
        auto *ss = w.kern->create<service::session>(w.ws, 0);
        const u32 session_handle =
            ss->made() ? w.kern->open_handle(ss, kernel::owner_type::process) : kernel::invalid_handle;
        EXPECT_NE(session_handle, kernel::invalid_handle) << "no session of the window server";
        // The server's client knows no session object: it never answers
        // through one here.
        auto made = std::make_unique<epoc::window_server_client>(w.ws, nullptr, w.thr, epoc::version{1, 0, 152});
        client = made.get();
        w.ws->clients[ss->unique_id()] = std::move(made);
        const address session_object = w.put(std::vector<u32>{0, 0, session_handle, 0});
        session_holder = w.put(std::vector<u32>{session_object});
        group = run(0, 21, {7, 1});
    }

    s32 run(u32 target, u16 op, const std::vector<u32> &data = {}) {
        std::vector<u32> words = {op | 0x8000u | (static_cast<u32>(data.size() * 4) << 16), target};
        words.insert(words.end(), data.begin(), data.end());
        std::vector<u8> bytes(words.size() * 4);
        std::memcpy(bytes.data(), words.data(), bytes.size());
        std::vector<ws_cmd> cmds;
        EXPECT_TRUE(epoc::split_command_buffer(bytes.data(), bytes.size(), cmds));
        EXPECT_TRUE(hle::write_guest_value<u32>(w.pr, msg.request_sts, 0x7EADBEEF));
        service::ipc_context ctx(nullptr, &msg);
        ctx.auto_release = false;
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        client->execute_commands(ctx, cmds);
        return static_cast<s32>(w.word_at(msg.request_sts));
    }

    // A new activated window of that size; its canvas. `handle` names it.
    epoc::canvas_base *window(vec2 size) {
        const s32 win = run(0, 22, {static_cast<u32>(group), 0x51 + next_client_handle++, epoc::window_type_redraw, 0});
        EXPECT_GT(win, 0);
        handle = static_cast<u32>(win);
        resize(size);
        EXPECT_EQ(run(handle, 14), 0);
        return dynamic_cast<epoc::canvas_base *>(client->get_object(handle));
    }
    void resize(vec2 size) { resize(handle, size); }
    void resize(u32 window, vec2 size) {
        EXPECT_EQ(run(window, 1, {0, 0, static_cast<u32>(size.x), static_cast<u32>(size.y)}), 0);
    }
    // The guest RWindow object of a window made here.
    address native_window(u32 window) { return w.put(std::vector<u32>{window, session_holder}); }

private:
    u32 next_client_handle = 0;
};

} // namespace tavrin::dispatch::test
