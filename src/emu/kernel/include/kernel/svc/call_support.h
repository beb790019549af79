#pragma once

// What every executive-call handler shares: the codes the guest sees, the
// typed object behind a handle, the guest's choice of handle table, and one
// way of reading and of assigning a guest descriptor. Runs on the OS thread
// under the kernel lock, as the handlers do.

#include <bridge/guest_copy.h>

#include <common/types.h>
#include <kernel/kernel.h>
#include <kernel/kernel_obj.h>
#include <kernel/types.h>

#include <system/epoc/des.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::kernel {
class thread;
class process;
class chunk;
class library;
class semaphore;
class mutex;
class condvar;
class timer;
class change_notifier;
class undertaker;
class msg_queue;
class codeseg;
namespace legacy {
class semaphore;
class mutex;
} // namespace legacy
} // namespace tavrin::kernel

namespace tavrin::service {
class server;
class session;
class property;
class property_reference;
} // namespace tavrin::service

namespace tavrin::ldd {
class factory;
class channel;
} // namespace tavrin::ldd

namespace tavrin::epoc {

// The codes an executive call hands back to the guest.
namespace error {
constexpr int none = 0;
constexpr int not_found = -1;
constexpr int general = -2;
constexpr int cancelled = -3;
constexpr int no_memory = -4;
constexpr int not_supported = -5;
constexpr int argument = -6;
constexpr int bad_handle = -8;
constexpr int overflow = -9;
constexpr int underflow = -10;
constexpr int already_exists = -11;
constexpr int died = -13;
constexpr int in_use = -14;
constexpr int server_terminated = -15;
constexpr int not_ready = -18;
constexpr int access_denied = -21;
constexpr int end_of_file = -25;
constexpr int timed_out = -33;
constexpr int bad_descriptor = -38;
constexpr int permission_denied = -46;
} // namespace error

namespace svc {

// The kernel's object type of each host class a handle may name.
template <typename T>
struct object_kind;

#define TAVRIN_OBJECT_KIND(cls, kind)                                                                              \
    template <>                                                                                                    \
    struct object_kind<cls> {                                                                                      \
        static constexpr kernel::object_type type = kernel::object_type::kind;                                    \
    }

TAVRIN_OBJECT_KIND(kernel::thread, thread);
TAVRIN_OBJECT_KIND(kernel::process, process);
TAVRIN_OBJECT_KIND(kernel::chunk, chunk);
TAVRIN_OBJECT_KIND(kernel::library, library);
TAVRIN_OBJECT_KIND(kernel::semaphore, sema);
TAVRIN_OBJECT_KIND(kernel::legacy::semaphore, sema);
TAVRIN_OBJECT_KIND(kernel::mutex, mutex);
TAVRIN_OBJECT_KIND(kernel::legacy::mutex, mutex);
TAVRIN_OBJECT_KIND(kernel::condvar, condvar);
TAVRIN_OBJECT_KIND(kernel::timer, timer);
TAVRIN_OBJECT_KIND(kernel::change_notifier, change_notifier);
TAVRIN_OBJECT_KIND(kernel::undertaker, undertaker);
TAVRIN_OBJECT_KIND(kernel::msg_queue, msg_queue);
TAVRIN_OBJECT_KIND(kernel::codeseg, codeseg);
TAVRIN_OBJECT_KIND(service::server, server);
TAVRIN_OBJECT_KIND(service::session, session);
TAVRIN_OBJECT_KIND(service::property, prop);
TAVRIN_OBJECT_KIND(service::property_reference, prop_ref);
TAVRIN_OBJECT_KIND(ldd::factory, logical_device);
TAVRIN_OBJECT_KIND(ldd::channel, logical_channel);

#undef TAVRIN_OBJECT_KIND

// The object a handle names in the given thread's tables, when it is a T.
// Two host classes share the semaphore and the mutex types (one per kernel
// generation), so the class is checked as well as the type.
template <typename T>
T *object_of(kernel_system *kern, u32 handle, kernel::thread *in) {
    kernel::kernel_obj *obj = kern->get_kernel_obj_raw(handle, in);
    if (!obj || obj->get_object_type() != object_kind<T>::type) {
        return nullptr;
    }
    return dynamic_cast<T *>(obj);
}

// The same in the calling thread's tables.
template <typename T>
T *object_of(kernel_system *kern, u32 handle) {
    return object_of<T>(kern, handle, kern->crr_thread());
}

// Any object a handle names for the calling thread.
inline kernel::kernel_obj *any_object_of(kernel_system *kern, u32 handle) {
    return kern->get_kernel_obj_raw(handle, kern->crr_thread());
}

// The guest may put a handle only into its process's table (0) or its
// thread's (1), never into the kernel's.
template <typename V>
std::optional<kernel::owner_type> guest_owner(V value) {
    const auto v = static_cast<s64>(value);
    if (v != static_cast<s64>(kernel::owner_type::process) && v != static_cast<s64>(kernel::owner_type::thread)) {
        return std::nullopt;
    }
    return static_cast<kernel::owner_type>(v);
}

// A value of 0xFFFFFFFE or above from the kernel's handle opening: no handle.
inline bool handle_opened(u32 handle) { return handle < 0xFFFFFFFEu; }

// Guest ranges are copied in pieces, so a hostile length costs no more host
// memory than the guest really has mapped.
constexpr u64 copy_piece = 0x10000;

// True when every page of the range is mapped (an empty range needs its
// first byte). Stops at the first gap, so a hostile size costs no more than
// the pages the guest really has.
inline bool range_mapped(kernel::process *pr, address addr, u64 size) {
    const u64 end = u64{addr} + std::max<u64>(size, 1);
    if (!pr || addr == 0 || end > epoc::detail::guest_address_end) {
        return false;
    }
    const u64 page = hle::detail::guest_page_size(pr);
    hle::detail::translator translate(pr);
    for (u64 at = addr; at < end; at = (at & ~(page - 1)) + page) {
        if (!translate.at(at)) {
            return false;
        }
    }
    return true;
}

// `count` units at a guest address; nothing when any of them is unmapped or
// the range runs past the top of the address space.
template <typename T>
std::optional<std::basic_string<T>> read_units(kernel::process *pr, u64 addr, u64 count) {
    if (addr + count * sizeof(T) > epoc::detail::guest_address_end) {
        return std::nullopt;
    }
    std::basic_string<T> units;
    const u64 piece_units = copy_piece / sizeof(T);
    for (u64 done = 0; done < count;) {
        const u64 n = std::min(piece_units, count - done);
        units.resize(static_cast<std::size_t>(done + n));
        if (!hle::read_guest(pr, static_cast<address>(addr + done * sizeof(T)), units.data() + done,
                             static_cast<std::size_t>(n * sizeof(T)))) {
            return std::nullopt;
        }
        done += n;
    }
    return units;
}

// `size` guest bytes, read the same way.
inline std::optional<std::vector<u8>> read_bytes(kernel::process *pr, address addr, u64 size) {
    const auto units = read_units<char>(pr, addr, size);
    if (!units) {
        return std::nullopt;
    }
    return std::vector<u8>(units->begin(), units->end());
}

// A descriptor's characters up to its length, embedded zeros kept; nothing
// when its header or any character cannot be reached.
template <typename T>
std::optional<std::basic_string<T>> read_des(kernel::process *pr, address header) {
    const auto h = epoc::detail::read_header(pr, header);
    if (!h) {
        return std::nullopt;
    }
    if (h->length == 0) {
        return std::basic_string<T>{};
    }
    return read_units<T>(pr, h->chars, h->length);
}

// Stores text in a guest descriptor: empty text sets the length to 0; text
// longer than the room (the maximum length, or the length of a constant
// descriptor) leaves the descriptor as it was. False when nothing was stored.
template <typename T>
bool assign_des(kernel::process *pr, address header, const std::basic_string<T> &text) {
    const auto h = epoc::detail::read_header(pr, header);
    if (!h) {
        return false;
    }
    desc<T> target{header};
    if (text.empty()) {
        return target.set_length(pr, 0);
    }
    if (text.size() > h->max_length || text.size() > epoc::detail::des_length_mask) {
        return false;
    }
    if (!epoc::detail::copy_guest(pr, h->chars, const_cast<T *>(text.data()), u64{text.size()} * sizeof(T), true)) {
        return false;
    }
    return target.set_length(pr, static_cast<u32>(text.size()));
}

} // namespace svc

} // namespace tavrin::epoc
