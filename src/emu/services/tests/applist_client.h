#pragma once

// An application list server on the framework's bare kernel with one
// connected client session.

#include "framework_world.h"

#include <services/applist/applist.h>

namespace tavrin::framework_test {

struct applist_client {
    static constexpr address version_des = 0x13800;

    world w;
    applist_server *svr = nullptr;
    service::session *ss = nullptr;

    explicit applist_client(int epocver = 12)
        : w(epocver) {
        svr = w.h.kern->create<applist_server>(nullptr);
        ss = w.open(svr);
        // Up to epoc70 the version is a record in argument 1.
        const u8 version[4] = {1, 0, 0, 0};
        w.put(version_des, des_info(0, 4));
        w.put_bytes(version_des + 4, version, 4);
        w.send(ss, -1, ipc_arg(0, static_cast<s32>(version_des), arg_flags(1, type_des8)));
        EXPECT_EQ(w.status(), 0);
    }

    s32 send(int op, ipc_arg args = ipc_arg()) {
        w.send(ss, op, args);
        return w.status();
    }
};

} // namespace tavrin::framework_test
