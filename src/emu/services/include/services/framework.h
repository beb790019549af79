#pragma once

// Servers that keep per-client state: a typical server routes every message
// that its opcode table does not take to the client's typical session, kept
// under the unique id of the client's kernel session. Plain servers are
// service::server with an opcode table alone (see context.h).
//
// Threads: the OS thread inside the executive call that sent the message,
// under the kernel lock; nothing here has a lock of its own.

#include <services/context.h>
#include <services/framework/object.h>

#include <kernel/ldd.h>
#include <kernel/server.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::service {

class typical_server;

class typical_session {
protected:
    typical_server *server;
    u64 client_ss_uid;
    epoc::object_table obj_table;
    epoc::version client_version;

public:
    typical_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    typical_session(const typical_session &) = delete;
    typical_session &operator=(const typical_session &) = delete;
    virtual ~typical_session() = default;

    // Every message of the session that the server's opcode table does not take.
    virtual void fetch(ipc_context *ctx) = 0;
    virtual void snapshot_state(kernel::state_archive &archive);

    u64 unique_id() const { return client_ss_uid; }
    epoc::version get_client_version() const { return client_version; }
    epoc::object_table &objects() { return obj_table; }
};

class typical_server : public server {
protected:
    normal_object_container obj_con;
    // Hides the kernel's list of kernel sessions, still reached through
    // get_sessions().
    std::unordered_map<u64, std::unique_ptr<typical_session>> sessions;

public:
    // A host server without an owning thread, sharing sessions globally.
    typical_server(system *sys, const std::string &name);
    // As the kernel makes it: kern->create<T>(sys, ...) passes the kernel first.
    typical_server(kernel_system *kern, system *sys, const std::string &name);
    ~typical_server() override;

    // The session already under that id wins over the new one.
    template <typename T, typename... Args>
    T *create_session_impl(u64 client_session_id, epoc::version client_version, Args &&...args) {
        auto it = sessions.find(client_session_id);
        if (it == sessions.end()) {
            it = sessions
                     .emplace(client_session_id,
                         std::make_unique<T>(this, client_session_id, client_version, std::forward<Args>(args)...))
                     .first;
        }
        return dynamic_cast<T *>(it->second.get());
    }

    template <typename T>
    T *session(u64 client_session_id) {
        auto it = sessions.find(client_session_id);
        return it == sessions.end() ? nullptr : dynamic_cast<T *>(it->second.get());
    }

    template <typename T>
    T *get(u32 object_id) {
        return obj_con.get<T>(object_id);
    }
    normal_object_container &object_container() { return obj_con; }

    bool remove_session(u64 client_session_id);
    // Erases the message's session and completes with 0.
    void disconnect(ipc_context &ctx) override;
    // Erases the session of a kernel session without completing anything.
    void disconnect_impl(service::session *ss);
    std::optional<epoc::version> get_version(ipc_context *ctx);
    std::size_t session_count() const { return sessions.size(); }

    void destroy() override;
    void process_accepted_msg() override;
    void snapshot_state(kernel::state_archive &archive) override;
    void snapshot_shape(std::vector<u64> &shape) override;
};

// The version a client asks for at connect: argument 0 itself from epoc7 on,
// before that the record in descriptor argument 1 (none when unreadable).
std::optional<epoc::version> get_server_version(kernel_system *kern, ipc_context *ctx);

// The connect of a typical server whose sessions are T: a session for every
// client whose version is readable, and the request completed with 0.
template <typename T>
void connect_typical_session(typical_server &svr, ipc_context &ctx) {
    if (const auto version = svr.get_version(&ctx)) {
        svr.create_session_impl<T>(ctx.client_session_id(), *version);
    }
    ctx.complete(0);
}

} // namespace tavrin::service
