#pragma once

// Readers of guest objects that the guest's own libraries define: an active
// scheduler's queue, a window-client object's session, a virtual table in a
// code image. Every guest address goes through the owning process, so
// unmapped memory reads as nothing. They run on the OS thread, under the
// kernel lock where the callers hold it; nothing here locks.

#include <common/types.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace tavrin::kernel {
class process;
}

namespace tavrin::utils {

// An active object as the guest lays it out (32-bit words).
struct active_object {
    static constexpr u32 request_pending = 0x80000001;
    static constexpr u32 flag_active = 1;
    static constexpr u32 flag_request_pending = 2;

    u32 vtable = 0;
    u32 status = 0; // the request status code
    u32 flags = 0;

    static std::optional<active_object> read(kernel::process *pr, address at);
    // Logs this copy under Utils.
    void dump() const;
};
static_assert(sizeof(active_object) == 12);

// An active scheduler: its queue is a list of links, each inside an active
// object at a fixed offset; the walk goes from the first link to the last.
struct active_scheduler {
    // A list that loops or never reaches its last link is cut here.
    static constexpr int max_links = 10000;

    u32 vtable = 0;
    u32 reserved = 0;
    address last_link = 0;
    address first_link = 0;
    u32 link_offset = 0; // of the link inside each active object

    static std::optional<active_scheduler> read(kernel::process *pr, address at);
    void dump(kernel::process *pr) const;
    // True when no active object of the queue is ready to run.
    bool check_stray(kernel::process *pr) const;
};
static_assert(sizeof(active_scheduler) == 20);

// A guest window-client object: word 1 holds the address of a word that
// holds the address of its window-server session.
struct window_client_interface {
    u32 vtable = 0;
    address session_holder = 0;

    static std::optional<window_client_interface> read(kernel::process *pr, address at);
    // Host pointer of the session object; null when the holder cannot be read.
    void *get_window_session(kernel::process *pr) const;
};
static_assert(sizeof(window_client_interface) == 8);

// Looks into one guest code image, given as host bytes.
class cpp_abi_analyser {
public:
    virtual ~cpp_abi_analyser() = default;
    // Byte offset from the image start of the virtual table holding these
    // functions, or 0.
    virtual u32 search_vtable(std::vector<u32> &functions) = 0;
};

// Images built with the old GCC ABI: a virtual table starts after a run of
// zero words shortly before its functions.
class cpp_gcc98_abi_analyser : public cpp_abi_analyser {
    const u8 *start_;
    std::size_t size_;

public:
    cpp_gcc98_abi_analyser(const u8 *start, std::size_t size)
        : start_(start)
        , size_(size) {}

    u32 search_vtable(std::vector<u32> &functions) override;
};

} // namespace tavrin::utils
