#pragma once

// The SIS registry server: the installed-package registry of the system, as
// guest installers and application managers query and change it. It keeps
// nothing of its own; every answer is read from the package registry.
//
// Threads: the OS thread inside the IPC send, under the kernel lock; the
// package registry locks what it shares with the front end.

#include <services/framework.h>

#include <common/container.h>

#include <memory>

namespace tavrin {

namespace manager {
class package_registry;
}
namespace package {
struct object;
}

// Which files request_files answers with.
enum sisregistry_stub_extraction_mode : u32 {
    sisregistry_stub_extraction_mode_get_count = 0,
    sisregistry_stub_extraction_mode_get_files = 1,
};

// One opened entry, held by value: every request looks the entry up again.
class sisregistry_server;

class sisregistry_client_subsession {
    sisregistry_server *server;
    u32 package_uid;
    s32 package_index;

    package::object *entry(service::ipc_context *ctx) const;

    void get_version(service::ipc_context *ctx, package::object &obj);
    void request_vendor_localized_name(service::ipc_context *ctx, package::object &obj);
    void request_package_name(service::ipc_context *ctx, package::object &obj);
    void is_in_rom(service::ipc_context *ctx, package::object &obj);
    void get_selected_drive(service::ipc_context *ctx, package::object &obj);
    void get_trust_timestamp(service::ipc_context *ctx, package::object &obj);
    void get_trust_status(service::ipc_context *ctx, package::object &obj);
    void shutdown_all_apps(service::ipc_context *ctx, package::object &obj);
    void request_uid(service::ipc_context *ctx, package::object &obj);
    void request_sids(service::ipc_context *ctx, package::object &obj);
    void request_files(service::ipc_context *ctx, package::object &obj);
    void request_file_descriptions(service::ipc_context *ctx, package::object &obj);
    void request_package_augmentations(service::ipc_context *ctx, package::object &obj);
    void is_preinstalled(service::ipc_context *ctx, package::object &obj);
    void request_size(service::ipc_context *ctx, package::object &obj);
    void get_package(service::ipc_context *ctx, package::object &obj);
    void is_non_removable(service::ipc_context *ctx, package::object &obj);
    void install_type(service::ipc_context *ctx, package::object &obj);
    void is_deletable_preinstalled(service::ipc_context *ctx, package::object &obj);
    void request_dependent_packages(service::ipc_context *ctx, package::object &obj);
    void request_embedded_packages(service::ipc_context *ctx, package::object &obj);
    void request_dependencies(service::ipc_context *ctx, package::object &obj);
    void is_signed_by_sucert(service::ipc_context *ctx, package::object &obj);

public:
    sisregistry_client_subsession(sisregistry_server *svr, u32 uid, s32 index)
        : server(svr)
        , package_uid(uid)
        , package_index(index) {}

    // True for the close request: the session then drops this subsession.
    bool fetch(service::ipc_context *ctx);
};

class sisregistry_client_session : public service::typical_session {
    common::identity_container<std::unique_ptr<sisregistry_client_subsession>> subsessions;

    manager::package_registry *registry() const;
    // The registry, or null with the request completed -2 when there is none.
    manager::package_registry *registry_or_complete(service::ipc_context *ctx) const;
    bool read_entry_request(service::ipc_context *ctx, manager::package_registry *&reg, package::object &obj,
        std::string &controller_bytes);

    void open_subsession(service::ipc_context *ctx, u32 uid, s32 index);
    void open_registry_uid(service::ipc_context *ctx);
    void open_registry_by_package(service::ipc_context *ctx);
    void package_exists_in_rom(service::ipc_context *ctx);
    void installed_uids(service::ipc_context *ctx);
    void installed_packages(service::ipc_context *ctx);
    void sid_to_package(service::ipc_context *ctx);
    void is_installed_uid(service::ipc_context *ctx);
    void get_entry(service::ipc_context *ctx);
    void add_entry(service::ipc_context *ctx);
    void update_entry(service::ipc_context *ctx);
    void delete_entry(service::ipc_context *ctx);

public:
    sisregistry_client_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    void fetch(service::ipc_context *ctx) override;
    std::size_t subsession_count() const;
};

class sisregistry_server : public service::typical_server {
    manager::package_registry *packages;

public:
    // As the kernel makes it: kern->create<sisregistry_server>(sys), on the
    // system's package registry (none when the system has none).
    sisregistry_server(kernel_system *kern, system *sys);
    // On a given registry, for a kernel without a system.
    sisregistry_server(kernel_system *kern, system *sys, manager::package_registry *registry);
    void connect(service::ipc_context &ctx) override;

    manager::package_registry *package_registry() const { return packages; }
};

} // namespace tavrin
