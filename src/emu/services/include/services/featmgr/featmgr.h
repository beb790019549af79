#pragma once

// The feature manager: whether the phone supports a feature UID, from the
// ROM's feature registration file and the features the system itself has.
//
// Threads: the OS thread under the kernel lock; host callers hold it too.

#include <services/context.h>

#include <kernel/server.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace tavrin {

class io_system;

namespace service {

// Supported UIDs and inclusive UID ranges read from a registration file.
struct feature_registry {
    std::vector<u32> supported;
    std::vector<std::pair<u32, u32>> ranges;
};

// Appends what the bytes of a registration file declare; false (nothing
// added) for a wrong magic or a file shorter than its counts say.
bool parse_featreg(const u8 *data, std::size_t size, feature_registry &out);

} // namespace service

class featmgr_server : public service::server {
    service::feature_registry registry;
    bool loaded = false;

    void ensure_loaded();
    bool supports(u32 uid) const;

public:
    // As the kernel makes it: kern->create<featmgr_server>(sys).
    featmgr_server(kernel_system *kern, system *sys);

    void feature_supported(service::ipc_context &ctx);
    bool load_featmgr_configs(io_system *io);
    void do_feature_scanning(io_system *io, int language);

    // The same answer for host code; false when the server does not exist.
    static bool is_feature_supported(kernel_system *kern, u32 uid);
};

} // namespace tavrin
