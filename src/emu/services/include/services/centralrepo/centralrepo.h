#pragma once

// The central repository server "!CentralRepository": it finds repositories
// on the emulated drives (persisted copies first, then the phone's own),
// keeps every one it loaded for the rest of the run, and routes each
// client's messages to its session and the repositories it opened there.
// A repository object, once made, lives as long as the server: other
// servers keep pointers to it, so a state load that drops it from the
// loaded ones only sets it aside, to be filled again from its file.
//
// Threads: the OS thread only, inside the IPC handling under the kernel lock
// or inside another server's handler; nothing here takes a lock of its own.

#include <services/centralrepo/repo.h>
#include <services/context.h>

#include <kernel/server.h>
#include <kernel/thread.h>

#include <common/epocver.h>
#include <common/types.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin {

class system;
class io_system;
class device_manager;
class kernel_system;
class central_repo_server;

// One repository a client opened, named by an id in every later message.
// Its address stays fixed while it lives: the repository points at it.
class central_repo_client_subsession {
public:
    struct cenrep_notify_info {
        kernel::notify_info sts;
        u32 mask = 0xFFFFFFFF;
        u32 partial_key = 0;
    };

    central_repo_server *server;
    central_repo *repo;
    std::unordered_map<u32, central_repo_entry> transaction_changes;
    s32 transaction_mode = 0;
    s32 transaction_error = 0;
    u32 transaction_error_key = 0xFFFFFFFF;
    std::vector<u32> find_results;
    std::vector<cenrep_notify_info> notify_requests;

    central_repo_client_subsession(central_repo_server *server, central_repo *repo)
        : server(server)
        , repo(repo) {}
    central_repo_client_subsession(const central_repo_client_subsession &) = delete;
    central_repo_client_subsession &operator=(const central_repo_client_subsession &) = delete;

    // Every opcode of the open repository.
    void handle_message(service::ipc_context *ctx);
    // Completes every pending notification with -3 and forgets them.
    void cancel_all_notify_requests();
    // Stores the repository unless its bytes are those of its file already.
    bool write_changes(io_system *io, device_manager *devices);

    // The setting in this subsession's open transaction, else the
    // repository's; null when neither holds the key.
    central_repo_entry *get_entry(u32 key);
    // The check every write passes against the other subsessions' open
    // transactions: 0, -39 (this transaction failed) or -22.
    int prepare_write();
    // Fails the transactions the change breaks and fires the one-shot
    // notifications matching the key, in every attached subsession.
    void modification_success(u32 key, bool is_commit);
    // 0, or -1 when the same mask and partial key wait already.
    int add_notify_request(const kernel::notify_info &info, u32 mask, u32 partial_key);
    void cancel_notify_request(u32 partial_key, u32 mask);
    void clear_transaction();
    // 0; -1 while a transaction is open; -2 when the key or the initial
    // repository is missing.
    int reset_key(const central_repo *initial, u32 key);

private:
    void set_entry(service::ipc_context *ctx, bool create);
    void get_value(service::ipc_context *ctx);
    void find(service::ipc_context *ctx);
    void get_find_result(service::ipc_context *ctx);
    void notify_nof_check(service::ipc_context *ctx);
    void notify(service::ipc_context *ctx);
    void notify_cancel(service::ipc_context *ctx);
    void reset(service::ipc_context *ctx);
    void start_transaction(service::ipc_context *ctx);
    void commit_transaction(service::ipc_context *ctx);
    // A failure inside a transaction fails it, naming the key.
    void fail(service::ipc_context *ctx, int code, u32 key);
    bool in_failed_transaction() const { return transaction_mode != 0 && transaction_error != 0; }
};

// One connected client: its open repositories by id.
class central_repo_client_session {
public:
    using subsession_map = std::unordered_map<u32, central_repo_client_subsession>;

private:
    central_repo_server *server;
    // The last id handed out; ids start at 1 and are never reused.
    u32 id_counter = 0;
    subsession_map subsessions;

public:
    explicit central_repo_client_session(central_repo_server *server)
        : server(server) {}
    central_repo_client_session(const central_repo_client_session &) = delete;
    central_repo_client_session &operator=(const central_repo_client_session &) = delete;

    void handle_message(service::ipc_context *ctx);
    // Opens the repository of argument 0; the new id goes into argument 3.
    void init(service::ipc_context *ctx);
    // Closes the subsession the message names.
    void close(service::ipc_context *ctx);
    // Argument 3's subsession; on epoc91 the only one when the id is unknown.
    central_repo_client_subsession *resolve_subsession(service::ipc_context *ctx);

    // Closes and removes one subsession: 0, or -1 for an unknown id.
    int closerep(io_system *io, device_manager *devices, u32 id);
    // Closes one subsession and leaves it in the map.
    void closerep(io_system *io, device_manager *devices, subsession_map::iterator position);
    // What a disconnect does: every subsession closed and removed.
    void close_all(io_system *io, device_manager *devices);
    // For a state load: the subsessions not in `kept` (an id with the UID of
    // the repository it had open) go without a write or an answer to what
    // waits in them, and ids go on from `last_id`.
    void forget_since(const std::vector<std::pair<u32, u32>> &kept, u32 last_id);
    // For a state load: the subsession `id` over the repository again;
    // null when the repository exists nowhere now.
    central_repo_client_subsession *reopen(u32 id, u32 repo_uid);

    u32 last_id() const { return id_counter; }
    subsession_map &all_subsessions() { return subsessions; }
    std::size_t subsession_count() const { return subsessions.size(); }
    central_repo_client_subsession *subsession(u32 id) {
        const auto it = subsessions.find(id);
        return it == subsessions.end() ? nullptr : &it->second;
    }
};

class central_repo_server : public service::server {
public:
    // Told about every repository the first time it is loaded.
    using repo_loaded_hook = std::function<void(central_repo &)>;

private:
    io_system *io_ = nullptr;
    device_manager *devices_ = nullptr;
    std::unordered_map<u32, std::unique_ptr<central_repo>> repos;
    // Repositories loaded after the state last loaded was saved: not loaded
    // as far as clients know, kept for the pointers to them.
    std::unordered_map<u32, std::unique_ptr<central_repo>> set_aside;
    // Declared after the repositories, which the subsessions point at.
    std::unordered_map<u64, central_repo_client_session> client_sessions;
    central_repos_cacher initial_cache;
    drive_number rom_drive = drive_count;
    std::vector<drive_number> search_drives;
    bool first_load = true;
    repo_loaded_hook on_repo_loaded;
    // The bytes each repository's persisted file held when last read or
    // written, so that closing a subsession that changed nothing skips the
    // write; a state load forgets them, as it may take the files back.
    std::unordered_map<u32, std::vector<u8>> persisted_bytes;

    void register_opcodes();
    // The object set aside for that UID (was_aside set), else a new one.
    std::unique_ptr<central_repo> take_object(u32 uid, bool &was_aside);
    // The loaded repository of that UID; where none is, the one set aside
    // or a new one, loaded from now on.
    central_repo &loaded_object(u32 uid);

public:
    // As the reset makes it: kern->create<central_repo_server>(sys, hook).
    central_repo_server(kernel_system *kern, system *sys, repo_loaded_hook on_repo_loaded);
    // Over an io system and device list given directly (no system object).
    central_repo_server(kernel_system *kern, io_system *io, device_manager *devices,
        repo_loaded_hook on_repo_loaded);
    ~central_repo_server() override;

    void connect(service::ipc_context &ctx) override;
    void disconnect(service::ipc_context &ctx) override;
    // What it loads and writes repositories through, for servers that
    // change settings in them.
    io_system *io() const { return io_; }
    device_manager *devices() const { return devices_; }
    void redirect_msg_to_session(service::ipc_context &ctx);
    // The loaded repositories with their settings, the subsessions and
    // their pending notifications go with a saved state: a load brings back
    // what it held and forgets, unanswered, what was made since.
    void snapshot_state(kernel::state_archive &archive) override;

    // A repository already loaded (its access count raised) or loaded now;
    // null when it exists nowhere. Other servers change settings through it.
    central_repo *load_repo_with_lookup(io_system *io, device_manager *devices, u32 uid);
    central_repo *load_repo(io_system *io, device_manager *devices, u32 uid);
    // The search: 0 with repo filled from the first usable candidate, -1
    // when there is none (repo then unchanged).
    int load_repo_adv(io_system *io, device_manager *devices, central_repo *repo, u32 uid);
    // The repository as first loaded, for resetting settings; null when it
    // exists nowhere or the cache is full of repositories in use.
    central_repo *get_initial_repo(io_system *io, device_manager *devices, u32 uid);

    void rescan_drives(io_system *io);
    // Kind 1: a drive appeared; kind 0: it went.
    void callback_on_drive_change(io_system *io, drive_number drive, int kind);

    // The candidate folders in search order, the device's persist folder on
    // the first internal drive first; empty before the first search.
    std::vector<std::u16string> search_folders(device_manager *devices) const;

    // Writes the repository unless the bytes equal those its persisted file
    // held when last read or written.
    bool write_repo_if_changed(io_system *io, device_manager *devices, central_repo &repo);

    io_system *get_io() const { return io_; }
    device_manager *get_devices() const { return devices_; }
    drive_number get_rom_drive() const { return rom_drive; }
    const std::vector<drive_number> &get_search_drives() const { return search_drives; }
    central_repo_client_session *client_session(u64 kernel_session_id) {
        const auto it = client_sessions.find(kernel_session_id);
        return it == client_sessions.end() ? nullptr : &it->second;
    }
};

} // namespace tavrin
