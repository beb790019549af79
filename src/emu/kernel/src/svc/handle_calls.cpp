/*
 * Serves guest calls on kernel handles: closing and duplicating them, opening objects by name or
 * find handle, walking objects by pattern, and reporting names, counts and details. A walk keeps
 * its position with the guest: each match returns a find handle, which the guest passes back as
 * the start of the next call or uses to open the object. Text and records named by guest address
 * pass through checked reads and writes in the current process, while arguments that arrive as
 * host pointers are moved with load and store.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/handle_calls.h>
#include <kernel/svc/handlers.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <common/cvt.h>
#include <common/log.h>

#include <kernel/process.h>
#include <kernel/thread.h>

#include <cstring>
#include <string>

namespace tavrin::epoc {

namespace {

// Find handles carry the type in four bits: a larger type would decode as
// another kind of object.
constexpr int find_type_limit = 16;

// Host pointers from the bridge are only as aligned as the guest's address,
// so their words are moved bytewise.
template <typename T>
T load(const void *from) {
    // T must be trivially copyable, since the value is filled bytewise. A plain dereference would
    // need an aligned address, which the guest does not promise.
    T value;
    std::memcpy(&value, from, sizeof(T));
    return value;
}

template <typename T>
void store(void *to, const T &value) {
    std::memcpy(to, &value, sizeof(T));
}

// A start is the find handle of the previous match: its type is in the top
// four bits, so a walk over types 8 to 15 passes negative values that are
// sound. Refused: a negative value that is no find handle of this type.
bool bad_start(s32 start, int type) { return start < 0 && (static_cast<u32>(start) >> 28) != static_cast<u32>(type); }

// No value means either a type outside 0 to 15 or no further match, and callers answer both with
// not_found. The range is tested before the cast, as type 16 would no longer fit the four bits.
std::optional<find_result> find(kernel_system *kern, const std::string &pattern, int start, int type) {
    if (type < 0 || type >= find_type_limit) {
        return std::nullopt;
    }
    return kern->find_object(pattern, start, static_cast<kernel::object_type>(type), true);
}

// The thread handle picks the thread passed to mirror. Owner 0 selects the process table and any
// other value the thread table, so no owner is refused here.
u32 duplicate(kernel_system *kern, int thread_handle, int owner, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, static_cast<u32>(thread_handle));
    if (!thr) {
        // The same value as for a failed mirror, so callers have a single failure to test.
        return kernel::invalid_handle;
    }
    const kernel::owner_type table = owner != 0 ? kernel::owner_type::thread : kernel::owner_type::process;
    return kern->mirror(thr, handle, table);
}

} // namespace

int handle_close(kernel_system *kern, u32 handle) {
    // Tested before the table is touched: 0x8001 has bit 15 set and gives the general error, while
    // 0x0001 goes on to the close.
    if (handle & 0x8000) {
        return error::general;
    }
    const int res = kern->close(handle);
    // The table reports a destroyed object as 1; to the guest that is a close.
    return res < 0 ? error::not_found : error::none;
}

int handle_duplicate(kernel_system *kern, int thread_handle, int owner, int handle) {
    const u32 h = duplicate(kern, thread_handle, owner, static_cast<u32>(handle));
    // The new handle is the return value itself, so the guest tells success from failure by that
    // one number.
    return h == kernel::invalid_handle ? error::not_found : static_cast<int>(h);
}

// The handle word is both input and output: it holds the handle to duplicate and is overwritten
// with the new one. On failure it keeps its old value, and the return value is only a status.
int handle_duplicate_v2(kernel_system *kern, int thread_handle, int owner, unsigned int *handle) {
    if (!handle) {
        return error::argument;
    }
    const u32 h = duplicate(kern, thread_handle, owner, load<u32>(handle));
    if (h == kernel::invalid_handle) {
        return error::not_found;
    }
    store<u32>(handle, h);
    return error::none;
}

int handle_open_object(kernel_system *kern, int type, ptr<desc<char>> name, int owner) {
    const auto table = svc::guest_owner(owner);
    if (!table) {
        LOG_ERROR(kernel, "Unable to instantiate handle for object opening with owner={}", owner);
        return error::argument;
    }
    // A name that can't be read becomes an empty one and is then looked up like any other.
    const std::string full_name = svc::read_des<char>(kern->crr_process(), name.ptr_address).value_or(std::string{});
    kernel::kernel_obj *obj =
        kern->get_by_name_and_type<kernel::kernel_obj>(full_name, static_cast<kernel::object_type>(type), false);
    if (!obj) {
        LOG_ERROR(kernel, "Can't open object: {}", full_name);
        return error::not_found;
    }
    // Opens a further handle to the existing object in the table chosen by owner. The object
    // itself is not copied.
    const u32 h = kern->mirror(obj, *table);
    if (h == kernel::invalid_handle) {
        LOG_ERROR(kernel, "Unable to instantiate handle for object opening with owner={}", owner);
        return error::general;
    }
    return static_cast<int>(h);
}

// The counterpart of handle_open_object for an object found by a walk: the find handle takes the
// place of type and name.
int handle_open_object_by_find_handle(kernel_system *kern, int owner, find_handle *record) {
    if (!record) {
        LOG_ERROR(kernel, "Find handle object pointer is null!");
        return error::argument;
    }
    const auto table = svc::guest_owner(owner);
    if (!table) {
        LOG_ERROR(kernel, "Unable to instantiate handle for object opening with owner={}", owner);
        return error::argument;
    }
    // Only the first four bytes of the record are read. The object id that object_next stores is
    // not compared.
    const u32 fh = load<u32>(record);
    kernel::kernel_obj *obj = kern->get_object_from_find_handle(fh);
    if (!obj) {
        LOG_ERROR(kernel, "Can't open object with find handle: 0x{:X}", fh);
        return error::not_found;
    }
    const u32 h = kern->mirror(obj, *table);
    if (h == kernel::invalid_handle) {
        LOG_ERROR(kernel, "Unable to instantiate handle for object opening with owner={}", owner);
        return error::general;
    }
    return static_cast<int>(h);
}

// The name descriptor serves twice: it brings the pattern in and takes the full name of the match
// out. A guest that continues the walk must therefore put its pattern back before the next call.
int object_next(kernel_system *kern, int type, ptr<des<char>> name, ptr<find_handle> record) {
    kernel::process *pr = kern->crr_process();
    const auto rec = hle::read_guest_value<find_handle>(pr, record.ptr_address);
    // Both guest arguments are checked before the search, so a bad descriptor can't leave the
    // record advanced without a name.
    if (!rec || !detail::read_header(pr, name.ptr_address)) {
        return error::argument;
    }
    // With type 8, a start of 0x80000005 is negative but has 8 in its top four bits and passes.
    // The same start with type 9 is refused. A start of 0 is not negative and passes for any type.
    if (bad_start(rec->handle, type)) {
        return error::argument;
    }
    des<char> text(name.ptr_address);
    const auto found = find(kern, svc::read_des<char>(pr, name.ptr_address).value_or(std::string{}), rec->handle, type);
    if (!found) {
        // The descriptor still holds the pattern, so it is emptied to keep the guest from taking
        // that for a match.
        text.set_length(pr, 0);
        return error::not_found;
    }
    // Starts from the record as read, so that whatever is not set below goes back to the guest
    // unchanged.
    find_handle out = *rec;
    out.handle = static_cast<s32>(found->handle);
    // The id is split into two words: 0x0000000100000002 is stored as low 2 and high 1.
    out.obj_id_low = static_cast<u32>(found->object_uid);
    out.obj_id_high = static_cast<u32>(found->object_uid >> 32);
    hle::write_guest_value(pr, record.ptr_address, out);
    svc::assign_des<char>(pr, name.ptr_address, found->object->full_name());
    return error::none;
}

// The 16-bit form of object_next. Pattern and result are separate descriptors here, so the pattern
// can be used again, and only the find handle word is kept between calls, without the object id.
int object_next_zuv1(kernel_system *kern, ptr<des<char16_t>> result, int *find_handle_word,
                     ptr<desc<char16_t>> pattern, kernel::object_type type) {
    kernel::process *pr = kern->crr_process();
    if (!find_handle_word || !detail::read_header(pr, result.ptr_address) ||
        !detail::read_header(pr, pattern.ptr_address)) {
        return error::argument;
    }
    const int start = load<int>(find_handle_word);
    if (bad_start(start, static_cast<int>(type))) {
        return error::argument;
    }
    // The search takes 8-bit text, so the pattern is converted to UTF-8 here and the name of the
    // match is converted back below.
    const std::string text = common::ucs2_to_utf8(svc::read_des<char16_t>(pr, pattern.ptr_address).value_or(std::u16string{}));
    des<char16_t> out(result.ptr_address);
    const auto found = find(kern, text, start, static_cast<int>(type));
    if (!found) {
        out.set_length(pr, 0);
        return error::not_found;
    }
    // Stored only on a match. After the last one the word keeps its old value, and the guest must
    // go by the not_found code.
    store<int>(find_handle_word, static_cast<int>(found->handle));
    svc::assign_des<char16_t>(pr, result.ptr_address, common::utf8_to_ucs2(found->object->full_name()));
    return error::none;
}

// This and the two calls below fix the object type in code, so the guest can't pass one that is
// out of range.
int process_find_next(kernel_system *kern, ptr<des<char16_t>> result, int *find_handle_word,
                      ptr<desc<char16_t>> pattern) {
    return object_next_zuv1(kern, result, find_handle_word, pattern, kernel::object_type::process);
}

int server_find_next(kernel_system *kern, ptr<des<char16_t>> result, int *find_handle_word,
                     ptr<desc<char16_t>> pattern) {
    return object_next_zuv1(kern, result, find_handle_word, pattern, kernel::object_type::server);
}

int thread_find_next(kernel_system *kern, ptr<des<char16_t>> result, int *find_handle_word,
                     ptr<desc<char16_t>> pattern) {
    return object_next_zuv1(kern, result, find_handle_word, pattern, kernel::object_type::thread);
}

// There is no return value: with a handle that gives no object, the descriptor stays as it was and
// the guest gets no error.
void handle_name(kernel_system *kern, u32 handle, ptr<des<char>> name) {
    if (kernel::kernel_obj *obj = svc::any_object_of(kern, handle)) {
        svc::assign_des<char>(kern->crr_process(), name.ptr_address, obj->name());
    }
}

// Gives the full name, the same form the find calls report, where handle_name gives the object's
// own name.
void handle_full_name(kernel_system *kern, u32 handle, ptr<des<char>> name) {
    if (kernel::kernel_obj *obj = svc::any_object_of(kern, handle)) {
        svc::assign_des<char>(kern->crr_process(), name.ptr_address, obj->full_name());
    }
}

// Takes the descriptor before the handle, the reverse of handle_name, and writes 16-bit text.
void handle_name_zuv1(kernel_system *kern, ptr<des<char16_t>> name, u32 handle) {
    if (kernel::kernel_obj *obj = svc::any_object_of(kern, handle)) {
        svc::assign_des<char16_t>(kern->crr_process(), name.ptr_address, common::utf8_to_ucs2(obj->name()));
    }
}

// Either count pointer may be null, and that count is then skipped. A bad thread handle leaves
// both words untouched.
void handle_count(kernel_system *kern, u32 thread_handle, unsigned int *process_count, unsigned int *thread_count) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, thread_handle);
    if (!thr) {
        return;
    }
    if (process_count) {
        // A thread without a process counts as having no process handles, which is stored as 0.
        const u64 used = thr->own_process ? thr->own_process->process_handles.object_count() : 0;
        store<u32>(process_count, static_cast<u32>(used));
    }
    if (thread_count) {
        store<u32>(thread_count, static_cast<u32>(thr->thread_handles.object_count()));
    }
}

void handle_info(kernel_system *kern, u32 handle, kernel::handle_info *info) {
    kernel::kernel_obj *obj = svc::any_object_of(kern, handle);
    if (!obj) {
        LOG_WARN(kernel, "Trying to get handle info of an invalid handle: 0x{:X}, ignored", handle);
        return;
    }
    if (!info) {
        LOG_WARN(kernel, "Trying to get handle info but the information struct is null!");
        return;
    }
    // Filled in an aligned local first and copied only when get_info succeeds, so on failure the
    // guest's structure keeps its contents.
    kernel::handle_info counts;
    if (kern->get_info(obj, counts)) {
        store(info, counts);
    }
}

// The same call with its two arguments in the opposite order, which must match the order the guest
// passes them in.
void handle_info_zuv1(kernel_system *kern, kernel::handle_info *info, u32 handle) { handle_info(kern, handle, info); }

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// The function is a template argument, so add_handler knows its signature at compile time. The key
// is written out by hand and has to be kept in step when a function is renamed.
void add_handle_handlers(handler_map &handlers) {
    add_handler<&epoc::handle_close>(handlers, "handle_close");
    add_handler<&epoc::handle_duplicate>(handlers, "handle_duplicate");
    add_handler<&epoc::handle_duplicate_v2>(handlers, "handle_duplicate_v2");
    add_handler<&epoc::handle_open_object>(handlers, "handle_open_object");
    add_handler<&epoc::handle_open_object_by_find_handle>(handlers, "handle_open_object_by_find_handle");
    add_handler<&epoc::object_next>(handlers, "object_next");
    add_handler<&epoc::process_find_next>(handlers, "process_find_next");
    add_handler<&epoc::server_find_next>(handlers, "server_find_next");
    add_handler<&epoc::thread_find_next>(handlers, "thread_find_next");
    add_handler<&epoc::handle_name>(handlers, "handle_name");
    add_handler<&epoc::handle_full_name>(handlers, "handle_full_name");
    add_handler<&epoc::handle_name_zuv1>(handlers, "handle_name_zuv1");
    add_handler<&epoc::handle_count>(handlers, "handle_count");
    add_handler<&epoc::handle_info>(handlers, "handle_info");
    add_handler<&epoc::handle_info_zuv1>(handlers, "handle_info_zuv1");
}

} // namespace tavrin::epoc::svc
