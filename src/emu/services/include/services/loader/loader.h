#pragma once

// The loader server: process launches and library loads the guest asks for,
// the identity of an executable image, and deletes on the client's behalf.
// The kernel and its library manager do the work; this is the guest-visible
// protocol of the two kernel generations.
//
// Threads: the OS thread inside the client's IPC send, under the kernel lock.

#include <services/context.h>

#include <common/path.h>
#include <kernel/server.h>

#include <string>
#include <vector>

namespace tavrin {

namespace epoc {

// The second generation's argument record (32 bytes).
struct ldr_info {
    u32 uid1 = 0;
    u32 uid2 = 0;
    u32 uid3 = 0;
    u32 owner_type = 0;
    u32 handle = 0;
    u32 secure_id = 0;
    u32 requested_version = 0;
    u32 min_stack_size = 0;
};
static_assert(sizeof(ldr_info) == 32);

// The first generation's argument record (1684 bytes), kept as its bytes:
// three buffer descriptors of 256 UTF-16 units sit inside it.
struct ldr_info_zuv1 {
    static constexpr u32 size = 1684;
    static constexpr u32 uid3_offset = 8;
    static constexpr u32 file_name_offset = 80;
    static constexpr u32 search_path_offset = 1120;
    static constexpr u32 flags_offset = 1640;
    static constexpr u32 handle_offset = 1652;
    static constexpr u32 owner_type_offset = 1656;

    u8 bytes[size];

    u32 word(u32 offset) const;
    void set_word(u32 offset, u32 value);
    // The text of the buffer descriptor at an offset, cut to its 256 units.
    std::u16string buffer_text(u32 offset) const;
};
static_assert(sizeof(ldr_info_zuv1) == ldr_info_zuv1::size);

// The default record: zero but for the three empty buffer descriptors.
ldr_info_zuv1 make_ldr_info_zuv1();

} // namespace epoc

// "!Loader" on the second kernel generation, "Loader" on the first.
std::string get_loader_server_name_through_epocver(int ver);

// Splits at every ";", drops empty pieces and ends each with a separator.
std::vector<guest_path> get_library_search_paths(const std::u16string &text);

class loader_server : public service::server {
public:
    // As the kernel makes it: kern->create<loader_server>(sys).
    loader_server(kernel_system *kern, system *sys);
    ~loader_server() override = default;

    void load_process(service::ipc_context &ctx);
    void load_library(service::ipc_context &ctx);
    void load_logical_device(service::ipc_context &ctx);
    void load_physical_device(service::ipc_context &ctx);
    void load_locale(service::ipc_context &ctx);
    void get_info(service::ipc_context &ctx);
    void get_info_from_header(service::ipc_context &ctx);
    void delete_loader(service::ipc_context &ctx);
    void check_library_hash(service::ipc_context &ctx);
};

} // namespace tavrin
